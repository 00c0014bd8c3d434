// The raw runs of the git runner (run_program_bytes against the fake git, run_git_bytes against
// the real git): git's output and exit status as they are, the variables added to git's
// environment, and the same refusals, limits and reports as run_git. Every run starts a
// watchdog thread.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/git/run_program.h"
#include "support/git_probe.h"
#include "support/named_cases.h"
#include "support/runner_test_support.h"
#include "support/temp_dir.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using detail::FinishedRun;
using test::PrintTo;
using test::TempDir;

using RawResult = std::expected<FinishedRun, GitError>;
constexpr auto kLong = 60s;  // a limit that ordinary runs never reach

std::vector<std::string> fake(std::vector<std::string> actions) {
  actions.insert(actions.begin(), "--fake");
  return actions;
}

// Checks that `result` is the run `expected`, field by field, so that a difference shows.
void expect_run(const RawResult& result, const FinishedRun& expected) {
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->stdout_bytes, expected.stdout_bytes);
  EXPECT_EQ(result->stderr_bytes, expected.stderr_bytes);
  EXPECT_EQ(result->exit_status, expected.exit_status);
}

// Every test checks that no child, zombie, thread or descriptor is left when it ends, and sees
// what the observer of its runs is told.
class RunGitBytesTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(before_.check(), ""); }

  std::vector<GitRunReport> seen_;  // views cleared: only end and exit status are kept
  const GitRunObserver observer_ = [this](const GitRunReport& report) {
    seen_.push_back({.args = {},
                     .step = {},
                     .duration = report.duration,
                     .end = report.end,
                     .exit_status = report.exit_status,
                     .stderr_tail = {}});
  };

 private:
  test::ResourceSnapshot before_;
};

struct BytesCase {
  std::string name;
  std::vector<std::string> actions;
  std::optional<std::string> input;
  std::vector<std::string> environment;
  FinishedRun expected;
};

class RunGitBytesTableTest : public RunGitBytesTest,
                             public ::testing::WithParamInterface<BytesCase> {};

TEST_P(RunGitBytesTableTest, GivesTheOutputAndStatusAsTheyAre) {
  const BytesCase& c = GetParam();
  expect_run(run_program_bytes(QEL_FAKE_GIT, fake(c.actions), c.input, kLong,
                               {.observer = &observer_}, c.environment),
             c.expected);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].end, GitRunEnd::kExited);
  EXPECT_EQ(seen_[0].exit_status, c.expected.exit_status);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunGitBytesTableTest,
    ::testing::Values(
        // NUL, invalid UTF-8 and white space at both ends stay, on both streams.
        BytesCase{"BinaryOutputUntouched",
                  {"print-out", " a\\x00b\\xFF\\xC0\\x80\\r\\n ", "print-err", "\\xFEwarn\\n"},
                  std::nullopt,
                  {},
                  {std::string(" a\0b\xFF\xC0\x80\r\n ", 10), "\xFEwarn\n", 0}},
        BytesCase{"NonzeroKeepsStdoutAndStatus",
                  {"print-out", "<<<<<<< ours\\n", "print-err", "fatal: x\\n", "exit", "3"},
                  std::nullopt,
                  {},
                  {"<<<<<<< ours\n", "fatal: x\n", 3}},
        BytesCase{"BinaryInputReachesStdin",
                  {"echo-stdin"},
                  std::string("\0\xFF blob\r\n", 9),
                  {},
                  {std::string("\0\xFF blob\r\n", 9), "", 0}},
        BytesCase{"EnvironmentEntriesReachGit",
                  {"env", "QEL_TEST_BYTES_ADDED", "print-out", "|", "env", "QEL_TEST_BYTES_EMPTY"},
                  std::nullopt,
                  {"QEL_TEST_BYTES_ADDED=a=b c", "QEL_TEST_BYTES_EMPTY="},
                  {"a=b c|", "", 0}}),
    test::CaseName{});

struct RefusalCase {
  std::string name;
  std::vector<std::string> args;  // "TRACE" stands for a file that a started fake creates
  std::vector<std::string> environment;
  bool stop_first;  // a stop requested before the call
  GitError expected;
  GitRunEnd end;
};

class RunGitBytesRefusalTest : public RunGitBytesTest,
                               public ::testing::WithParamInterface<RefusalCase> {};

// As for run_git: what the system cannot carry, or a stop asked for before the call, starts
// nothing, and the observer is told of a run that did not start.
TEST_P(RunGitBytesRefusalTest, StartsNothing) {
  const RefusalCase& c = GetParam();
  const TempDir dir;
  const std::string trace = (dir.path() / "started").string();
  std::vector<std::string> args = c.args;
  for (std::string& arg : args) {
    if (arg == "TRACE") {
      arg = trace;
    }
  }
  std::stop_source stop;
  if (c.stop_first) {
    stop.request_stop();
  }
  const RawResult result =
      run_program_bytes(QEL_FAKE_GIT, args, std::nullopt, kLong,
                        {.stop_token = stop.get_token(), .observer = &observer_}, c.environment);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), c.expected);
  EXPECT_FALSE(std::filesystem::exists(trace)) << "a program was started";
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].end, c.end);
  EXPECT_EQ(seen_[0].exit_status, -1);
  EXPECT_EQ(seen_[0].duration, 0ns);
}

const GitError kInvalid{GitError::Io{std::make_error_code(std::errc::invalid_argument)}};
const std::vector<std::string> kTouch = fake({"touch", "TRACE"});

INSTANTIATE_TEST_SUITE_P(
    Table, RunGitBytesRefusalTest,
    ::testing::Values(
        RefusalCase{"NulInAnArgument",
                    fake({"touch", "TRACE", std::string("print-out\0x", 11)}),
                    {},
                    false,
                    kInvalid,
                    GitRunEnd::kNotStarted},
        RefusalCase{"EntryWithoutEquals",
                    kTouch,
                    {"A=1", "QEL_NAME"},
                    false,
                    kInvalid,
                    GitRunEnd::kNotStarted},
        RefusalCase{
            "EntryWithoutName", kTouch, {"=value"}, false, kInvalid, GitRunEnd::kNotStarted},
        RefusalCase{"NulInAnEntry",
                    kTouch,
                    {std::string("A=b\0c", 5)},
                    false,
                    kInvalid,
                    GitRunEnd::kNotStarted},
        RefusalCase{"StopBeforeTheCall",
                    kTouch,
                    {"A=1"},
                    true,
                    GitError{GitError::Cancelled{}},
                    GitRunEnd::kCancelled}),
    test::CaseName{});

TEST_F(RunGitBytesTest, FailuresOfTheRunAreErrorsAsForRunGit) {
  EXPECT_EQ(run_program_bytes(QEL_FAKE_GIT, fake({"print-out", "partial", "sleep", "30000"}),
                              std::nullopt, 300ms),
            RawResult(std::unexpected(GitError{GitError::Timeout{}})));
  EXPECT_EQ(run_program_bytes("qel-no-such-program-anywhere", fake({}), std::nullopt, kLong),
            RawResult(std::unexpected(GitError{GitError::SpawnFailed{}})));
}

// The real git, in a repository of the test's own; the configuration of the developer and the
// system stays out (as under ctest, also when the program is run by hand).
class RunGitBytesRealTest : public RunGitBytesTest {
 protected:
  void SetUp() override {
    QEL_SKIP_WITHOUT_GIT();
    ASSERT_NO_FATAL_FAILURE(expect_run(git({"init", "-q", repo_}), {"", "", 0}));
  }

  [[nodiscard]] RawResult git(std::vector<std::string> args,
                              std::optional<std::string_view> input = std::nullopt,
                              std::vector<std::string> environment = {}) const {
    environment.insert(environment.begin(),
                       {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1"});
    return run_git_bytes(args, input, kLong, {}, environment);
  }

  const TempDir dir_;
  const std::string repo_ = (dir_.path() / "repo").string();
};

// A blob holding NUL, invalid UTF-8 and line ends goes in through standard input and comes back
// from `cat-file` byte for byte; the object id keeps its line feed.
TEST_F(RunGitBytesRealTest, BinaryBlobComesBackAsItIs) {
  const std::string blob("\0\xFF\xFE binary\r\n\xC0\x80 \n\n", 16);
  const RawResult stored = git({"-C", repo_, "hash-object", "-w", "--stdin"}, blob);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  ASSERT_EQ(stored->exit_status, 0) << stored->stderr_bytes;
  ASSERT_EQ(stored->stdout_bytes.size(), 41u) << stored->stdout_bytes;
  ASSERT_EQ(stored->stdout_bytes.back(), '\n');
  const std::string id = stored->stdout_bytes.substr(0, 40);
  expect_run(git({"-C", repo_, "cat-file", "blob", id}), {blob, "", 0});
}

// `merge-file` exits with the number of conflicts: a status that is the result, with the merged
// text on standard output.
TEST_F(RunGitBytesRealTest, ExitStatusOtherThanZeroIsAResult) {
  std::ofstream(dir_.path() / "base") << "1\n2\n3\n4\n5\n6\n7\n8\n9\n";
  std::ofstream(dir_.path() / "ours") << "o\n2\n3\n4\n5\n6\n7\n8\no\n";
  std::ofstream(dir_.path() / "theirs") << "t\n2\n3\n4\n5\n6\n7\n8\nt\n";
  const std::string conflict = "<<<<<<< ours\no\n=======\nt\n>>>>>>> theirs\n";
  expect_run(git({"-C", dir_.path().string(), "merge-file", "-p", "-L", "ours", "-L", "base", "-L",
                  "theirs", "ours", "base", "theirs"}),
             {conflict + "2\n3\n4\n5\n6\n7\n8\n" + conflict, "", 2});
}

// The entries reach git, replacing whatever identity this process would have given it.
TEST_F(RunGitBytesRealTest, EnvironmentEntriesReachGit) {
  expect_run(git({"-C", repo_, "var", "GIT_AUTHOR_IDENT"}, std::nullopt,
                 {"GIT_AUTHOR_NAME=Qel Entry", "GIT_AUTHOR_EMAIL=entry@example.invalid",
                  "GIT_AUTHOR_DATE=1700000000 +0100"}),
             {"Qel Entry <entry@example.invalid> 1700000000 +0100\n", "", 0});
}

}  // namespace
}  // namespace qel
