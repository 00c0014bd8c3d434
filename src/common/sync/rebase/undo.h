// The undo of the pull's own rebase, in one place: the abort both callers use (the undo of a
// rebase an earlier pull left, and the pull that will not settle a conflict), and what a sync
// does right before it undoes a rebase that an earlier pull left in progress (one cut short at
// its time limit, cancelled, or left by a host that died): it keeps what was changed in the
// working copy since, because `git rebase --abort` puts every tracked file back as the branch
// had it. A person who kept working while the rebase waited (their notes looked as usual) loses
// nothing: their text is in a stash entry that the report names.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "common/sync/records/recording.h"
#include "common/sync/working_copy/layout.h"
#include "common/sync/working_copy/runner.h"
#include "qel/git/git_error.h"
#include "qel/sync/sync_error.h"
#include "qel/sync/sync_report.h"

namespace qel {

// The stash entry's message.
inline constexpr std::string_view kKeptBeforeUndoMessage =
    "qel-sync: changes made while an earlier pull's rebase was in progress";

// Keeps every change in the runner's working copy (layout `layout`; tracked files against the index
// and HEAD the rebase left, and untracked files; not ignored ones) in a new stash entry, and sets
// the report's kept_before_undo to its commit id. Runs, as the step "keep" with the stash's limit:
// `git status --porcelain -z --untracked-files=all`, and only when it lists something: the
// stash ref's commit (ref_id), `git add --all` when it lists
// unmerged entries (git cannot stash those: they are staged as they stand, conflict markers
// and all, which only the rebase's own state loses, as the abort does anyway),
// `git stash push --include-untracked -m <kKeptBeforeUndoMessage>` and the stash ref again.
// Errors: when git refuses a run (Nonzero), a refusal (kCannotKeepChanges) saying that the
// rebase was not undone and what to do, with git's error; a run's Cancelled, Timeout,
// SpawnFailed or Io as it is. After any error the caller must not undo the rebase.
[[nodiscard]] std::expected<void, SyncError> keep_changes_before_undo(
    const WorkingCopyLayout& layout, const Steps& steps);

// Aborts the rebase in progress in the runner's working copy (git directory `git_dir`):
// `git rebase --abort` as the step "abort", with the larger of the abort's and the rebase's
// limit. Success when no rebase is in progress afterwards. Otherwise the one error of a failed
// undo: Nonzero "cannot undo the rebase that a pull left in <repo>: <why>", or the abort's
// SpawnFailed or Io (git that could not run says nothing about the rebase); Cancelled when a
// stop cut the abort short. Records nothing.
[[nodiscard]] std::expected<void, GitError> abort_pull_rebase(const std::filesystem::path& git_dir,
                                                              const Steps& steps);

// Undoes the rebase an earlier pull left behind in the runner's working copy (layout
// `layout`): keeps the changes made since (keep_changes_before_undo), then abort_pull_rebase,
// counted in `target`'s record (record_recovered_abort) unless a stop cut it short, and the
// rebase's mark removed once the rebase is gone. Errors as those two give them. Records
// nothing but the count.
[[nodiscard]] std::expected<void, SyncError> undo_own_rebase(const WorkingCopyLayout& layout,
                                                             const Steps& steps,
                                                             const RecordTarget& target);

}  // namespace qel
