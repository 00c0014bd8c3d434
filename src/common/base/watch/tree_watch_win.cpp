// Windows only: the tree watch on one ReadDirectoryChangesW of the whole subtree, read with
// overlapped I/O, and an event that wakes the wait on a stop request.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "common/base/files/unique_handle_win.h"
#include "common/base/system/last_error.h"
#include "common/base/text/wide_text_win.h"
#include "tree_watch.h"
#include "tree_watch_impl.h"
#include "tree_watch_testing.h"

namespace qel::watch {
namespace {

namespace fs = std::filesystem;

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

// Whether the event's path (relative, "/" between its parts) lies in the git directory or in a
// directory the caller skips: the subtree watch sees those too.
bool unwatched_path(const std::string& path, const SkipDirectory& skip) {
  for (std::size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (is_git_directory(dir) || (skip && skip(dir))) {
      return true;
    }
  }
  // The entry itself: a skipped directory's own change, or the git directory's.
  return is_git_directory(path) || (skip && skip(path));
}

}  // namespace

// One ReadDirectoryChangesW of the whole subtree.
class DirectoryChangesWatch final : public TreeWatch::Impl {
 public:
  DirectoryChangesWatch(SkipDirectory skip, UniqueHandle dir, UniqueHandle io_event,
                        UniqueHandle stop_event)
      : skip_(std::move(skip)),
        dir_(std::move(dir)),
        io_event_(std::move(io_event)),
        stop_event_(std::move(stop_event)) {}

  // The read in flight writes into buffer_ until it completes: cancel it and wait for that.
  ~DirectoryChangesWatch() override {
    if (reading_) {
      ::CancelIoEx(dir_.get(), &overlapped_);
      DWORD bytes = 0;
      ::GetOverlappedResult(dir_.get(), &overlapped_, &bytes, TRUE);
    }
  }

  std::error_code start_read() {
    // Left signalled by the read before; the system does not reset it for every driver.
    ::ResetEvent(io_event_.get());
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = io_event_.get();
    if (::ReadDirectoryChangesW(dir_.get(), buffer_.data(), static_cast<DWORD>(buffer_.size()),
                                TRUE, kFilter, nullptr, &overlapped_, nullptr) == 0) {
      return last_error();
    }
    reading_ = true;
    return {};
  }

  // One watch covers the tree.
  std::size_t watched_directories() const noexcept override { return 1; }

  std::expected<TreeChanges, std::error_code> wait(
      std::optional<std::chrono::steady_clock::time_point> until,
      const std::stop_token& stop) override {
    TreeChanges changes;
    const std::stop_callback wake_on_stop(stop, [this] { ::SetEvent(stop_event_.get()); });
    while (true) {
      if (stop.stop_requested()) {
        changes.stopped = true;
        return changes;
      }
      if (!reading_) {
        return changes;  // the top went away: only the deadline or the stop can come
      }
      DWORD timeout = INFINITE;
      if (until) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now())
                .count();
        timeout = static_cast<DWORD>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
      }
      const std::array handles{io_event_.get(), stop_event_.get()};
      const DWORD woke = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()),
                                                  handles.data(), FALSE, timeout);
      if (woke == WAIT_TIMEOUT) {
        return changes;
      }
      if (woke == WAIT_OBJECT_0 + 1) {
        ::ResetEvent(stop_event_.get());
        continue;  // the stop request is looked at above
      }
      if (woke != WAIT_OBJECT_0) {
        return std::unexpected(last_error());
      }
      DWORD bytes = 0;
      const BOOL done = ::GetOverlappedResult(dir_.get(), &overlapped_, &bytes, FALSE);
      reading_ = false;
      if (done == 0) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_ACCESS_DENIED) {
          changes.notices.push_back(notice::top_gone("removed"));
          return changes;
        }
        if (error != ERROR_NOTIFY_ENUM_DIR) {
          return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
        }
        bytes = 0;
      }
      if (bytes == 0) {
        // The system's buffer overflowed: everything that changed meanwhile is unknown.
        changes.notices.push_back(notice::overflow(std::nullopt));
        changes.changed = true;
      } else {
        read_events(bytes, changes);
      }
      if (const std::error_code error = start_read(); error) {
        changes.notices.push_back(notice::top_gone("removed"));
      }
      return changes;
    }
  }

 private:
  void read_events(DWORD bytes, TreeChanges& changes) const {
    for (DWORD at = 0; at < bytes;) {
      FILE_NOTIFY_INFORMATION info{};
      std::memcpy(&info, buffer_.data() + at, offsetof(FILE_NOTIFY_INFORMATION, FileName));
      std::wstring name(info.FileNameLength / sizeof(wchar_t), L'\0');
      std::memcpy(name.data(), buffer_.data() + at + offsetof(FILE_NOTIFY_INFORMATION, FileName),
                  info.FileNameLength);
      std::string path = win::wide_to_utf8_lossy(name);
      std::replace(path.begin(), path.end(), '\\', '/');
      if (!unwatched_path(path, skip_)) {
        changes.changed = true;
      }
      if (info.NextEntryOffset == 0) {
        break;
      }
      at += info.NextEntryOffset;
    }
  }

  SkipDirectory skip_;
  UniqueHandle dir_;
  UniqueHandle io_event_;
  UniqueHandle stop_event_;
  OVERLAPPED overlapped_{};
  bool reading_ = false;
  alignas(DWORD) std::array<char, 64 * 1024> buffer_{};
};

std::expected<TreeWatch, std::error_code> TreeWatch::open(const fs::path& top, SkipDirectory skip) {
  UniqueHandle dir(::CreateFileW(
      top.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  if (!dir.valid()) {
    return std::unexpected(last_error());
  }
  UniqueHandle io_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  UniqueHandle stop_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!io_event.valid() || !stop_event.valid()) {
    return std::unexpected(last_error());
  }
  auto impl = std::make_unique<DirectoryChangesWatch>(std::move(skip), std::move(dir),
                                                      std::move(io_event), std::move(stop_event));
  if (const std::error_code error = impl->start_read(); error) {
    return std::unexpected(error);
  }
  return TreeWatch(std::move(impl));
}

std::expected<TreeWatch, std::error_code> testing::open_with_limit(const fs::path& top,
                                                                   SkipDirectory skip,
                                                                   std::size_t max_directories) {
  static_cast<void>(max_directories);  // one watch covers the tree
  return TreeWatch::open(top, std::move(skip));
}

}  // namespace qel::watch
