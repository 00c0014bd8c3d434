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

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>

#include "qel/git/git_error.h"
#include "qel/sync/time_limits.h"

namespace qel {

// Stages every change in the working copy `repo` that git does not ignore (modified, deleted
// and new files, in every directory) and commits it on the checked-out branch with `message`.
// Returns true when a commit was made, false when there was nothing to commit (no git run but
// the status then). Runs, each through run_git with `time_limit`:
//   git -C <repo> status --porcelain=v1 -z --untracked-files=normal
//   git -C <repo> write-tree                 (the index as it was, to put back on a refusal)
//   git -C <repo> add --all
//   git -C <repo> commit --quiet --no-edit -m <message>
// `repo` goes to git as text (U+FFFD for what is not Unicode); `message` is one argument, never
// seen by a shell. git runs the repository's commit hooks and reads its identity as usual.
// Errors are the failing run's GitError unchanged: Nonzero when git refused, e.g. a commit hook
// that exited non-zero or no committer identity configured (git's text says which; it is
// translated when git is), Timeout, SpawnFailed or Io. When the commit itself is refused
// (Nonzero), the index is put back as it was before `add` (best effort, its result ignored), so
// what the person had staged stays staged and nothing more; after any other failure the changes
// may be left staged. A working copy in the middle of a merge or rebase is not checked for
// here: git decides (write-tree refuses an index with conflicts). Records nothing in the
// settings record. Blocks for at most five runs of `time_limit`. Never throws but
// std::bad_alloc.
[[nodiscard]] std::expected<bool, GitError> commit_local_changes(
    const std::filesystem::path& repo, std::string_view message,
    std::chrono::nanoseconds time_limit = kSyncGitTimeLimit);

}  // namespace qel
