// The exact argument lists that the sync operations give git: each element is one argument.
#include "common/sync/sync_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel {
namespace {

using Args = std::vector<std::string>;

TEST(SyncCommands, ArgumentLists) {
  // The blank and the mixed slashes must arrive unchanged: with one argument per element, nothing
  // may be quoted or rewritten.
  const std::string repo = "C:\\my work/copy";
  const std::string branch = "feature/x y";
  EXPECT_EQ(push_command(repo, branch), (Args{"-C", repo, "push", "origin", branch}));
  EXPECT_EQ(stash_command(repo), (Args{"-C", repo, "stash", "--include-untracked"}));
  EXPECT_EQ(fetch_command(repo, branch), (Args{"-C", repo, "fetch", "origin", branch}));
  // In a rebase "theirs" means the commits being replayed, so a conflicting hunk is settled in
  // favour of the local work. The remote and the branch are joined into a single argument, blank
  // included.
  EXPECT_EQ(rebase_command(repo, branch),
            (Args{"-C", repo, "rebase", "-X", "theirs", "origin/feature/x y"}));
  EXPECT_EQ(rebase_abort_command(repo), (Args{"-C", repo, "rebase", "--abort"}));
}

TEST(SyncCommands, DefaultTimeLimits) {
  // Default construction gives the limits a caller gets without choosing any.
  const SyncTimeLimits limits;
  EXPECT_EQ(limits.push, std::chrono::seconds{30});
  EXPECT_EQ(limits.stash, std::chrono::seconds{30});
  EXPECT_EQ(limits.fetch, std::chrono::seconds{30});
  EXPECT_EQ(limits.rebase, std::chrono::seconds{30});
  EXPECT_EQ(limits.rebase_abort, std::chrono::seconds{5});
}

}  // namespace
}  // namespace qel
