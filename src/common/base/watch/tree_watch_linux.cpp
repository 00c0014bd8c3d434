// Linux only: the tree watch on inotify, a watch per directory, and an eventfd that wakes the
// wait on a stop request.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/base/files/unique_fd.h"
#include "common/base/system/last_error.h"
#include "tree_watch.h"
#include "tree_watch_impl.h"
#include "tree_watch_testing.h"

namespace qel::watch {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// A setting of /proc/sys/fs/inotify, for the notices.
std::optional<long> inotify_setting(const char* name) {
  std::ifstream file(std::string("/proc/sys/fs/inotify/") + name);
  long value = 0;
  if (file >> value) {
    return value;
  }
  return std::nullopt;
}

std::string join(const std::string& parent, std::string_view name) {
  return parent.empty() ? std::string(name) : parent + "/" + std::string(name);
}

}  // namespace

// One inotify watch per directory of the tree.
class InotifyTreeWatch final : public TreeWatch::Impl {
 public:
  InotifyTreeWatch(fs::path top, SkipDirectory skip, UniqueFd inotify, UniqueFd wake)
      : top_(std::move(top)),
        skip_(std::move(skip)),
        inotify_(std::move(inotify)),
        wake_(std::move(wake)) {}

  // Watches `relative` and every directory below it. A directory that vanished meanwhile is no
  // loss: its removal is an event of its parent.
  std::error_code add_tree(const std::string& relative) {
    std::vector<std::string> todo{relative};
    std::size_t refused = 0;
    std::string first_refused;
    std::error_code refusal;
    while (!todo.empty()) {
      std::string dir = std::move(todo.back());
      todo.pop_back();
      if (!dir.empty() && (is_git_directory(dir) || (skip_ && skip_(dir)))) {
        continue;
      }
      const fs::path path = dir.empty() ? top_ : top_ / dir;
      const bool over_limit = dirs_.size() >= max_directories_;
      const int wd = over_limit ? -1 : ::inotify_add_watch(inotify_.get(), path.c_str(), kMask);
      if (wd < 0) {
        const std::error_code error =
            over_limit ? std::make_error_code(std::errc::no_space_on_device) : last_error();
        if (dir.empty()) {
          return error;
        }
        if (error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
          if (refused++ == 0) {
            first_refused = path.string();
            refusal = error;
          }
        }
        continue;
      }
      // The same directory watched again (after an overflow, or moved) keeps its descriptor.
      dirs_[wd] = dir;
      std::error_code error;
      for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        std::error_code type_error;
        if (it->symlink_status(type_error).type() == fs::file_type::directory) {
          todo.push_back(join(dir, it->path().filename().native()));
        }
      }
    }
    if (refused > 0) {
      pending_.push_back(notice::unwatched(refused, first_refused, refusal,
                                           refusal == std::errc::no_space_on_device
                                               ? inotify_setting("max_user_watches")
                                               : std::nullopt));
    }
    return {};
  }

  std::expected<TreeChanges, std::error_code> wait(
      std::optional<std::chrono::steady_clock::time_point> until,
      const std::stop_token& stop) override {
    TreeChanges changes;
    changes.notices = std::exchange(pending_, {});
    const std::stop_callback wake_on_stop(stop, [this] {
      const std::uint64_t one = 1;
      // Nothing to do when it fails: the counter is then already set.
      [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    });
    bool ready = !changes.notices.empty();
    while (true) {
      if (stop.stop_requested()) {
        changes.stopped = true;
        return changes;
      }
      int timeout = -1;
      if (ready) {
        timeout = 0;
      } else if (until) {
        const auto left = *until - std::chrono::steady_clock::now();
        // Rounded up, so that the deadline has passed when poll() says it timed out.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeout = static_cast<int>(std::clamp<long long>(ms, 0, 24 * 3600 * 1000));
      }
      std::array<pollfd, 2> fds{pollfd{inotify_.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
      const int polled = ::poll(fds.data(), fds.size(), timeout);
      if (polled < 0) {
        if (errno == EINTR) {
          continue;
        }
        return std::unexpected(last_error());
      }
      if ((fds[1].revents & POLLIN) != 0) {
        // Resets the counter; a failed read leaves it set, and the next poll says so again.
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(wake_.get(), &count, sizeof count);
        continue;  // the stop request is looked at above
      }
      if ((fds[0].revents & POLLIN) != 0) {
        if (auto read = read_events(changes); !read) {
          return std::unexpected(read.error());
        }
        return changes;
      }
      return changes;  // the deadline, or everything queued has been read
    }
  }

  std::size_t watched_directories() const noexcept override { return dirs_.size(); }

  void limit(std::size_t max_directories) noexcept { max_directories_ = max_directories; }

 private:
  std::expected<void, std::error_code> read_events(TreeChanges& changes) {
    alignas(inotify_event) std::array<char, 64 * 1024> buffer;
    while (true) {
      const ssize_t got = ::read(inotify_.get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EAGAIN) {
          return {};
        }
        if (errno == EINTR) {
          continue;
        }
        return std::unexpected(last_error());
      }
      for (ssize_t at = 0; at < got;) {
        inotify_event event{};
        std::memcpy(&event, buffer.data() + at, sizeof event);
        const char* name_start = buffer.data() + at + sizeof(inotify_event);
        const std::string_view name(name_start, ::strnlen(name_start, event.len));
        at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        handle(event, name, changes);
      }
    }
  }

  void handle(const inotify_event& event, std::string_view name, TreeChanges& changes) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      changes.notices.push_back(notice::overflow(inotify_setting("max_queued_events")));
      changes.changed = true;
      if (const std::error_code error = add_tree(""); error) {
        changes.notices.push_back(notice::top_gone("removed"));
      }
      return;
    }
    const auto dir = dirs_.find(event.wd);
    if (dir == dirs_.end()) {
      return;  // a watch removed meanwhile
    }
    if ((event.mask & IN_IGNORED) != 0) {
      dirs_.erase(dir);
      return;
    }
    const bool top = dir->second.empty();
    if (top && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
      changes.notices.push_back(notice::top_gone((event.mask & IN_UNMOUNT) != 0     ? "unmounted"
                                                 : (event.mask & IN_MOVE_SELF) != 0 ? "moved"
                                                                                    : "removed"));
      return;
    }
    if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
      return;  // its parent reports it
    }
    if (name.empty()) {
      changes.changed = true;  // the directory's own attributes
      return;
    }
    const std::string path = join(dir->second, name);
    if (is_git_directory(path)) {
      return;
    }
    if ((event.mask & IN_ISDIR) != 0 && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
      // Watched before the wait returns; what was made in it before is seen by the caller's
      // look at the tree, which this change asks for.
      static_cast<void>(add_tree(path));
    }
    changes.changed = true;
  }

  fs::path top_;
  SkipDirectory skip_;
  UniqueFd inotify_;
  UniqueFd wake_;
  std::unordered_map<int, std::string> dirs_;
  std::vector<TreeNotice> pending_;
  std::size_t max_directories_ = SIZE_MAX;  // the system's limit alone, but in tests
};

namespace {

std::expected<std::unique_ptr<InotifyTreeWatch>, std::error_code> open_impl(
    const fs::path& top, SkipDirectory skip, std::size_t max_directories) {
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.valid()) {
    return std::unexpected(last_error());
  }
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.valid()) {
    return std::unexpected(last_error());
  }
  auto impl =
      std::make_unique<InotifyTreeWatch>(top, std::move(skip), std::move(inotify), std::move(wake));
  impl->limit(max_directories);
  if (const std::error_code error = impl->add_tree(""); error) {
    return std::unexpected(error);
  }
  return impl;
}

}  // namespace

std::expected<TreeWatch, std::error_code> TreeWatch::open(const fs::path& top, SkipDirectory skip) {
  auto impl = open_impl(top, std::move(skip), SIZE_MAX);
  if (!impl) {
    return std::unexpected(impl.error());
  }
  return TreeWatch(std::move(*impl));
}

std::expected<TreeWatch, std::error_code> testing::open_with_limit(const fs::path& top,
                                                                   SkipDirectory skip,
                                                                   std::size_t max_directories) {
  auto impl = open_impl(top, std::move(skip), max_directories);
  if (!impl) {
    return std::unexpected(impl.error());
  }
  return TreeWatch(std::move(*impl));
}

}  // namespace qel::watch
