// The time limits of the git runs of the sync operations.
//
//   qel::SyncTimeLimits limits;                   // 30 s for every run
//   limits.fetch = std::chrono::seconds{120};     // a slow network
#pragma once

#include <chrono>

namespace qel {

// The limit of every push, stash, fetch, branch check, rebase, fast-forward and commit run.
inline constexpr std::chrono::seconds kSyncGitTimeLimit{30};
// The limit of the abort of a rebase left behind by an earlier pull. Undoing a rebase checks
// out as much as the rebase did, so the abort may take as long as the rebase: a pull gives it
// the larger of this and the rebase's limit.
inline constexpr std::chrono::seconds kRebaseAbortTimeLimit = kSyncGitTimeLimit;

// The time limit of each git run of the sync operations. The defaults are the ones the
// operations use; tests pass shorter ones. `rebase` also bounds the fast-forward that takes
// the rebase's place on a branch without a commit.
struct SyncTimeLimits {
  std::chrono::nanoseconds push = kSyncGitTimeLimit;
  std::chrono::nanoseconds stash = kSyncGitTimeLimit;
  std::chrono::nanoseconds fetch = kSyncGitTimeLimit;
  std::chrono::nanoseconds branch_check = kSyncGitTimeLimit;
  std::chrono::nanoseconds rebase = kSyncGitTimeLimit;
  std::chrono::nanoseconds rebase_abort = kRebaseAbortTimeLimit;
  // Each git run of commit_local_changes (commit.h).
  std::chrono::nanoseconds commit = kSyncGitTimeLimit;
};

}  // namespace qel
