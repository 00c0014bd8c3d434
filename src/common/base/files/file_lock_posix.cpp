// POSIX code of FileLock (file_lock.h): flock() on a descriptor of the lock file. flock locks
// belong to the open file description, so every acquire, which opens the file anew, excludes
// every other, threads of one process included; and unlike fcntl() record locks they are not
// dropped when the process closes some other descriptor of the same file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/files/file_lock_detail.h"
#include "common/base/files/unique_fd.h"
#include "common/base/system/last_error.h"

namespace qel::detail {
namespace {

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::expected<std::intptr_t, std::error_code> open_lock_file(const std::filesystem::path& path,
                                                             LockFileOpen how) {
  // O_NONBLOCK: opening a FIFO planted at the path must not hang; it is refused below.
  const int common = O_CLOEXEC | O_NONBLOCK | (how == LockFileOpen::kCreate ? O_NOFOLLOW : 0);
  const int create = how == LockFileOpen::kCreate ? O_CREAT : 0;
  int fd = open_retrying(path.c_str(), O_RDWR | create | common, 0666);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    // A lock file that we may not write (another user made it), or a directory that refuses a
    // new one; flock needs only a descriptor open for reading.
    const std::error_code refused = last_error();
    fd = open_retrying(path.c_str(), O_RDONLY | common);
    if (fd < 0) {
      return std::unexpected(errno == ENOENT ? refused : last_error());
    }
  }
  if (fd < 0) {
    return std::unexpected(last_error());
  }
  struct stat info{};
  std::error_code error;
  if (::fstat(fd, &info) != 0) {
    error = last_error();
  } else if (!S_ISREG(info.st_mode)) {
    error = std::make_error_code(std::errc::invalid_argument);
  }
  if (error) {
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

std::expected<bool, std::error_code> try_lock_file(std::intptr_t handle) {
  const int fd = static_cast<int>(handle);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return false;
    }
    if (errno != EINTR) {
      return std::unexpected(last_error());
    }
  }
  return true;
}

void close_lock_file(std::intptr_t handle) noexcept {
  // Closing the only descriptor of the open file description releases its flock.
  ::close(static_cast<int>(handle));
}

bool lock_file_is_at(std::intptr_t handle, const std::filesystem::path& path) {
  struct stat locked{};
  struct stat now{};
  return ::fstat(static_cast<int>(handle), &locked) == 0 && ::stat(path.c_str(), &now) == 0 &&
         locked.st_dev == now.st_dev && locked.st_ino == now.st_ino;
}

}  // namespace qel::detail
