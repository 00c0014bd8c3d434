// POSIX implementation of read_file and replace_file_atomically (atomic_file.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "common/base/files/atomic_file.h"
#include "common/base/files/atomic_file_detail.h"

namespace qel {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

// Owns a file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

  // Closes now and reports the error, which can be the first sign of a failed write.
  [[nodiscard]] std::expected<void, std::error_code> close() {
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
      return std::unexpected(last_error());
    }
    return {};
  }

 private:
  void reset() {
    if (fd_ >= 0) {
      ::close(std::exchange(fd_, -1));
    }
  }

  int fd_ = -1;
};

// Removes the temporary file unless the rename has consumed it.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

std::expected<void, std::error_code> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_error());
    }
    if (written == 0) {
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, std::error_code> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      return std::unexpected(last_error());
    }
  }
  return {};
}

struct TempFile {
  UniqueFd fd;
  std::string path;
};

// O_EXCL catches the rare clash of temporary names and we try again.
std::expected<TempFile, std::error_code> create_temp_file(const std::filesystem::path& dir,
                                                          const std::filesystem::path& file_name,
                                                          mode_t mode) {
  constexpr unsigned kAttempts = 100;
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    std::string path =
        (dir / detail::temp_file_name(file_name, static_cast<std::uint64_t>(::getpid()), attempt))
            .native();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      return TempFile{UniqueFd(fd), std::move(path)};
    }
    if (errno != EEXIST && errno != EINTR) {
      return std::unexpected(last_error());
    }
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// Flushes the directory entry of the rename. Some file systems refuse fsync on a directory;
// the new content is in place either way, so this is best effort.
void sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) {
    static_cast<void>(sync_fd(fd.get()));
  }
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  // O_NONBLOCK so that opening a FIFO cannot hang; it is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    return std::unexpected(last_error());
  }
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(last_error());
  }
  if (S_ISDIR(info.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  return detail::read_to_end(
      static_cast<std::size_t>(info.st_size),
      [&](char* buffer, std::size_t room) -> std::expected<std::size_t, std::error_code> {
        while (true) {
          const ssize_t got = ::read(fd.get(), buffer, room);
          if (got >= 0) {
            return static_cast<std::size_t>(got);
          }
          if (errno != EINTR) {
            return std::unexpected(last_error());
          }
        }
      });
}

std::expected<void, std::error_code> replace_file_atomically(const std::filesystem::path& path,
                                                             std::string_view contents) {
  const auto target = detail::replace_target(path);
  if (!target) {
    return std::unexpected(target.error());
  }
  const std::filesystem::path& file = target->file;
  const std::filesystem::path& dir = target->dir;

  struct stat existing{};
  bool exists = true;
  if (::stat(file.c_str(), &existing) != 0) {
    if (errno != ENOENT) {
      return std::unexpected(last_error());
    }
    exists = false;
  }

  // A new file gets 0666 less the umask from the kernel; an existing file's bits are copied
  // once the temporary file is ours (0600 until then).
  auto temp = create_temp_file(dir, file.filename(), exists ? 0600 : 0666);
  if (!temp) {
    return std::unexpected(temp.error());
  }
  TempFileGuard guard(temp->path);
  const int fd = temp->fd.get();

  if (exists) {
    if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
      // Only a privileged process may give a file away; otherwise the new file is ours, as
      // with any editor that saves by rename.
      static_cast<void>(::fchown(fd, existing.st_uid, existing.st_gid));
    }
    if (::fchmod(fd, existing.st_mode & 07777) != 0) {
      return std::unexpected(last_error());
    }
  }
  if (auto written = write_all(fd, contents); !written) {
    return written;
  }
  if (auto synced = sync_fd(fd); !synced) {
    return synced;
  }
  if (auto closed = temp->fd.close(); !closed) {
    return closed;
  }
  if (::rename(temp->path.c_str(), file.c_str()) != 0) {
    return std::unexpected(last_error());
  }
  guard.release();
  sync_directory(dir);
  return {};
}

}  // namespace qel
