// The one gate through which every sync operation (push, pull, commit, sync) starts. Opening it
// decides, in this one place, what the operation may touch:
//   1. a branch text git would misread is refused (Refusal::kInvalidBranch);
//   2. a stop requested before the call starts nothing (Cancelled);
//   3. the working copy's layout is read once and its lock taken (gate/lock.h): no readable
//      ".git" is refused (kNotAWorkingCopy), another sync holding it is Busy;
//   4. unless the operation leaves the working tree alone (HeadRule::kNone): an operation a
//      person started that waits for them is refused (kOperationInProgress), then the HEAD rule
//      is applied to what HEAD names, or will name once the pull's own rebase is undone
//      (kNotCheckedOut), and that rebase is undone (working_copy/runner.h).
// While open it holds the lock, runs each git step with the caller's limits, stop token and
// observer, and records outcomes in the record the caller chose. Cancelled, Busy and the
// refusals of the checks are never recorded: record() decides that, not its callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/files/file_lock.h"
#include "common/sync/records/recording.h"
#include "common/sync/working_copy/layout.h"
#include "common/sync/working_copy/runner.h"
#include "qel/git/git_error.h"
#include "qel/git/run_git.h"
#include "qel/sync/sync_error.h"
#include "qel/sync/sync_options.h"
#include "qel/sync/sync_report.h"

namespace qel {

// What HEAD must name for an operation to go on.
enum class HeadRule : std::uint8_t {
  // Nothing: the operation changes refs only (a push of a named branch). No working-tree check.
  kNone,
  // The branch the operation was given (a pull rebases what is checked out).
  kThisBranch,
  // Some branch, which the operation then works on (a commit; a sync of the checked-out
  // branch). A detached HEAD is refused: nothing would keep a commit made there.
  kAnyBranch,
};

class SyncGate {
 public:
  SyncGate(SyncGate&& other) noexcept = default;
  SyncGate& operator=(SyncGate&&) = delete;
  SyncGate(const SyncGate&) = delete;
  SyncGate& operator=(const SyncGate&) = delete;
  ~SyncGate();

  // Opens the gate for `action` (words for refusals: "pull branch \"main\"") on the working
  // copy whose top is `repo`, by the steps above. `branch` may be empty only with kAnyBranch.
  // `options` must outlive the gate. Blocks on the lock (at most 200 ms), the layout's files,
  // and the undo of the pull's own rebase. Never throws but std::bad_alloc.
  [[nodiscard]] static std::expected<SyncGate, SyncError> open(std::string_view action,
                                                               const std::filesystem::path& repo,
                                                               HeadRule rule,
                                                               std::string_view branch,
                                                               const SyncOptions& options);

  // The branch the operation works on, without "refs/heads/".
  [[nodiscard]] const std::string& branch() const noexcept { return branch_; }
  [[nodiscard]] const std::filesystem::path& repo() const noexcept { return repo_; }
  // `repo` as git gets it (U+FFFD for what is not Unicode).
  [[nodiscard]] const std::string& repo_text() const noexcept { return repo_text_; }
  [[nodiscard]] const WorkingCopyLayout& layout() const noexcept { return layout_; }
  [[nodiscard]] const Steps& steps() const noexcept { return steps_; }
  [[nodiscard]] const SyncTimeLimits& limits() const noexcept { return options_->limits; }
  [[nodiscard]] bool stop_requested() const { return options_->stop_token.stop_requested(); }

  // `git args...` as the step `step`, bounded by `limit`.
  [[nodiscard]] GitResult run(std::string_view step, const std::vector<std::string>& args,
                              std::chrono::nanoseconds limit) const;

  // As run(), but not cut short by a stop request (Steps::run_to_end).
  [[nodiscard]] GitResult run_to_end(std::string_view step, const std::vector<std::string>& args,
                                     std::chrono::nanoseconds limit) const;

  // The step of the last git run, or "" before the first.
  [[nodiscard]] const std::string& last_step() const noexcept { return last_step_; }

  // Records `result` as the operation's outcome in the chosen record, unless it is Cancelled,
  // Busy, or a refusal other than kUnsettledConflict and kCannotKeepChanges (which end a pull
  // that had begun to change the working copy). The outcomes wait for flush_records(), so that
  // the pull and the push of one sync cost one save of a working copy's record.
  void record(std::expected<std::string, SyncError> result) const;
  // Writes the outcomes recorded so far, in order, and forgets them; the lock is still held.
  // home_dir()'s FatalError passes through. Each operation calls it before it returns; the
  // destructor writes what is left (after an exception), dropping that error.
  void flush_records();
  [[nodiscard]] RecordTarget record_target() const;
  // Whether a success recorded from now on completes what the caller asked for (false for the
  // pull of a sync that a push follows): a working copy's own record counts it as synced.
  void set_completes(bool completes) noexcept { completes_ = completes; }

  // Whether the caller asked for a report: only then do the operations spend git runs on
  // counting commits.
  [[nodiscard]] bool wants_report() const noexcept { return options_->report != nullptr; }
  // The caller's report (SyncOptions::report), or one of the gate's own.
  [[nodiscard]] SyncReport& report() noexcept {
    return options_->report != nullptr ? *options_->report : own_report_;
  }

 private:
  SyncGate(std::filesystem::path repo, WorkingCopyLayout layout, FileLock lock,
           const SyncOptions& options);

  std::filesystem::path repo_;
  std::string repo_text_;
  WorkingCopyLayout layout_;
  FileLock lock_;
  const SyncOptions* options_;
  Steps steps_;
  std::string branch_;
  SyncReport own_report_;
  mutable std::string last_step_;
  mutable std::vector<PendingOutcome> pending_;
  bool completes_ = true;
};

// A refusal of an operation: SyncError::Refused with `reason` and `text`.
[[nodiscard]] SyncError refusal(SyncError::Refusal reason, std::string text);

// What HEAD of the working copy names, or will name once the rebase a pull of this library left
// in progress there is undone (that rebase's branch): read_head (working_copy/layout.h) otherwise.
[[nodiscard]] std::expected<Head, std::string> head_after_own_rebase(
    const std::filesystem::path& repo, const WorkingCopyLayout& layout,
    std::chrono::nanoseconds git_limit, const GitRunOptions& run_options = {});

// The branch that `head` names, without "refs/heads/", or why there is none ("HEAD is detached
// at <id>", "HEAD names <ref>, not a branch"): the one rule every operation and the tool use.
[[nodiscard]] std::expected<std::string, std::string> branch_of(
    const std::expected<Head, std::string>& head);

}  // namespace qel
