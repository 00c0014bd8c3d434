// The built qel-sync stopped from outside while git is held (HeldFilter) inside its look at the
// working copy: SIGINT (Ctrl+C in a terminal) and SIGTERM (a service manager) stop git
// gracefully, the tool says so in one line and exits with status 130, nothing is recorded, no
// lock file of git's is left, and the next pull completes. A stop while the working tree moves
// lets the move finish. And what --verbose prints of each git run.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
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
    write_bytes(copy_ / "local.txt", "edited\n");
    filter_->hold("clean local.txt");
    auto tool =
        process::spawn({.program = QEL_SYNC, .args = {"-C", copy_.string(), "pull", "--commit"}});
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
              std::vector<std::string>{"qel-sync: commit failed: cancelled; git was stopped, "
                                       "and the next pull tidies up after it"});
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

// A sync stopped while it moves the working tree to the new commit lets git finish the move,
// then stops before the push: the branch, the index and the working tree agree, and the next
// sync only pushes.
TEST_F(ToolSignalTest, StopDuringTheMoveLetsItFinish) {
  run_test_body([&] {
    filter_->hold("smudge remote.txt");
    auto tool = process::spawn({.program = QEL_SYNC, .args = {"-C", copy_.string(), "sync"}});
    ASSERT_TRUE(tool.has_value()) << error_text(tool.error());
    struct Release {
      const HeldFilter& filter;
      ~Release() { filter.release(); }
    } release{*filter_};
    filter_->wait_until_reached();
    ASSERT_EQ(::kill(static_cast<pid_t>(tool->id()), SIGTERM), 0);
    filter_->release();
    const auto output = tool->communicate();
    ASSERT_TRUE(output.has_value()) << error_text(output.error());
    const auto status = tool->wait();
    tool->reap();
    ASSERT_TRUE(status.has_value()) << error_text(status.error());
    EXPECT_EQ(*status, 130) << output->stderr_bytes;
    EXPECT_EQ(git_stdout(copy_, {"symbolic-ref", "--short", "HEAD"}), branch_);
    EXPECT_EQ(git_stdout(copy_, {"status", "--porcelain", "--untracked-files=all"}), "");
    EXPECT_EQ(git_stdout(copy_, {"log", "--format=%s", "-3"}), "local work\nremote work\nbase");
    EXPECT_EQ(git_stdout(remote_, {"log", "--format=%s", "-1", branch_}), "remote work");
    EXPECT_EQ(git_lock_files(copy_ / ".git"), "");

    const ChildRun next = run_tool({"-C", copy_.string(), "sync"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, "synced " + branch_ + ": 0 commits in, 1 out\n");
    EXPECT_EQ(git_stdout(remote_, {"log", "--format=%s", branch_}),
              "local work\nremote work\nbase");
  });
}

// A file's bytes, or "" when it cannot be read (a process that ended meanwhile).
std::string bytes_if_any(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};  // the read of a process that ended fails
  }
}

// Whether a process other than this one names `text` in its command line.
bool process_names(const std::string& text) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos ||
        name == std::to_string(::getpid())) {
      continue;
    }
    std::string cmdline = bytes_if_any(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Syncs killed (SIGKILL, as when the host dies) at random instants of their work against a
// remote that takes a while to answer each connection, while both sides keep committing: each
// time the working copy is as before or after a sync (no rebase, no stash, the branch checked
// out), the next sync completes, and in the end every line written on either side is on
// origin and here.
TEST_F(ToolSignalTest, KilledAtAnyInstantTheNextSyncCompletes) {
  run_test_body([&] {
    const fs::path slow = root() / "slow-remote";
    write_bytes(slow, "#!/bin/sh\nsleep 0.1\nexec git \"$1\" \"$2\"\n");
    fs::permissions(slow, fs::perms::owner_all, fs::perm_options::add);
    git_ok(copy_, {"config", "protocol.ext.allow", "always"});
    git_ok(copy_,
           {"remote", "set-url", "origin", "ext::" + slow.string() + " %s " + remote_.string()});
    std::random_device seed_source;
    const unsigned seed = seed_source();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_ms(0, 500);
    std::string local_lines;
    std::string remote_lines;
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      local_lines += "local " + std::to_string(round) + "\n";
      write_bytes(copy_ / "local.md", local_lines);
      remote_lines += "remote " + std::to_string(round) + "\n";
      git_ok(seed_, {"pull", "-q", "origin", branch_});
      static_cast<void>(commit_file(seed_, "remote.md", remote_lines, "remote round"));
      git_ok(seed_, {"push", "-q", "origin", branch_});

      auto tool = process::spawn({.program = QEL_SYNC,
                                  .args = {"-C", copy_.string(), "sync", "--commit"},
                                  .output_mode = process::OutputMode::kNull});
      ASSERT_TRUE(tool.has_value()) << error_text(tool.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
      static_cast<void>(::kill(static_cast<pid_t>(tool->id()), SIGKILL));
      static_cast<void>(tool->wait());
      tool->reap();
      // What the tool started ends as git does when its host dies; wait until it has.
      for (int i = 0; i < 600 && process_names(copy_.string()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ASSERT_FALSE(process_names(copy_.string())) << "git outlived its host by a minute";
      // git removes its locks (the index's, a ref's) when its host's death ends it, but for the
      // instant between creating a lock file and registering it for removal; then it stays, as
      // after any git killed there, for a person to remove (the library never removes git's
      // locks).
      const std::string locks = git_lock_files(copy_ / ".git");
      for (std::size_t start = 0; start < locks.size();) {
        const std::size_t end = std::min(locks.find('\n', start), locks.size());
        fs::remove(copy_ / ".git" / fs::path(locks.substr(start, end - start)));
        start = end + 1;
      }
      if (!locks.empty()) {
        RecordProperty("stale_git_locks_round_" + std::to_string(round), locks);
      }
      EXPECT_FALSE(path_exists(copy_ / ".git" / "rebase-merge"));
      EXPECT_EQ(git_stdout(copy_, {"stash", "list"}), "");
      EXPECT_EQ(git_stdout(copy_, {"symbolic-ref", "--short", "HEAD"}), branch_);
      EXPECT_EQ(read_text(copy_ / "local.md"), local_lines);

      const ChildRun next = run_tool({"-C", copy_.string(), "sync", "--commit"});
      ASSERT_EQ(next.status, 0) << next.err;
      EXPECT_EQ(git_stdout(copy_, {"status", "--porcelain", "--untracked-files=all"}), "");
      EXPECT_EQ(read_text(copy_ / "remote.md"), remote_lines);
      EXPECT_EQ(git_output(remote_, {"show", branch_ + ":local.md"}).stdout_bytes, local_lines);
    }
  });
}

// Every git run is one line on standard error, the pull's steps and the runs for the report
// (counting commits) alike; the tool's result line is unchanged.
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
      // What the report costs: counting commits.
      if (step != "count") {
        steps.push_back(step);
      }
    }
    // The fetch; the replay of the local commit onto origin's in the object store (fork point,
    // the commits, their objects, the merge's base, the merge, the signing setting, the commit);
    // the move of the working tree; the post-checkout hook.
    EXPECT_EQ(steps,
              (std::vector<std::string>{"fetch", "replay", "replay", "replay", "replay", "replay",
                                        "replay", "replay", "move", "move", "move", "hook"}));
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
