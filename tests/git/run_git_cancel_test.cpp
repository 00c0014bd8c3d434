// Cancelling a run through its stop token, and the observer's report of every kind of run,
// against the fake git (see fake_git.cpp). A stop comes from another thread once the fake has
// written a file that says it is ready; no verdict depends on how fast the machine is.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/git/run_program.h"
#include "support/runner_test_support.h"
#include "support/temp_dir.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TempDir;

constexpr auto kLong = 60s;  // a limit that these runs never reach unless the case says so

const GitResult kCancelled = std::unexpected(GitError{GitError::Cancelled{}});
const GitResult kTimeout = std::unexpected(GitError{GitError::Timeout{}});

std::vector<std::string> fake(std::vector<std::string> actions) {
  actions.insert(actions.begin(), "--fake");
  return actions;
}

// Waits (bounded) until `file` exists; true when it does.
bool wait_for_file(const std::filesystem::path& file) {
  const auto give_up = Clock::now() + 60s;
  std::error_code error;
  while (!std::filesystem::exists(file, error)) {
    if (Clock::now() > give_up) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// On a thread of its own, requests a stop of `source` once `ready` exists (or after a minute,
// so that a fake that never gets there cannot hang the test). Joined on destruction; read the
// results after join().
class StopWhenReady {
 public:
  StopWhenReady(std::stop_source source, std::filesystem::path ready)
      : thread_([this, source, ready = std::move(ready)]() mutable {
          saw_ready_ = wait_for_file(ready);
          asked_at_ = Clock::now();
          source.request_stop();
        }) {}

  void join() { thread_.join(); }
  [[nodiscard]] bool saw_ready() const { return saw_ready_; }
  [[nodiscard]] Clock::time_point asked_at() const { return asked_at_; }

 private:
  bool saw_ready_ = false;
  Clock::time_point asked_at_;
  std::jthread thread_;
};

// Every test checks that no child, zombie, thread or descriptor is left when it ends.
class RunGitCancelTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(before_.check(), ""); }

  // The observer of a test: keeps a copy of every report it is given.
  struct Seen {
    std::vector<std::string> args;
    std::string step;
    std::chrono::nanoseconds duration{};
    GitRunEnd end = GitRunEnd::kIoFailed;
    int exit_status = 0;
    std::string stderr_tail;
  };
  std::vector<Seen> seen_;
  const GitRunObserver observer_ = [this](const GitRunReport& report) {
    seen_.push_back({{report.args.begin(), report.args.end()},
                     std::string(report.step),
                     report.duration,
                     report.end,
                     report.exit_status,
                     std::string(report.stderr_tail)});
  };

  TempDir dir_;

 private:
  test::ResourceSnapshot before_;
};

// git honours the request: it ends by SIGTERM after removing its lock file (the fake renames
// it, to show that it did), and the call returns Cancelled, not Timeout, long before the limit.
TEST_F(RunGitCancelTest, StopDuringTheRunEndsGitGracefully) {
  const auto lock = dir_.path() / "index.lock";
  std::stop_source stop;
  StopWhenReady stopper(stop, lock);
  const GitResult result =
      run_program(QEL_FAKE_GIT,
                  fake({"print-err", "Rebasing (1/2)\\n", "lock", lock.string(), "sleep", "30000"}),
                  std::nullopt, kLong,
                  {.stop_token = stop.get_token(), .observer = &observer_, .step = "rebase"});
  const auto returned = Clock::now();
  stopper.join();
  ASSERT_TRUE(stopper.saw_ready());
  EXPECT_EQ(result, kCancelled);
  EXPECT_GE(returned, stopper.asked_at());
  EXPECT_LT(returned - stopper.asked_at(), 20s) << "far below the fake's 30 s sleep";
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_TRUE(std::filesystem::exists(lock.string() + ".released"));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].end, GitRunEnd::kCancelled);
  EXPECT_EQ(seen_[0].exit_status, -1);
  EXPECT_EQ(seen_[0].step, "rebase");
  EXPECT_EQ(seen_[0].stderr_tail, "Rebasing (1/2)\n") << "written before the ready sign";
  EXPECT_GT(seen_[0].duration, 0ns);
}

// git ignores the request (and so does the child that holds its pipes): both are killed when
// the grace period is over, and the call still returns Cancelled.
TEST_F(RunGitCancelTest, StopOfAGitThatIgnoresItKillsItAfterTheGrace) {
  const auto ready = dir_.path() / "ready";
  const auto grandchild_pid = dir_.path() / "grandchild.pid";
  std::stop_source stop;
  StopWhenReady stopper(stop, ready);
  const GitResult result =
      run_program(QEL_FAKE_GIT,
                  fake({"ignore-term", "grandchild", "30000", grandchild_pid.string(), "touch",
                        ready.string(), "sleep", "30000"}),
                  std::nullopt, kLong, {.stop_token = stop.get_token()});
  const auto returned = Clock::now();
  stopper.join();
  ASSERT_TRUE(stopper.saw_ready());
  EXPECT_EQ(result, kCancelled);
  EXPECT_GE(returned, stopper.asked_at());
  EXPECT_LT(returned - stopper.asked_at(), kTerminationGrace + 20s);
  const int grandchild = test::wait_for_pid_file(grandchild_pid);
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  for (int attempt = 0; attempt < 500 && !gone; ++attempt) {
    gone = test::process_gone(grandchild);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

// A stop requested before the call starts nothing: the fake would create its file first thing.
TEST_F(RunGitCancelTest, StopBeforeTheCallStartsNoGit) {
  const auto started = dir_.path() / "started";
  std::stop_source stop;
  stop.request_stop();
  const std::vector<std::string> args = fake({"touch", started.string(), "exit", "0"});
  EXPECT_EQ(run_program(QEL_FAKE_GIT, args, "input", kLong,
                        {.stop_token = stop.get_token(), .observer = &observer_, .step = "fetch"}),
            kCancelled);
  EXPECT_FALSE(std::filesystem::exists(started));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].end, GitRunEnd::kCancelled);
  EXPECT_EQ(seen_[0].duration, 0ns);
  EXPECT_EQ(seen_[0].exit_status, -1);
  EXPECT_EQ(seen_[0].args, args);
  EXPECT_EQ(seen_[0].step, "fetch");
}

// The watchdog acted on the limit first (git has seen SIGTERM, and ignores it): a stop requested
// afterwards, during the grace period, leaves the run timed out. (A fake that was not ready for
// SIGTERM within the limit is simply ended by it; the run is timed out all the same.)
TEST_F(RunGitCancelTest, StopAfterTheLimitActedLeavesTimeout) {
  const auto asked = dir_.path() / "asked-to-end";
  std::stop_source stop;
  StopWhenReady stopper(stop, asked);
  const GitResult result =
      run_program(QEL_FAKE_GIT, fake({"note-term", asked.string(), "sleep", "30000"}), std::nullopt,
                  1s, {.stop_token = stop.get_token(), .observer = &observer_});
  std::ofstream(asked).close();  // lets the stopper go on in that case
  stopper.join();
  EXPECT_EQ(result, kTimeout);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].end, GitRunEnd::kTimedOut);
}

// A token whose stop is never requested leaves the ordinary result; once requested, it cancels
// every later call.
TEST_F(RunGitCancelTest, TokenCancelsOnlyOnceAStopIsRequested) {
  std::stop_source stop;
  EXPECT_EQ(run_program(QEL_FAKE_GIT, fake({"print-out", "done"}), std::nullopt, kLong,
                        {.stop_token = stop.get_token()}),
            GitResult("done"));
  stop.request_stop();
  EXPECT_EQ(run_program(QEL_FAKE_GIT, fake({"print-out", "done"}), std::nullopt, kLong,
                        {.stop_token = stop.get_token()}),
            kCancelled);
}

// A run that git ends by itself: arguments and standard error reach the observer without the
// password of any URL in them, with git's exit status and the step's name.
TEST_F(RunGitCancelTest, ObserverSeesAnExitedRunWithoutPasswords) {
  const std::vector<std::string> args =
      fake({"print-out", "https://me:s3cret@example.org/r.git", "print-err",
            "fatal: unable to access 'https://me:s3cret@example.org/r.git/'\\n", "exit", "128"});
  const GitResult result = run_program(QEL_FAKE_GIT, args, std::nullopt, kLong,
                                       {.observer = &observer_, .step = "fetch"});
  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(seen_.size(), 1u);
  const Seen& run = seen_[0];
  EXPECT_EQ(run.args,
            fake({"print-out", "https://me@example.org/r.git", "print-err",
                  "fatal: unable to access 'https://me@example.org/r.git/'\\n", "exit", "128"}));
  EXPECT_EQ(run.step, "fetch");
  EXPECT_EQ(run.end, GitRunEnd::kExited);
  EXPECT_EQ(run.exit_status, 128);
  EXPECT_EQ(run.stderr_tail, "fatal: unable to access 'https://me@example.org/r.git/'\n");
  EXPECT_GT(run.duration, 0ns);
  // The result itself keeps git's words as they were: the caller's own run.
  EXPECT_EQ(result, std::unexpected(GitError{GitError::Nonzero{
                        "fatal: unable to access 'https://me:s3cret@example.org/r.git/'\n"}}));

  seen_.clear();
  EXPECT_EQ(run_program(QEL_FAKE_GIT, fake({"print-out", "ok"}), std::nullopt, kLong,
                        {.observer = &observer_}),
            GitResult("ok"));
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].end, GitRunEnd::kExited);
  EXPECT_EQ(seen_[0].exit_status, 0);
  EXPECT_EQ(seen_[0].step, "git") << "the default step name";
}

TEST_F(RunGitCancelTest, ObserverSeesATimedOutRun) {
  EXPECT_EQ(run_program(QEL_FAKE_GIT, fake({"sleep", "30000"}), std::nullopt, 200ms,
                        {.observer = &observer_}),
            kTimeout);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].end, GitRunEnd::kTimedOut);
  EXPECT_EQ(seen_[0].exit_status, -1);
  EXPECT_GE(seen_[0].duration, 200ms);
}

// Runs that never start are reported once each, as not started.
TEST_F(RunGitCancelTest, ObserverSeesRunsThatCouldNotStart) {
  const std::vector<std::string> args = {"--version"};
  EXPECT_EQ(run_program("qel-no-such-program-anywhere", args, std::nullopt, kLong,
                        {.observer = &observer_}),
            std::unexpected(GitError{GitError::SpawnFailed{}}));
  const std::vector<std::string> nul = {"--fake", std::string("print-out\0x", 11)};
  EXPECT_EQ(
      run_program(QEL_FAKE_GIT, nul, std::nullopt, kLong, {.observer = &observer_}),
      std::unexpected(GitError{GitError::Io{std::make_error_code(std::errc::invalid_argument)}}));
  ASSERT_EQ(seen_.size(), 2u);
  for (const Seen& run : seen_) {
    EXPECT_EQ(run.end, GitRunEnd::kNotStarted);
    EXPECT_EQ(run.exit_status, -1);
    EXPECT_EQ(run.stderr_tail, "");
  }
  EXPECT_EQ(seen_[0].args, args);
  EXPECT_EQ(seen_[1].args, nul);
}

// What an observer throws never leaves run_git, and the result is the one without it.
TEST_F(RunGitCancelTest, ObserverThatThrowsChangesNothing) {
  int calls = 0;
  const GitRunObserver throws_error = [&calls](const GitRunReport&) {
    ++calls;
    throw std::runtime_error("observer failed");
  };
  const GitRunObserver throws_int = [&calls](const GitRunReport&) {
    ++calls;
    throw 42;
  };
  const std::vector<std::string> args = fake({"print-out", "done", "exit", "0"});
  EXPECT_EQ(run_program(QEL_FAKE_GIT, args, std::nullopt, kLong, {.observer = &throws_error}),
            GitResult("done"));
  EXPECT_EQ(run_program(QEL_FAKE_GIT, args, std::nullopt, kLong, {.observer = &throws_int}),
            GitResult("done"));
  const std::vector<std::string> failing = fake({"print-err", "no\\n", "exit", "1"});
  EXPECT_EQ(run_program(QEL_FAKE_GIT, failing, std::nullopt, kLong, {.observer = &throws_error}),
            std::unexpected(GitError{GitError::Nonzero{"no\n"}}));
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace qel
