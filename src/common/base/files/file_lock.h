// An exclusive lock between processes, held on a lock file, taken with a bounded wait. One
// interface for every platform (no OS types here): file_lock_posix.cpp uses flock(),
// file_lock_win.cpp LockFileEx(); the shared wait lives in file_lock.cpp.
//
// The lock is advisory: it excludes only other holders of a lock on the same file, and reading
// or writing the files it guards stays possible for everyone. It belongs to the open file, not
// to the process: each acquire opens the file anew, so two acquires exclude each other within
// one process too (two threads, or one thread twice: a thread that acquires a lock it already
// holds waits for itself until its bound runs out). The operating system releases it when the
// holder's process ends, however it ends.
//
// Lock files are never deleted: a process may be waiting on the file, and a new file at the
// same path would let a second holder in while the first still holds the old one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace qel {

class FileLock {
 public:
  // Takes the lock on the lock file `path`, creating it (empty, 0666 less the umask) when it is
  // missing. A symbolic link at `path` is never followed. An existing lock file that this
  // process may not write (another user's) is opened for reading, which suffices to lock it.
  // Blocks until the lock is free, at most `wait`, polling with pauses that grow from 0.1 ms to
  // kMaxPause; a lock freed during a pause is taken at the end of the pause.
  // Errors: std::errc::timed_out when another holder keeps it for all of `wait`; the system's
  // error when the file cannot be opened or created (permission_denied when it is missing and
  // its directory refuses a new file, read_only_file_system, not_a_directory,
  // too_many_symbolic_link_levels for a link at `path`); invalid_argument when it is no
  // regular file.
  [[nodiscard]] static std::expected<FileLock, std::error_code> acquire(
      const std::filesystem::path& path, std::chrono::milliseconds wait);

  // Like acquire(), but on an existing file, following symbolic links, and never creating one:
  // for a file that is itself the thing guarded when no lock file can be made. Errors as
  // acquire(), with no_such_file_or_directory for a missing file.
  [[nodiscard]] static std::expected<FileLock, std::error_code> acquire_existing(
      const std::filesystem::path& path, std::chrono::milliseconds wait);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock and closes the file.
  ~FileLock();

  // True when `path` (links followed) leads to the very file this lock is held on: a file
  // replaced by a rename since it was locked gives false.
  [[nodiscard]] bool is_file_at(const std::filesystem::path& path) const;

  // The longest pause between two attempts while waiting.
  static constexpr std::chrono::microseconds kMaxPause{2000};

 private:
  explicit FileLock(std::intptr_t handle) noexcept : handle_(handle) {}
  void release() noexcept;

  std::intptr_t handle_;  // the file descriptor on POSIX, the HANDLE on Windows; -1 for none
};

}  // namespace qel
