#include "common/base/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/named_cases.h"
#include "support/runner_test_support.h"
#include "support/scoped_env.h"
#include "support/serial_lock.h"
#include "support/temp_dir.h"

namespace qel::process {
namespace {

using test::PrintTo;
using test::process_gone;
using test::TempDir;
using test::wait_for_pid_file;

// Every test checks that no child, zombie, thread or descriptor is left when it ends.
class ProcessTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(before_.check(), ""); }

  static SpawnOptions fake(std::vector<std::string> actions) {
    actions.insert(actions.begin(), "--fake");
    return {.program = QEL_FAKE_GIT, .args = std::move(actions)};
  }

 private:
  test::ResourceSnapshot before_;
};

TEST_F(ProcessTest, SpawnFailureCarriesTheExecError) {
  auto child = spawn({.program = "qel-no-such-program-anywhere", .args = {}});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), std::error_code(ENOENT, std::system_category()));
}

TEST_F(ProcessTest, WaitLeavesTheIdReservedUntilReap) {
  auto child = spawn(fake({"exit", "7"}));
  ASSERT_TRUE(child.has_value());
  const auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 7);
  const auto pid = static_cast<pid_t>(child->id());
  // Still our zombie: nobody else can get this id yet.
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), nullptr, WEXITED | WNOWAIT | WNOHANG), 0);
  EXPECT_EQ(child->wait(), 7) << "waiting again gives the same status";
  child->reap();
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  child->terminate();  // no-op after reap
}

TEST_F(ProcessTest, ChildEndedBySignalReportsSignalStatus) {
  auto child = spawn(fake({"sleep", "30000"}));
  ASSERT_TRUE(child.has_value());
  child->terminate();
  EXPECT_EQ(child->wait(), 128 + SIGKILL);
  child->reap();
}

TEST_F(ProcessTest, DestructorEndsAndReapsARunningChild) {
  const auto start = std::chrono::steady_clock::now();
  {
    auto child = spawn(fake({"sleep", "30000"}));
    ASSERT_TRUE(child.has_value());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(ProcessTest, MovedFromOwnerLeavesTheChildToTheNewOwner) {
  auto child = spawn(fake({"print-out", "moved", "exit", "3"}));
  ASSERT_TRUE(child.has_value());
  ChildProcess owner = std::move(*child);
  const auto output = owner.communicate();
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->stdout_bytes, "moved");
  EXPECT_EQ(owner.wait(), 3);
  owner.reap();
}

TEST_F(ProcessTest, TerminatingADetachedChildEndsWhatItStarted) {
  TempDir dir;
  const auto pid_file = dir.path() / "grandchild.pid";
  auto options = fake({"grandchild", "30000", pid_file.string(), "sleep", "30000"});
  options.detached = true;
  auto child = spawn(options);
  ASSERT_TRUE(child.has_value());
  const int grandchild = wait_for_pid_file(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(process_gone(grandchild));
  child->terminate();
  // After terminate() it returns whoever still holds the pipes.
  EXPECT_TRUE(child->communicate().has_value());
  EXPECT_EQ(child->wait(), 128 + SIGKILL);
  child->reap();
  bool gone = false;
  for (int attempt = 0; attempt < 500 && !gone; ++attempt) {
    gone = process_gone(grandchild);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST_F(ProcessTest, ChildSeesOnlyItsStandardDescriptors) {
  // Our pipe ends are close-on-exec, so a child gets none of them, not even those of another
  // child that is running at the same time.
  auto other = spawn(fake({"sleep", "30000"}));
  ASSERT_TRUE(other.has_value());
  auto child = spawn(fake({"list-fds"}));
  ASSERT_TRUE(child.has_value());
  const auto output = child->communicate();
  ASSERT_TRUE(output.has_value());
  // Descriptors that this test process itself inherited without close-on-exec pass on too.
  std::string expected = "0 1 2";
  for (int fd = 3; fd < 1024; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      expected += ' ';
      expected += std::to_string(fd);
    }
  }
  EXPECT_EQ(output->stdout_bytes, expected);
  child->reap();
}

TEST_F(ProcessTest, NullOutputAndInheritedInput) {
  auto options = fake({"print-out", "dropped", "exit", "4"});
  options.stdin_mode = StdinMode::kInherit;
  options.output_mode = OutputMode::kNull;
  auto child = spawn(options);
  ASSERT_TRUE(child.has_value());
  const auto output = child->communicate();
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->stdout_bytes, "");
  EXPECT_EQ(child->wait(), 4);
  child->reap();
}

// A child that exits without reading its input makes our write fail with EPIPE. That must not
// end this process through SIGPIPE, leave the signal pending, or leave it blocked.
TEST_F(ProcessTest, InputToAChildThatDoesNotReadIsDroppedQuietly) {
  auto options = fake({"exit", "5"});
  options.stdin_mode = StdinMode::kPipe;
  auto child = spawn(options);
  ASSERT_TRUE(child.has_value());
  const std::string input(8 * 1024 * 1024, 'i');  // far more than a pipe holds
  const auto output = child->communicate(input);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(child->wait(), 5);
  child->reap();

  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  sigset_t mask;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
}

// Waits up to five seconds for `file` to exist.
bool wait_for_file(const std::filesystem::path& file) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (std::filesystem::exists(file)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool wait_until_gone(int pid) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (process_gone(pid)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class ProcessStopTest : public ProcessTest, public ::testing::WithParamInterface<bool> {};

// A child that honours the request ends by it, after removing its lock file (the fake renames
// it, to show that it did), and stop() does not wait for the grace period. A child that is not
// detached is signalled alone: were its process group (this test's own) signalled, the test
// would end here.
TEST_P(ProcessStopTest, AsksTheChildToEndFirst) {
  TempDir dir;
  const auto lock = dir.path() / "index.lock";
  auto options = fake({"lock", lock.string(), "sleep", "30000"});
  options.detached = GetParam();
  auto child = spawn(options);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(wait_for_file(lock));
  const auto start = std::chrono::steady_clock::now();
  child->stop(std::chrono::seconds(20));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(child->communicate().has_value());
  EXPECT_EQ(child->wait(), 128 + SIGTERM);
  child->reap();
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_TRUE(std::filesystem::exists(lock.string() + ".released"));
}

INSTANTIATE_TEST_SUITE_P(Detached, ProcessStopTest, ::testing::Bool());

// A tree that ignores the request is killed, all of it, once the grace period has passed; and
// communicate() returns although the grandchild held the pipes.
TEST_F(ProcessTest, StopKillsATreeThatIgnoresTheRequest) {
  TempDir dir;
  const auto pid_file = dir.path() / "grandchild.pid";
  auto options = fake({"ignore-term", "grandchild", "30000", pid_file.string(), "sleep", "30000"});
  options.detached = true;
  auto child = spawn(options);
  ASSERT_TRUE(child.has_value());
  const int grandchild = wait_for_pid_file(pid_file);
  ASSERT_GT(grandchild, 0);
  child->stop(std::chrono::milliseconds(200));
  EXPECT_TRUE(child->communicate().has_value());
  EXPECT_EQ(child->wait(), 128 + SIGKILL);
  child->reap();
  EXPECT_TRUE(wait_until_gone(grandchild));
}

// Another waiter of this process (here the test itself, as a host's SIGCHLD handler would)
// collects the child's status: wait() says so, and stopping and reaping afterwards are harmless.
TEST_F(ProcessTest, StatusTakenByAnotherWaiterIsReportedAsSuch) {
  auto child = spawn(fake({"exit", "3"}));
  ASSERT_TRUE(child.has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(static_cast<pid_t>(child->id()), &status, 0),
            static_cast<pid_t>(child->id()));
  const auto taken = child->wait();
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), make_error_code(ProcessErrc::kStatusTaken));
  EXPECT_EQ(taken.error(), std::errc::no_child_process);
  EXPECT_EQ(taken.error().message(), "exit status taken by another waiter in this process");
  child->stop(std::chrono::milliseconds(100));
  child->reap();
}

// The child gets our environment with the entries on top: a variable of ours it does not name
// passes on, one it names is replaced (the last entry of a name counts), a new one is added, with
// whatever bytes its value holds; ours stays as it was.
TEST_F(ProcessTest, EnvironmentEntriesAddToOursAndReplaceByName) {
  const test::SerialLock lock("");
  test::ScopedEnv env;
  env.set("QEL_TEST_INHERITED", "kept");
  env.set("QEL_TEST_REPLACED", "ours");
  env.set("QEL_TEST_ADDED", std::nullopt);
  env.set("QEL_TEST_EMPTY", std::nullopt);
  auto options =
      fake({"env", "QEL_TEST_INHERITED", "print-out", "|", "env", "QEL_TEST_REPLACED", "print-out",
            "|", "env", "QEL_TEST_ADDED", "print-out", "|", "env", "QEL_TEST_EMPTY"});
  options.environment = {"QEL_TEST_REPLACED=first", "QEL_TEST_ADDED=a b=c \xC3\xBC\xFF",
                         "QEL_TEST_REPLACED=theirs", "QEL_TEST_EMPTY="};
  const auto added = run(options);
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_EQ(added->output.stdout_bytes, "kept|theirs|a b=c \xC3\xBC\xFF|");
  EXPECT_EQ(test::raw_env("QEL_TEST_REPLACED"), "ours");
  EXPECT_EQ(test::raw_env("QEL_TEST_ADDED"), std::nullopt);

  options.environment.clear();
  const auto inherited = run(options);
  ASSERT_TRUE(inherited.has_value()) << inherited.error().message();
  EXPECT_EQ(inherited->output.stdout_bytes, "kept|ours|unset|unset");
}

struct BadEntryCase {
  std::string name;
  std::string entry;
};

class ProcessBadEntryTest : public ProcessTest,
                            public ::testing::WithParamInterface<BadEntryCase> {};

// An entry the system cannot carry, or that names no variable, is refused before anything starts,
// even beside good entries.
TEST_P(ProcessBadEntryTest, IsRefusedWithoutStartingAnything) {
  TempDir dir;
  const auto trace = dir.path() / "started";
  auto options = fake({"touch", trace.string()});
  options.environment = {"QEL_TEST_GOOD=1", GetParam().entry};
  const auto child = spawn(options);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), std::errc::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(trace)) << "a program was started";
}

INSTANTIATE_TEST_SUITE_P(Table, ProcessBadEntryTest,
                         ::testing::Values(BadEntryCase{"NoEquals", "QEL_TEST_NAME"},
                                           BadEntryCase{"NoName", "=value"},
                                           BadEntryCase{"Nul", std::string("QEL_A=b\0c", 9)}),
                         test::CaseName{});

TEST_F(ProcessTest, CommunicateRunsOnce) {
  auto child = spawn(fake({}));
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->communicate().has_value());
  EXPECT_FALSE(child->communicate().has_value());
  child->reap();
}

}  // namespace
}  // namespace qel::process
