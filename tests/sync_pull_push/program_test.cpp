// Runs the built round-trip program as a child process and checks its listing and its skip
// rule. The program's own list must hold its one test only, so these checks live here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/run_child.h"
#include "support/scoped_env.h"
#include "support/serial_lock.h"

namespace {

namespace fs = std::filesystem;

using ProgramRun = qel::test::ChildRun;

ProgramRun run_program(const std::vector<std::string>& args) {
  return qel::test::run_child(QEL_SYNC_PULL_PUSH, args);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The 1-based number of the first line of `path` that starts with `prefix`, or 0.
int line_of(const fs::path& path, std::string_view prefix) {
  std::ifstream in(path);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.starts_with(prefix)) {
      return number;
    }
  }
  return 0;
}

constexpr std::string_view kTestLine = "TEST(sync_pull_push, sync_pull_push_round_trip)";

class SyncPullPushProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() /
        ("qel-program-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A git that logs its arguments and exits with `status`.
  void write_fake_git(int status) {
    const fs::path git = dir_ / "bin" / "git";
    std::ofstream(git) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (dir_ / "calls").string()
                       << "'\nexit " << status << "\n";
    fs::permissions(git, fs::perms::owner_all);
  }

  const qel::test::SerialLock lock_{""};
  fs::path dir_;
};

constexpr char kSkipLine[] = "skip sync_pull_push_round_trip: git not on PATH\n";

TEST_F(SyncPullPushProgramTest, ListsExactlyTheRoundTripTest) {
  const ProgramRun run = run_program({"--gtest_list_tests"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "sync_pull_push.\n  sync_pull_push_round_trip\n");

  const fs::path json = dir_ / "list.json";
  const ProgramRun listing =
      run_program({"--gtest_list_tests", "--gtest_output=json:" + json.string()});
  EXPECT_EQ(listing.status, 0);
  const std::string text = read_file(json);
  EXPECT_NE(text.find("\"tests\": 1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"name\": \"sync_pull_push_round_trip\""), std::string::npos) << text;
  // The location is the test's name in the scenario's source, relative to the project root.
  EXPECT_NE(text.find("\"file\": \"tests\\/sync_pull_push\\/sync_pull_push.cpp\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"line\": " + std::to_string(line_of(QEL_SYNC_PULL_PUSH_SOURCE, kTestLine))),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("DISABLED"), std::string::npos) << text;
}

TEST_F(SyncPullPushProgramTest, SkipsWhenGitIsMissingFromThePath) {
  // The program started meanwhile looks git up on this PATH.
  const qel::test::ScopedEnv path("PATH", (dir_ / "bin").string());
  const ProgramRun run = run_program({});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.err, kSkipLine);
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
}

TEST_F(SyncPullPushProgramTest, SkipsWhenGitVersionFails) {
  write_fake_git(1);
  const qel::test::ScopedEnv path("PATH", (dir_ / "bin").string());
  const ProgramRun run = run_program({});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.err, kSkipLine);
  // The probe is the only git started, and nothing was created for a scenario.
  EXPECT_EQ(read_file(dir_ / "calls"), "--version\n");
}

TEST_F(SyncPullPushProgramTest, PassesWithGitPresent) {
  const ProgramRun run = run_program({});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err.find("skip "), std::string::npos) << run.err;
}

}  // namespace
