/*
 * Words the notices from facts the callers pass in, hands the calls on a watch to the platform
 * object it owns, and tests paths for the .git name. The notices are plain values built without a
 * watch, so platform code can add them to what a wait returns. A moved-from watch owns no platform
 * object: it may be destroyed or assigned to, but not waited on.
 */
#include "tree_watch.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "tree_watch_impl.h"

namespace qel::watch {

namespace notice {

TreeNotice overflow(std::optional<long> limit) {
  std::string text =
      "the system's queue of file events overflowed, so changes may have gone unseen; every "
      "directory is watched afresh and the working copy synced";
  // Without a known setting the advice is left out, as there is no present value to quote.
  if (limit) {
    text += "; if this repeats, raise fs.inotify.max_queued_events (now " + std::to_string(*limit) +
            ")";
  }
  return {TreeNotice::Kind::kOverflow, std::move(text)};
}

TreeNotice unwatched(std::size_t count, const std::string& first, std::error_code error,
                     std::optional<long> limit) {
  std::string text =
      "cannot watch " +
      (count == 1 ? "'" + first + "'"
                  : std::to_string(count) + " directories (the first '" + first + "')") +
      ": " + error.message() + "; changes there are synced only every pull interval";
  // Whether a limit was passed, not the error itself, decides which advice is given.
  if (limit) {
    // Suggests twice the present limit but at least 524288: 8192 gives 524288, and 1048576 gives
    // 2097152.
    text += "; raise the system's limit of watches, fs.inotify.max_user_watches (now " +
            std::to_string(*limit) + "), e.g. sudo sysctl fs.inotify.max_user_watches=" +
            std::to_string(std::max(*limit * 2, 524288L)) + ", and restart the watch";
  } else {
    text += "; make them readable and restart the watch";
  }
  return {TreeNotice::Kind::kUnwatched, std::move(text)};
}

TreeNotice top_gone(const std::string& what) {
  return {TreeNotice::Kind::kTopGone,
          "the working copy's directory was " + what +
              ", so nothing more is seen there; restart the watch where it is now"};
}

}  // namespace notice

TreeWatch::TreeWatch(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
TreeWatch::TreeWatch(TreeWatch&&) noexcept = default;
TreeWatch& TreeWatch::operator=(TreeWatch&&) noexcept = default;
// The destructor and the moves are defaulted here because deleting through the unique_ptr needs
// the complete Impl, which the public header only declares.
TreeWatch::~TreeWatch() = default;

std::expected<TreeChanges, std::error_code> TreeWatch::wait(
    std::optional<std::chrono::steady_clock::time_point> until, const std::stop_token& stop) {
  return impl_->wait(until, stop);
}

std::size_t TreeWatch::watched_directories() const noexcept {
  return impl_->watched_directories();
}

bool is_git_directory(const std::string& relative) noexcept {
  const std::string_view path(relative);
  const std::size_t slash = path.rfind('/');
  // Compares the whole last part of the path: ".git" and "a/.git" match, ".github" and
  // ".git/hooks" do not, nor does the empty path of the top.
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == ".git";
}

}  // namespace qel::watch
