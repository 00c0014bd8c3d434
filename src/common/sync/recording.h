// Where a sync operation writes its outcome: the settings file's "sync" record, or the working
// copy's own record (SyncRecord in sync_options.h). The operations record only through these.
#pragma once

#include <filesystem>

#include "qel/git/run_git.h"
#include "qel/sync/sync_options.h"

namespace qel {

struct RecordTarget {
  SyncRecord record = SyncRecord::kSettings;
  // The working copy's top and its own git directory, which name its record.
  std::filesystem::path repo;
  std::filesystem::path git_dir;
};

// record_outcome (outcome.h) on the target's record.
void record_outcome_to(const RecordTarget& target, const GitResult& result);
// record_recovered_abort (outcome.h) on the target's record.
void record_recovered_abort_to(const RecordTarget& target);

}  // namespace qel
