// The whole sync of one working copy in one call, as a person or a timer wants it: commit the
// local changes when asked, pull, push, and pull and push once more when origin moved in
// between. One hold of the working copy's lock covers every step.
//
// Its pull leaves the person's files alone (unlike pull_branch in push_pull.h, which stashes and
// rebases): it fetches, computes the branch's new commit in git's object store (the local
// commits replayed onto origin's, conflicts settled as pull_branch settles them), then moves the
// branch, the index and the working tree once, writing only the paths that differ between the
// old and the new commit, and nothing at all when such a path holds changes that are not
// committed. It never makes a stash entry, a rebase or a file of its own: stopped or killed at
// any moment it leaves the working copy as it was or as it is after the sync (a stop waits for
// the few milliseconds of the move), and the next sync needs no healing. A commit made on the
// branch meanwhile is never dropped. With nothing committed or saved and origin's branch
// unchanged it runs the look at the working copy (with a commit message) and the fetch, nothing
// more; the push runs only when the branch has commits origin lacks.
//
//   #include "qel/sync/sync.h"
//
//   const auto synced = qel::sync_branch("/home/me/notes", {.commit_message = "laptop: sync"});
//   if (!synced) {
//     std::cerr << "sync failed: " << synced.error() << '\n';
//   } else {
//     std::cout << synced->commits_in << " in, " << synced->commits_out << " out\n";
//   }
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "qel/git/git_error.h"
#include "qel/sync/sync_error.h"
#include "qel/sync/sync_options.h"
#include "qel/sync/sync_report.h"

namespace qel {

// What sync_branch does.
enum class SyncMode : std::uint8_t {
  kPullAndPush,  // pull, then push (a second pull and push when origin moved in between)
  kPull,         // pull only
  kPush,         // push only
};

struct SyncRequest {
  SyncMode mode = SyncMode::kPullAndPush;
  // The branch, without "refs/heads/". Empty: the branch checked out in the working copy (or
  // the one whose rebase an earlier pull left in progress there).
  std::string branch{};
  // When set, every change git does not ignore is committed first with this message
  // (commit_local_changes in commit.h). Not with kPush.
  std::optional<std::string> commit_message = std::nullopt;
};

// Syncs the working copy `repo` (its top) with "origin" as `request` asks, holding the working
// copy's lock from before it looks at the working copy until the last outcome is recorded.
// Returns what happened (also written to `*options.report` when set, on failure as far as the
// sync got), or the error of the step that failed: its GitError unchanged, or a refusal
// (SyncError::Refused) for what the sync will not touch, among them kLocalChangesInTheWay
// (without a commit message, origin changed a path that holds uncommitted changes: nothing
// changed) and kBeingEdited (with one, files were saved again before each of its 5
// moves: nothing brought in). Each push records its outcome as push_branch does; the pull
// records its outcome, a failed fetch included (unless the push that follows publishes a branch
// origin lacks); refusals and Cancelled are never recorded. A rebase that pull_branch left in
// progress is undone first, as pull_branch undoes it.
[[nodiscard]] std::expected<SyncReport, SyncError> sync_branch(const std::filesystem::path& repo,
                                                               const SyncRequest& request = {},
                                                               const SyncOptions& options = {});

}  // namespace qel
