/*
 * Stashes what the working copy holds and then aborts the rebase in progress there, in that order,
 * because the abort puts tracked files back. undo_own_rebase runs both steps and returns at once
 * when the first fails, so changes that could not be kept are never followed by an abort. Both
 * steps run git through the same Steps, whose report receives the id of the new stash entry.
 */
#include "common/sync/rebase/undo.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "common/sync/rebase/recovery.h"
#include "common/sync/working_copy/refs.h"
#include "common/sync/working_copy/status_entries.h"

namespace qel {
namespace {

SyncError cannot_keep(const std::string& repo, const GitError& why) {
  return SyncError::Refused{
      SyncError::Refusal::kCannotKeepChanges,
      "the rebase that an earlier pull left in " + quote_escaped(repo) +
          " is not undone, as what was changed in the working copy since cannot be put aside (" +
          to_diagnostic_string(why) +
          "): copy what you changed elsewhere, run \"git rebase --abort\", then sync again"};
}

}  // namespace

std::expected<void, SyncError> keep_changes_before_undo(const WorkingCopyLayout& layout,
                                                        const Steps& steps) {
  const std::string& repo_text = steps.repo_text();
  const auto git = [&](std::vector<std::string> args) {
    return steps.run("keep", args, steps.limits().stash);
  };
  // Every run's failure but the stash entry's absence stops the undo. What git refused is the
  // refusal's; a git that could not run, or ran out of time, says nothing about the changes.
  const auto failed = [&](const GitError& error) -> std::unexpected<SyncError> {
    if (!std::holds_alternative<GitError::Nonzero>(error.kind)) {
      return std::unexpected<SyncError>(error);
    }
    return std::unexpected(cannot_keep(repo_text, error));
  };
  const auto stash_top = [&]() { return ref_id(steps, layout, "refs/stash", "keep"); };

  // With -z the entries end in NUL, so unusual file names arrive unquoted; the explicit untracked
  // option overrides a user's git configuration that hides such files.
  const GitResult status = git({"status", "--porcelain", "-z", "--untracked-files=all"});
  if (!status) {
    return failed(status.error());
  }
  const std::vector<StatusEntry> entries = read_status_entries(*status);
  if (entries.empty()) {
    return {};
  }
  // Read before the push, so that the new entry can be told from one that was already on top. Only
  // a cancel stops here; another failure just leaves nothing to compare with.
  const auto before = stash_top();
  if (!before && std::holds_alternative<GitError::Cancelled>(before.error().kind)) {
    return cancelled();
  }
  // git cannot stash unmerged entries: they are staged as they stand first.
  if (std::ranges::any_of(entries, &StatusEntry::unmerged)) {
    if (const GitResult added = git({"add", "--all"}); !added) {
      return failed(added.error());
    }
  }
  const GitResult stashed =
      git({"stash", "push", "--include-untracked", "-m", std::string(kKeptBeforeUndoMessage)});
  if (!stashed) {
    return failed(stashed.error());
  }
  const auto after = stash_top();
  // The push has succeeded by now, so the changes are kept. Failing to read the id only leaves the
  // report without it, and the undo may go on.
  if (!after) {
    if (std::holds_alternative<GitError::Cancelled>(after.error().kind)) {
      return cancelled();
    }
    return {};
  }
  // An unchanged top means the push made no entry: with A before and B after, B is reported; with
  // A both times, nothing is.
  if (*after && (!before || *after != *before)) {
    steps.report().kept_before_undo = **after;
  }
  return {};
}

std::expected<void, GitError> abort_pull_rebase(const std::filesystem::path& git_dir,
                                                const Steps& steps) {
  const GitResult aborted = steps.run("abort", {"rebase", "--abort"},
                                      std::max(steps.limits().rebase_abort, steps.limits().rebase));
  if (is_cancelled(aborted)) {
    return cancelled();
  }
  // The rebase state decides, not git's exit: an abort that failed or timed out still counts as
  // done once no rebase is left.
  if (!read_rebase_state(git_dir)) {
    return {};
  }
  if (!aborted && (std::holds_alternative<GitError::SpawnFailed>(aborted.error().kind) ||
                   std::holds_alternative<GitError::Io>(aborted.error().kind))) {
    return std::unexpected(aborted.error());
  }
  const std::string why = aborted ? std::string("the rebase is still in progress after git's abort")
                                  : "git rebase --abort: " + to_diagnostic_string(aborted.error());
  return std::unexpected(
      GitError{GitError::Nonzero{"cannot undo the rebase that a pull left in " +
                                 quote_escaped(steps.repo_text()) + ": " + why}});
}

std::expected<void, SyncError> undo_own_rebase(const WorkingCopyLayout& layout, const Steps& steps,
                                               const RecordTarget& target) {
  if (auto kept = keep_changes_before_undo(layout, steps); !kept) {
    return kept;
  }
  std::expected<void, GitError> aborted = abort_pull_rebase(layout.git_dir, steps);
  if (!aborted && std::holds_alternative<GitError::Cancelled>(aborted.error().kind)) {
    return aborted;
  }
  // Counted for a failed abort too; only a cancelled one has returned above.
  record_recovered_abort_to(target);
  // After a failed abort the mark stays, so that the next sync can still recognise the rebase as
  // the pull's own.
  if (aborted) {
    remove_own_rebase_mark(layout.git_dir);
  }
  return aborted;
}

}  // namespace qel
