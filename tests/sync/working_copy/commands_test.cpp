// The exact argument lists that the sync operations give git (each element is one argument),
// and the rules by which a branch text is refused before any of them is built.
#include "common/sync/working_copy/commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../branch_name_cases.h"
#include "support/named_cases.h"

namespace qel {
namespace {

using Args = std::vector<std::string>;

TEST(SyncCommands, ArgumentLists) {
  const std::string repo = "C:\\my work/copy";
  const std::string branch = "feature/x";
  EXPECT_EQ(push_command(repo, branch),
            (Args{"-C", repo, "push", "origin", "refs/heads/feature/x:refs/heads/feature/x"}));
  EXPECT_EQ(stash_command(repo), (Args{"-C", repo, "stash", "--include-untracked"}));
  EXPECT_EQ(fetch_command(repo, branch),
            (Args{"-C", repo, "-c", "maintenance.auto=false", "fetch", "origin",
                  "+refs/heads/feature/x:refs/remotes/origin/feature/x"}));
  EXPECT_EQ(rebase_command(repo, branch), (Args{"-C", repo, "rebase", "-X", "theirs",
                                                "--fork-point", "refs/remotes/origin/feature/x"}));
  EXPECT_EQ(fast_forward_command(repo, branch),
            (Args{"-C", repo, "merge", "--ff-only", "refs/remotes/origin/feature/x"}));
  EXPECT_EQ(rebase_abort_command(repo), (Args{"-C", repo, "rebase", "--abort"}));
}

// A "+" at the start of the branch stays inside the refspec's source and destination: only the
// fetch's own leading "+" forces anything.
TEST(SyncCommands, PlusBranchForcesNothing) {
  EXPECT_EQ(push_command("r", "+wip").back(), "refs/heads/+wip:refs/heads/+wip");
  EXPECT_EQ(fetch_command("r", "+wip").back(), "+refs/heads/+wip:refs/remotes/origin/+wip");
}

TEST(SyncCommands, DefaultTimeLimits) {
  const SyncTimeLimits limits;
  EXPECT_EQ(limits.push, std::chrono::seconds{30});
  EXPECT_EQ(limits.stash, std::chrono::seconds{30});
  EXPECT_EQ(limits.fetch, std::chrono::seconds{30});
  EXPECT_EQ(limits.branch_check, std::chrono::seconds{30});
  EXPECT_EQ(limits.rebase, std::chrono::seconds{30});
  EXPECT_EQ(limits.rebase_abort, std::chrono::seconds{30});
  EXPECT_EQ(limits.commit, std::chrono::seconds{30});
}

// What `git status --porcelain=v1 -z` lists decides how the local changes are committed.
TEST(SyncCommands, ReadsLocalChanges) {
  using namespace std::string_literals;
  struct Case {
    std::string listing;
    bool any, untracked, unmerged;
  };
  const Case cases[] = {
      {"", false, false, false},
      {" M notes.md\0"s, true, false, false},
      {" D gone.md\0M  staged.md\0"s, true, false, false},
      {"?? new.md\0"s, true, true, false},
      {" M notes.md\0?? dir/\0"s, true, true, false},
      {"UU both.md\0"s, true, false, true},
      {"AA added.md\0"s, true, false, true},
      {"DD gone.md\0"s, true, false, true},
      {" U x\0"s, true, false, true},
      // A rename's source follows as a field of its own: "?? old" there is a path, not an entry.
      {"R  new.md\0?? old\0"s, true, false, false},
      {"R  new.md\0old.md\0?? other.md\0"s, true, true, false},
      // A path with a space, and an entry cut short, read without harm.
      {" M my notes.md\0M"s, true, false, false},
  };
  for (const Case& c : cases) {
    const LocalChanges got = read_local_changes(c.listing);
    EXPECT_EQ(got.any, c.any) << c.listing;
    EXPECT_EQ(got.untracked, c.untracked) << c.listing;
    EXPECT_EQ(got.unmerged, c.unmerged) << c.listing;
  }
}

class BranchNameTest : public ::testing::TestWithParam<test::BranchNameCase> {};

TEST_P(BranchNameTest, FollowsGitRules) {
  const auto& c = GetParam();
  const std::optional<std::string> problem = branch_name_problem(c.branch);
  if (c.problem == nullptr) {
    EXPECT_EQ(problem, std::nullopt);
  } else {
    EXPECT_EQ(problem, std::optional<std::string>(c.problem));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BranchNameTest, ::testing::ValuesIn(test::branch_name_cases()),
                         test::CaseName{});

}  // namespace
}  // namespace qel
