// The exact argument lists that carry a branch to git (each element is one argument; the runner
// puts "-C <repo>" in front), and the rules by which a branch text is refused before any of them
// is built.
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
  const std::string branch = "feature/x";
  EXPECT_EQ(push_command(branch),
            (Args{"push", "origin", "refs/heads/feature/x:refs/heads/feature/x"}));
  EXPECT_EQ(fetch_command(branch), (Args{"-c", "maintenance.auto=false", "fetch", "origin",
                                         "+refs/heads/feature/x:refs/remotes/origin/feature/x"}));
  EXPECT_EQ(rebase_command(branch),
            (Args{"rebase", "-X", "theirs", "--fork-point", "refs/remotes/origin/feature/x"}));
  EXPECT_EQ(fast_forward_command(branch),
            (Args{"merge", "--ff-only", "refs/remotes/origin/feature/x"}));
}

// A "+" at the start of the branch stays inside the refspec's source and destination: only the
// fetch's own leading "+" forces anything.
TEST(SyncCommands, PlusBranchForcesNothing) {
  EXPECT_EQ(push_command("+wip").back(), "refs/heads/+wip:refs/heads/+wip");
  EXPECT_EQ(fetch_command("+wip").back(), "+refs/heads/+wip:refs/remotes/origin/+wip");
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
