#include "common/sync/sync_steps.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "common/sync/rebase_recovery.h"
#include "common/sync/rebase_undo.h"
#include "common/sync/sync_commands.h"
#include "common/sync/sync_lock.h"
#include "qel/sync/outcome.h"

namespace qel {
namespace {

// One row of the refusal text: `name` begins the sentence and `finish` completes "finish it with".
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
GitError refuse_operation_in_progress(Operation operation, const std::filesystem::path& repo) {
  for (const OperationWords& words : kOperationWords) {
    if (words.operation == operation) {
      return refusal(std::string(words.name) + " started outside the sync is in progress in " +
                     quote_escaped(path_to_text_lossy(repo)) + ": finish it with " +
                     std::string(words.finish) + ", then sync again");
    }
  }
  // Reached only for an operation that has no row in the table, so a new one is still refused,
  // just without advice.
  return refusal("an operation of git's is in progress in " +
                 quote_escaped(path_to_text_lossy(repo)));
}

// Undoes the rebase an earlier pull left behind. A rebase still in progress afterwards is a
// failure of the pull: every later pull would find it again.
std::expected<void, GitError> undo_own_rebase(const std::filesystem::path& repo,
                                              const std::filesystem::path& git_dir,
                                              const Steps& steps) {
  // Conflicts: what was changed since the rebase stopped is kept first (rebase_undo.h).
  if (auto kept = keep_changes_before_undo(repo, steps, steps.report()); !kept) {
    return kept;
  }
  const GitResult aborted = steps.run("abort", rebase_abort_command(path_to_text_lossy(repo)),
                                      std::max(steps.limits().rebase_abort, steps.limits().rebase));
  if (is_cancelled(aborted)) {
    return cancelled();
  }
  record_recovered_abort();
  if (!read_rebase_state(git_dir)) {
    remove_own_rebase_mark(git_dir);
    return {};
  }
  // git that could not run says nothing about the rebase.
  if (!aborted && (std::holds_alternative<GitError::SpawnFailed>(aborted.error().kind) ||
                   std::holds_alternative<GitError::Io>(aborted.error().kind))) {
    return std::unexpected(aborted.error());
  }
  std::string why = aborted ? std::string("the rebase is still in progress after git's abort")
                            : "git rebase --abort: " + to_diagnostic_string(aborted.error());
  return std::unexpected(refusal("cannot undo the rebase that an earlier pull left in " +
                                 quote_escaped(path_to_text_lossy(repo)) + ": " + why));
}

}  // namespace

GitError refusal(std::string text) {
  return GitError{GitError::Nonzero{std::move(text)}};
}

std::string quoted_text(std::string_view bytes) {
  return quote_escaped(decode_utf8_lossy(bytes));
}

bool is_cancelled(const GitResult& result) {
  return !result && std::holds_alternative<GitError::Cancelled>(result.error().kind);
}

std::unexpected<GitError> cancelled() {
  return std::unexpected(GitError{GitError::Cancelled{}});
}

GitResult Steps::run(std::string_view step, const std::vector<std::string>& args,
                     std::chrono::nanoseconds limit) const {
  return run_git(args, std::nullopt, limit, run_options(step));
}

GitRunOptions Steps::run_options(std::string_view step) const {
  // The observer is passed as a pointer into the caller's options, or null when none is set. Steps
  // itself holds those options by reference, so they must outlive it and each run.
  return GitRunOptions{options_.stop_token, options_.observer ? &options_.observer : nullptr, step};
}

std::expected<LockedWorkingCopy, GitError> lock_for(std::string_view what,
                                                    const std::filesystem::path& repo) {
  // The layout comes first because the lock file lies in the git directory that it names.
  std::expected<WorkingCopyLayout, std::string> layout = read_layout(repo);
  if (!layout) {
    return std::unexpected(refusal("cannot " + std::string(what) + " in " +
                                   quote_escaped(path_to_text_lossy(repo)) + ": " +
                                   layout.error()));
  }
  std::expected<FileLock, GitError> lock = lock_working_copy(*layout);
  if (!lock) {
    return std::unexpected(std::move(lock).error());
  }
  // The layout can be moved from now, as the lock has already been taken with it.
  return LockedWorkingCopy{repo, std::move(*layout), std::move(*lock)};
}

std::expected<CheckedWorkingCopy, GitError> check_working_copy(const LockedWorkingCopy& locked,
                                                               const Steps& steps) {
  const std::filesystem::path& git_dir = locked.layout.git_dir;
  const std::optional<RebaseState> rebase = read_rebase_state(git_dir);
  // Conflicts: a mark whose rebase is gone goes first (rebase_recovery.h).
  const bool own_rebase = own_rebase_in_progress(git_dir, rebase);
  for (const Operation operation : operations_in_progress(git_dir)) {
    if (operation != Operation::kRebase || !own_rebase) {
      return std::unexpected(refuse_operation_in_progress(operation, locked.repo));
    }
  }
  // Undoing the pull's own rebase puts its branch back: that is what HEAD will name.
  CheckedWorkingCopy checked{
      own_rebase ? Head{Head::Kind::kRef, rebase->head_name}
                 : read_head(locked.repo, locked.layout, steps.limits().branch_check,
                             steps.run_options("head")),
      own_rebase};
  if (steps.stop_requested()) {
    return cancelled();
  }
  return checked;
}

std::expected<void, GitError> clear_own_rebase(const LockedWorkingCopy& locked,
                                               const CheckedWorkingCopy& checked,
                                               const Steps& steps) {
  const std::filesystem::path& git_dir = locked.layout.git_dir;
  if (!checked.own_rebase) {
    // Left by a pull that died before its rebase began or after it ended.
    remove_own_rebase_mark(git_dir);
    return {};
  }
  std::expected<void, GitError> undone = undo_own_rebase(locked.repo, git_dir, steps);
  // The failure is recorded here and also returned, so a caller that recorded it again would count
  // it twice.
  if (!undone && !std::holds_alternative<GitError::Cancelled>(undone.error().kind)) {
    record_outcome(std::unexpected(undone.error()));
  }
  return undone;
}

}  // namespace qel
