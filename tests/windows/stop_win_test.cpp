// Stopping a child on Windows: ChildProcess::stop() delivers Ctrl+C to every process of a
// detached child's tree, waits for the tree to end, and terminates what is left once the grace
// period is over. Against the Windows fake git, and against the real git holding the index
// lock, which it must remove on the way out.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/base/process/process.h"
#include "common/base/system/environment.h"
#include "support/git_fixtures.h"
#include "support/git_probe.h"
#include "support/serial_lock.h"
#include "support/temp_dir.h"
#include "support/test_failure.h"
#include "support/windows_test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far more than any process here needs to end: a lower bound of nothing, a guard against hangs.
constexpr auto kGrace = 60s;

process::SpawnOptions detached_fake(std::vector<std::string> args) {
  return {.program = fake_git_text(),
          .args = std::move(args),
          .stdin_mode = process::StdinMode::kNull,
          .output_mode = process::OutputMode::kPipe,
          .detached = true};
}

// Blocks until `path` exists, or fails after a minute.
bool wait_for_file(const fs::path& path) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!path_exists(path)) {
    if (std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    ::Sleep(10);
  }
  return true;
}

TEST(StopWinTest, CtrlCReachesTheChildAndWhatItStarted) {
  const TempDir dir;
  const std::string child_ready = path_to_text_lossy(dir.path() / "child-ready");
  const std::string child_saw = path_to_text_lossy(dir.path() / "child-saw-ctrl-c");
  const std::string grandchild_ready = path_to_text_lossy(dir.path() / "grandchild-ready");
  const std::string grandchild_saw = path_to_text_lossy(dir.path() / "grandchild-saw-ctrl-c");
  auto child = process::spawn(detached_fake(
      {"--fake", "on-ctrl-c", child_saw, "41", "child", "on-ctrl-c", grandchild_saw, "42", "touch",
       grandchild_ready, "sleep", "60000", "end", "touch", child_ready, "sleep", "60000"}));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  ASSERT_TRUE(wait_for_file(path_from_text(child_ready)));
  ASSERT_TRUE(wait_for_file(path_from_text(grandchild_ready)));

  child->stop(kGrace);

  EXPECT_EQ(child->wait(), 41);
  EXPECT_TRUE(path_exists(path_from_text(child_saw)));
  // stop() waited for the whole tree, which ended by its own handlers, not by termination.
  EXPECT_TRUE(path_exists(path_from_text(grandchild_saw)));
  EXPECT_TRUE(child->communicate().has_value());
}

TEST(StopWinTest, ChildThatIgnoresCtrlCIsTerminatedAfterTheGracePeriod) {
  for (const bool detached : {true, false}) {
    SCOPED_TRACE(detached ? "detached" : "attached");
    const TempDir dir;
    const fs::path ready = dir.path() / "ready";
    process::SpawnOptions options = detached_fake(
        {"--fake", "ignore-ctrl-c", "touch", path_to_text_lossy(ready), "sleep", "60000"});
    options.detached = detached;
    auto child = process::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    ASSERT_TRUE(wait_for_file(ready));

    child->stop(200ms);

    EXPECT_EQ(child->wait(), 1) << "the status that terminate() gives";
  }
}

TEST(StopWinTest, StopAfterExitKeepsTheStatusAndAfterReapDoesNothing) {
  auto child = process::spawn(detached_fake({"--fake", "exit", "7"}));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  ASSERT_EQ(child->wait(), 7);
  child->stop(kGrace);
  EXPECT_EQ(child->wait(), 7);
  child->reap();
  child->stop(kGrace);
  EXPECT_FALSE(child->wait().has_value());
}

// git takes the index lock and then waits for the paths to add on its standard input, which is
// never closed: a git stopped in the middle of its work. Ctrl+C makes it remove the lock, as
// termination alone would not, so later git commands in the working copy are not blocked.
TEST(StopWinTest, RealGitRemovesItsIndexLock) {
  const SerialLock lock("");
  QEL_SKIP_WITHOUT_GIT();
  const TempDir dir;
  run_test_body([&] {
    const fs::path repo = dir.path() / "repo";
    init_bare_remote(dir.path() / "remote.git");
    clone_repo(dir.path() / "remote.git", repo);
    auto child =
        process::spawn({.program = "git",
                        .args = {"-C", path_to_text_lossy(repo), "add", "--pathspec-from-file=-"},
                        .stdin_mode = process::StdinMode::kPipe,
                        .output_mode = process::OutputMode::kPipe,
                        .detached = true});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    const fs::path index_lock = repo / ".git" / "index.lock";
    ASSERT_TRUE(wait_for_file(index_lock)) << "git never took the index lock";

    child->stop(kGrace);

    // 128 + SIGINT: git's own handler ran, and terminate() (status 1) had nothing left to do.
    EXPECT_EQ(child->wait(), 130);
    EXPECT_FALSE(path_exists(index_lock));
    git_ok(repo, {"add", "--all"});
  });
}

}  // namespace
}  // namespace qel::test
