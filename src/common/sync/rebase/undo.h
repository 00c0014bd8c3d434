// What a sync does right before it undoes a rebase that an earlier pull left in progress (one
// cut short at its time limit, cancelled, or left by a host that died): it keeps what was
// changed in the working copy since, because `git rebase --abort` puts every tracked file back
// as the branch had it. A person who kept working while the rebase waited (their notes looked as
// usual) loses nothing: their text is in a stash entry that the report names.
#pragma once

#include <expected>
#include <filesystem>

#include "common/sync/working_copy/runner.h"
#include "qel/git/git_error.h"
#include "qel/sync/sync_error.h"
#include "qel/sync/sync_report.h"

namespace qel {

// The stash entry's message.
inline constexpr std::string_view kKeptBeforeUndoMessage =
    "qel-sync: changes made while an earlier pull's rebase was in progress";

// Keeps every change in the working copy `repo` (tracked files against the index and HEAD the
// rebase left, and untracked files; not ignored ones) in a new stash entry, and sets
// `report->kept_before_undo` (when `report` is set) to its commit id. Runs, as the step "keep"
// with the stash's limit: `git status --porcelain=v2 -z --untracked-files=all`, and only when
// it lists something: `git rev-parse -q --verify refs/stash`, `git add --all` when it lists
// unmerged entries (git cannot stash those: they are staged as they stand, conflict markers
// and all, which only the rebase's own state loses, as the abort does anyway),
// `git stash push --include-untracked -m <kKeptBeforeUndoMessage>` and `git rev-parse` again.
// Errors: when git refuses a run (Nonzero), a refusal (kCannotKeepChanges) saying that the
// rebase was not undone and what to do, with git's error; a run's Cancelled, Timeout,
// SpawnFailed or Io as it is. After any error the caller must not undo the rebase.
[[nodiscard]] std::expected<void, SyncError> keep_changes_before_undo(
    const std::filesystem::path& repo, const Steps& steps, SyncReport* report);

}  // namespace qel
