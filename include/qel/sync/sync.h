// The whole sync of one working copy in one call, as a person or a timer wants it: commit the
// local changes when asked, pull, push, and pull and push once more when origin moved in
// between. One hold of the working copy's lock covers every step.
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
// (GitError::Refused) for what the sync will not touch. Each pull and push records its
// outcome as push_branch and pull_branch do.
[[nodiscard]] std::expected<SyncReport, GitError> sync_branch(const std::filesystem::path& repo,
                                                              const SyncRequest& request = {},
                                                              const SyncOptions& options = {});

}  // namespace qel
