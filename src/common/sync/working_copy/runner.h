// How the sync operations run their git steps: with the caller's limits, stop token and
// observer (SyncOptions); and the undo of the rebase an earlier pull left behind. The gate
// (gate/gate.h) decides when each runs.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync/records/recording.h"
#include "qel/git/git_error.h"
#include "qel/git/run_git.h"
#include "qel/sync/sync_error.h"
#include "qel/sync/sync_options.h"

namespace qel {

// `bytes` decoded leniently as UTF-8, in quoted form.
[[nodiscard]] std::string quoted_text(std::string_view bytes);

// Each of `paths` as quoted_text gives it, ", " between them.
[[nodiscard]] std::string quoted_paths(const std::vector<std::string>& paths);

[[nodiscard]] bool is_cancelled(const GitResult& result);
[[nodiscard]] bool is_cancelled(const SyncError& error);
// A run git ended with another status than 0 (not one that did not run or was stopped).
[[nodiscard]] bool is_nonzero(const GitResult& result);
[[nodiscard]] std::unexpected<GitError> cancelled();

// Runs the git steps of one operation with the caller's limits, stop token and observer.
class Steps {
 public:
  explicit Steps(const SyncOptions& options) : options_(&options) {}

  // `git args...` as the step `step`, bounded by `limit`.
  [[nodiscard]] GitResult run(std::string_view step, const std::vector<std::string>& args,
                              std::chrono::nanoseconds limit) const;
  // As run(), but a stop request does not cut it short: for the steps that must not be left
  // half done (the move of the working tree), which are short. The time limit still holds.
  [[nodiscard]] GitResult run_to_end(std::string_view step, const std::vector<std::string>& args,
                                     std::chrono::nanoseconds limit) const;
  [[nodiscard]] GitRunOptions run_options(std::string_view step) const;
  [[nodiscard]] bool stop_requested() const { return options_->stop_token.stop_requested(); }
  [[nodiscard]] const SyncTimeLimits& limits() const { return options_->limits; }
  [[nodiscard]] SyncReport* report() const { return options_->report; }
  [[nodiscard]] ConflictRules conflicts() const { return options_->conflicts; }

 private:
  const SyncOptions* options_;
};

// Undoes the rebase an earlier pull left behind in the working copy `repo` (git directory
// `git_dir`): `git rebase --abort` with the larger of the abort's and the rebase's limit,
// counted in `target`'s record (record_recovered_abort). A rebase still in progress afterwards
// is a failure of the operation: Nonzero "cannot undo the rebase that an earlier pull left in
// <repo>: <why>", or the abort's SpawnFailed or Io; Cancelled when a stop cut the abort short.
// Records nothing but the count.
[[nodiscard]] std::expected<void, SyncError> undo_own_rebase(const std::filesystem::path& repo,
                                                             const std::filesystem::path& git_dir,
                                                             const Steps& steps,
                                                             const RecordTarget& target);

}  // namespace qel
