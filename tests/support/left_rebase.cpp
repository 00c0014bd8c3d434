/*
 * Brings a clone to a rebase stopped on a conflict by fetching, writing the mark and rebasing, in
 * that order: the mark records the commit at HEAD, which the rebase then moves.
 */
#include "support/left_rebase.h"

#include "common/sync/rebase/recovery.h"
#include "common/sync/working_copy/layout.h"
#include "support/git_fixtures.h"
#include "support/test_failure.h"

namespace qel::test {

std::filesystem::path leave_pull_rebase_stopped(const std::filesystem::path& dir,
                                                const std::string& branch) {
  const std::string tracking = "refs/remotes/origin/" + branch;
  git_ok(dir, {"fetch", "-q", "origin", "+refs/heads/" + branch + ":" + tracking});
  const auto layout = read_layout(dir);
  if (!layout) {
    fail_test("no working copy: " + layout.error());
  }
  if (!write_own_rebase_mark(layout->git_dir,
                             {"refs/heads/" + branch, git_stdout(dir, {"rev-parse", "HEAD"})})) {
    fail_test("the mark cannot be written");
  }
  const GitRun rebase = git_output(dir, {"rebase", "-X", "theirs", "--fork-point", tracking});
  // A non-zero status alone could also mean that the rebase never began; the rebase-merge
  // directory shows that one is under way.
  if (rebase.status == 0 || !path_exists(layout->git_dir / "rebase-merge")) {
    fail_test("the rebase was to stop: " + rebase.stderr_bytes);
  }
  return layout->git_dir;
}

}  // namespace qel::test
