// watch_working_copy in this process against real git, where the tool cannot show it: what
// its callbacks get when a sync fails, and the back-off that then holds a change back. The
// callbacks are the synchronisation: the test waits for what they report, never for time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "qel/sync/watch.h"
#include "support/git_fixtures.h"
#include "support/sync_test_support.h"
#include "support/test_failure.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the watch reported, shared with its thread.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<WatchSync> syncs;
  std::vector<WatchNotice> notices;

  // Waits until `done` holds under the lock; fails the test after two minutes.
  template <typename Done>
  void wait_for(Done done, const char* what) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 120s, [&] { return done(); })) {
      fail_test(std::string("the watch never reported ") + what);
    }
  }
};

class WatchGitTest : public RemoteGitTest {
 protected:
  void arrange_with_remote() override { copy_ = clone("copy"); }

  // Runs the watch of copy_ on a thread until stop_ is requested; result_ is what it returned.
  void start() {
    options_ = WatchOptions{.settle = 100ms,
                            .pull_every = 10min,
                            .commit_message = [] { return std::string("watch test"); },
                            .stop_token = stop_.get_token(),
                            .on_sync =
                                [this](const WatchSync& sync) {
                                  const std::lock_guard lock(reports_.mutex);
                                  reports_.syncs.push_back(sync);
                                  reports_.changed.notify_all();
                                },
                            .on_notice =
                                [this](const WatchNotice& notice) {
                                  const std::lock_guard lock(reports_.mutex);
                                  reports_.notices.push_back(notice);
                                  reports_.changed.notify_all();
                                }};
    thread_ = std::jthread([this] { result_ = watch_working_copy(copy_, options_); });
  }

  void stop() {
    stop_.request_stop();
    thread_.join();
  }

  void TearDown() override {
    if (thread_.joinable()) {
      stop();
    }
    RemoteGitTest::TearDown();
  }

  fs::path copy_;
  Reports reports_;
  std::stop_source stop_;
  WatchOptions options_;
  std::optional<std::expected<void, GitError>> result_;
  std::jthread thread_;
};

#ifndef _WIN32
// The remote refuses the push (a pre-receive hook, a shell script): the first sync fails and is
// recorded, its report says how long the back-off holds, a change made meanwhile is said to
// wait, and nothing more runs; the stop ends the watch with Cancelled. (A remote that is not
// found at all is recorded without a back-off, as for every sync.)
TEST_F(WatchGitTest, FailedSyncBacksOffAndHoldsChangesBack) {
  run_test_body([&] {
    const fs::path hook = remote_ / "hooks" / "pre-receive";
    write_bytes(hook, "#!/bin/sh\necho refused by the test >&2\nexit 1\n");
    fs::permissions(hook, fs::perms::owner_all);
    static_cast<void>(commit_file(copy_, "local.txt", "local\n", "local work"));
    start();
    reports_.wait_for([&] { return !reports_.syncs.empty(); }, "the first sync");
    {
      const std::lock_guard lock(reports_.mutex);
      const WatchSync& first = reports_.syncs.front();
      EXPECT_EQ(first.reason, WatchReason::kStart);
      ASSERT_TRUE(first.error.has_value());
      const GitError* failed = git_error(*first.error);
      EXPECT_TRUE(failed != nullptr && std::holds_alternative<GitError::Nonzero>(failed->kind))
          << *first.error;
      ASSERT_TRUE(first.backing_off.has_value());
      EXPECT_GT(*first.backing_off, 0s);
      EXPECT_LE(*first.backing_off, 60s);
    }
    write_bytes(copy_ / "held.txt", "held\n");
    reports_.wait_for(
        [&] {
          for (const WatchNotice& notice : reports_.notices) {
            if (notice.kind == WatchNotice::Kind::kBackingOff) {
              return true;
            }
          }
          return false;
        },
        "that the change waits");
    stop();
    ASSERT_TRUE(result_.has_value());
    ASSERT_FALSE(result_->has_value());
    EXPECT_TRUE(std::holds_alternative<GitError::Cancelled>(result_->error().kind));
    const std::lock_guard lock(reports_.mutex);
    EXPECT_EQ(reports_.syncs.size(), 1U) << "the back-off held every sync";
    EXPECT_EQ(git_stdout(copy_, {"status", "--porcelain"}), "?? held.txt") << "nothing committed";
  });
}
#endif

// A stop before anything changed ends the watch at once, after its first sync.
TEST_F(WatchGitTest, StopEndsAnIdleWatch) {
  run_test_body([&] {
    start();
    reports_.wait_for([&] { return !reports_.syncs.empty(); }, "the first sync");
    stop();
    ASSERT_TRUE(result_.has_value());
    ASSERT_FALSE(result_->has_value());
    EXPECT_TRUE(std::holds_alternative<GitError::Cancelled>(result_->error().kind));
    const std::lock_guard lock(reports_.mutex);
    ASSERT_EQ(reports_.syncs.size(), 1U);
    EXPECT_FALSE(reports_.syncs.front().error.has_value()) << *reports_.syncs.front().error;
    EXPECT_TRUE(reports_.notices.empty());
  });
}

// A change is committed and pushed once it settles, by one sync; the stop then ends the watch.
TEST_F(WatchGitTest, ChangeIsSyncedOnceThenTheStopEndsTheWatch) {
  run_test_body([&] {
    start();
    reports_.wait_for([&] { return !reports_.syncs.empty(); }, "the first sync");
    write_bytes(copy_ / "note.txt", "a note\n");
    const auto changes_synced = [&] {
      std::size_t count = 0;
      for (const WatchSync& sync : reports_.syncs) {
        count += sync.reason == WatchReason::kChanges ? 1U : 0U;
      }
      return count;
    };
    reports_.wait_for([&] { return changes_synced() == 1U; }, "the change's sync");
    stop();
    ASSERT_TRUE(result_.has_value());
    ASSERT_FALSE(result_->has_value());
    EXPECT_TRUE(std::holds_alternative<GitError::Cancelled>(result_->error().kind));
    const std::lock_guard lock(reports_.mutex);
    EXPECT_EQ(changes_synced(), 1U);
    for (const WatchSync& sync : reports_.syncs) {
      EXPECT_FALSE(sync.error.has_value()) << *sync.error;
    }
    EXPECT_EQ(git_stdout(remote_, {"show", branch_ + ":note.txt"}), "a note");
  });
}

TEST_F(WatchGitTest, NoWorkingCopyEndsAtOnce) {
  run_test_body([&] {
    const fs::path plain = root() / "plain";
    fs::create_directories(plain);
    const auto watched = watch_working_copy(plain, {.stop_token = stop_.get_token()});
    ASSERT_FALSE(watched.has_value());
    EXPECT_TRUE(std::holds_alternative<GitError::Nonzero>(watched.error().kind)) << watched.error();
  });
}

}  // namespace
}  // namespace qel::test
