// What every operation that changes a working copy does before it changes anything, in one
// place: it takes the working copy's lock (sync_lock.h), refuses when a person's operation of
// git's is in progress, learns what HEAD will name, and clears a rebase that an earlier pull
// left behind (rebase_recovery.h). And how it runs its git steps: with the caller's limits,
// stop token and observer (SyncOptions).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/files/file_lock.h"
#include "common/sync/working_copy.h"
#include "qel/git/git_error.h"
#include "qel/git/run_git.h"
#include "qel/sync/sync_options.h"

namespace qel {

// A refusal of an operation: GitError::Nonzero with `text`, which no git wrote.
[[nodiscard]] GitError refusal(std::string text);

// `bytes` decoded leniently as UTF-8, in quoted form.
[[nodiscard]] std::string quoted_text(std::string_view bytes);

[[nodiscard]] bool is_cancelled(const GitResult& result);
[[nodiscard]] std::unexpected<GitError> cancelled();

// Runs the git steps of one operation with the caller's limits, stop token and observer.
class Steps {
 public:
  explicit Steps(const SyncOptions& options) : options_(options) {}

  // `git args...` as the step `step`, bounded by `limit`.
  [[nodiscard]] GitResult run(std::string_view step, const std::vector<std::string>& args,
                              std::chrono::nanoseconds limit) const;
  [[nodiscard]] GitRunOptions run_options(std::string_view step) const;
  [[nodiscard]] bool stop_requested() const { return options_.stop_token.stop_requested(); }
  [[nodiscard]] const SyncTimeLimits& limits() const { return options_.limits; }
  [[nodiscard]] SyncReport* report() const { return options_.report; }

 private:
  const SyncOptions& options_;
};

// A working copy whose lock this operation holds.
struct LockedWorkingCopy {
  std::filesystem::path repo;
  WorkingCopyLayout layout;
  FileLock lock;
};

// Reads the layout of `repo` and takes its lock. Errors: a refusal "cannot <what> in <repo>:
// <why>" when there is no readable ".git"; Busy; Io when the lock file cannot be made.
[[nodiscard]] std::expected<LockedWorkingCopy, GitError> lock_for(
    std::string_view what, const std::filesystem::path& repo);

// What the checks found, before anything changed the working copy.
struct CheckedWorkingCopy {
  // What HEAD names, or will name once the pull's own rebase in progress is undone; or why it
  // cannot be told.
  std::expected<Head, std::string> head;
  bool own_rebase = false;
};

// Refuses (a refusal naming the operation and how to finish it) when an operation of a
// person's is in progress: a rebase that is not a pull's own, a merge, a cherry-pick, a revert,
// `git am` or a bisect. Runs no git but, in a reftable repository, the HEAD query. Cancelled
// when a stop was requested meanwhile.
[[nodiscard]] std::expected<CheckedWorkingCopy, GitError> check_working_copy(
    const LockedWorkingCopy& locked, const Steps& steps);

// Undoes the pull's own rebase when `checked` found one (counted with record_recovered_abort),
// and otherwise removes a mark that no rebase matches. When the rebase cannot be undone,
// returns why (a refusal "cannot undo the rebase that an earlier pull left in <repo>: <why>",
// or the abort's SpawnFailed or Io) and records it as a failed sync; Cancelled is not recorded.
[[nodiscard]] std::expected<void, GitError> clear_own_rebase(const LockedWorkingCopy& locked,
                                                             const CheckedWorkingCopy& checked,
                                                             const Steps& steps);

}  // namespace qel
