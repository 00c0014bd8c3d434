#include "common/base/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "runner_test_support.h"

namespace qel::process {
namespace {

using testing::process_gone;
using testing::ScratchDir;
using testing::wait_for_pid_file;

// Every test checks that no child, zombie, thread or descriptor is left when it ends.
class ProcessTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(before_.check(), ""); }

  static SpawnOptions fake(std::vector<std::string> actions) {
    actions.insert(actions.begin(), "--fake");
    return {.program = QEL_FAKE_GIT, .args = std::move(actions)};
  }

 private:
  testing::ResourceSnapshot before_;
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
  ScratchDir dir;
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

TEST_F(ProcessTest, CommunicateRunsOnce) {
  auto child = spawn(fake({}));
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->communicate().has_value());
  EXPECT_FALSE(child->communicate().has_value());
  child->reap();
}

}  // namespace
}  // namespace qel::process
