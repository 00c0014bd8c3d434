// The git runner on Windows, with the Windows fake git copied as git.exe into a directory that
// is the whole PATH: classification, text decoding, the time limit, and the end of a run whose
// git left a process behind that holds its output pipes. Then against the real git on PATH:
// its start, and real paths with spaces and non-ASCII characters on its command line.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/base/process/process.h"
#include "common/base/system/environment.h"
#include "common/git/run_program.h"
#include "qel/git/run_git.h"
#include "support/git_probe.h"
#include "support/scoped_env.h"
#include "support/serial_lock.h"
#include "support/temp_dir.h"
#include "support/windows_test_support.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

class RunGitWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(bin());
    std::filesystem::copy_file(fake_git_path(), bin() / "git.exe");
  }

  [[nodiscard]] std::filesystem::path bin() const { return temp_.path() / L"b\u00EFn"; }

  static GitResult git(std::vector<std::string> args = {"status"},
                       std::chrono::nanoseconds limit = 30s) {
    return run_git(args, std::nullopt, limit);
  }

  SerialLock lock_{""};
  TempDir temp_;
  ScopedEnv path_{L"PATH", bin().wstring()};
  ScopedEnv stdout_{L"FAKE_GIT_STDOUT", std::nullopt};
  ScopedEnv stderr_{L"FAKE_GIT_STDERR", std::nullopt};
  ScopedEnv exit_{L"FAKE_GIT_EXIT", std::nullopt};
  ScopedEnv sleep_{L"FAKE_GIT_SLEEP_MS", std::nullopt};
};

TEST_F(RunGitWinTest, SuccessIsTrimmedStandardOutput) {
  set_raw_env(L"FAKE_GIT_STDOUT", L"  main\\r\\nsecond line\\r\\n");
  set_raw_env(L"FAKE_GIT_STDERR", L"warning: dropped\\n");
  EXPECT_EQ(git(), GitResult("main\r\nsecond line"));
}

TEST_F(RunGitWinTest, NonzeroKeepsStandardErrorUntrimmed) {
  set_raw_env(L"FAKE_GIT_STDOUT", L"ignored");
  set_raw_env(L"FAKE_GIT_STDERR", L"fatal: not a git repository\\r\\n");
  set_raw_env(L"FAKE_GIT_EXIT", L"128");
  EXPECT_EQ(
      git(),
      GitResult(std::unexpected(GitError{GitError::Nonzero{"fatal: not a git repository\r\n"}})));
}

TEST_F(RunGitWinTest, InvalidUtf8BecomesReplacementCharacters) {
  set_raw_env(L"FAKE_GIT_STDOUT", L"a\\xFFb\\xC3");
  EXPECT_EQ(git(), GitResult("a\uFFFDb\uFFFD"));
}

TEST_F(RunGitWinTest, GitMissingFromPathIsSpawnFailed) {
  set_raw_env(L"PATH", temp_.path().wstring());
  EXPECT_EQ(git(), GitResult(std::unexpected(GitError{GitError::SpawnFailed{}})));
}

TEST_F(RunGitWinTest, ArgumentsWithSpacesQuotesAndBackslashesReachGit) {
  const std::vector<std::string> args{"--echo-args", "-C", "C:\\my repo\\", "say \"hi\"", ""};
  const GitResult result = run_program(fake_git_text(), args, std::nullopt, 30s);
  EXPECT_EQ(result, GitResult("-C\0C:\\my repo\\\0say \"hi\"\0\0"s));
}

TEST_F(RunGitWinTest, InputReachesGit) {
  const std::vector<std::string> args{"--fake", "echo-stdin"};
  EXPECT_EQ(run_program(fake_git_text(), args, "piped input\n", 30s), GitResult("piped input"));
}

TEST_F(RunGitWinTest, LargeOutputOnBothStreamsCompletes) {
  const std::vector<std::string> args{"--fake", "both", "3000000", "exit", "1"};
  const GitResult result = run_program(fake_git_text(), args, std::nullopt, 60s);
  ASSERT_FALSE(result.has_value());
  const auto* nonzero = std::get_if<GitError::Nonzero>(&result.error().kind);
  ASSERT_NE(nonzero, nullptr) << result.error();
  EXPECT_EQ(nonzero->stderr_text.size(), 3000000u);
}

TEST_F(RunGitWinTest, GitRunningPastTheLimitIsTimeout) {
  set_raw_env(L"FAKE_GIT_SLEEP_MS", L"60000");
  set_raw_env(L"FAKE_GIT_STDERR", L"too late\\n");
  set_raw_env(L"FAKE_GIT_EXIT", L"1");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(git({"fetch"}, 1s), GitResult(std::unexpected(GitError{GitError::Timeout{}})));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(RunGitWinTest, TimeoutAlsoEndsWhatGitStartedAndReturnsAboutAtTheLimit) {
  // git exits at once, but a process it started holds its output pipes for a minute.
  const std::vector<std::string> args{"--fake", "print-out", "x", "grandchild", "60000", "-"};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_program(fake_git_text(), args, std::nullopt, 2s),
            GitResult(std::unexpected(GitError{GitError::Timeout{}})));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// Reads the process id in `file`, waiting (bounded) for the file to appear; 0 when it does not.
DWORD wait_for_pid_file(const std::filesystem::path& file) {
  for (int attempt = 0; attempt < 6000; ++attempt) {
    DWORD id = 0;
    if (std::ifstream(file) >> id) {
      return id;
    }
    ::Sleep(10);
  }
  return 0;
}

// A host terminated during a run takes git and what git started with it: closing the host's
// last handle to git's job object ends the job's processes.
TEST(RunGitHostDeathWinTest, GitEndsWhenItsHostIsTerminated) {
  const TempDir dir;
  const std::filesystem::path git_pid = dir.path() / "git.pid";
  const std::filesystem::path helper_pid = dir.path() / "helper.pid";
  auto host = process::spawn(
      {.program = QEL_DYING_HOST,
       .args = {fake_git_text(), "grandchild", "600000", path_to_text_lossy(helper_pid), "pid-file",
                path_to_text_lossy(git_pid), "sleep", "600000"}});
  ASSERT_TRUE(host.has_value()) << host.error().message();
  std::vector<HANDLE> watched;
  for (const auto& file : {git_pid, helper_pid}) {
    const DWORD id = wait_for_pid_file(file);
    const HANDLE process =
        id == 0 ? nullptr : ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id);
    if (process != nullptr) {
      watched.push_back(process);
    }
  }
  host->terminate();
  EXPECT_EQ(host->wait(), 1) << "the status that terminate() gives";
  host->reap();
  ASSERT_EQ(watched.size(), 2u) << "git or its helper never started";
  for (const HANDLE process : watched) {
    const bool ended = ::WaitForSingleObject(process, 60'000) == WAIT_OBJECT_0;
    EXPECT_TRUE(ended) << "a process of the run outlived its host";
    if (!ended) {
      ::TerminateProcess(process, 1);
    }
    ::CloseHandle(process);
  }
}

class RealGitWinTest : public ::testing::Test {
 protected:
  void SetUp() override { QEL_SKIP_WITHOUT_GIT(); }

  SerialLock lock_{""};
  TempDir temp_;
};

TEST_F(RealGitWinTest, RunGitStartsGitFromThePath) {
  const std::vector<std::string> args{"--version"};
  const GitResult result = run_git(args, std::nullopt, 60s);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->starts_with("git version ")) << *result;
}

// git parses its own command line: each path must reach it whole, a trailing backslash (which
// precedes the closing quote) and characters outside the ANSI code page included.
TEST_F(RealGitWinTest, RealPathsWithSpacesAndNonAsciiReachGitWhole) {
  const std::filesystem::path repo = temp_.path() / L"r\u00e9po with spaces \u65e5\u672c";
  std::filesystem::create_directory(repo);
  const std::string repo_text = path_to_text_lossy(repo);
  for (const std::string& dir : {repo_text, repo_text + "\\", repo_text + "/"}) {
    SCOPED_TRACE(dir);
    const std::vector<std::string> init{"-C", dir, "init", "-q"};
    ASSERT_EQ(run_git(init, std::nullopt, 60s), GitResult(""));
    const std::vector<std::string> top{"-C", dir, "rev-parse", "--show-toplevel"};
    const GitResult shown = run_git(top, std::nullopt, 60s);
    ASSERT_TRUE(shown.has_value()) << shown.error();
    // git names the directory with forward slashes; it is the same directory.
    std::error_code error;
    EXPECT_TRUE(std::filesystem::equivalent(path_from_text(*shown), repo, error)) << *shown;
  }
}

}  // namespace
}  // namespace qel::test
