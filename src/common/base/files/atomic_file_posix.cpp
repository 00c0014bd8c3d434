// POSIX implementation of read_file and update_file (atomic_file.h).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/base/files/atomic_file.h"
#include "common/base/files/atomic_file_detail.h"
#include "common/base/files/unique_fd.h"
#include "common/base/system/last_error.h"
#include "common/base/system/thread_signal_block_posix.h"

namespace qel {
namespace {

std::error_code changed_meanwhile() {
  return std::make_error_code(std::errc::operation_canceled);
}

// Passes `error` on; a failure with EFBIG means a SIGXFSZ is pending for this thread, which
// `xfsz` (blocking it) then takes off.
std::error_code note_xfsz(ThreadSignalBlock& xfsz, std::error_code error) noexcept {
  if (error == std::errc::file_too_large) {
    xfsz.note_raised();
  }
  return error;
}

// Removes a named temporary file unless the rename has consumed it.
class TempFileGuard {
 public:
  TempFileGuard(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  TempFileGuard(TempFileGuard&& other) noexcept
      : dir_(other.dir_), name_(std::exchange(other.name_, {})) {}
  TempFileGuard& operator=(TempFileGuard&&) = delete;
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!name_.empty()) {
      ::unlinkat(dir_, name_.c_str(), 0);
    }
  }
  [[nodiscard]] const std::string& name() const { return name_; }
  void release() { name_.clear(); }

 private:
  int dir_;
  std::string name_;
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A directory that refuses a new entry to this process.
bool refuses_new_file(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

std::expected<void, std::error_code> write_all_at(int fd, std::string_view data, off_t offset,
                                                  ThreadSignalBlock& xfsz) {
  while (!data.empty()) {
    const ssize_t written = ::pwrite(fd, data.data(), data.size(), offset);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(note_xfsz(xfsz, last_error()));
    }
    if (written == 0) {
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    data.remove_prefix(static_cast<std::size_t>(written));
    offset += written;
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

// The whole content of the open file `fd`, whose status `info` receives. Refuses what is no
// regular file.
std::expected<std::string, std::error_code> read_open_file(int fd, struct stat& info) {
  if (::fstat(fd, &info) != 0) {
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
          const ssize_t got = ::read(fd, buffer, room);
          if (got >= 0) {
            return static_cast<std::size_t>(got);
          }
          if (errno != EINTR) {
            return std::unexpected(last_error());
          }
        }
      });
}

// Removes the temporary files of updates of `file_name` that were killed before their rename.
// The caller holds the lock that every update holds while its temporary file exists, so none of
// them belongs to a live update. Best effort: a directory that cannot be listed, or an entry
// that cannot be removed, stays as it is.
void remove_stray_temp_files(int dir, const std::filesystem::path& file_name) {
  const int list_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) {
    return;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(list_fd), ::closedir);
  if (!listing) {
    ::close(list_fd);
    return;
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    if (!detail::is_temp_file_name(entry->d_name, file_name)) {
      continue;
    }
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info{};
      regular =
          ::fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
    }
    if (regular) {
      ::unlinkat(dir, entry->d_name, 0);
    }
  }
}

// Gives the unnamed file `fd` the name of a temporary file in `dir`. Linking through /proc
// needs no privilege; AT_EMPTY_PATH serves where /proc is not mounted and we may use it.
std::expected<std::string, std::error_code> link_unnamed(int fd, int dir,
                                                         const std::filesystem::path& file_name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  constexpr unsigned kAttempts = 100;
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name =
        detail::temp_file_name(file_name, static_cast<std::uint64_t>(::getpid()), attempt).native();
    if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
        (errno != EEXIST && ::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0)) {
      return name;
    }
    if (errno != EEXIST) {
      return std::unexpected(last_error());
    }
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// O_EXCL catches the rare clash of temporary names and we try again.
std::expected<TempFileGuard, std::error_code> create_named(int dir,
                                                           const std::filesystem::path& file_name,
                                                           mode_t mode, UniqueFd& fd) {
  constexpr unsigned kAttempts = 100;
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name =
        detail::temp_file_name(file_name, static_cast<std::uint64_t>(::getpid()), attempt).native();
    fd = UniqueFd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.valid()) {
      return TempFileGuard(dir, std::move(name));
    }
    if (errno != EEXIST && errno != EINTR) {
      return std::unexpected(last_error());
    }
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// A temporary file in `dir` holding `contents`, flushed and closed, with the owner and
// permission bits of `existing` (when there is one) and a name. For an existing file, nothing
// when the directory refuses a new file or the old owner cannot be kept: then only an in-place
// write keeps what an in-place write would have kept.
std::expected<std::optional<TempFileGuard>, std::error_code> write_temp_file(
    int dir, const std::filesystem::path& file_name, std::string_view contents,
    const struct stat* existing, ThreadSignalBlock& xfsz) {
  // A new file gets 0666 less the umask from the kernel; an existing file's bits are copied
  // once the temporary file is ours (0600 until then).
  const mode_t mode = existing != nullptr ? 0600 : 0666;
  for (const bool unnamed : {detail::unnamed_temp_files_enabled(), false}) {
    UniqueFd fd;
    std::optional<TempFileGuard> named;
#ifdef O_TMPFILE
    if (unnamed) {
      // Until it is linked below, a kill leaves nothing: the kernel frees an unnamed file.
      fd = UniqueFd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
      if (!fd.valid()) {
        if (!refuses_new_file(errno)) {
          continue;  // the filesystem has no unnamed files
        }
        if (existing != nullptr) {
          return std::nullopt;
        }
        return std::unexpected(last_error());
      }
    }
#endif
    if (!fd.valid()) {
      auto created = create_named(dir, file_name, mode, fd);
      if (!created) {
        if (existing != nullptr && refuses_new_file(created.error().value())) {
          return std::nullopt;
        }
        return std::unexpected(created.error());
      }
      named.emplace(std::move(*created));
    }
    if (existing != nullptr) {
      if ((existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) &&
          ::fchown(fd.get(), existing->st_uid, existing->st_gid) != 0) {
        return std::nullopt;  // only a privileged process may give a file away
      }
      if (::fchmod(fd.get(), existing->st_mode & 07777) != 0) {
        return std::unexpected(last_error());
      }
    }
    if (auto written = write_all_at(fd.get(), contents, 0, xfsz); !written) {
      return std::unexpected(written.error());
    }
    if (auto synced = sync_fd(fd.get()); !synced) {
      return std::unexpected(synced.error());
    }
    if (!named) {
      auto name = link_unnamed(fd.get(), dir, file_name);
      if (!name) {
        continue;  // no way to name it here: write a named file instead
      }
      named.emplace(dir, std::move(*name));
    }
    if (auto closed = fd.close(); !closed) {
      return std::unexpected(closed.error());
    }
    return named;
  }
  return std::unexpected(std::make_error_code(std::errc::io_error));  // not reached
}

// The last resort: rewrites the open file `fd` in place. Not crash-safe. What can be checked
// before the first byte changes is checked first: the file-size limit and, on Linux, the room.
std::expected<void, std::error_code> write_in_place(int fd, std::string_view contents,
                                                    ThreadSignalBlock& xfsz) {
  const auto size = static_cast<off_t>(contents.size());
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(size) > limit.rlim_cur) {
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
#ifdef FALLOC_FL_KEEP_SIZE
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && (errno == ENOSPC || errno == EDQUOT)) {
    return std::unexpected(last_error());
  }
#endif
  if (auto written = write_all_at(fd, contents, 0, xfsz); !written) {
    return written;
  }
  while (::ftruncate(fd, size) != 0) {
    if (errno != EINTR) {
      return std::unexpected(note_xfsz(xfsz, last_error()));
    }
  }
  return sync_fd(fd);
}

// Replaces `name` in `dir` by the temporary file, provided `name` is still the file that was
// read (`read`), or still missing when there was none.
std::expected<void, std::error_code> rename_over(int dir, const std::string& temp,
                                                 const std::string& name,
                                                 const std::optional<struct stat>& read) {
  if (!read) {
    // The kernel checks that nothing has appeared at the name, in the same step as the rename.
    if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    if (errno == EEXIST) {
      return std::unexpected(changed_meanwhile());
    }
    if (errno != EINVAL && errno != ENOSYS) {
      return std::unexpected(last_error());
    }
  }
  struct stat now{};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!read || !same_file(now, *read)) {
      return std::unexpected(changed_meanwhile());
    }
  } else if (errno != ENOENT || read) {
    return std::unexpected(errno == ENOENT ? changed_meanwhile() : last_error());
  }
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

// Flushes the directory entry of the rename. Some file systems refuse fsync on a directory;
// the new content is in place either way, so this is best effort.
void sync_directory(int dir) {
  const UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
  return read_open_file(fd.get(), info);
}

std::expected<void, std::error_code> update_file(const std::filesystem::path& path,
                                                 const FileChange& change) {
  const auto target = detail::replace_target(path);
  if (!target) {
    return std::unexpected(target.error());
  }
  // Resolved once: every later step goes through this descriptor of the file's directory and
  // the file's name in it, so a link or directory swapped meanwhile cannot redirect the write.
  const UniqueFd dir(::open(target->dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    return std::unexpected(last_error());
  }
  const std::filesystem::path file_name = target->file.filename();
  const std::string& name = file_name.native();

  // O_NOFOLLOW: the name was no link when resolved; a link now is another file.
  constexpr int kNoFollow = O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
  std::optional<std::string> current;
  std::optional<struct stat> read;
  UniqueFd in_place;
  if (UniqueFd reader(::openat(dir.get(), name.c_str(), O_RDONLY | kNoFollow)); reader.valid()) {
    struct stat info{};
    auto text = read_open_file(reader.get(), info);
    if (!text) {
      return std::unexpected(text.error());
    }
    current = std::move(*text);
    read = info;
    // Opened for writing now, so a file this process may not write gives the error an
    // in-place write gives, before anything is done; and the last resort needs it.
    in_place = UniqueFd(::openat(dir.get(), name.c_str(), O_WRONLY | kNoFollow));
    struct stat writable{};
    if (!in_place.valid()) {
      return std::unexpected(errno == ELOOP || errno == ENOENT ? changed_meanwhile()
                                                               : last_error());
    }
    if (::fstat(in_place.get(), &writable) != 0) {
      return std::unexpected(last_error());
    }
    if (!same_file(writable, info)) {
      return std::unexpected(changed_meanwhile());
    }
  } else if (errno == ELOOP) {
    return std::unexpected(changed_meanwhile());
  } else if (errno != ENOENT) {
    return std::unexpected(last_error());
  }

  const auto contents = change(std::move(current));
  if (!contents) {
    return std::unexpected(contents.error());
  }

  remove_stray_temp_files(dir.get(), file_name);
  // SIGXFSZ blocked: crossing the file-size limit makes the write fail with EFBIG.
  ThreadSignalBlock xfsz(SIGXFSZ);
  auto temp = write_temp_file(dir.get(), file_name, *contents, read ? &*read : nullptr, xfsz);
  if (!temp) {
    return std::unexpected(temp.error());
  }
  if (!*temp) {
    return write_in_place(in_place.get(), *contents, xfsz);
  }
  TempFileGuard& guard = **temp;
  if (auto renamed = rename_over(dir.get(), guard.name(), name, read); !renamed) {
    return renamed;
  }
  guard.release();
  sync_directory(dir.get());
  return {};
}

}  // namespace qel
