// The built qel-sync watch run as a child against real repositories: a change reaches the
// remote once it settles, a burst makes one commit, directories made while it watches are
// watched, its own pull starts no sync, another machine's push arrives with the pull interval,
// and a stop ends it with status 130. On POSIX also: SIGTERM while git is held inside the sync
// (a filter driver), and an overflow of the system's event queue while a sync runs.
//
// Nothing waits for a fixed time to pass: each test polls the remote or the working copy for
// what the watch must do, under a generous deadline, and reads the tool's standard error after
// it stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/files/file_lock.h"
#include "common/base/process/process.h"
#include "qel/sync/working_copy_records.h"
#include "support/git_fixtures.h"
#include "support/inotify_limits.h"
#include "support/sync_test_support.h"
#include "support/test_failure.h"
#include "support/wine.h"

#ifdef _WIN32
#include <windows.h>

#include "common/base/process/console_control_win.h"
#else
#include <signal.h>

#include <cstdio>

#include "support/held_filter.h"
#endif

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ToolRun {
  int status = -1;
  std::string err;
};

// Lines of the tool's text, CR LF (Windows' text mode) read as LF.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    found.push_back(std::move(line));
    start = end + 1;
  }
  return found;
}

std::size_t count_lines_with(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (const std::string& line : lines(text)) {
    if (line.find(part) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

// wine (8.0, checked) reports no change below the top through ReadDirectoryChangesW's subtree
// flag; Windows does.
bool subtree_unreported() {
  return test::running_under_wine();
}

// Under wine the watching tool now and then does not end on Ctrl+C, however often it is sent
// (seen in about one run of three of this program; the cause is not known). The tests that stop
// the tool skip there; WatchGitTest stops the library's watch under wine through its stop token.
bool ctrl_c_unreliable() {
  return subtree_unreported();
}

// How long a stopped tool may take to end, and how often a Ctrl+C is sent again meanwhile.
constexpr auto kStopPatience = std::chrono::seconds{90};
constexpr auto kStopAgainAfter = std::chrono::seconds{15};

// Polls `done` until it holds; fails the test after two minutes.
template <typename Done>
void wait_until(Done done, std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      fail_test("the watch never got there: " + std::string(what));
    }
    std::this_thread::sleep_for(20ms);
  }
}

class WatchToolTest : public RemoteGitTest {
 protected:
  void arrange_with_remote() override { copy_ = clone("copy"); }

  // Starts `qel-sync -C copy watch` with `args` after it, and waits until its first sync has
  // been recorded, so that every directory is watched.
  process::ChildProcess start_watch(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-C", copy_.string(), "watch"};
    all.insert(all.end(), args.begin(), args.end());
    auto tool = process::spawn({.program = QEL_SYNC, .args = all, .detached = true});
    if (!tool) {
      fail_test("cannot start qel-sync: " + error_text(tool.error()));
    }
    wait_until([] { return records_written(); }, "the first sync");
    return std::move(*tool);
  }

  // Asks the tool to stop as a person or a service manager does (SIGTERM; Ctrl+C on Windows,
  // sent again every kStopAgainAfter while the tool runs), and collects what it said. A tool
  // still running after kStopPatience fails the test and is ended, so that no run hangs on it.
  static ToolRun stop(process::ChildProcess& tool) {
    send_stop(tool);
    std::mutex mutex;
    std::condition_variable ended;
    bool collected = false;
    bool gave_up = false;
    std::thread patience([&] {
      std::unique_lock lock(mutex);
      const auto deadline = std::chrono::steady_clock::now() + kStopPatience;
      while (!collected && std::chrono::steady_clock::now() < deadline) {
        if (!ended.wait_for(lock, kStopAgainAfter, [&] { return collected; })) {
#ifdef _WIN32
          send_stop(tool);
#endif
        }
      }
      if (!collected) {
        gave_up = true;
        tool.terminate();
      }
    });
    ToolRun run = collect_output(tool);
    {
      const std::lock_guard lock(mutex);
      collected = true;
    }
    ended.notify_all();
    patience.join();
    EXPECT_FALSE(gave_up) << "the tool did not stop: " << run.err;
    finish(tool, run);
    return run;
  }

  static void send_stop(process::ChildProcess& tool) {
#ifdef _WIN32
    const HANDLE handle =
        ::OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                          PROCESS_VM_WRITE | PROCESS_VM_READ,
                      FALSE, tool.id());
    if (handle == nullptr) {
      return;  // it has ended already
    }
    process::send_ctrl_c(handle);
    ::CloseHandle(handle);
#else
    if (::kill(static_cast<pid_t>(tool.id()), SIGTERM) != 0) {
      fail_test("cannot signal the tool");
    }
#endif
  }

  static ToolRun collect(process::ChildProcess& tool) {
    ToolRun run = collect_output(tool);
    finish(tool, run);
    return run;
  }

  // Reads the tool's output to its end; the status is left for finish().
  static ToolRun collect_output(process::ChildProcess& tool) {
    const auto output = tool.communicate();
    if (!output) {
      return {-1, "cannot read the tool's output: " + error_text(output.error())};
    }
    EXPECT_EQ(output->stdout_bytes, "") << "the watch writes to standard error only";
    return {-1, output->stderr_bytes};
  }

  // Waits for the tool's exit and reaps it; its status goes to `run`.
  static void finish(process::ChildProcess& tool, ToolRun& run) {
    const auto status = tool.wait();
    tool.reap();
    if (!status) {
      fail_test("cannot wait for the tool: " + error_text(status.error()));
    }
    run.status = *status;
  }

  // Waits until the sync that did what the test saw has ended: it holds the working copy's lock
  // until its outcome is recorded, and prints its line right after.
  void wait_for_the_sync_to_end() const {
    const auto lock = FileLock::acquire(copy_ / ".git" / "qel-sync-lock", 120s);
    if (!lock) {
      fail_test("the sync never released the working copy: " + error_text(lock.error()));
    }
  }

  static bool records_written() {
    const auto all = list_working_copy_records();
    return all && !all->empty();
  }

  // The subjects of the remote branch's commits, newest first.
  [[nodiscard]] std::vector<std::string> remote_subjects() const {
    return lines(git_stdout(remote_, {"log", "--format=%s", branch_}));
  }

  // The remote branch's version of `path`, or nothing.
  [[nodiscard]] std::optional<std::string> remote_file(const std::string& path) const {
    const GitRun shown = git_output(remote_, {"show", branch_ + ":" + path});
    if (shown.status != 0) {
      return std::nullopt;
    }
    return shown.stdout_bytes;
  }

  void wait_for_remote_file(const std::string& path, const std::string& contents) const {
    wait_until([&] { return remote_file(path) == contents; }, "'" + path + "' on the remote");
  }

  fs::path copy_;
};

TEST_F(WatchToolTest, ChangeIsSyncedOnceItSettles) {
  if (ctrl_c_unreliable()) {
    GTEST_SKIP() << "wine does not always bring the tool a Ctrl+C";
  }
  run_test_body([&] {
    auto tool = start_watch({"--settle", "200ms", "--pull-every", "10m"});
    write_bytes(copy_ / "note.txt", "a note\n");
    wait_for_remote_file("note.txt", "a note\n");
    wait_for_the_sync_to_end();
    const ToolRun run = stop(tool);
    EXPECT_EQ(run.status, 130) << run.err;
    const std::vector<std::string> subjects = remote_subjects();
    ASSERT_EQ(subjects.size(), 2U) << run.err;
    EXPECT_NE(subjects[0].find(": sync "), std::string::npos) << "the tool's default message";
    EXPECT_EQ(count_lines_with(run.err, " changes: synced " + branch_ +
                                            ": 0 commits in, 1 out "
                                            "(local changes committed first)"),
              1U)
        << run.err;
    EXPECT_EQ(count_lines_with(run.err, " start: synced "), 1U) << run.err;
    EXPECT_EQ(lines(run.err).back(),
              "qel-sync: watch stopped; a sync it cut short is tidied up by the next one");

    const fs::path other = clone("other");
    EXPECT_EQ(read_text(other / "note.txt"), "a note\n");
  });
}

// An editor's save-all: 1,000 writes to 100 files as fast as they go, one commit.
TEST_F(WatchToolTest, BurstOfWritesIsOneCommit) {
  if (subtree_unreported()) {
    GTEST_SKIP() << "wine reports no change below the top of a subtree watch";
  }
  run_test_body([&] {
    auto tool = start_watch({"--settle", "2s", "--pull-every", "10m"});
    fs::create_directories(copy_ / "burst");
    for (int round = 0; round < 10; ++round) {
      for (int file = 0; file < 100; ++file) {
        write_bytes(copy_ / "burst" / ("f" + std::to_string(file) + ".txt"),
                    "round " + std::to_string(round) + "\n");
      }
    }
    wait_for_remote_file("burst/f99.txt", "round 9\n");
    const ToolRun run = stop(tool);
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_EQ(remote_subjects().size(), 2U) << run.err;
    EXPECT_EQ(remote_file("burst/f0.txt"), "round 9\n");
  });
}

// A directory made and filled before its watch can be added, then a file added to it later.
TEST_F(WatchToolTest, DirectoriesMadeWhileWatchingAreWatched) {
  if (subtree_unreported()) {
    GTEST_SKIP() << "wine reports no change below the top of a subtree watch";
  }
  run_test_body([&] {
    auto tool = start_watch({"--settle", "200ms", "--pull-every", "10m"});
    fs::create_directories(copy_ / "new" / "deep" / "deeper");
    write_bytes(copy_ / "new" / "deep" / "deeper" / "first.txt", "first\n");
    wait_for_remote_file("new/deep/deeper/first.txt", "first\n");
    write_bytes(copy_ / "new" / "deep" / "deeper" / "second.txt", "second\n");
    wait_for_remote_file("new/deep/deeper/second.txt", "second\n");
    const ToolRun run = stop(tool);
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_EQ(remote_subjects().size(), 3U) << run.err;
  });
}

// The pull of the sync after a change checks out another machine's commit: those writes are the
// sync's own, and start no sync of their own. A faulty watch would sync again once they
// settled, before the second change below; its sync lines would say so.
TEST_F(WatchToolTest, ItsOwnPullStartsNoSync) {
  if (ctrl_c_unreliable()) {
    GTEST_SKIP() << "wine does not always bring the tool a Ctrl+C";
  }
  run_test_body([&] {
    auto tool = start_watch({"--settle", "200ms", "--pull-every", "10m"});
    push_remote_work();
    write_bytes(copy_ / "mine.txt", "mine\n");
    wait_for_remote_file("mine.txt", "mine\n");
    ASSERT_EQ(read_text(copy_ / "remote.txt"), "remote\n") << "the sync pulled the other work";
    // Room for a faulty watch's extra sync to show: the verdict does not depend on it.
    std::this_thread::sleep_for(1s);
    write_bytes(copy_ / "mine.txt", "mine, later\n");
    wait_for_remote_file("mine.txt", "mine, later\n");
    wait_for_the_sync_to_end();
    const ToolRun run = stop(tool);
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_EQ(count_lines_with(run.err, " changes: synced "), 2U) << run.err;
    EXPECT_EQ(count_lines_with(run.err, " synced "), 3U) << run.err;
  });
}

TEST_F(WatchToolTest, AnotherMachinesPushArrivesWithThePullInterval) {
  if (ctrl_c_unreliable()) {
    GTEST_SKIP() << "wine does not always bring the tool a Ctrl+C";
  }
  run_test_body([&] {
    auto tool = start_watch({"--settle", "200ms", "--pull-every", "1s"});
    push_remote_work();
    wait_until([&] { return path_exists(copy_ / "remote.txt"); }, "the other machine's commit");
    wait_for_the_sync_to_end();
    const ToolRun run = stop(tool);
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_EQ(count_lines_with(run.err, " interval: synced " + branch_ + ": 1 commit in, 0 out"),
              1U)
        << run.err;
    EXPECT_EQ(count_lines_with(run.err, " changes: "), 0U) << "the pull's checkout is no change";
  });
}

TEST_F(WatchToolTest, WorkingCopyThatIsNoneIsStatusSix) {
  run_test_body([&] {
    const fs::path plain = root() / "plain";
    fs::create_directories(plain);
    auto tool = process::spawn({.program = QEL_SYNC, .args = {"-C", plain.string(), "watch"}});
    ASSERT_TRUE(tool.has_value()) << error_text(tool.error());
    const ToolRun run = collect(*tool);
    EXPECT_EQ(run.status, 6) << run.err;
    EXPECT_EQ(lines(run.err).size(), 1U) << run.err;
  });
}

#ifndef _WIN32
// git held inside the first sync's look at the working copy (its status reads the edited
// base.txt through the filter) by a filter driver.
class WatchHeldToolTest : public WatchToolTest {
 protected:
  void arrange_with_remote() override {
    WatchToolTest::arrange_with_remote();
    push_remote_work();
    filter_.emplace(copy_, root() / "filter");
    write_bytes(copy_ / "base.txt", "edited before the watch\n");
    filter_->hold("clean base.txt");
  }

  process::ChildProcess start_held(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-C", copy_.string(), "watch"};
    all.insert(all.end(), args.begin(), args.end());
    auto tool = process::spawn({.program = QEL_SYNC, .args = all});
    if (!tool) {
      fail_test("cannot start qel-sync: " + error_text(tool.error()));
    }
    filter_->wait_until_reached();
    return std::move(*tool);
  }

  std::optional<HeldFilter> filter_;
};

// As a service manager stops it during a sync: git is stopped gracefully, nothing is recorded,
// no lock of git's is left, and the next sync completes.
TEST_F(WatchHeldToolTest, SigtermDuringASyncStopsCleanly) {
  run_test_body([&] {
    auto tool = start_held({"--settle", "200ms", "--pull-every", "10m"});
    struct Release {
      const HeldFilter& filter;
      ~Release() { filter.release(); }
    } release{*filter_};
    const pid_t git = filter_->git_pid();
    ASSERT_EQ(::kill(static_cast<pid_t>(tool.id()), SIGTERM), 0);
    const ToolRun run = collect(tool);
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_EQ(lines(run.err).back(),
              "qel-sync: watch stopped; a sync it cut short is tidied up by the next one");
    EXPECT_EQ(count_lines_with(run.err, " synced "), 0U) << run.err;
    EXPECT_TRUE(process_ends(git)) << "git " << git << " outlived the watch's stop";
    EXPECT_EQ(git_lock_files(copy_ / ".git"), "");
    EXPECT_FALSE(records_written()) << "a cancelled sync recorded something";

    filter_->release();
    auto next = process::run({.program = QEL_SYNC, .args = {"-C", copy_.string(), "sync"}});
    ASSERT_TRUE(next.has_value()) << error_text(next.error());
    EXPECT_EQ(next->status, 0) << next->output.stderr_bytes;
    EXPECT_EQ(read_text(copy_ / "remote.txt"), "remote\n");
    EXPECT_EQ(read_text(copy_ / "base.txt"), "edited before the watch\n");
  });
}

// More events than the system queues come while the watch is inside a sync: the overflow is
// said, with what to raise, and everything is synced, a directory whose creation was lost with
// the queue included.
TEST_F(WatchHeldToolTest, OverflowWhileASyncRunsIsSaidAndSynced) {
  run_test_body([&] {
    const long limit = test::inotify_queued_events_limit();
    if (limit > 200000) {
      GTEST_SKIP() << "fs.inotify.max_queued_events is " << limit << ": too many events";
    }
    auto tool = start_held({"--settle", "200ms", "--pull-every", "10m"});
    for (long i = 0; i <= limit; ++i) {
      write_bytes(copy_ / (i % 2 == 0 ? "x.txt" : "y.txt"), std::to_string(i) + "\n");
    }
    fs::create_directories(copy_ / "lost");
    write_bytes(copy_ / "lost" / "found.txt", "found\n");
    filter_->release();
    wait_for_remote_file("lost/found.txt", "found\n");
    wait_for_the_sync_to_end();
    const ToolRun run = stop(tool);
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_EQ(count_lines_with(run.err, "the system's queue of file events overflowed"), 1U)
        << run.err;
    EXPECT_EQ(count_lines_with(run.err, "raise fs.inotify.max_queued_events"), 1U) << run.err;
    EXPECT_EQ(count_lines_with(run.err, " lost events: synced "), 1U) << run.err;
    EXPECT_EQ(remote_file("x.txt"), std::to_string(limit % 2 == 0 ? limit : limit - 1) + "\n");
  });
}
#endif

}  // namespace
}  // namespace qel::test
