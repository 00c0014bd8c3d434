// A pull whose git runs out of time while it holds the index lock, against real git: afterwards
// no lock file of git is left, and the next pull with the default limits brings the remote's
// commits in and keeps the local ones on top.
//
// git is held inside its locked section by a filter driver of the working copy (HeldFilter),
// which writes down the lock files it sees in the git directory. Whether git was stopped in
// there is read from that note, not inferred from timing: a run whose limit ran out before git
// got there is repeated in a fresh scenario with twice the limit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/system/environment.h"
#include "qel/sync/push_pull.h"
#include "support/git_fixtures.h"
#include "support/held_filter.h"
#include "support/named_cases.h"
#include "support/sync_test_support.h"
#include "support/test_failure.h"

namespace qel {
namespace {

using test::PrintTo;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::commit_file;
using test::git_ok;
using test::git_stdout;
using test::read_text;
using test::run_test_body;

struct StoppedStep {
  std::string name;
  // The step of the pull that runs out of time.
  std::chrono::nanoseconds SyncTimeLimits::* limit;
  // The filter run that blocks: its direction and the file it filters.
  std::string blocked_run;
  // Whether the working copy holds an edit of base.txt (of the same size, so that git compares
  // its content through the clean filter while it refreshes the index).
  bool edited;
  // Whether the cut-short step's result is the pull's own (the stash's is ignored).
  bool pull_returns_timeout;
};

class TimeoutHealGitTest : public test::RealGitTest,
                           public ::testing::WithParamInterface<StoppedStep> {
 protected:
  // A scenario in `dir`: a remote with "base" and then "remote" (from another clone), and a
  // working copy cloned before "remote" with two commits of its own, the filter armed.
  struct Scenario {
    fs::path copy;
    test::HeldFilter filter;
  };
  Scenario make_scenario(const fs::path& dir, const StoppedStep& c) {
    fs::create_directories(dir);
    const fs::path remote = dir / "remote.git";
    test::init_bare_remote(remote);
    const fs::path seed = dir / "seed";
    test::clone_repo(remote, seed);
    branch_ = test::current_branch(seed);
    static_cast<void>(commit_file(seed, "base.txt", "one\ntwo\nthree\n", "base"));
    git_ok(seed, {"push", "-q", "origin", branch_});

    const fs::path copy = dir / "copy";
    test::clone_repo(remote, copy);
    static_cast<void>(commit_file(seed, "remote.txt", "remote\n", "remote"));
    git_ok(seed, {"push", "-q", "origin", branch_});
    static_cast<void>(commit_file(copy, "local-1.txt", "local one\n", "local one"));
    static_cast<void>(commit_file(copy, "local-2.txt", "local two\n", "local two"));
    if (c.edited) {
      test::write_bytes(copy / "base.txt", "ONE\ntwo\nthree\n");
    }

    test::HeldFilter filter(copy, dir / "filter");
    filter.hold(c.blocked_run);
    return {copy, std::move(filter)};
  }

  std::string branch_;
};

TEST_P(TimeoutHealGitTest, NoLockIsLeftAndTheNextPullHeals) {
  const StoppedStep& c = GetParam();
  run_test_body([&] {
    std::optional<Scenario> scenario;
    std::expected<void, SyncError> first;
    for (auto limit = std::chrono::nanoseconds(2s);; limit *= 2) {
      const fs::path dir = root() / ("limit-" + std::to_string(limit.count() / 1000000) + "ms");
      scenario.emplace(make_scenario(dir, c));
      SyncTimeLimits limits;
      limits.*c.limit = limit;
      first = pull_branch(branch_, scenario->copy, {.limits = limits});
      if (scenario->filter.reached()) {
        break;
      }
      if (limit > 30s) {
        test::fail_test("git never reached the filter within its limit");
      }
    }
    // git was stopped inside the locked section: the blocked filter saw the index lock.
    const fs::path& copy = scenario->copy;
    const std::string seen = scenario->filter.seen_locks();
    EXPECT_NE(seen.find("index.lock"), std::string::npos) << seen;
    if (c.pull_returns_timeout) {
      EXPECT_EQ(first, std::unexpected(GitError{GitError::Timeout{}}));
    }
    EXPECT_EQ(test::git_lock_files(copy / ".git"), "");

    const auto healed = pull_branch(branch_, copy);
    EXPECT_TRUE(healed.has_value()) << healed.error();
    EXPECT_EQ(read_text(copy / "remote.txt"), "remote\n");
    EXPECT_EQ(git_stdout(copy, {"log", "--format=%s", "-4"}), "local two\nlocal one\nremote\nbase");
    EXPECT_EQ(test::git_lock_files(copy / ".git"), "");
  });
}

INSTANTIATE_TEST_SUITE_P(
    Steps, TimeoutHealGitTest,
    ::testing::Values(
        // Checking out the remote's commit writes remote.txt while the rebase holds the lock.
        StoppedStep{"Rebase", &SyncTimeLimits::rebase, "smudge remote.txt", false, true},
        // Refreshing the index compares the edited base.txt while the stash holds the lock.
        StoppedStep{"Stash", &SyncTimeLimits::stash, "clean base.txt", true, false}),
    test::CaseName{});

}  // namespace
}  // namespace qel
