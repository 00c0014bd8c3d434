// Where a sync operation writes its outcome: the settings file's "sync" record, or the working
// copy's own record (SyncRecord in sync_options.h, working_copy_records.h). The operations
// record only through these.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "qel/git/run_git.h"
#include "qel/sync/sync_error.h"
#include "qel/sync/sync_options.h"

namespace qel {

struct RecordTarget {
  SyncRecord record = SyncRecord::kSettings;
  // The working copy's top and its own git directory, which name its record.
  std::filesystem::path repo;
  std::filesystem::path git_dir;
  // The branch the operation syncs, shown in the list of working copies; empty keeps the one
  // recorded before.
  std::string branch{};
  // Whether a success completes what the caller asked for: false for the pull of a sync that
  // a push follows, so that the working copy counts as synced when its push succeeds.
  bool completes = true;
};

// record_outcome (outcome.h) on the target's record; for a working copy's record also its
// attempt and success times (apply_outcome of working_copy_records.h). Like record_outcome it
// never reports a failure to record: a record that cannot be saved loses this outcome.
void record_outcome_to(const RecordTarget& target,
                       const std::expected<std::string, SyncError>& result);
// One outcome of an operation waiting to be recorded, with whether its success completes what
// the caller asked for (RecordTarget::completes).
struct PendingOutcome {
  std::expected<std::string, SyncError> result;
  bool completes = true;
};
// record_outcome_to for each of `outcomes`, in order, on `target` (whose `completes` is
// replaced by each outcome's own). A working copy's own record takes them in one update, so
// one save; the settings record takes each as record_outcome does.
void record_outcomes_to(const RecordTarget& target, std::span<const PendingOutcome> outcomes);
// record_recovered_abort (outcome.h) on the target's record.
void record_recovered_abort_to(const RecordTarget& target);

}  // namespace qel
