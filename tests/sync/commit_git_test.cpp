// commit_local_changes against real git repositories: a bare remote and a clone of it in a
// fresh temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qel/sync/commit.h"
#include "qel/sync/push_pull.h"
#include "qel/sync_settings/settings_file.h"
#include "support/git_fixtures.h"
#include "support/left_rebase.h"
#include "support/sync_test_support.h"
#include "support/test_failure.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::commit_file;
using test::git_ok;
using test::git_stdout;
using test::read_text;
using test::run_test_body;
using test::write_bytes;

// The text of git's refusal (Nonzero), or of the library's own for `reason`; else the test ends.
std::string refusal_text(const std::expected<bool, SyncError>& result,
                         std::optional<SyncError::Refusal> reason = std::nullopt) {
  if (result) {
    test::fail_test("expected a refusal, but it returned " + std::to_string(*result));
  }
  if (reason) {
    const auto* refused = std::get_if<SyncError::Refused>(&result.error().kind);
    if (refused == nullptr || refused->reason != *reason) {
      test::fail_test("expected the library's refusal, got " +
                      to_diagnostic_string(result.error()));
    }
    return refused->text;
  }
  const GitError* failed = git_error(result.error());
  const auto* nonzero = failed == nullptr ? nullptr : std::get_if<GitError::Nonzero>(&failed->kind);
  if (nonzero == nullptr) {
    test::fail_test("expected Refused or Nonzero, got " + to_diagnostic_string(result.error()));
  }
  return nonzero->stderr_text;
}

// A clone "work" of a bare remote, with "keep.txt", "edit.txt", "gone.txt" and ".gitignore"
// (which ignores *.log) committed.
class CommitGitTest : public test::RealGitTest {
 protected:
  void arrange() override {
    test::init_bare_remote(root() / "remote.git");
    test::clone_repo(root() / "remote.git", work());
    for (const char* name : {"keep.txt", "edit.txt", "gone.txt"}) {
      static_cast<void>(commit_file(work(), name, "one\n", std::string("add ") + name));
    }
    static_cast<void>(commit_file(work(), ".gitignore", "*.log\n", "ignore logs"));
  }

  [[nodiscard]] fs::path work() const { return root() / "work"; }

  [[nodiscard]] std::string head() const { return git_stdout(work(), {"rev-parse", "HEAD"}); }

  // The paths staged for the next commit, one a line.
  [[nodiscard]] std::string staged() const {
    return git_stdout(work(), {"diff", "--cached", "--name-only"});
  }

  // Makes a commit hook that prints to standard error and exits 1 (hooks are shell scripts).
  void refuse_commits_by_hook(const std::string& hook) const {
    const fs::path hooks = root() / "hooks";
    fs::create_directories(hooks);
    write_bytes(hooks / hook, "#!/bin/sh\necho 'hook says no: fix the notes' >&2\nexit 1\n");
    fs::permissions(hooks / hook, fs::perms::owner_all, fs::perm_options::add);
    git_ok(work(), {"config", "core.hooksPath", hooks.generic_string()});
  }
};

TEST_F(CommitGitTest, CommitsEveryKindOfChangeButIgnoredFiles) {
  run_test_body([&] {
    write_bytes(work() / "edit.txt", "one\ntwo\n");
    fs::remove(work() / "gone.txt");
    write_bytes(work() / "new.txt", "new\n");
    fs::create_directories(work() / "deep" / "er");
    write_bytes(work() / "deep" / "er" / "nested.txt", "nested\n");
    write_bytes(work() / "staged.txt", "staged\n");
    git_ok(work(), {"add", "staged.txt"});
    write_bytes(work() / "debug.log", "ignored\n");
    const std::string before = head();

    const auto committed = commit_local_changes(work(), "laptop: sync");
    ASSERT_TRUE(committed.has_value()) << committed.error();
    EXPECT_TRUE(*committed);

    EXPECT_EQ(git_stdout(work(), {"rev-parse", "HEAD~1"}), before) << "exactly one commit";
    EXPECT_EQ(git_stdout(work(), {"log", "-1", "--format=%s"}), "laptop: sync");
    EXPECT_EQ(git_stdout(work(), {"show", "--format=", "--name-status", "HEAD"}),
              "A\tdeep/er/nested.txt\nM\tedit.txt\nD\tgone.txt\nA\tnew.txt\nA\tstaged.txt");
    EXPECT_EQ(git_stdout(work(), {"status", "--porcelain"}), "") << "nothing left behind";
    EXPECT_EQ(git_stdout(work(), {"ls-files", "debug.log"}), "") << "ignored stays out";
    EXPECT_EQ(read_text(work() / "debug.log"), "ignored\n");
  });
}

TEST_F(CommitGitTest, NothingToCommitMakesNoCommit) {
  run_test_body([&] {
    const std::string before = head();
    write_bytes(work() / "only.log", "ignored\n");
    const auto committed = commit_local_changes(work(), "laptop: sync");
    ASSERT_TRUE(committed.has_value()) << committed.error();
    EXPECT_FALSE(*committed);
    EXPECT_EQ(head(), before);
  });
}

// The message is one argument as it stands: no shell, no option parsing of its text.
TEST_F(CommitGitTest, MessageReachesGitAsItStands) {
  run_test_body([&] {
    write_bytes(work() / "edit.txt", "changed\n");
    const std::string message = "-n $(touch pwned) `touch pwned2`; \"q\" 'r' %s * \xc3\xa9";
    const auto committed = commit_local_changes(work(), message);
    ASSERT_TRUE(committed.has_value()) << committed.error();
    EXPECT_EQ(git_stdout(work(), {"log", "-1", "--format=%B"}), message);
    EXPECT_FALSE(fs::exists(work() / "pwned"));
    EXPECT_FALSE(fs::exists(root() / "pwned"));
  });
}

// The first commit of a branch cloned from an empty remote.
TEST_F(CommitGitTest, CommitsOnABranchWithoutACommit) {
  run_test_body([&] {
    test::init_bare_remote(root() / "empty.git");
    const fs::path fresh = root() / "fresh";
    test::clone_repo(root() / "empty.git", fresh);
    write_bytes(fresh / "first.txt", "first\n");
    const auto committed = commit_local_changes(fresh, "first sync");
    ASSERT_TRUE(committed.has_value()) << committed.error();
    EXPECT_TRUE(*committed);
    EXPECT_EQ(git_stdout(fresh, {"log", "--format=%s"}), "first sync");
  });
}

// A refused commit leaves the index as it was: the staged file staged, the rest not.
TEST_F(CommitGitTest, RefusingHookLeavesNoCommitAndTheIndexAsItWas) {
#ifdef _WIN32
  GTEST_SKIP() << "commit hooks are shell scripts, which the Windows git kit's sh cannot run";
#endif
  run_test_body([&] {
    refuse_commits_by_hook("pre-commit");
    write_bytes(work() / "edit.txt", "two\n");
    write_bytes(work() / "staged.txt", "staged\n");
    write_bytes(work() / "new.txt", "new\n");
    git_ok(work(), {"add", "staged.txt"});
    const std::string before = head();

    const std::string said = refusal_text(commit_local_changes(work(), "laptop: sync"));
    EXPECT_NE(said.find("hook says no: fix the notes"), std::string::npos) << said;
    EXPECT_EQ(head(), before);
    EXPECT_EQ(staged(), "staged.txt");
    EXPECT_EQ(read_text(work() / "edit.txt"), "two\n");
    EXPECT_EQ(read_text(work() / "new.txt"), "new\n");
  });
}

TEST_F(CommitGitTest, NoIdentityIsRefusedByGit) {
  run_test_body([&] {
    git_ok(work(), {"config", "--unset", "user.name"});
    git_ok(work(), {"config", "--unset", "user.email"});
    // Without this git may make up an identity from the host and user names.
    git_ok(work(), {"config", "user.useConfigOnly", "true"});
    test::ScopedEnv identity;
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME",
                             "GIT_COMMITTER_EMAIL", "EMAIL"}) {
      identity.set(name, std::nullopt);
    }
    write_bytes(work() / "edit.txt", "two\n");
    const std::string before = head();

    const std::string said = refusal_text(commit_local_changes(work(), "laptop: sync"));
    EXPECT_NE(said.find("user.email"), std::string::npos) << said;
    EXPECT_EQ(head(), before);
    EXPECT_EQ(staged(), "") << "the index is put back";
  });
}

// A person's merge stopped at a conflict is theirs to finish: committing everything would
// conclude it with the conflict markers in. Nothing runs, and their edit stays.
TEST_F(CommitGitTest, PersonsMergeIsNotConcluded) {
  run_test_body([&] {
    git_ok(work(), {"checkout", "-q", "-b", "side"});
    static_cast<void>(commit_file(work(), "edit.txt", "side\n", "side edit"));
    git_ok(work(), {"checkout", "-q", "-"});
    static_cast<void>(commit_file(work(), "edit.txt", "main\n", "main edit"));
    const test::GitRun merge = test::git_output(work(), {"merge", "-q", "side"});
    ASSERT_NE(merge.status, 0) << "the merge should stop at the conflict";
    write_bytes(work() / "new.txt", "new\n");
    const std::string before = head();

    const std::string said = refusal_text(commit_local_changes(work(), "laptop: sync"),
                                          SyncError::Refusal::kOperationInProgress);
    EXPECT_NE(said.find("a merge started outside the sync is in progress"), std::string::npos)
        << said;
    EXPECT_EQ(head(), before);
    EXPECT_TRUE(test::path_exists(work() / ".git" / "MERGE_HEAD"));
    EXPECT_EQ(git_stdout(work(), {"status", "--porcelain", "new.txt"}), "?? new.txt");
  });
}

// On a detached HEAD a commit would belong to no branch.
TEST_F(CommitGitTest, DetachedHeadIsRefused) {
  run_test_body([&] {
    git_ok(work(), {"checkout", "-q", "--detach"});
    write_bytes(work() / "new.txt", "new\n");
    const std::string said = refusal_text(commit_local_changes(work(), "laptop: sync"),
                                          SyncError::Refusal::kNotCheckedOut);
    EXPECT_NE(said.find("HEAD is detached"), std::string::npos) << said;
    EXPECT_EQ(git_stdout(work(), {"status", "--porcelain"}), "?? new.txt");
  });
}

// A rebase that a pull left behind (its host died right after the rebase stopped) is undone
// first, as the next pull would undo it, and what was written meanwhile is kept in a stash entry
// that the report names: the commit lands on the branch, not on the rebase's detached HEAD,
// where the undoing would lose it.
TEST_F(CommitGitTest, PullsLeftoverRebaseIsUndoneFirst) {
  run_test_body([&] {
    const fs::path other = root() / "other";
    test::clone_repo(root() / "remote.git", other);
    git_ok(work(), {"push", "-q", "origin", "HEAD"});
    git_ok(other, {"pull", "-q", "origin", test::current_branch(work())});
    git_ok(other, {"rm", "-q", "edit.txt"});
    git_ok(other, {"commit", "-q", "-m", "remove edit"});
    git_ok(other, {"push", "-q", "origin", "HEAD"});
    const std::string branch = test::current_branch(work());
    static_cast<void>(commit_file(work(), "edit.txt", "mine\n", "local edit"));
    static_cast<void>(test::leave_pull_rebase_stopped(work(), branch));
    write_bytes(work() / "new.txt", "new\n");

    SyncReport report;
    const auto committed = commit_local_changes(work(), "laptop: sync", {.report = &report});
    ASSERT_TRUE(committed.has_value()) << committed.error();
    EXPECT_FALSE(*committed) << "what was written while the rebase waited is in the stash";
    ASSERT_TRUE(report.kept_before_undo.has_value());
    EXPECT_EQ(git_stdout(work(), {"show", *report.kept_before_undo + ":new.txt"}), "new");
    EXPECT_FALSE(test::path_exists(work() / ".git" / "rebase-merge"));
    EXPECT_EQ(test::current_branch(work()), branch);
    EXPECT_EQ(load_sync_settings().recovered_aborts, 1U);

    write_bytes(work() / "later.txt", "later\n");
    const auto later = commit_local_changes(work(), "laptop: sync");
    ASSERT_TRUE(later.has_value()) << later.error();
    EXPECT_TRUE(*later);
    EXPECT_EQ(git_stdout(work(), {"log", "-2", "--format=%s"}), "laptop: sync\nlocal edit");
  });
}

TEST_F(CommitGitTest, NotAWorkingCopyIsRefused) {
  run_test_body([&] {
    fs::create_directories(root() / "plain");
    static_cast<void>(refusal_text(commit_local_changes(root() / "plain", "laptop: sync"),
                                   SyncError::Refusal::kNotAWorkingCopy));
  });
}

}  // namespace
}  // namespace qel
