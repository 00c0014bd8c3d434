#include "common/sync/gate/gate.h"

#include <optional>
#include <utility>
#include <variant>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "common/sync/gate/lock.h"
#include "common/sync/rebase/recovery.h"
#include "common/sync/rebase/undo.h"
#include "common/sync/working_copy/commands.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using Refusal = SyncError::Refusal;

struct OperationWords {
  Operation operation;
  std::string_view name;
  std::string_view finish;
};

// How a person finishes or stops each operation of git's that waits for them.
constexpr OperationWords kOperationWords[] = {
    {Operation::kRebase, "a rebase", "\"git rebase --continue\" or \"git rebase --abort\""},
    {Operation::kAm, "\"git am\"", "\"git am --continue\" or \"git am --abort\""},
    {Operation::kMerge, "a merge", "\"git commit\" or \"git merge --abort\""},
    {Operation::kCherryPick, "a cherry-pick",
     "\"git cherry-pick --continue\" or \"git cherry-pick --abort\""},
    {Operation::kRevert, "a revert", "\"git revert --continue\" or \"git revert --abort\""},
    {Operation::kBisect, "a bisect", "\"git bisect reset\""},
};

// A person's operation in progress holds their work: a sync leaves it exactly as it is.
SyncError refuse_operation_in_progress(Operation operation, const std::string& where) {
  for (const OperationWords& words : kOperationWords) {
    if (words.operation == operation) {
      return refusal(Refusal::kOperationInProgress,
                     std::string(words.name) + " started outside the sync is in progress in " +
                         where + ": finish it with " + std::string(words.finish) +
                         ", then sync again");
    }
  }
  return refusal(Refusal::kOperationInProgress, "an operation of git's is in progress in " + where);
}

// The branch the operation works on by `rule`, or the refusal.
std::expected<std::string, SyncError> branch_by_rule(HeadRule rule, std::string_view branch,
                                                     const std::expected<Head, std::string>& head,
                                                     const std::string& where) {
  if (rule == HeadRule::kAnyBranch && branch.empty()) {
    std::expected<std::string, std::string> named = branch_of(head);
    if (!named) {
      return std::unexpected(refusal(Refusal::kNotCheckedOut,
                                     "no branch is checked out in " + where + " (" + named.error() +
                                         "): check one out, then sync again"));
    }
    if (auto problem = branch_name_problem(*named)) {
      return std::unexpected(refusal(
          Refusal::kInvalidBranch, "invalid branch name " + quoted_text(*named) + ": " + *problem));
    }
    return std::move(*named);
  }
  // The operation works on what is checked out: it must be the branch asked for.
  if (!head) {
    return std::unexpected(
        refusal(Refusal::kNotCheckedOut, "cannot tell whether branch " + quoted_text(branch) +
                                             " is checked out in " + where + ": " + head.error()));
  }
  const std::string not_checked_out =
      "branch " + quoted_text(branch) + " is not checked out in " + where;
  if (head->kind == Head::Kind::kDetached) {
    return std::unexpected(
        refusal(Refusal::kNotCheckedOut, not_checked_out + ": HEAD is detached at " + head->name));
  }
  if (head->name != std::string(kBranchPrefix) + std::string(branch)) {
    return std::unexpected(refusal(Refusal::kNotCheckedOut,
                                   not_checked_out + ": HEAD names " + quoted_text(head->name)));
  }
  return std::string(branch);
}

}  // namespace

SyncError refusal(SyncError::Refusal reason, std::string text) {
  return SyncError{SyncError::Refused{reason, std::move(text)}};
}

SyncGate::SyncGate(fs::path repo, WorkingCopyLayout layout, FileLock lock,
                   const SyncOptions& options)
    : layout_(std::move(layout)),
      lock_(std::move(lock)),
      options_(&options),
      steps_(options, repo) {}

std::expected<SyncGate, SyncError> SyncGate::open(std::string_view action, const fs::path& repo,
                                                  HeadRule rule, std::string_view branch,
                                                  const SyncOptions& options) {
  // A text git would not take for a branch never reaches it: it could be read as an option, or
  // change what a refspec means.
  if (!branch.empty() || rule != HeadRule::kAnyBranch) {
    if (const std::optional<std::string> problem = branch_name_problem(branch)) {
      return std::unexpected(refusal(
          Refusal::kInvalidBranch, "invalid branch name " + quoted_text(branch) + ": " + *problem));
    }
  }
  if (options.stop_token.stop_requested()) {
    return cancelled();
  }
  const std::string where = quote_escaped(path_to_text_lossy(repo));
  std::expected<WorkingCopyLayout, std::string> layout = read_layout(repo);
  if (!layout) {
    return std::unexpected(
        refusal(Refusal::kNotAWorkingCopy,
                "cannot " + std::string(action) + " in " + where + ": " + layout.error()));
  }
  std::expected<FileLock, SyncError> lock = lock_working_copy(*layout);
  if (!lock) {
    return std::unexpected(std::move(lock).error());
  }
  SyncGate gate(repo, std::move(*layout), std::move(*lock), options);
  gate.branch_ = std::string(branch);
  gate.steps_.report().branch = gate.branch_;
  if (rule == HeadRule::kNone) {
    return gate;
  }

  // Every check that can refuse comes before anything that changes the working copy.
  const fs::path& git_dir = gate.layout_.git_dir;
  const std::optional<RebaseState> rebase = read_rebase_state(git_dir);
  // A mark whose rebase is gone goes first (rebase/recovery.h).
  const bool own_rebase = own_rebase_in_progress(git_dir, rebase);
  for (const Operation operation : operations_in_progress(git_dir)) {
    if (operation != Operation::kRebase || !own_rebase) {
      return std::unexpected(refuse_operation_in_progress(operation, where));
    }
  }
  // Undoing the pull's own rebase puts its branch back: that is what HEAD will name.
  const std::expected<Head, std::string> head =
      own_rebase ? Head{Head::Kind::kRef, rebase->head_name} : read_head(gate.layout_, gate.steps_);
  if (options.stop_token.stop_requested()) {
    return cancelled();
  }
  std::expected<std::string, SyncError> chosen = branch_by_rule(rule, branch, head, where);
  if (!chosen) {
    return std::unexpected(std::move(chosen).error());
  }
  gate.branch_ = std::move(*chosen);
  gate.steps_.report().branch = gate.branch_;

  if (!own_rebase) {
    // Left by a pull that died before its rebase began or after it ended.
    remove_own_rebase_mark(git_dir);
    return gate;
  }
  std::expected<void, SyncError> undone =
      undo_own_rebase(gate.layout_, gate.steps_, gate.record_target());
  if (!undone) {
    gate.record(std::unexpected(undone.error()));
    gate.flush_records();
    return std::unexpected(std::move(undone).error());
  }
  gate.steps_.report().undid_earlier_rebase = true;
  return gate;
}

RecordTarget SyncGate::record_target() const {
  return RecordTarget{options_->record, steps_.repo(), layout_.git_dir, branch_, completes_};
}

void SyncGate::record(std::expected<std::string, SyncError> result) const {
  if (!result && (is_cancelled(result.error()) ||
                  std::holds_alternative<SyncError::Busy>(result.error().kind))) {
    return;
  }
  // A refusal before anything ran is the caller's or a person's to settle, not the remote's.
  // A pull that undid its rebase on a conflict it will not settle, or that could not keep what
  // was typed before an undo, failed: it is recorded, so the back-off and status tell.
  if (const auto* refused =
          result ? nullptr : std::get_if<SyncError::Refused>(&result.error().kind);
      refused != nullptr && refused->reason != Refusal::kUnsettledConflict &&
      refused->reason != Refusal::kCannotKeepChanges) {
    return;
  }
  pending_.push_back(PendingOutcome{std::move(result), completes_});
}

void SyncGate::flush_records() {
  if (pending_.empty()) {
    return;
  }
  std::vector<PendingOutcome> pending = std::move(pending_);
  pending_.clear();
  record_outcomes_to(record_target(), pending);
}

SyncGate::~SyncGate() {
  try {
    flush_records();
  } catch (...) {
    // No home directory for the record (FatalError) or no memory: these outcomes are lost.
  }
}

}  // namespace qel
