// Committing a working copy's local changes before a sync, so that a pull finds nothing to put
// aside in git's stash.
//
//   const auto committed = qel::commit_local_changes(repo, "notes-laptop: sync");
//   if (!committed) {
//     std::cerr << "not committed: " << committed.error() << '\n';  // the pull should not run
//   } else if (*committed) {
//     // a new commit on the checked-out branch holds every change
//   }
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "qel/git/git_error.h"
#include "qel/sync/sync_error.h"
#include "qel/sync/sync_options.h"

namespace qel {

// Stages every change in the working copy `repo` (its top) that git does not ignore (modified,
// deleted and new files, in every directory) and commits it on the checked-out branch with
// `message`. Returns true when a commit was made, false when there was nothing to commit.
//
// Like push_branch and pull_branch (push_pull.h) it holds the working copy's lock throughout
// (SyncError::Busy when another sync of it runs), and before it changes anything it refuses
// (SyncError::Refused with a text that says why and what to do; nothing recorded):
//   - a `repo` without a readable ".git";
//   - an operation a person started that waits for them (a rebase that is not a pull's own, a
//     merge, a cherry-pick, a revert, `git am` or a bisect): committing would finish or bury
//     their work;
//   - a HEAD that is detached or cannot be read: a commit there would belong to no branch.
// A rebase that an earlier pull left behind is undone first, as the next pull would undo it
// (counted, and recorded as a failed sync when it cannot be undone): the commit then lands on
// the branch, not on the rebase's detached HEAD.
//
// Then runs, each through run_git with `options.limits.commit` and the options' stop token and
// observer (the step is git's command name):
//   git -C <repo> status --porcelain=v1 -z --untracked-files=normal
// and, when it lists only tracked paths (no untracked and no unmerged one), one more:
//   git -C <repo> commit --all --quiet --no-edit -m <message>
// else three:
//   git -C <repo> write-tree                 (the index as it was, to put back on a refusal)
//   git -C <repo> add --all
//   git -C <repo> commit --quiet --no-edit -m <message>
// `repo` goes to git as text (U+FFFD for what is not Unicode); `message` is one argument, never
// seen by a shell. git runs the repository's commit hooks and reads its identity as usual.
// A commit during which git found a file being written (its size changing as git read it) is
// tried again, five times in all; then the refusal kBeingEdited. Other errors are the failing
// run's GitError unchanged: Nonzero when git refused, e.g. a commit hook
// that exited non-zero or no committer identity configured (git's text says which; it is
// translated when git is), Timeout, SpawnFailed, Io or Cancelled. When the commit itself is
// refused (Nonzero), the index is as it was before (`commit --all` stages in a lock file that
// git drops; after `add`, the index is put back, best effort, its result ignored), so what the
// person had staged stays staged and nothing more; after any other
// failure the changes may be left staged. Records nothing in the settings record but what the
// undoing of a pull's rebase records. Never throws but std::bad_alloc.
[[nodiscard]] std::expected<bool, SyncError> commit_local_changes(const std::filesystem::path& repo,
                                                                  std::string_view message,
                                                                  const SyncOptions& options = {});

}  // namespace qel
