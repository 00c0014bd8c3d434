// The tree watch against real directories: a change anywhere below the top is seen, in
// directories made while it watches too (and made with their contents before their watch was
// added); the git directory and skipped directories are not watched; an overflow of the
// system's queue is a notice, after which the watch goes on; a stop wakes a wait at once.
// Events are queued by the system when the file is written, so a wait that ends at once sees
// them: no test waits for time to pass.
#include "common/base/watch/tree_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/base/watch/tree_watch_testing.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include "support/inotify_limits.h"
#include "support/temp_dir.h"
#include "support/test_files.h"
#include "support/wine.h"

namespace qel::watch {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// wine (8.0, checked) reports no change below the top through ReadDirectoryChangesW's subtree
// flag; Windows does.
bool subtree_unreported() {
  return test::running_under_wine();
}

class TreeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(top() / "notes" / "old");
    fs::create_directories(top() / ".git" / "objects");
    fs::create_directories(top() / "build");
    test::write_bytes(top() / "notes" / "a.txt", "a\n");
  }

  [[nodiscard]] const fs::path& top() const { return temp_.path(); }

  // A watch of top() that skips "build".
  [[nodiscard]] TreeWatch open_watch() const {
    auto watch = TreeWatch::open(top(), [](const std::string& dir) { return dir == "build"; });
    if (!watch) {
      ADD_FAILURE() << "cannot watch: " << watch.error().message();
      std::abort();
    }
    return std::move(*watch);
  }

  // What the system has queued by now, without waiting.
  static TreeChanges queued(TreeWatch& watch) {
    auto changes = watch.wait(steady_clock::now(), {});
    EXPECT_TRUE(changes.has_value()) << changes.error().message();
    return changes ? std::move(*changes) : TreeChanges{};
  }

  // Waits for a change with a generous deadline, as the system may deliver later elsewhere.
  static TreeChanges next_change(TreeWatch& watch) {
    auto changes = watch.wait(steady_clock::now() + std::chrono::seconds{30}, {});
    EXPECT_TRUE(changes.has_value()) << changes.error().message();
    return changes ? std::move(*changes) : TreeChanges{};
  }

  test::TempDir temp_;
};

// What every platform reports, wine included: a file made, changed and removed at the top.
TEST_F(TreeWatchTest, SeesChangesAtTheTop) {
  TreeWatch watch = open_watch();
  test::write_bytes(top() / "top.txt", "t\n");
  EXPECT_TRUE(next_change(watch).changed);
  fs::remove(top() / "top.txt");
  EXPECT_TRUE(next_change(watch).changed);
}

TEST_F(TreeWatchTest, SeesChangesAtEveryDepth) {
  if (subtree_unreported()) {
    GTEST_SKIP() << "wine reports no change below the top of a subtree watch";
  }
  TreeWatch watch = open_watch();
  EXPECT_FALSE(queued(watch).changed) << "nothing has changed yet";
  test::write_bytes(top() / "notes" / "old" / "b.txt", "b\n");
  EXPECT_TRUE(next_change(watch).changed);
  fs::remove(top() / "notes" / "a.txt");
  EXPECT_TRUE(next_change(watch).changed);
  test::write_bytes(top() / "top.txt", "t\n");
  EXPECT_TRUE(next_change(watch).changed);
#ifndef _WIN32
  // On Windows events come when the system delivers them, which may be later.
  EXPECT_FALSE(queued(watch).changed) << "each change is reported once";
#endif
}

TEST_F(TreeWatchTest, WatchesDirectoriesMadeWhileWatching) {
  if (subtree_unreported()) {
    GTEST_SKIP() << "wine reports no change below the top of a subtree watch";
  }
  TreeWatch watch = open_watch();
#ifndef _WIN32
  const std::size_t before = watch.watched_directories();
#endif
  // Made and filled at once, before the watch sees the first directory appear.
  fs::create_directories(top() / "new" / "deep" / "deeper");
  test::write_bytes(top() / "new" / "deep" / "deeper" / "early.txt", "early\n");
  EXPECT_TRUE(next_change(watch).changed);
#ifndef _WIN32
  EXPECT_EQ(watch.watched_directories(), before + 3);
  EXPECT_FALSE(queued(watch).changed);
#endif
  test::write_bytes(top() / "new" / "deep" / "deeper" / "late.txt", "late\n");
  EXPECT_TRUE(next_change(watch).changed);
  // A directory moved in from outside the tree, with a directory in it.
  fs::create_directories(top() / "build" / "outside" / "inner");
  static_cast<void>(queued(watch));
  fs::rename(top() / "build" / "outside", top() / "moved-in");
  EXPECT_TRUE(next_change(watch).changed);
  test::write_bytes(top() / "moved-in" / "inner" / "c.txt", "c\n");
  EXPECT_TRUE(next_change(watch).changed);
}

TEST_F(TreeWatchTest, LeavesTheGitDirectoryAndSkippedDirectoriesUnwatched) {
  TreeWatch watch = open_watch();
  test::write_bytes(top() / ".git" / "index", "index\n");
  test::write_bytes(top() / ".git" / "objects" / "ab", "object\n");
  test::write_bytes(top() / "build" / "out.o", "object\n");
  fs::create_directories(top() / "notes" / ".git" / "refs");  // a submodule's, made later
  static_cast<void>(queued(watch));
  test::write_bytes(top() / "notes" / ".git" / "refs" / "x", "x\n");
  EXPECT_FALSE(queued(watch).changed);
}

TEST_F(TreeWatchTest, WaitEndsAtItsDeadlineWithoutChanges) {
  TreeWatch watch = open_watch();
  const auto until = steady_clock::now() + std::chrono::milliseconds{50};
  const auto changes = watch.wait(until, {});
  ASSERT_TRUE(changes.has_value()) << changes.error().message();
  EXPECT_FALSE(changes->changed);
  EXPECT_FALSE(changes->stopped);
  EXPECT_GE(steady_clock::now(), until);
}

// The stop comes from another thread while the wait blocks without a deadline: only the stop can
// end it, whenever it comes.
TEST_F(TreeWatchTest, StopEndsAWaitWithoutDeadline) {
  TreeWatch watch = open_watch();
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    stop.request_stop();
  });
  const auto changes = watch.wait(std::nullopt, stop.get_token());
  ASSERT_TRUE(changes.has_value()) << changes.error().message();
  EXPECT_TRUE(changes->stopped);
  // Already requested: returns at once.
  const auto again = watch.wait(std::nullopt, stop.get_token());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->stopped);
}

TEST_F(TreeWatchTest, OpenFailsForATopThatIsNoDirectory) {
  EXPECT_FALSE(TreeWatch::open(top() / "missing", {}).has_value());
  EXPECT_FALSE(TreeWatch::open(top() / "notes" / "a.txt", {}).has_value());
}

#ifndef _WIN32
// More events than the system queues (fs.inotify.max_queued_events) while nobody reads: the
// overflow is a notice that says what to raise, and the directories made before it are watched
// afterwards, although their events were dropped.
TEST_F(TreeWatchTest, OverflowIsANoticeAndTheWatchGoesOn) {
  const long limit = test::inotify_queued_events_limit();
  if (limit > 200000) {
    GTEST_SKIP() << "fs.inotify.max_queued_events is " << limit << ": too many events to write";
  }
  TreeWatch watch = open_watch();
  // Two files in turn, so that no event repeats the one before it (which the system merges).
  for (long i = 0; i <= limit; ++i) {
    test::write_bytes(top() / "notes" / (i % 2 == 0 ? "x.txt" : "y.txt"), std::to_string(i));
  }
  fs::create_directories(top() / "lost");  // its event is dropped with the others
  const TreeChanges changes = next_change(watch);
  EXPECT_TRUE(changes.changed);
  ASSERT_EQ(changes.notices.size(), 1U);
  EXPECT_EQ(changes.notices[0].kind, TreeNotice::Kind::kOverflow);
  EXPECT_NE(changes.notices[0].text.find("fs.inotify.max_queued_events (now " +
                                         std::to_string(limit) + ")"),
            std::string::npos)
      << changes.notices[0].text;
  static_cast<void>(queued(watch));
  test::write_bytes(top() / "lost" / "found.txt", "found\n");
  EXPECT_TRUE(next_change(watch).changed) << "the directory made before the overflow is watched";
}

// At the system's limit of watches (here one of the test's own: the top and one directory), the
// directories left unwatched are one notice with what to raise, never silence; those watched
// go on, and a directory made later beyond the limit is another notice.
TEST_F(TreeWatchTest, DirectoriesBeyondTheLimitAreANotice) {
  auto opened =
      testing::open_with_limit(top(), [](const std::string& dir) { return dir == "build"; }, 2);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  TreeWatch& watch = *opened;
  EXPECT_EQ(watch.watched_directories(), 2U);
  const TreeChanges first = queued(watch);
  ASSERT_EQ(first.notices.size(), 1U);
  EXPECT_EQ(first.notices[0].kind, TreeNotice::Kind::kUnwatched);
  EXPECT_NE(
      first.notices[0].text.find("cannot watch '" + (top() / "notes" / "old").string() + "': "),
      std::string::npos)
      << first.notices[0].text;
  EXPECT_NE(first.notices[0].text.find("fs.inotify.max_user_watches"), std::string::npos)
      << first.notices[0].text;
  test::write_bytes(top() / "notes" / "b.txt", "b\n");
  EXPECT_TRUE(next_change(watch).changed);
  fs::create_directories(top() / "notes" / "new");
  const TreeChanges made = next_change(watch);
  EXPECT_TRUE(made.changed);
  const TreeChanges refused = made.notices.empty() ? queued(watch) : made;
  ASSERT_EQ(refused.notices.size(), 1U);
  EXPECT_NE(refused.notices[0].text.find("'" + (top() / "notes" / "new").string() + "'"),
            std::string::npos)
      << refused.notices[0].text;
}

TEST(TreeWatchNoticeTest, UnwatchedSaysWhatToRaise) {
  const TreeNotice limit =
      notice::unwatched(3, "/w/a", std::make_error_code(std::errc::no_space_on_device), 8192);
  EXPECT_EQ(limit.kind, TreeNotice::Kind::kUnwatched);
  EXPECT_NE(limit.text.find("cannot watch 3 directories (the first '/w/a')"), std::string::npos)
      << limit.text;
  EXPECT_NE(limit.text.find("fs.inotify.max_user_watches (now 8192), e.g. sudo sysctl "
                            "fs.inotify.max_user_watches=524288"),
            std::string::npos)
      << limit.text;
  const TreeNotice denied = notice::unwatched(
      1, "/w/b", std::make_error_code(std::errc::permission_denied), std::nullopt);
  EXPECT_NE(denied.text.find("cannot watch '/w/b': "), std::string::npos) << denied.text;
  EXPECT_NE(denied.text.find("make them readable"), std::string::npos) << denied.text;
}
#endif

}  // namespace
}  // namespace qel::watch
