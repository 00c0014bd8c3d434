// Windows implementation of read_file and update_file (atomic_file.h).
//
// The new content goes to a temporary file in the target's directory, is flushed, and is moved
// over the target with MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH), which
// replaces the directory entry in one step and returns only when the move is on disk. The file
// replaced is the file read: its volume serial number and file index, taken from the handle it
// was read through, are checked on a fresh handle right before the move. A file that may not
// be written in place (marked read-only, or denied by its access rights) is refused with the
// error of that in-place open. The new file keeps the attributes of the file it replaces
// (hidden, system, archive) but gets the access rights that the directory gives new files;
// where the directory refuses a new file, or the file is marked read-only yet writable to a
// privileged process, the file is rewritten in place (not crash-safe).
// Windows has no unnamed files: a killed update leaves its temporary file, which the next
// update removes. A target held open by another program without delete sharing is not
// replaced: the move fails and its error is returned.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/base/files/atomic_file.h"
#include "common/base/files/atomic_file_detail.h"
#include "common/base/files/unique_handle_win.h"
#include "common/base/system/last_error.h"

namespace qel {
namespace {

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
  UniqueHandle file;
  std::wstring path;
};

// CREATE_NEW catches the rare clash of temporary names and we try again.
std::expected<TempFile, std::error_code> create_temp_file(const std::filesystem::path& dir,
                                                          const std::filesystem::path& file_name) {
  constexpr unsigned kAttempts = 100;
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    std::wstring path =
        (dir / detail::temp_file_name(file_name, ::GetCurrentProcessId(), attempt)).native();
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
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

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens the entry itself, not what a link there leads to: the path was resolved once, and a
// link found there later is another file. Backup semantics open directories too.
constexpr DWORD kOpenEntry = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

// The attributes that the new file takes over.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

std::error_code changed_meanwhile() {
  return std::make_error_code(std::errc::operation_canceled);
}

// What tells one file from another: its volume and its index on the volume.
struct FileId {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

FileId file_id(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

std::optional<FileId> handle_id(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(handle, &info) == 0) {
    return std::nullopt;
  }
  return file_id(info);
}

// The whole content of the open file, whose information `info` receives. Refuses what is no
// regular file on a disk; a link (the entry itself, opened with kOpenEntry) is another file.
std::expected<std::string, std::error_code> read_open_file(HANDLE file,
                                                           BY_HANDLE_FILE_INFORMATION& info) {
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  if (::GetFileInformationByHandle(file, &info) == 0) {
    return std::unexpected(last_error());
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::unexpected(changed_meanwhile());
  }
  const std::uint64_t size =
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return detail::read_to_end(
      static_cast<std::size_t>(size),
      [&](char* buffer, std::size_t room) -> std::expected<std::size_t, std::error_code> {
        DWORD got = 0;
        if (::ReadFile(file, buffer, static_cast<DWORD>(std::min<std::size_t>(room, 1u << 30)),
                       &got, nullptr) == 0) {
          return std::unexpected(last_error());
        }
        return got;
      });
}

// Removes the temporary files of updates of `file_name` that were killed before their move.
// The caller holds the lock that every update holds while its temporary file exists, so none
// of them belongs to a live update. Best effort.
void remove_stray_temp_files(const std::filesystem::path& dir,
                             const std::filesystem::path& file_name) {
  WIN32_FIND_DATAW found{};
  const std::filesystem::path pattern = dir / (L"." + file_name.wstring() + L".tmp-*");
  const HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return;
  }
  do {
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
        detail::is_temp_file_name(found.cFileName, file_name)) {
      const std::filesystem::path stray = dir / found.cFileName;
      ::SetFileAttributesW(stray.c_str(), FILE_ATTRIBUTE_NORMAL);
      ::DeleteFileW(stray.c_str());
    }
  } while (::FindNextFileW(search, &found) != 0);
  ::FindClose(search);
}

// The last resort: rewrites the open file in place. Not crash-safe.
std::expected<void, std::error_code> write_in_place(HANDLE file, std::string_view contents) {
  LARGE_INTEGER start{};
  if (::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) == 0) {
    return std::unexpected(last_error());
  }
  if (auto written = write_all(file, contents); !written) {
    return written;
  }
  if (::SetEndOfFile(file) == 0 || ::FlushFileBuffers(file) == 0) {
    return std::unexpected(last_error());
  }
  return {};
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  // Backup semantics open directories too, so they can be reported as such. Sharing everything
  // lets a concurrent replacement go ahead while we read the old file.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) {
    return std::unexpected(open_error(path));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  return read_open_file(file.get(), info);
}

std::expected<void, std::error_code> update_file(const std::filesystem::path& path,
                                                 const FileChange& change) {
  const auto target = detail::replace_target(path);
  if (!target) {
    return std::unexpected(target.error());
  }
  const std::filesystem::path& file = target->file;

  std::optional<std::string> current;
  std::optional<FileId> read_id;
  DWORD kept = 0;
  bool read_only = false;
  UniqueHandle in_place(INVALID_HANDLE_VALUE);
  if (UniqueHandle reader(::CreateFileW(file.c_str(), GENERIC_READ, kShareAll, nullptr,
                                        OPEN_EXISTING, kOpenEntry, nullptr));
      reader.valid()) {
    BY_HANDLE_FILE_INFORMATION info{};
    auto text = read_open_file(reader.get(), info);
    if (!text) {
      return std::unexpected(text.error());
    }
    current = std::move(*text);
    read_id = file_id(info);
    kept = info.dwFileAttributes & kKeptAttributes;
    read_only = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    // Opened for writing now, so a file this process may not write gives the error an
    // in-place write gives, before anything is done; and the last resort needs it.
    in_place = UniqueHandle(::CreateFileW(file.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                          OPEN_EXISTING, kOpenEntry, nullptr));
    if (!in_place.valid()) {
      if (::GetLastError() == ERROR_FILE_NOT_FOUND) {
        return std::unexpected(changed_meanwhile());
      }
      return std::unexpected(open_error(file));
    }
    if (handle_id(in_place.get()) != read_id) {
      return std::unexpected(changed_meanwhile());
    }
  } else if (::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return std::unexpected(open_error(file));
  }

  const auto contents = change(std::move(current));
  if (!contents) {
    return std::unexpected(contents.error());
  }

  remove_stray_temp_files(target->dir, file.filename());
  // A read-only file that this process may write all the same (a privileged one) cannot be
  // moved over, and a new file would lose the mark: it is rewritten in place.
  if (read_only) {
    return write_in_place(in_place.get(), *contents);
  }
  auto temp = create_temp_file(target->dir, file.filename());
  if (!temp) {
    if (temp.error().value() == ERROR_ACCESS_DENIED && in_place.valid()) {
      return write_in_place(in_place.get(), *contents);
    }
    return std::unexpected(temp.error());
  }
  TempFileGuard guard(temp->path);
  // Declared after the guard, so it is closed before the guard deletes the file: a file still
  // open without delete sharing cannot be deleted.
  UniqueHandle temp_file = std::move(temp->file);
  if (auto written = write_all(temp_file.get(), *contents); !written) {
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
  in_place = UniqueHandle(INVALID_HANDLE_VALUE);

  DWORD flags = MOVEFILE_WRITE_THROUGH;
  if (read_id) {
    const UniqueHandle now(::CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                         OPEN_EXISTING, kOpenEntry, nullptr));
    if (!now.valid() || handle_id(now.get()) != read_id) {
      return std::unexpected(changed_meanwhile());
    }
    flags |= MOVEFILE_REPLACE_EXISTING;
  }
  // Without MOVEFILE_REPLACE_EXISTING the move fails when a file has appeared meanwhile.
  if (::MoveFileExW(temp->path.c_str(), file.c_str(), flags) == 0) {
    const DWORD code = ::GetLastError();
    if (!read_id && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)) {
      return std::unexpected(changed_meanwhile());
    }
    return std::unexpected(std::error_code(static_cast<int>(code), std::system_category()));
  }
  guard.release();
  return {};
}

}  // namespace qel
