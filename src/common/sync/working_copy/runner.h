// How the sync operations run their git steps: in their working copy, with the caller's limits,
// stop token and observer (SyncOptions), and the texts they quote. The gate (gate/gate.h)
// decides when each runs.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/git/run_program.h"
#include "qel/git/git_error.h"
#include "qel/git/run_git.h"
#include "qel/sync/sync_error.h"
#include "qel/sync/sync_options.h"
#include "qel/sync/sync_report.h"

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

// The one runner of a sync operation's git steps: each runs `git -C <repo> ...` in the working
// copy the runner was made for, with the caller's limits, stop token and observer
// (SyncOptions), and the runner remembers the step of its last run. Callers give git's
// arguments without "-C".
class Steps {
 public:
  // `options` must outlive the runner.
  Steps(const SyncOptions& options, const std::filesystem::path& repo);

  // The working copy's top, and the same as git gets it (U+FFFD for what is not Unicode).
  [[nodiscard]] const std::filesystem::path& repo() const noexcept { return repo_; }
  [[nodiscard]] const std::string& repo_text() const noexcept { return repo_text_; }

  // `git -C <repo> args...` as the step `step`, bounded by `limit`.
  [[nodiscard]] GitResult run(std::string_view step, const std::vector<std::string>& args,
                              std::chrono::nanoseconds limit) const;
  // As run(), with `input` on git's standard input.
  [[nodiscard]] GitResult run_with_input(std::string_view step,
                                         const std::vector<std::string>& args,
                                         std::string_view input,
                                         std::chrono::nanoseconds limit) const;
  // As run(), but a stop request does not cut it short: for the steps that must not be left
  // half done (the move of the working tree), which are short. The time limit still holds.
  [[nodiscard]] GitResult run_to_end(std::string_view step, const std::vector<std::string>& args,
                                     std::chrono::nanoseconds limit) const;
  // As run(), with `input` (if any) and `environment` ("NAME=value") added to git's, returning
  // git's output as raw bytes with its exit status (run_git_bytes: never Nonzero).
  [[nodiscard]] std::expected<detail::FinishedRun, GitError> run_bytes(
      std::string_view step, const std::vector<std::string>& args,
      std::optional<std::string_view> input, std::span<const std::string> environment,
      std::chrono::nanoseconds limit) const;

  // The step of the last git run, or "" before the first.
  [[nodiscard]] const std::string& last_step() const noexcept { return last_step_; }
  [[nodiscard]] bool stop_requested() const { return options_->stop_token.stop_requested(); }
  [[nodiscard]] const SyncTimeLimits& limits() const { return options_->limits; }
  [[nodiscard]] ConflictRules conflicts() const { return options_->conflicts; }
  // Whether the caller asked for a report: only then do the operations spend git runs on
  // counting commits.
  [[nodiscard]] bool wants_report() const noexcept { return options_->report != nullptr; }
  // The caller's report (SyncOptions::report), or one of the runner's own: never null.
  [[nodiscard]] SyncReport& report() const noexcept {
    return options_->report != nullptr ? *options_->report : own_report_;
  }

 private:
  [[nodiscard]] GitRunOptions run_options(std::string_view step) const;
  [[nodiscard]] std::vector<std::string> in_repo(const std::vector<std::string>& args) const;

  const SyncOptions* options_;
  std::filesystem::path repo_;
  std::string repo_text_;
  mutable SyncReport own_report_;
  mutable std::string last_step_;
};

}  // namespace qel
