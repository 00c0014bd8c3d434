// What a host sees of a sync and how it stops one, against real git: the observer sees exactly
// the git runs of a push, a pull, a pull that settles a conflict, a pull of a branch without a
// commit and a pull that undoes an earlier pull's rebase, in order and with their outcomes; an
// observer that throws changes nothing; a stop requested before the call runs no git.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "common/base/system/environment.h"
#include "qel/sync/push_pull.h"
#include "qel/sync_settings/settings_file.h"
#include "qel/sync_settings/sync_settings_text.h"
#include "support/git_fixtures.h"
#include "support/git_probe.h"
#include "support/left_rebase.h"
#include "support/sync_test_support.h"
#include "support/test_failure.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::commit_file;
using test::git_ok;
using test::git_stdout;
using test::path_exists;
using test::run_test_body;

// One observed run: its step, its git command (the word after "-C <repo>"), how it ended.
struct Seen {
  std::string step;
  std::string command;
  GitRunEnd end;
  int exit_status;
  friend bool operator==(const Seen&, const Seen&) = default;
};

void PrintTo(const Seen& seen, std::ostream* os) {
  *os << seen.step << " (" << seen.command << ") end " << static_cast<int>(seen.end) << " status "
      << seen.exit_status;
}

Seen exited(std::string step, std::string command, int status = 0) {
  return Seen{std::move(step), std::move(command), GitRunEnd::kExited, status};
}

class CancelObserveTest : public test::RemoteGitTest {
 protected:
  // Options whose observer appends what it sees to seen_.
  SyncOptions watching() {
    SyncOptions options;
    options.observer = [this](const GitRunReport& run) {
      EXPECT_GE(run.args.size(), 3U);
      seen_.push_back(Seen{std::string(run.step), run.args.size() > 2 ? run.args[2] : "", run.end,
                           run.exit_status});
    };
    return options;
  }

  std::vector<Seen> seen_;
};

TEST_F(CancelObserveTest, ObserverSeesEveryRunInOrder) {
  run_test_body([&] {
    const fs::path a = clone("a");
    static_cast<void>(commit_file(a, "alpha.txt", "alpha\n", "alpha"));
    ASSERT_TRUE(push_branch(branch_, a, watching()).has_value());
    EXPECT_EQ(seen_, std::vector<Seen>{exited("push", "push")});

    seen_.clear();
    ASSERT_TRUE(pull_branch(branch_, a, watching()).has_value());
    EXPECT_EQ(seen_, (std::vector<Seen>{exited("stash", "stash"), exited("fetch", "-c"),
                                        exited("rebase", "rebase")}));

    // A pull whose rebase stops on a conflict, which it settles and continues.
    const std::vector<Seen> settled = {exited("rebase", "rebase", 1),
                                       exited("settle", "status"),
                                       exited("settle", "rev-parse"),
                                       exited("settle", "update-index"),
                                       exited("settle", "checkout-index"),
                                       exited("settle", "commit"),
                                       exited("continue", "-c")};
    std::vector<Seen> expected = {exited("stash", "stash"), exited("fetch", "-c")};
    expected.insert(expected.end(), settled.begin(), settled.end());
    seen_.clear();
    make_pull_rebase_stop(a);
    ASSERT_TRUE(pull_branch(branch_, a, watching()).has_value());
    EXPECT_EQ(seen_, expected);

    // The next pull after a host died right after its pull's rebase stopped: it keeps what
    // changed meanwhile (the conflict's unmerged entry), undoes the rebase and goes on.
    new_remote("left");
    const fs::path left = clone("left-copy");
    make_pull_rebase_stop(left);
    static_cast<void>(test::leave_pull_rebase_stopped(left, branch_));
    seen_.clear();
    ASSERT_TRUE(pull_branch(branch_, left, watching()).has_value());
    expected = {exited("keep", "status"),  exited("keep", "add"),    exited("keep", "stash"),
                exited("abort", "rebase"), exited("stash", "stash"), exited("fetch", "-c")};
    expected.insert(expected.end(), settled.begin(), settled.end());
    EXPECT_EQ(seen_, expected);

    // A clone of an empty remote: its branch has no commit, and takes the remote's.
    const fs::path empty = root() / "empty.git";
    test::init_bare_remote(empty);
    const fs::path x = root() / "x";
    const fs::path y = root() / "y";
    test::clone_repo(empty, x);
    test::clone_repo(empty, y);
    const std::string branch = test::current_branch(x);
    static_cast<void>(commit_file(y, "first.txt", "first\n", "first"));
    git_ok(y, {"push", "-q", "origin", branch});
    seen_.clear();
    ASSERT_TRUE(pull_branch(branch, x, watching()).has_value());
    EXPECT_EQ(seen_, (std::vector<Seen>{exited("stash", "stash", 1), exited("fetch", "-c"),
                                        exited("fast-forward", "merge")}));
  });
}

// The same two pulls, after a host died while its pull's rebase stopped, with an observer that
// throws after every run, and with none: the same results, the same history, the same record.
TEST_F(CancelObserveTest, ThrowingObserverChangesNothing) {
  run_test_body([&] {
    const auto run_scenario = [&](const std::string& name, const SyncOptions& options) {
      new_remote(name);
      const fs::path dir = clone(name);
      make_pull_rebase_stop(dir);
      static_cast<void>(test::leave_pull_rebase_stopped(dir, branch_));
      const auto first = pull_branch(branch_, dir, options);
      const auto second = pull_branch(branch_, dir, options);
      const SyncSettings record = load_sync_settings();
      EXPECT_TRUE(save_sync_settings(SyncSettings{}).has_value());
      return std::tuple{first, second, record, git_stdout(dir, {"log", "--format=%s", "HEAD"}),
                        git_stdout(dir, {"status", "--porcelain"})};
    };
    int calls = 0;
    SyncOptions throwing;
    throwing.observer = [&calls](const GitRunReport&) {
      ++calls;
      throw std::runtime_error("observer failed");
    };
    const auto plain = run_scenario("plain", SyncOptions{});
    const auto thrown = run_scenario("thrown", throwing);
    EXPECT_EQ(calls, 16);
    EXPECT_EQ(std::get<0>(plain).has_value(), std::get<0>(thrown).has_value());
    EXPECT_EQ(sync_settings_to_json_text(std::get<2>(plain)),
              sync_settings_to_json_text(std::get<2>(thrown)));
    EXPECT_EQ(std::get<3>(plain), std::get<3>(thrown));
    EXPECT_EQ(std::get<4>(plain), std::get<4>(thrown));
    EXPECT_EQ(std::get<2>(thrown).recovered_aborts, 1U);
  });
}

TEST_F(CancelObserveTest, StopRequestedBeforeTheCallRunsNoGit) {
  run_test_body([&] {
    const fs::path a = clone("a");
    static_cast<void>(commit_file(a, "alpha.txt", "alpha\n", "alpha"));
    std::stop_source stop;
    stop.request_stop();
    SyncOptions options = watching();
    options.stop_token = stop.get_token();
    const std::expected<void, GitError> cancelled =
        std::unexpected(GitError{GitError::Cancelled{}});
    EXPECT_EQ(push_branch(branch_, a, options), cancelled);
    EXPECT_EQ(pull_branch(branch_, a, options), cancelled);
    EXPECT_EQ(seen_, std::vector<Seen>{});
    EXPECT_FALSE(path_exists(settings_file()));
    EXPECT_EQ(git_stdout(a, {"rev-parse", "refs/remotes/origin/" + branch_}),
              git_stdout(a, {"rev-parse", "HEAD~1"}))
        << "the push ran";
  });
}

}  // namespace
}  // namespace qel
