// One sync at a time per working copy. Every push and pull holds an exclusive lock on the file
// kWorkingCopyLockName in the working copy's own git directory (a linked working copy has its
// own, so two working copies of one repository sync side by side, as git lets them) from before
// it looks at the working copy until its outcome is recorded. The lock excludes other threads of
// this process and other processes alike, and the system releases it when its holder dies, so
// a host killed mid-sync never blocks the next one. The lock file is left in place (see
// file_lock.h for why lock files are never deleted).
#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include "common/base/files/file_lock.h"
#include "common/sync/working_copy/layout.h"
#include "qel/git/git_error.h"
#include "qel/sync/sync_error.h"

namespace qel {

inline constexpr std::string_view kWorkingCopyLockName = "qel-sync-lock";

// How long a sync waits for another sync of the same working copy before it gives up. Long
// enough to cover another sync recording its outcome, far shorter than any git run.
inline constexpr std::chrono::milliseconds kWorkingCopyLockWait{200};

// Takes the working copy's lock. Errors: SyncError::Busy when another sync held it for all of
// kWorkingCopyLockWait; GitError::Io with the system's error when the lock file cannot be
// opened or created (a read-only git directory, say). Never throws but std::bad_alloc.
[[nodiscard]] std::expected<FileLock, SyncError> lock_working_copy(const WorkingCopyLayout& layout);

}  // namespace qel
