// How the POSIX process seam starts a child: the program's lookup on PATH (the rules of
// execvp: the first directory whose file starts, past missing files, directories and files
// that may not be executed), the error that a failed start reports, and the signal state and
// session the child begins with.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/process/process.h"
#include "support/named_cases.h"
#include "support/runner_test_support.h"
#include "support/scoped_env.h"
#include "support/serial_lock.h"
#include "support/temp_dir.h"

namespace qel::process {
namespace {

namespace fs = std::filesystem;
using test::PrintTo;

// Every test checks that no child, zombie, thread or descriptor is left when it ends.
class ProcessStartTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(before_.check(), ""); }

 private:
  test::ResourceSnapshot before_;
};

// What a file named `prog` in one of the test's directories is.
enum class Kind {
  kScript,     // an executable script that prints the directory's name
  kPlain,      // a script without execute permission
  kDirectory,  // a directory
  kGarbage,    // executable, but in no format the system can run
};

struct Entry {
  std::string dir;  // below the test's temporary directory
  Kind kind;
};

struct LookupCase {
  std::string name;
  std::vector<Entry> files;           // each named `prog` in its directory
  std::optional<std::string> path;    // PATH: names below the temporary directory, joined by ':'
  std::string program;                // "ABS:<dir>" stands for <temporary directory>/<dir>/prog
  std::optional<std::string> output;  // what the started program prints, when one starts
  int error = 0;                      // else the errno that spawn reports
};

class ProgramLookupTest : public ProcessStartTest,
                          public ::testing::WithParamInterface<LookupCase> {};

TEST_P(ProgramLookupTest, StartsWhatExecvpWouldOrReportsItsError) {
  const LookupCase& c = GetParam();
  const test::SerialLock lock("");
  const test::TempDir dir;
  for (const Entry& entry : c.files) {
    const fs::path where = dir.path() / entry.dir;
    fs::create_directories(where);
    const fs::path prog = where / "prog";
    switch (entry.kind) {
      case Kind::kDirectory:
        fs::create_directory(prog);
        continue;
      case Kind::kGarbage:
        std::ofstream(prog) << "\x7f\x01not a program\n";
        break;
      case Kind::kScript:
      case Kind::kPlain:
        std::ofstream(prog) << "#!/bin/sh\nprintf '%s' '" << entry.dir << "'\n";
        break;
    }
    ::chmod(prog.c_str(), entry.kind == Kind::kPlain ? 0644 : 0755);
  }
  std::optional<std::string> path;
  if (c.path) {
    path = std::string();
    std::size_t start = 0;
    while (start <= c.path->size()) {
      const std::size_t end = std::min(c.path->find(':', start), c.path->size());
      path->append(start == 0 ? "" : ":")
          .append((dir.path() / c.path->substr(start, end - start)).string());
      start = end + 1;
    }
  }
  const test::ScopedEnv env("PATH", path);
  std::string program = c.program;
  if (program.starts_with("ABS:")) {
    program = (dir.path() / program.substr(4) / "prog").string();
  }
  const auto finished = run({.program = program, .args = {}});
  if (c.output) {
    ASSERT_TRUE(finished.has_value()) << finished.error().message();
    EXPECT_EQ(finished->status, 0);
    EXPECT_EQ(finished->output.stdout_bytes, *c.output);
  } else {
    ASSERT_FALSE(finished.has_value()) << "started, printing " << finished->output.stdout_bytes;
    EXPECT_EQ(finished.error(), std::error_code(c.error, std::system_category()))
        << finished.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProgramLookupTest,
    ::testing::Values(
        LookupCase{"FirstDirectoryThatHasIt",
                   {{"a", Kind::kScript}, {"b", Kind::kScript}},
                   "a:b",
                   "prog",
                   "a"},
        LookupCase{"PastMissingDirectoriesAndFiles",
                   {{"b", Kind::kScript}},
                   "missing:empty:b",
                   "prog",
                   "b"},
        LookupCase{"PastAFileThatMayNotBeExecuted",
                   {{"a", Kind::kPlain}, {"b", Kind::kScript}},
                   "a:b",
                   "prog",
                   "b"},
        LookupCase{"PastADirectoryOfThatName",
                   {{"a", Kind::kDirectory}, {"b", Kind::kScript}},
                   "a:b",
                   "prog",
                   "b"},
        LookupCase{"OnlyAFileThatMayNotBeExecutedIsEacces",
                   {{"a", Kind::kPlain}},
                   "missing:a:empty",
                   "prog",
                   std::nullopt,
                   EACCES},
        LookupCase{"NowhereIsEnoent", {}, "missing:empty", "prog", std::nullopt, ENOENT},
        // The search stops at a file that the system cannot run.
        LookupCase{"AnUnknownFormatStopsTheSearch",
                   {{"a", Kind::kGarbage}, {"b", Kind::kScript}},
                   "a:b",
                   "prog",
                   std::nullopt,
                   ENOEXEC},
        LookupCase{"AWordWithASlashIsAPath",
                   {{"a", Kind::kScript}, {"b", Kind::kScript}},
                   "a",
                   "ABS:b",
                   "b"},
        LookupCase{"APathToNothingIsEnoent", {}, "a", "ABS:a", std::nullopt, ENOENT},
        LookupCase{"AnEmptyNameIsEnoent", {{"a", Kind::kScript}}, "a", "", std::nullopt, ENOENT},
        // Without PATH the system's default directories are searched.
        LookupCase{"WithoutPathTheDefault", {}, std::nullopt, "true", ""}),
    test::CaseName{});

// The child starts with no signal blocked, with SIGTERM (which stop() sends) and SIGPIPE at
// their defaults although this process ignores them, with this process's handlers back at the
// defaults, and with the other signals this process ignores still ignored, as exec leaves them.
TEST_F(ProcessStartTest, ChildStartsWithTheSignalStateItShould) {
  struct sigaction handled{};
  handled.sa_handler = [](int) {};
  sigemptyset(&handled.sa_mask);
  struct sigaction ignored{};
  ignored.sa_handler = SIG_IGN;
  sigemptyset(&ignored.sa_mask);
  struct sigaction old_usr1{};
  struct sigaction old_usr2{};
  struct sigaction old_term{};
  struct sigaction old_pipe{};
  ASSERT_EQ(::sigaction(SIGUSR1, &handled, &old_usr1), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &ignored, &old_usr2), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &ignored, &old_term), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignored, &old_pipe), 0);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGHUP);
  sigset_t old_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);

  std::string expected_ignored = "ignored:";
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction now{};
    if (signal != SIGTERM && signal != SIGPIPE && ::sigaction(signal, nullptr, &now) == 0 &&
        now.sa_handler == SIG_IGN) {
      expected_ignored += " " + std::to_string(signal);
    }
  }
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "attached");
    const auto finished =
        run({.program = QEL_FAKE_GIT, .args = {"--fake", "signal-state"}, .detached = detached});
    ASSERT_TRUE(finished.has_value()) << finished.error().message();
    EXPECT_EQ(finished->output.stdout_bytes, "blocked:\n" + expected_ignored + "\n");
  }

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  EXPECT_NE(expected_ignored.find(" " + std::to_string(SIGUSR2)), std::string::npos);
}

// Waits (bounded) until `file` exists; true when it does.
bool wait_for_file(const fs::path& file) {
  for (int attempt = 0; attempt < 6000; ++attempt) {
    if (fs::exists(file)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The system's signal at the parent's death follows the thread that started the child: a child
// started with end_with_parent by a thread that then ends is asked to end (SIGTERM) although
// this process lives on. (So run_git starts git from a thread that outlives the run.)
TEST_F(ProcessStartTest, EndWithParentFollowsTheThreadThatStarted) {
  const test::TempDir dir;
  const fs::path ready = dir.path() / "ready";
  const fs::path got_term = dir.path() / "got-term";
  std::optional<ChildProcess> child;
  std::thread([&] {
    auto started = spawn({.program = QEL_FAKE_GIT,
                          .args = {"--fake", "on-term", got_term.string(), "touch", ready.string(),
                                   "sleep", "600000"},
                          .detached = true,
                          .end_with_parent = true});
    if (started && wait_for_file(ready)) {
      child.emplace(std::move(*started));
    }
  }).join();
  ASSERT_TRUE(child.has_value()) << "the child did not start or never got ready";
  const bool asked = wait_for_file(got_term);
  if (!asked) {
    child->terminate();
  }
  EXPECT_TRUE(asked) << "the child was not asked to end when its starting thread ended";
  EXPECT_EQ(child->wait(), asked ? 128 + SIGTERM : 128 + SIGKILL);
  child->reap();
}

TEST_F(ProcessStartTest, OnlyADetachedChildLeadsASessionOfItsOwn) {
  for (const bool detached : {false, true}) {
    const auto finished =
        run({.program = QEL_FAKE_GIT, .args = {"--fake", "session"}, .detached = detached});
    ASSERT_TRUE(finished.has_value()) << finished.error().message();
    EXPECT_EQ(finished->output.stdout_bytes, detached ? "leader" : "member");
  }
}

}  // namespace
}  // namespace qel::process
