// The platform parts of FileLock (file_lock.h), implemented by file_lock_posix.cpp and
// file_lock_win.cpp; the wait that uses them is shared code in file_lock.cpp. Internal to
// qel_sync_settings. A handle is a file descriptor on POSIX and a HANDLE on Windows.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace qel::detail {

enum class LockFileOpen : std::uint8_t {
  kCreate,    // create when missing; a symbolic link at the path is refused
  kExisting,  // an existing file only; symbolic links are followed
};

// Opens `path` for locking, for writing where allowed and for reading otherwise. Errors as
// FileLock::acquire() describes them.
[[nodiscard]] std::expected<std::intptr_t, std::error_code> open_lock_file(
    const std::filesystem::path& path, LockFileOpen how);

// One attempt at the exclusive lock, without waiting: true when taken, false when another
// holder has it.
[[nodiscard]] std::expected<bool, std::error_code> try_lock_file(std::intptr_t handle);

// Releases a lock held on `handle` (if any) and closes it.
void close_lock_file(std::intptr_t handle) noexcept;

// True when `path` (links followed) leads to the file open as `handle`.
[[nodiscard]] bool lock_file_is_at(std::intptr_t handle, const std::filesystem::path& path);

}  // namespace qel::detail
