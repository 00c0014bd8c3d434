// Windows code of FileLock (file_lock.h): LockFileEx over the first byte of the lock file.
// Windows locks belong to the handle, so every acquire, which opens the file anew, excludes
// every other, threads of one process included.
#include <windows.h>

#include "common/base/files/file_lock_detail.h"
#include "common/base/system/last_error.h"

namespace qel::detail {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  return ::GetFileInformationByHandle(a, &first) != 0 &&
         ::GetFileInformationByHandle(b, &second) != 0 &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

}  // namespace

std::expected<std::intptr_t, std::error_code> open_lock_file(const std::filesystem::path& path,
                                                             LockFileOpen how) {
  // A link at the path of a lock file to be created is opened as the link itself, and refused.
  const DWORD flags =
      FILE_ATTRIBUTE_NORMAL | (how == LockFileOpen::kCreate ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  const DWORD disposition = how == LockFileOpen::kCreate ? OPEN_ALWAYS : OPEN_EXISTING;
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // Another user's lock file, or a directory that refuses a new one: a handle for reading
    // suffices for LockFileEx.
    const std::error_code refused = last_error();
    handle = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags,
                           nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD code = ::GetLastError();
      return std::unexpected(code == ERROR_FILE_NOT_FOUND
                                 ? refused
                                 : std::error_code(static_cast<int>(code), std::system_category()));
    }
  }
  if (handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(last_error());
  }
  BY_HANDLE_FILE_INFORMATION info{};
  std::error_code error;
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    error = std::make_error_code(std::errc::invalid_argument);
  } else if (::GetFileInformationByHandle(handle, &info) == 0) {
    error = last_error();
  } else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
             0) {
    error =
        how == LockFileOpen::kCreate && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
            ? std::make_error_code(std::errc::too_many_symbolic_link_levels)
            : std::make_error_code(std::errc::invalid_argument);
  }
  if (error) {
    ::CloseHandle(handle);
    return std::unexpected(error);
  }
  return reinterpret_cast<std::intptr_t>(handle);
}

std::expected<bool, std::error_code> try_lock_file(std::intptr_t handle) {
  OVERLAPPED at_start{};
  if (::LockFileEx(reinterpret_cast<HANDLE>(handle),
                   LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at_start) != 0) {
    return true;
  }
  if (::GetLastError() == ERROR_LOCK_VIOLATION || ::GetLastError() == ERROR_IO_PENDING) {
    return false;
  }
  return std::unexpected(last_error());
}

void close_lock_file(std::intptr_t handle) noexcept {
  // Windows releases the locks of a closed handle only eventually; unlock first. Unlocking a
  // handle that holds no lock fails harmlessly.
  const auto file = reinterpret_cast<HANDLE>(handle);
  OVERLAPPED at_start{};
  ::UnlockFileEx(file, 0, 1, 0, &at_start);
  ::CloseHandle(file);
}

bool lock_file_is_at(std::intptr_t handle, const std::filesystem::path& path) {
  const HANDLE now = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (now == INVALID_HANDLE_VALUE) {
    return false;
  }
  const bool same = same_file(reinterpret_cast<HANDLE>(handle), now);
  ::CloseHandle(now);
  return same;
}

}  // namespace qel::detail
