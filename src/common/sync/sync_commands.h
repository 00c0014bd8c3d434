// The git command lines that the sync operations issue and their time limits, in one place.
// Each list is what follows the program name "git"; every element reaches git as one argument.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// The limit of every push, stash, fetch and rebase run.
inline constexpr std::chrono::seconds kSyncGitTimeLimit{30};
// The limit of the abort of a rebase left behind by an earlier pull.
inline constexpr std::chrono::seconds kRebaseAbortTimeLimit{5};

// The time limit of each git run of the sync operations. The defaults are the ones the
// operations use; tests pass shorter ones.
struct SyncTimeLimits {
  std::chrono::nanoseconds push = kSyncGitTimeLimit;
  std::chrono::nanoseconds stash = kSyncGitTimeLimit;
  std::chrono::nanoseconds fetch = kSyncGitTimeLimit;
  std::chrono::nanoseconds rebase = kSyncGitTimeLimit;
  std::chrono::nanoseconds rebase_abort = kRebaseAbortTimeLimit;
};

// "-C" repo "push" "origin" branch
[[nodiscard]] std::vector<std::string> push_command(std::string_view repo, std::string_view branch);
// "-C" repo "stash" "--include-untracked"
[[nodiscard]] std::vector<std::string> stash_command(std::string_view repo);
// "-C" repo "fetch" "origin" branch
[[nodiscard]] std::vector<std::string> fetch_command(std::string_view repo,
                                                     std::string_view branch);
// "-C" repo "rebase" "-X" "theirs" "origin/<branch>" (the upstream is one argument). During a
// rebase git calls the replayed local commits "theirs", so conflicts go the local side's way.
[[nodiscard]] std::vector<std::string> rebase_command(std::string_view repo,
                                                      std::string_view branch);
// "-C" repo "rebase" "--abort"
[[nodiscard]] std::vector<std::string> rebase_abort_command(std::string_view repo);

}  // namespace qel
