// The built qel-sync stopped from outside while git is held inside its pull's rebase (HeldFilter):
// SIGINT (Ctrl+C in a terminal) and SIGTERM (a service manager) stop git gracefully, the tool
// says so in one line and exits with status 130, nothing is recorded, no lock file of git's is
// left, and the next pull completes. And what --verbose prints of each git run.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/process/process.h"
#include "qel/sync_settings/settings_file.h"
#include "support/git_fixtures.h"
#include "support/held_filter.h"
#include "support/named_cases.h"
#include "support/run_child.h"
#include "support/sync_test_support.h"
#include "support/test_failure.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

ChildRun run_tool(const std::vector<std::string>& args) {
  return run_child(QEL_SYNC, args);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    found.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return found;
}

// Clone "copy" with a commit of its own, the remote one commit ahead, the filter installed.
class ToolSignalTest : public RemoteGitTest {
 protected:
  void arrange_with_remote() override {
    copy_ = clone("copy");
    push_remote_work();
    static_cast<void>(commit_file(copy_, "local.txt", "local\n", "local work"));
    filter_.emplace(copy_, root() / "filter");
  }

  fs::path copy_;
  std::optional<HeldFilter> filter_;
};

struct SignalCase {
  std::string name;
  int signal_number;
};

class ToolStopTest : public ToolSignalTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(ToolStopTest, StopsGitAndExitsWithItsOwnStatus) {
  run_test_body([&] {
    filter_->hold("smudge remote.txt");
    auto tool = process::spawn({.program = QEL_SYNC, .args = {"-C", copy_.string(), "pull"}});
    ASSERT_TRUE(tool.has_value()) << error_text(tool.error());
    struct Release {
      const HeldFilter& filter;
      ~Release() { filter.release(); }
    } release{*filter_};
    filter_->wait_until_reached();
    const pid_t git = filter_->git_pid();
    ASSERT_EQ(::kill(static_cast<pid_t>(tool->id()), GetParam().signal_number), 0);

    const auto output = tool->communicate();
    ASSERT_TRUE(output.has_value()) << error_text(output.error());
    const auto status = tool->wait();
    tool->reap();
    ASSERT_TRUE(status.has_value()) << error_text(status.error());
    EXPECT_EQ(*status, 130) << output->stderr_bytes;
    EXPECT_EQ(output->stdout_bytes, "");
    EXPECT_EQ(lines(output->stderr_bytes),
              std::vector<std::string>{"qel-sync: pull failed: cancelled; git was stopped, and "
                                       "the next pull tidies up after it"});
    EXPECT_TRUE(process_ends(git)) << "git " << git << " outlived the tool's stop";
    EXPECT_EQ(git_lock_files(copy_ / ".git"), "");
    EXPECT_FALSE(path_exists(settings_file())) << "a cancelled pull recorded something";

    const ChildRun next = run_tool({"-C", copy_.string(), "pull"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(git_stdout(copy_, {"log", "--format=%s", "-3"}), "local work\nremote work\nbase");
  });
}

INSTANTIATE_TEST_SUITE_P(Signals, ToolStopTest,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT},
                                           SignalCase{"Terminate", SIGTERM}),
                         CaseName{});

// A pull stopped while its rebase replays the local commit leaves HEAD detached in the middle of
// its own rebase: the next run takes the branch from that rebase, undoes it and syncs, instead
// of refusing a detached HEAD for ever.
TEST_F(ToolSignalTest, NextRunHealsItsOwnRebaseCutShort) {
  run_test_body([&] {
    filter_->hold("smudge local.txt");
    auto tool = process::spawn({.program = QEL_SYNC, .args = {"-C", copy_.string(), "sync"}});
    ASSERT_TRUE(tool.has_value()) << error_text(tool.error());
    struct Release {
      const HeldFilter& filter;
      ~Release() { filter.release(); }
    } release{*filter_};
    filter_->wait_until_reached();
    ASSERT_EQ(::kill(static_cast<pid_t>(tool->id()), SIGTERM), 0);
    const auto output = tool->communicate();
    ASSERT_TRUE(output.has_value()) << error_text(output.error());
    const auto status = tool->wait();
    tool->reap();
    ASSERT_TRUE(status.has_value()) << error_text(status.error());
    ASSERT_EQ(*status, 130) << output->stderr_bytes;
    ASSERT_TRUE(path_exists(copy_ / ".git" / "rebase-merge")) << "the rebase was to be cut short";
    ASSERT_NE(git_output(copy_, {"symbolic-ref", "-q", "HEAD"}).status, 0) << "HEAD detached";
    filter_->release();

    const ChildRun next = run_tool({"-C", copy_.string(), "sync"});
    EXPECT_EQ(next.status, 0) << next.err;
    // The stopped run had fetched already: nothing more came in.
    EXPECT_EQ(next.out, "synced " + branch_ + ": 0 commits in, 1 out\n");
    EXPECT_FALSE(path_exists(copy_ / ".git" / "rebase-merge"));
    EXPECT_EQ(git_stdout(copy_, {"symbolic-ref", "--short", "HEAD"}), branch_);
    EXPECT_EQ(git_stdout(remote_, {"log", "--format=%s", branch_}),
              "local work\nremote work\nbase");
  });
}

// Every git run is one line on standard error, the pull's steps and the runs for the report
// (counting commits, predicting settlements) alike; the tool's result line is unchanged.
TEST_F(ToolSignalTest, VerboseShowsEveryGitRun) {
  run_test_body([&] {
    const ChildRun pulled = run_tool({"--verbose", "-C", copy_.string(), "pull"});
    ASSERT_EQ(pulled.status, 0) << pulled.err;
    EXPECT_EQ(pulled.out, "pulled origin/" + branch_ + " into " + branch_ + "\n");
    std::vector<std::string> steps;
    for (const std::string& line : lines(pulled.err)) {
      EXPECT_TRUE(line.starts_with("qel-sync: git -C " + copy_.string() + " ")) << line;
      EXPECT_TRUE(line.ends_with(" ms, exit 0") || line.ends_with(" ms, exit 1")) << line;
      const std::size_t open = line.rfind(" [");
      const std::size_t close = line.rfind("]: ");
      ASSERT_TRUE(open != std::string::npos && close > open) << line;
      const std::string step = line.substr(open + 2, close - open - 2);
      // What the report costs: counting commits, and predicting what -X theirs will settle.
      if (step != "count" && step != "predict") {
        steps.push_back(step);
      }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"stash", "fetch", "rebase"}));
    EXPECT_NE(pulled.err.find(" fetch origin +refs/heads/" + branch_ + ":refs/remotes/origin/" +
                              branch_ + " [fetch]: "),
              std::string::npos)
        << pulled.err;

    const ChildRun quiet = run_tool({"-C", copy_.string(), "push"});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
  });
}

}  // namespace
}  // namespace qel::test
