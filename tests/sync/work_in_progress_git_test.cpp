// A person's work in progress in the working copy that a pull syncs, against real git: their
// rebase (of another branch, or an interactive one of the synced branch), their merge with
// conflicts, and their edits in the middle of it all stay exactly as they were. The pull runs
// no git, counts no abort and records nothing. And a sync that finds another one of the same
// working copy running returns Busy.
#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/system/environment.h"
#include "common/sync/gate/lock.h"
#include "common/sync/working_copy/layout.h"
#include "qel/sync/push_pull.h"
#include "support/git_fixtures.h"
#include "support/git_probe.h"
#include "support/sync_test_support.h"
#include "support/test_failure.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::commit_file;
using test::git_ok;
using test::git_stdout;
using test::path_exists;
using test::read_text;
using test::run_test_body;

// A remote whose branch holds "base.txt", a clone "a" of it with a remote commit to pull in.
class WorkInProgressTest : public test::RemoteGitTest {
 protected:
  void arrange_with_remote() override {
    a_ = clone("a");
    push_remote_work();
  }

  // The pull is refused with a text naming `what`, and nothing of the working copy or the
  // record changed: HEAD, the status, every file the test names, and no stash entry.
  void expect_left_alone(const std::string& what, const std::vector<std::string>& files) {
    const std::string head = git_stdout(a_, {"rev-parse", "HEAD"});
    const std::string status = git_stdout(a_, {"status", "--porcelain"});
    std::vector<std::string> contents;
    for (const std::string& file : files) {
      contents.push_back(read_text(a_ / file));
    }
    const std::string tracking = git_stdout(a_, {"rev-parse", "refs/remotes/origin/" + branch_});

    const auto result = pull_branch(branch_, a_);
    ASSERT_FALSE(result.has_value()) << "the pull went on";
    const std::string text = to_diagnostic_string(result.error());
    EXPECT_NE(text.find(what + " started outside the sync is in progress"), std::string::npos)
        << text;

    EXPECT_EQ(git_stdout(a_, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(git_stdout(a_, {"status", "--porcelain"}), status);
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(read_text(a_ / files[i]), contents[i]) << files[i];
    }
    EXPECT_EQ(git_stdout(a_, {"stash", "list"}), "");
    EXPECT_EQ(git_stdout(a_, {"rev-parse", "refs/remotes/origin/" + branch_}), tracking)
        << "the pull fetched";
    EXPECT_FALSE(path_exists(settings_file())) << "the pull recorded something";
  }

  // Commits a conflicting change of base.txt's middle line on a new branch "topic" and on the
  // synced branch.
  void diverge_topic() {
    git_ok(a_, {"branch", "topic"});
    static_cast<void>(commit_file(a_, "base.txt", "one\nmine\nthree\n", "synced edit"));
    git_ok(a_, {"checkout", "-q", "topic"});
    static_cast<void>(commit_file(a_, "base.txt", "one\ntopic\nthree\n", "topic edit"));
  }

  fs::path a_;
};

// A person rebases "topic", git stops at a conflict, and they resolve it by hand (not added).
TEST_F(WorkInProgressTest, PersonsStoppedRebaseOfAnotherBranchIsKept) {
  run_test_body([&] {
    diverge_topic();
    ASSERT_NE(test::git_output(a_, {"rebase", branch_}).status, 0) << "the rebase was to stop";
    test::write_bytes(a_ / "base.txt", "one\nresolved by hand\nthree\n");

    expect_left_alone("a rebase", {"base.txt"});
    EXPECT_TRUE(path_exists(a_ / ".git" / "rebase-merge") ||
                path_exists(a_ / ".git" / "rebase-apply"));
    EXPECT_EQ(read_text(a_ / "base.txt"), "one\nresolved by hand\nthree\n");
  });
}

// A person merges "topic" into the synced branch and stops at the conflict with an edit.
TEST_F(WorkInProgressTest, PersonsMergeWithConflictsIsKept) {
  run_test_body([&] {
    diverge_topic();
    git_ok(a_, {"checkout", "-q", branch_});
    ASSERT_NE(test::git_output(a_, {"merge", "topic"}).status, 0) << "the merge was to stop";
    test::write_bytes(a_ / "base.txt", "one\nmerged by hand\nthree\n");

    expect_left_alone("a merge", {"base.txt"});
    EXPECT_TRUE(path_exists(a_ / ".git" / "MERGE_HEAD"));
  });
}

// A person cherry-picks a commit onto the synced branch and stops at the conflict.
TEST_F(WorkInProgressTest, PersonsCherryPickIsKept) {
  run_test_body([&] {
    diverge_topic();
    git_ok(a_, {"checkout", "-q", branch_});
    ASSERT_NE(test::git_output(a_, {"cherry-pick", "topic"}).status, 0) << "it was to stop";

    expect_left_alone("a cherry-pick", {"base.txt"});
    EXPECT_TRUE(path_exists(a_ / ".git" / "CHERRY_PICK_HEAD"));
  });
}

// Another sync of the same working copy holds its lock (the test takes it, as a sync in another
// thread or process would): a pull and a push wait briefly, then return Busy having run no git
// and recorded nothing. A linked working copy has its own lock; the lock is free afterwards.
TEST_F(WorkInProgressTest, SyncWhileAnotherHoldsTheWorkingCopyIsBusy) {
  run_test_body([&] {
    const auto layout = read_layout(a_);
    ASSERT_TRUE(layout.has_value()) << layout.error();
    const fs::path linked = root() / "linked";
    git_ok(a_, {"worktree", "add", "-q", "-b", "side", path_to_text_lossy(linked)});
    {
      const auto held = lock_working_copy(*layout);
      ASSERT_TRUE(held.has_value()) << held.error();
      const std::string tracking = git_stdout(a_, {"rev-parse", "refs/remotes/origin/" + branch_});
      const std::expected<void, SyncError> busy = std::unexpected(SyncError{SyncError::Busy{}});
      EXPECT_EQ(pull_branch(branch_, a_), busy);
      EXPECT_EQ(push_branch(branch_, a_), busy);
      EXPECT_EQ(git_stdout(a_, {"rev-parse", "refs/remotes/origin/" + branch_}), tracking);
      EXPECT_FALSE(path_exists(settings_file())) << "a Busy sync recorded something";

      const auto pushed = push_branch("side", linked);
      EXPECT_TRUE(pushed.has_value()) << pushed.error();
    }
    const auto pulled = pull_branch(branch_, a_);
    EXPECT_TRUE(pulled.has_value()) << pulled.error();
    EXPECT_EQ(read_text(a_ / "remote.txt"), "remote\n");
  });
}

#ifndef _WIN32
// A person runs `git rebase -i HEAD~2` on the synced branch, marks the first commit "edit" and
// changes a file there. (The sequence editor is sed, which the Windows git kit lacks.)
TEST_F(WorkInProgressTest, PersonsInteractiveRebaseOfSyncedBranchIsKept) {
  run_test_body([&] {
    static_cast<void>(commit_file(a_, "one.txt", "1\n", "local one"));
    static_cast<void>(commit_file(a_, "two.txt", "2\n", "local two"));
    git_ok(a_, {"-c", "sequence.editor=sed -i -e 1s/^pick/edit/", "rebase", "-q", "-i", "HEAD~2"});
    ASSERT_TRUE(path_exists(a_ / ".git" / "rebase-merge")) << "the rebase was to stop at edit";
    test::write_bytes(a_ / "one.txt", "1, amended\n");

    expect_left_alone("a rebase", {"one.txt"});
    EXPECT_EQ(read_text(a_ / "one.txt"), "1, amended\n");
  });
}
#endif

}  // namespace
}  // namespace qel
