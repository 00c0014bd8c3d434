// Windows implementation of read_file and replace_file_atomically (atomic_file.h).
//
// The new content goes to a temporary file in the target's directory, is flushed, and is moved
// over the target with MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH), which
// replaces the directory entry in one step and returns only when the move is on disk. The new
// file keeps the attributes of the file it replaces (read-only and hidden among them, as the
// POSIX code keeps permission bits) but gets the access rights that the directory gives new
// files. A target held open by another program without delete sharing is not replaced: the
// move fails and its error is returned.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "common/base/files/atomic_file.h"
#include "common/base/files/atomic_file_detail.h"

namespace qel {
namespace {

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

// Owns a file handle and closes it on destruction.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) noexcept
      : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  FileHandle(FileHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  [[nodiscard]] HANDLE get() const noexcept { return handle_; }
  [[nodiscard]] bool valid() const noexcept { return handle_ != nullptr; }

  // Closes now and reports the error, which can be the first sign of a failed write.
  [[nodiscard]] std::expected<void, std::error_code> close() {
    if (::CloseHandle(std::exchange(handle_, nullptr)) == 0) {
      return std::unexpected(last_error());
    }
    return {};
  }

 private:
  void reset() noexcept {
    if (handle_ != nullptr) {
      ::CloseHandle(std::exchange(handle_, nullptr));
    }
  }

  HANDLE handle_ = nullptr;
};

// Deletes the temporary file unless the move has consumed it.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::wstring path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!path_.empty()) {
      ::SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_NORMAL);  // it may be read-only by now
      ::DeleteFileW(path_.c_str());
    }
  }
  void release() noexcept { path_.clear(); }

 private:
  std::wstring path_;
};

// Windows says "path not found" also when a parent is a file; the POSIX functions, and our
// callers, tell that apart from a missing file.
std::error_code open_error(const std::filesystem::path& path) {
  const DWORD code = ::GetLastError();
  if (code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY) {
    for (std::filesystem::path parent = path.parent_path();
         !parent.empty() && parent != parent.root_path(); parent = parent.parent_path()) {
      const DWORD attributes = ::GetFileAttributesW(parent.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
          return std::make_error_code(std::errc::not_a_directory);
        }
        break;
      }
    }
  }
  return {static_cast<int>(code), std::system_category()};
}

std::expected<void, std::error_code> write_all(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (::WriteFile(file, data.data(), chunk, &written, nullptr) == 0) {
      return std::unexpected(last_error());
    }
    if (written == 0) {
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    data.remove_prefix(written);
  }
  return {};
}

struct TempFile {
  FileHandle file;
  std::wstring path;
};

// CREATE_NEW catches the rare clash of temporary names and we try again.
std::expected<TempFile, std::error_code> create_temp_file(const std::filesystem::path& dir,
                                                          const std::filesystem::path& file_name) {
  constexpr unsigned kAttempts = 100;
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    std::wstring path =
        (dir / detail::temp_file_name(file_name, ::GetCurrentProcessId(), attempt)).native();
    FileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.valid()) {
      return TempFile{std::move(file), std::move(path)};
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) {
      return std::unexpected(open_error(path));
    }
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  // Backup semantics open directories too, so they can be reported as such. Sharing everything
  // lets a concurrent replacement go ahead while we read the old file.
  FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) {
    return std::unexpected(open_error(path));
  }
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(file.get(), &info) == 0) {
    return std::unexpected(last_error());
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  const std::uint64_t size =
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return detail::read_to_end(
      static_cast<std::size_t>(size),
      [&](char* buffer, std::size_t room) -> std::expected<std::size_t, std::error_code> {
        DWORD got = 0;
        if (::ReadFile(file.get(), buffer,
                       static_cast<DWORD>(std::min<std::size_t>(room, 1u << 30)), &got,
                       nullptr) == 0) {
          return std::unexpected(last_error());
        }
        return got;
      });
}

std::expected<void, std::error_code> replace_file_atomically(const std::filesystem::path& path,
                                                             std::string_view contents) {
  const auto target = detail::replace_target(path);
  if (!target) {
    return std::unexpected(target.error());
  }
  const std::filesystem::path& file = target->file;

  // The attributes that the new file takes over; a read-only mark would also stop the move.
  constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  DWORD kept = 0;
  if (const DWORD existing = ::GetFileAttributesW(file.c_str());
      existing != INVALID_FILE_ATTRIBUTES) {
    if ((existing & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    kept = existing & kKeptAttributes;
  }

  auto temp = create_temp_file(target->dir, file.filename());
  if (!temp) {
    return std::unexpected(temp.error());
  }
  TempFileGuard guard(temp->path);
  // Declared after the guard, so it is closed before the guard deletes the file: a file still
  // open without delete sharing cannot be deleted.
  FileHandle temp_file = std::move(temp->file);
  if (auto written = write_all(temp_file.get(), contents); !written) {
    return written;
  }
  if (::FlushFileBuffers(temp_file.get()) == 0) {
    return std::unexpected(last_error());
  }
  if (auto closed = temp_file.close(); !closed) {
    return closed;
  }
  if (kept != 0 && ::SetFileAttributesW(temp->path.c_str(), kept) == 0) {
    return std::unexpected(last_error());
  }
  const bool read_only = (kept & FILE_ATTRIBUTE_READONLY) != 0;
  if (read_only &&
      ::SetFileAttributesW(file.c_str(), kept & ~DWORD{FILE_ATTRIBUTE_READONLY}) == 0) {
    return std::unexpected(last_error());
  }
  if (::MoveFileExW(temp->path.c_str(), file.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    const std::error_code error = last_error();
    if (read_only) {
      ::SetFileAttributesW(file.c_str(), kept);  // the old file stays as it was
    }
    return std::unexpected(error);
  }
  guard.release();
  return {};
}

}  // namespace qel
