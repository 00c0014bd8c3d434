// Watching a directory tree for changes, on every platform behind one interface (no OS types
// here): on Linux a watch per directory (inotify), added as directories appear, in
// tree_watch_linux.cpp; on Windows one watch of the whole subtree (ReadDirectoryChangesW), in
// tree_watch_win.cpp. CMake picks one. The texts of the notices are shared (tree_watch.cpp).
//
// What it reports is only that something changed, not what: the caller looks at the tree itself
// (a watch of a working copy asks git). So a change is never missed between the moment a
// directory appears and the moment its watch is added: the directory's appearance is a change.
// What it may have missed is said in a notice, never silently: the system's queue of events
// overflowed (every directory is then watched afresh), a directory could not be watched (the
// system's limit of watches, permissions), or the tree's top went away.
//
// Waiting blocks in the system until an event comes, the deadline passes or a stop is
// requested (an eventfd on Linux, an event on Windows, signalled by a stop callback): an idle
// watch never wakes on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

namespace qel::watch {

// Something the watch may have missed, in one line that says what happened and what to do.
struct TreeNotice {
  enum class Kind : std::uint8_t {
    kOverflow,   // the system's event queue overflowed: every directory was watched afresh
    kUnwatched,  // directories could not be watched: their changes go unseen
    kTopGone,    // the tree's top was removed, moved or unmounted
  };
  Kind kind = Kind::kOverflow;
  std::string text;
};

// What one wait() saw.
struct TreeChanges {
  bool changed = false;             // something below the top changed
  std::vector<TreeNotice> notices;  // what may have been missed meanwhile
  bool stopped = false;             // the stop was requested
};

// Whether to leave a directory unwatched, given its path relative to the top, in UTF-8 with "/"
// between its parts ("build", "doc/out"). Directories named ".git" are never watched.
using SkipDirectory = std::function<bool(const std::string& relative)>;

class TreeWatch;

namespace testing {
// See tree_watch_testing.h.
[[nodiscard]] std::expected<TreeWatch, std::error_code> open_with_limit(
    const std::filesystem::path& top, SkipDirectory skip, std::size_t max_directories);
}  // namespace testing

class TreeWatch {
 public:
  // Starts watching every directory below `top` (and `top`) but those `skip` names (and what is
  // below them). Directories that cannot be watched are the first wait()'s notices. Fails with
  // the system's error when the watch cannot be set up (Linux: the limit of inotify instances,
  // fs.inotify.max_user_instances) or `top` cannot be watched.
  [[nodiscard]] static std::expected<TreeWatch, std::error_code> open(
      const std::filesystem::path& top, SkipDirectory skip);

  TreeWatch(TreeWatch&&) noexcept;
  TreeWatch& operator=(TreeWatch&&) noexcept;
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;
  // Removes the watches and closes everything it holds.
  ~TreeWatch();

  // Blocks until something changes, `until` passes (never, without it) or `stop` is requested,
  // and returns what came; the events that were already queued come at once. Consecutive events
  // come together: one wait() after a burst reports it whole as far as the system queued it.
  // Directories that appeared are watched before it returns (Linux). Fails with the system's
  // error when waiting or reading fails; the watch is then unusable.
  [[nodiscard]] std::expected<TreeChanges, std::error_code> wait(
      std::optional<std::chrono::steady_clock::time_point> until, const std::stop_token& stop);

  // The number of directories watched (Linux; 1 on Windows, whose one watch covers the tree).
  [[nodiscard]] std::size_t watched_directories() const noexcept;

  class Impl;

 private:
  explicit TreeWatch(std::unique_ptr<Impl> impl) noexcept;
  friend std::expected<TreeWatch, std::error_code> testing::open_with_limit(
      const std::filesystem::path& top, SkipDirectory skip, std::size_t max_directories);
  std::unique_ptr<Impl> impl_;
};

// The shared texts of the notices (tree_watch.cpp).
namespace notice {
// The queue overflowed; `limit` is the system's setting when known.
[[nodiscard]] TreeNotice overflow(std::optional<long> limit);
// `count` directories could not be watched, the first `first` for `error`; `limit` is the
// system's limit of watches when known and the error says it was reached.
[[nodiscard]] TreeNotice unwatched(std::size_t count, const std::string& first,
                                   std::error_code error, std::optional<long> limit);
// The top went away (`what`: "removed", "moved", "unmounted").
[[nodiscard]] TreeNotice top_gone(const std::string& what);
}  // namespace notice

// Whether `relative` (as SkipDirectory gets it) is a directory the watch never enters: one named
// ".git" at any depth.
[[nodiscard]] bool is_git_directory(const std::string& relative) noexcept;

}  // namespace qel::watch
