/*
 * Waits a bounded time for the working copy's lock file and sorts the outcome: the lock itself,
 * busy on a timeout, or an I/O error for the rest.
 */
#include "common/sync/gate/lock.h"

#include <system_error>
#include <utility>

namespace qel {

std::expected<FileLock, SyncError> lock_working_copy(const WorkingCopyLayout& layout) {
  std::expected<FileLock, std::error_code> lock =
      FileLock::acquire(layout.git_dir / kWorkingCopyLockName, kWorkingCopyLockWait);
  if (lock) {
    return std::move(*lock);
  }
  if (lock.error() == std::errc::timed_out) {
    return std::unexpected(SyncError{SyncError::Busy{}});
  }
  return std::unexpected(GitError{GitError::Io{lock.error()}});
}

}  // namespace qel
