// The one gate through which every sync operation (push, pull, commit, sync) starts. Opening it
// decides, in this one place, what the operation may touch:
//   1. a branch text git would misread is refused (Refusal::kInvalidBranch);
//   2. a stop requested before the call starts nothing (Cancelled);
//   3. the working copy's layout is read once and its lock taken (gate/lock.h): no readable
//      ".git" is refused (kNotAWorkingCopy), another sync holding it is Busy;
//   4. unless the operation leaves the working tree alone (HeadRule::kNone): an operation a
//      person started that waits for them is refused (kOperationInProgress), then the HEAD rule
//      is applied to what HEAD names, or will name once the pull's own rebase is undone
//      (kNotCheckedOut), and that rebase is undone (rebase/undo.h).
// While open it holds the lock and the operation's runner (steps(): every git step, and the
// report), and records outcomes in the record the caller chose. Cancelled, Busy and the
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
  [[nodiscard]] const std::filesystem::path& repo() const noexcept { return steps_.repo(); }
  [[nodiscard]] const WorkingCopyLayout& layout() const noexcept { return layout_; }
  [[nodiscard]] const Steps& steps() const noexcept { return steps_; }
  [[nodiscard]] const SyncTimeLimits& limits() const noexcept { return options_->limits; }
  [[nodiscard]] bool stop_requested() const { return options_->stop_token.stop_requested(); }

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

 private:
  SyncGate(std::filesystem::path repo, WorkingCopyLayout layout, FileLock lock,
           const SyncOptions& options);

  WorkingCopyLayout layout_;
  FileLock lock_;
  const SyncOptions* options_;
  Steps steps_;
  std::string branch_;
  mutable std::vector<PendingOutcome> pending_;
  bool completes_ = true;
};

// A refusal of an operation: SyncError::Refused with `reason` and `text`.
[[nodiscard]] SyncError refusal(SyncError::Refusal reason, std::string text);

}  // namespace qel
