// Runs of the git runner against the fake git (see fake_git.cpp). Every run starts a watchdog
// thread, so these tests carry the label `threads`.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/base/files/unique_fd.h"
#include "common/base/process/process.h"
#include "common/git/run_program.h"
#include "support/git_probe.h"
#include "support/named_cases.h"
#include "support/runner_test_support.h"
#include "support/temp_dir.h"
#include "support/unicode.h"

namespace qel {
namespace {

using test::PrintTo;

using namespace std::chrono_literals;
using test::process_gone;
using test::TempDir;
using test::wait_for_pid_file;

using test::kReplacementChar;
constexpr auto kLong = 60s;  // a limit that ordinary runs never reach

GitResult run_fake(std::vector<std::string> actions, std::optional<std::string_view> input,
                   std::chrono::nanoseconds limit) {
  actions.insert(actions.begin(), "--fake");
  return run_program(QEL_FAKE_GIT, actions, input, limit);
}

GitResult failure(GitError::Nonzero nonzero) {
  return std::unexpected(GitError{std::move(nonzero)});
}
const GitResult kTimeout = std::unexpected(GitError{GitError::Timeout{}});

// Every test checks that no child, zombie, thread or descriptor is left when it ends.
class RunGitTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(before_.check(), ""); }

 private:
  test::ResourceSnapshot before_;
};

struct RunCase {
  std::string name;
  std::vector<std::string> actions;
  std::optional<std::string> input;
  GitResult expected;
};

class RunGitTableTest : public RunGitTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunGitTableTest, ClassifiesTheRun) {
  const RunCase& c = GetParam();
  EXPECT_EQ(run_fake(c.actions, c.input, kLong), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunGitTableTest,
    ::testing::Values(
        RunCase{"TrimsTrailingLineFeed", {"print-out", "main\\n"}, std::nullopt, "main"},
        RunCase{"TrimsCrLfAndUnicodeWhiteSpaceKeepsInnerLines",
                {"print-out", "\\xC2\\xA0 one\\r\\ntwo \\xE3\\x80\\x80\\r\\n"},
                std::nullopt,
                "one\r\ntwo"},
        RunCase{"EmptyOutputAndStderrDropped", {"print-err", "warning: x\\n"}, std::nullopt, ""},
        RunCase{"NonzeroWithOnlyStdoutHasEmptyText",
                {"print-out", "out\\n", "exit", "1"},
                std::nullopt,
                failure({""})},
        RunCase{"NonzeroKeepsTrailingLineBreak",
                {"print-err", "fatal: not a git repository\\r\\n", "exit", "128"},
                std::nullopt,
                failure({"fatal: not a git repository\r\n"})},
        RunCase{"InvalidUtf8InStdout",
                {"print-out", "a\\xFFb\\xC0\\x80\\n", "print-err", "\\xFE"},
                std::nullopt,
                std::string("a") + std::string(kReplacementChar) + "b" +
                    std::string(kReplacementChar) + std::string(kReplacementChar)},
        RunCase{"InvalidUtf8InStderr",
                {"print-out", "\\xFF", "print-err", "\\xED\\xA0\\x80!\\n", "exit", "2"},
                std::nullopt,
                failure({std::string(kReplacementChar) + std::string(kReplacementChar) +
                         std::string(kReplacementChar) + "!\n"})},
        RunCase{"NoInputIsTheNullDevice", {"stdin-kind"}, std::nullopt, "null"},
        RunCase{"EmptyInputIsAPipe", {"stdin-kind"}, "", "pipe"},
        RunCase{"EmptyInputReadsEndAtOnce", {"echo-stdin"}, "", ""},
        RunCase{"InputReachesStdin", {"echo-stdin"}, " line one\nline two\n", "line one\nline two"},
        RunCase{"ArgumentsPassUnchanged",
                {"print-out", "a b 'c' \"d\" $HOME *"},
                std::nullopt,
                "a b 'c' \"d\" $HOME *"}),
    test::CaseName{});

TEST_F(RunGitTest, MissingProgramIsSpawnFailed) {
  const std::vector<std::string> args = {"--version"};
  EXPECT_EQ(run_program("qel-no-such-program-anywhere", args, std::nullopt, kLong),
            std::unexpected(GitError{GitError::SpawnFailed{}}));
  EXPECT_EQ(run_program("/nonexistent/dir/git", args, "input", kLong),
            std::unexpected(GitError{GitError::SpawnFailed{}}));
}

// Makes every new thread ask for more stack than the address space holds, so that starting
// one fails; the old default comes back on destruction.
class ThreadStartFailure {
 public:
  ThreadStartFailure() {
    pthread_getattr_default_np(&old_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, std::size_t{1} << 47);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ThreadStartFailure(const ThreadStartFailure&) = delete;
  ThreadStartFailure& operator=(const ThreadStartFailure&) = delete;
  ~ThreadStartFailure() {
    pthread_setattr_default_np(&old_);
    pthread_attr_destroy(&old_);
  }

 private:
  pthread_attr_t old_{};
};

// A watchdog that cannot be started: git (here a fake that would sleep 30 s) is ended and
// reaped at once, and the error comes back as Io. SpawnFailed is decided before any thread is
// asked for, so it comes back unchanged under the same conditions.
TEST_F(RunGitTest, WatchdogThatCannotStartEndsGitAndGivesIo) {
  GitResult result;
  GitResult missing;
  const auto start = std::chrono::steady_clock::now();
  {
    const ThreadStartFailure no_threads;
    result = run_fake({"sleep", "30000"}, std::nullopt, kLong);
    const std::vector<std::string> args = {"--version"};
    missing = run_program("qel-no-such-program-anywhere", args, std::nullopt, kLong);
  }
  // Well below the 30 s that reaping a git that was not ended would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(std::holds_alternative<GitError::Io>(result.error().kind)) << result.error();
  EXPECT_EQ(std::get<GitError::Io>(result.error().kind).error,
            std::errc::resource_unavailable_try_again);
  EXPECT_EQ(missing, std::unexpected(GitError{GitError::SpawnFailed{}}));
}

struct TimeoutCase {
  std::string name;
  std::vector<std::string> actions;
  std::chrono::milliseconds limit;
};

class RunGitTimeoutTest : public RunGitTest, public ::testing::WithParamInterface<TimeoutCase> {};

// The limit is a lower bound of the call's duration; the upper bound is loose (shared machine)
// but far below what the fake would take if the watchdog did not end it and its children.
TEST_P(RunGitTimeoutTest, IsTimeoutAndReturnsNearTheLimit) {
  const TimeoutCase& c = GetParam();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_fake(c.actions, std::nullopt, c.limit), kTimeout);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, c.limit);
  EXPECT_LT(elapsed, c.limit + 5s);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunGitTimeoutTest,
    ::testing::Values(
        // Ended by the watchdog, git's status is that of SIGKILL, not 0: still Timeout.
        TimeoutCase{"WroteThenHung", {"both", "1000", "sleep", "30000", "exit", "0"}, 300ms},
        // Ends on its own with status 1 but a child keeps the pipes open past the limit.
        TimeoutCase{"ExitOneWhileChildHoldsPipes",
                    {"print-err", "fatal\\n", "grandchild", "30000", "-", "exit", "1"},
                    300ms},
        TimeoutCase{
            "HungWithChildHoldingPipes", {"grandchild", "30000", "-", "sleep", "30000"}, 300ms},
        // Ignores the request to end: killed when the grace period has passed.
        TimeoutCase{"IgnoresTheRequestToEnd", {"ignore-term", "sleep", "30000"}, 300ms},
        TimeoutCase{"ZeroLimit", {"sleep", "2000"}, 0ms},
        TimeoutCase{"NegativeLimit", {"sleep", "2000"}, -5ms}),
    test::CaseName{});

// The limits of the two tests below leave the fake room to start its child and record the id
// before it is ended, even on a loaded machine; otherwise there would be nothing to look at.
TEST_F(RunGitTest, TimeoutEndsTheChildrenGitStarted) {
  TempDir dir;
  const auto pid_file = dir.path() / "grandchild.pid";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      run_fake({"grandchild", "30000", pid_file.string(), "sleep", "30000"}, std::nullopt, 2s),
      kTimeout);
  // Long before the grandchild would have ended by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const int grandchild = wait_for_pid_file(pid_file);
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  for (int attempt = 0; attempt < 500 && !gone; ++attempt) {
    gone = process_gone(grandchild);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

// A helper that left git's process group, as a daemon does, is out of reach of the watchdog's
// signal and may hold git's output open for as long as it likes. The run still ends about when
// the limit runs out, and as Timeout although git itself exited with status 0.
TEST_F(RunGitTest, TimeoutDoesNotWaitForAHelperOutsideTheGroup) {
  TempDir dir;
  const auto pid_file = dir.path() / "daemon.pid";
  const auto start = std::chrono::steady_clock::now();
  const GitResult result = run_fake(
      {"print-out", "done", "daemon", "30000", pid_file.string(), "exit", "0"}, std::nullopt, 2s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const int daemon = wait_for_pid_file(pid_file);
  if (daemon > 0) {
    ::kill(daemon, SIGKILL);  // not our child: its parent has gone, so someone else reaps it
  }
  EXPECT_EQ(result, kTimeout);
  // Far below the 30 s for which the helper holds the pipes.
  EXPECT_LT(elapsed, 15s);
  EXPECT_GT(daemon, 0) << "the helper did not start, so the case was not shown";
}

// At the limit git is asked to end before it is killed, so that it removes its lock file (the
// fake renames it instead, to show that it did).
TEST_F(RunGitTest, TimeoutLetsGitRemoveItsLockFile) {
  TempDir dir;
  const auto lock = dir.path() / "index.lock";
  EXPECT_EQ(run_fake({"lock", lock.string(), "sleep", "30000"}, std::nullopt, 2s), kTimeout);
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_TRUE(std::filesystem::exists(lock.string() + ".released"));
}

struct NulCase {
  std::string name;
  std::string program;            // "FAKE" stands for the fake git
  std::vector<std::string> args;  // "TRACE" stands for a file that a started fake creates
};

class RunGitNulTest : public RunGitTest, public ::testing::WithParamInterface<NulCase> {};

// The system would take each text only up to the NUL byte and run git with arguments nobody
// gave. Nothing is started.
TEST_P(RunGitNulTest, IsRefusedWithoutStartingAnything) {
  TempDir dir;
  const std::string trace = (dir.path() / "started").string();
  const NulCase& c = GetParam();
  std::string program = c.program;
  if (program.starts_with("FAKE")) {
    program.replace(0, 4, QEL_FAKE_GIT);
  }
  std::vector<std::string> args = c.args;
  for (std::string& arg : args) {
    if (arg == "TRACE") {
      arg = trace;
    }
  }
  EXPECT_EQ(
      run_program(program, args, std::nullopt, kLong),
      std::unexpected(GitError{GitError::Io{std::make_error_code(std::errc::invalid_argument)}}));
  EXPECT_FALSE(std::filesystem::exists(trace)) << "a program was started";
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunGitNulTest,
    ::testing::Values(
        NulCase{
            "InsideAnArgument",
            "FAKE",
            {"--fake", "lock", "TRACE", "print-out", std::string("main\0--receive-pack=x", 21)}},
        NulCase{
            "EndsAnArgument", "FAKE", {"--fake", "lock", "TRACE", "exit", std::string("0\0", 2)}},
        NulCase{"IsAnArgument", "FAKE", {"--fake", "lock", "TRACE", std::string(1, '\0')}},
        NulCase{
            "InTheProgramName", std::string("FAKE\0 --version", 15), {"--fake", "lock", "TRACE"}}),
    test::CaseName{});

struct HostRun {
  int status = -1;
  std::string report;
};

// Starts reaping_host.cpp's program in `mode` and waits for it.
HostRun run_reaping_host(const std::string& mode) {
  const auto host = process::run({.program = QEL_REAPING_HOST, .args = {QEL_FAKE_GIT, mode}});
  if (!host) {
    return {-1, "cannot run the host: " + host.error().message()};
  }
  return {host->status, host->output.stdout_bytes + host->output.stderr_bytes};
}

// A host whose SIGCHLD handler reaps every child takes git's exit status now and then: such a
// run says so (Io, status taken), and no other run is misreported.
TEST_F(RunGitTest, HostThatReapsChildrenGetsRightResultsOrStatusTaken) {
  const HostRun run = run_reaping_host("runs");
  EXPECT_EQ(run.status, 0) << run.report;
}

// Once the host has reaped git and git's id belongs to another process, the runner's signals at
// the limit must not reach that process.
TEST_F(RunGitTest, HostThatReapsChildrenNeverMakesTheRunnerSignalAStranger) {
  const HostRun run = run_reaping_host("stranger");
  if (run.status == 77) {
    GTEST_SKIP() << run.report;
  }
  EXPECT_EQ(run.status, 0) << run.report;
}

// A host killed during a run (SIGKILL: no destructor, no watchdog runs) takes git with it: the
// system asks git to end (SIGTERM), and git ends through its handler, as at the limit.
TEST_F(RunGitTest, GitEndsWhenItsHostIsKilled) {
  TempDir dir;
  const auto pid_file = dir.path() / "git.pid";
  const auto got_term = dir.path() / "got-term";
  auto host = process::spawn({.program = QEL_DYING_HOST,
                              .args = {QEL_FAKE_GIT, "on-term", got_term.string(), "pid-file",
                                       pid_file.string(), "sleep", "600000"}});
  ASSERT_TRUE(host.has_value()) << host.error().message();
  const int git = wait_for_pid_file(pid_file, 60s);
  ASSERT_GT(git, 0) << "the host's git never started";
  // git is no child of ours; a pidfd still says when it has ended, whoever reaps it.
  const UniqueFd watch(static_cast<int>(::syscall(SYS_pidfd_open, git, 0U)));
  if (!watch.valid()) {
    host->terminate();
    GTEST_SKIP() << "no pidfd_open: " << std::error_code(errno, std::system_category()).message();
  }
  host->terminate();
  EXPECT_EQ(host->wait(), 128 + SIGKILL);
  host->reap();
  pollfd ended{watch.get(), POLLIN, 0};
  const bool git_ended = ::poll(&ended, 1, 60'000) == 1;
  EXPECT_TRUE(git_ended) << "git outlived its host";
  EXPECT_TRUE(std::filesystem::exists(got_term)) << "git was not asked to end";
  if (!git_ended) {
    ::syscall(SYS_pidfd_send_signal, watch.get(), SIGKILL, nullptr, 0U);  // leave nothing behind
  }
}

// More than a pipe holds on both streams: both must be drained at once, while the input is fed.
TEST_F(RunGitTest, OutputLargerThanPipesOnBothStreams) {
  constexpr std::size_t kSize = 3 * 1024 * 1024 + 17;
  const std::string size = std::to_string(kSize);

  const GitResult ok = run_fake({"both", size}, std::nullopt, kLong);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->size(), kSize) << "all of stdout (it has no white space at either end)";

  const GitResult failed = run_fake({"both", size, "exit", "9"}, std::nullopt, kLong);
  ASSERT_FALSE(failed.has_value());
  const auto* nonzero = std::get_if<GitError::Nonzero>(&failed.error().kind);
  ASSERT_NE(nonzero, nullptr) << failed.error();
  EXPECT_EQ(nonzero->stderr_text.size(), kSize);

  const std::string input(kSize, 'i');
  const GitResult echoed = run_fake({"echo-stdin"}, input, kLong);
  ASSERT_TRUE(echoed.has_value()) << echoed.error();
  EXPECT_TRUE(*echoed == input) << "echoed " << echoed->size() << " bytes";
}

TEST_F(RunGitTest, InputThatGitDoesNotReadIsIgnored) {
  const std::string input(4 * 1024 * 1024, 'i');
  EXPECT_EQ(run_fake({"print-err", "no\\n", "exit", "3"}, input, kLong), failure({"no\n"}));
  // A git that hangs without reading cannot hold the call past the limit through its input.
  EXPECT_EQ(run_fake({"sleep", "30000"}, input, 300ms), kTimeout);
}

TEST_F(RunGitTest, RunGitStartsGitFromThePath) {
  // No repository is needed for this; a missing git is the only other outcome.
  const std::vector<std::string> args = {"--version"};
  const GitResult result = run_git(args, std::nullopt, kLong);
  if (!result.has_value() && std::holds_alternative<GitError::SpawnFailed>(result.error().kind)) {
    GTEST_SKIP() << test::kNoGit;
  }
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->starts_with("git version ")) << *result;
}

}  // namespace
}  // namespace qel
