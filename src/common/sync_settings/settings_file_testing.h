// Entry points for the store's tests and benchmarks only; hosts never call them. They change
// process-wide settings, so callers hold the tests' serial lock while they do.
#pragma once

#include <chrono>
#include <expected>
#include <system_error>

#include "common/base/files/atomic_file_testing.h"  // set_unnamed_temp_files
#include "qel/sync_settings/sync_settings.h"

namespace qel::test_hooks {

// Sets how long writers wait for the settings lock (kSettingsLockWait until changed), so that
// a test of a lock that stays taken does not wait ten seconds. Returns the previous bound.
std::chrono::milliseconds set_settings_lock_wait(std::chrono::milliseconds wait);

// save_sync_settings() without the settings lock: the same read, change and replacement, for
// the benchmark that measures what the lock costs.
[[nodiscard]] std::expected<void, std::error_code> save_sync_settings_unlocked(
    const SyncSettings& record);

}  // namespace qel::test_hooks
