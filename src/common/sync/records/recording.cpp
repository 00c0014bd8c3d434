#include "common/sync/records/recording.h"

#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "common/sync/working_copy/layout.h"
#include "qel/sync/outcome.h"
#include "qel/sync/timestamp.h"
#include "qel/sync/working_copy_records.h"
#include "qel/sync_settings/settings_file.h"

namespace qel {
namespace {

// Changes the working copy's record; a target without a git directory gets the one its layout
// names, and one without a layout records nothing.
void update_target(const RecordTarget& target,
                   const std::function<void(WorkingCopyRecord&)>& change) {
  std::filesystem::path git_dir = target.git_dir;
  if (git_dir.empty()) {
    auto layout = read_layout(target.repo);
    if (!layout) {
      return;
    }
    git_dir = std::move(layout->git_dir);
  }
  // A failed update loses this outcome; the sync operation's own result matters more.
  static_cast<void>(update_working_copy_record(target.repo, git_dir, change));
}

// record_outcome (outcome.h) of an operation's outcome, which may be a refusal.
void record_settings_outcome(const std::expected<std::string, SyncError>& result) try {
  static_cast<void>(update_sync_settings([&](SyncSettings& record) {
    record = apply_outcome(std::move(record), result, now_rfc3339());
  }));
} catch (const std::bad_alloc&) {
  // As record_outcome: with little memory left the update is lost.
}

}  // namespace

void record_outcome_to(const RecordTarget& target,
                       const std::expected<std::string, SyncError>& result) {
  const PendingOutcome outcome{result, target.completes};
  record_outcomes_to(target, std::span(&outcome, 1));
}

void record_outcomes_to(const RecordTarget& target, std::span<const PendingOutcome> outcomes) {
  if (outcomes.empty()) {
    return;
  }
  if (target.record == SyncRecord::kSettings) {
    for (const PendingOutcome& outcome : outcomes) {
      record_settings_outcome(outcome.result);
    }
    return;
  }
  try {
    const std::string now = now_rfc3339();
    update_target(target, [&](WorkingCopyRecord& record) {
      for (const PendingOutcome& outcome : outcomes) {
        record = apply_outcome(std::move(record), outcome.result, now, outcome.completes);
      }
      if (!target.branch.empty()) {
        record.branch = target.branch;
      }
    });
  } catch (const std::bad_alloc&) {
    // As record_outcome: with little memory left the update is lost.
  }
}

void record_recovered_abort_to(const RecordTarget& target) {
  if (target.record == SyncRecord::kSettings) {
    record_recovered_abort();
    return;
  }
  try {
    update_target(target, [](WorkingCopyRecord& record) {
      std::uint32_t& aborts = record.sync.recovered_aborts;
      if (aborts != std::numeric_limits<std::uint32_t>::max()) {
        ++aborts;
      }
    });
  } catch (const std::bad_alloc&) {
    // The update is lost.
  }
}

}  // namespace qel
