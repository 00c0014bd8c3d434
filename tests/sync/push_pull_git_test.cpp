// push_branch, pull_branch and the rebase recovery against real git repositories: a bare
// remote and clones of it in a fresh temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "branch_name_cases.h"
#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "common/sync/rebase/recovery.h"
#include "qel/sync/push_pull.h"
#include "qel/sync/working_copy.h"
#include "qel/sync_settings/settings_file.h"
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
using test::read_text;
using test::run_test_body;

// Stops the test with the error when the operation failed.
void expect_ok(const std::expected<void, SyncError>& result) {
  if (!result) {
    test::fail_test("unexpected " + to_diagnostic_string(result.error()));
  }
}

// A bare remote whose branch holds one commit with "base.txt", and clones of it.
class SyncGitTest : public test::RemoteGitTest {
 protected:
  fs::path remote() const { return remote_; }

  // Clone "a" after the history of a leaked secret: clone "b" pushed "leak secret", "a" pulled it
  // and committed "local work" on top (unpushed), then "b" dropped the secret and force-pushed
  // "after purge" in its place. Returns clone "a", which has not fetched since.
  fs::path clone_with_commit_dropped_from_remote() {
    const fs::path a = clone("a");
    const fs::path b = clone("b");
    static_cast<void>(commit_file(b, "secret.txt", "token\n", "leak secret"));
    git_ok(b, {"push", "-q", "origin", branch_});
    expect_ok(pull_branch(branch_, a));
    EXPECT_EQ(subjects(a, 1), "leak secret");
    static_cast<void>(commit_file(a, "alpha.txt", "alpha\n", "local work"));
    git_ok(b, {"reset", "-q", "--hard", "HEAD~1"});
    static_cast<void>(commit_file(b, "beta.txt", "beta\n", "after purge"));
    git_ok(b, {"push", "-q", "--force", "origin", branch_});
    return a;
  }

  // Subjects of the newest `count` commits of the working copy, newest first, one a line.
  static std::string subjects(const fs::path& dir, int count) {
    return git_stdout(dir, {"log", "--format=%s", "-" + std::to_string(count)});
  }

  static std::string stash_list(const fs::path& dir) {
    return git_stdout(dir, {"stash", "list", "--format=%gd"});
  }

  // Subjects of the whole history of `ref` in `dir`, newest first, one a line.
  static std::string history(const fs::path& dir, const std::string& ref) {
    return git_stdout(dir, {"log", "--format=%s", ref});
  }

  // Makes `branch` in `dir` from `start` and checks it out.
  static void new_branch(const fs::path& dir, const std::string& branch, const std::string& start) {
    git_ok(dir, {"checkout", "-q", "-b", branch, start});
  }

  // Publishes `branch` of `dir` with plain git, by its full name.
  static void publish(const fs::path& dir, const std::string& branch) {
    git_ok(dir, {"push", "-q", "origin", "refs/heads/" + branch + ":refs/heads/" + branch});
  }
};

TEST_F(SyncGitTest, PushPublishesAndClearsStreak) {
  run_test_body([&] {
    const fs::path a = clone("a");
    static_cast<void>(commit_file(a, "alpha.txt", "alpha\n", "add alpha"));
    SyncSettings before = failing_streak_record();
    before.state = SyncState::kFailing;
    store(before);

    expect_ok(push_branch(branch_, a));

    EXPECT_EQ(subjects(remote(), 1), "add alpha");
    SyncSettings expected = before;
    expected.consecutive_failures = 0;
    expected.last_failure_ts.reset();
    expected.last_failure_reason.reset();
    expected.next_retry_after_ts.reset();
    EXPECT_EQ(load_sync_settings(), expected);

    // Nothing new to publish: git succeeds all the same and the record is clear again.
    store(before);
    expect_ok(push_branch(branch_, a));
    EXPECT_EQ(load_sync_settings(), expected);
  });
}

TEST_F(SyncGitTest, PushAndPullRoundTrip) {
  run_test_body([&] {
    const fs::path a = clone("a");
    const fs::path b = clone("b");

    static_cast<void>(commit_file(a, "alpha.txt", "alpha\n", "add alpha"));
    expect_ok(push_branch(branch_, a));
    expect_ok(pull_branch(branch_, b));
    EXPECT_EQ(read_text(b / "alpha.txt"), "alpha\n");

    // b publishes with plain git; a has a local commit of its own, replayed on top.
    static_cast<void>(commit_file(b, "beta.txt", "beta\n", "add beta"));
    git_ok(b, {"push", "origin", branch_});
    static_cast<void>(commit_file(a, "gamma.txt", "gamma\n", "add gamma"));
    expect_ok(pull_branch(branch_, a));

    EXPECT_EQ(read_text(a / "beta.txt"), "beta\n");
    EXPECT_EQ(subjects(a, 3), "add gamma\nadd beta\nadd alpha");
    // The stash ran in clean working copies and made no entry.
    EXPECT_EQ(stash_list(a), "");
    EXPECT_EQ(stash_list(b), "");

    const SyncSettings record = load_sync_settings();
    EXPECT_EQ(record.consecutive_failures, 0U);
    EXPECT_FALSE(record.last_failure_reason.has_value());
    EXPECT_EQ(record, SyncSettings{});
  });
}

// Both sides change the same line: "-X theirs" settles it for the local commit.
TEST_F(SyncGitTest, PullSettlesContentConflictForLocalSide) {
  run_test_body([&] {
    const fs::path a = clone("a");
    const fs::path b = clone("b");
    static_cast<void>(commit_file(b, "base.txt", "one\nremote\nthree\n", "remote edit"));
    git_ok(b, {"push", "origin", branch_});
    static_cast<void>(commit_file(a, "base.txt", "one\nlocal\nthree\n", "local edit"));

    expect_ok(pull_branch(branch_, a));

    EXPECT_EQ(read_text(a / "base.txt"), "one\nlocal\nthree\n");
    EXPECT_EQ(subjects(a, 2), "local edit\nremote edit");
  });
}

// The remote deletes a file that the local commit modifies: no strategy option settles that,
// the pull does (rebase/conflicts.h): the change beats the deletion, no rebase is left, and the
// pull is recorded as a success. The next pull finds nothing to undo.
TEST_F(SyncGitTest, StoppedRebaseIsSettledAndRecordedAsSuccess) {
  run_test_body([&] {
    const fs::path a = clone("a");
    const fs::path b = clone("b");
    git_ok(b, {"rm", "-q", "base.txt"});
    git_ok(b, {"commit", "-q", "-m", "remove base"});
    git_ok(b, {"push", "origin", branch_});
    static_cast<void>(commit_file(a, "base.txt", "one\nlocal\nthree\n", "local edit"));
    store(failing_streak_record());

    expect_ok(pull_branch(branch_, a));

    EXPECT_FALSE(path_exists(a / ".git" / "rebase-merge"));
    EXPECT_FALSE(path_exists(a / ".git" / kOwnRebaseMark));
    EXPECT_EQ(subjects(a, 3), "local edit\nremove base\nbase");
    EXPECT_EQ(read_text(a / "base.txt"), "one\nlocal\nthree\n");
    SyncSettings record = load_sync_settings();
    EXPECT_EQ(record.consecutive_failures, 0U);
    EXPECT_FALSE(record.last_failure_reason.has_value());
    EXPECT_EQ(record.recovered_aborts, 4U) << "an abort was counted";

    expect_ok(pull_branch(branch_, a));
    EXPECT_EQ(subjects(a, 3), "local edit\nremove base\nbase");
    EXPECT_EQ(load_sync_settings().recovered_aborts, 4U);
  });
}

TEST_F(SyncGitTest, PullStashesEditsAndUntrackedFilesInOneEntry) {
  run_test_body([&] {
    const fs::path a = clone("a");
    const fs::path b = clone("b");
    static_cast<void>(commit_file(b, "beta.txt", "beta\n", "add beta"));
    git_ok(b, {"push", "origin", branch_});
    test::write_bytes(a / "base.txt", "edited\n");
    test::write_bytes(a / "untracked.txt", "new\n");

    expect_ok(pull_branch(branch_, a));

    EXPECT_EQ(read_text(a / "beta.txt"), "beta\n");
    EXPECT_EQ(read_text(a / "base.txt"), "one\ntwo\nthree\n");
    EXPECT_FALSE(path_exists(a / "untracked.txt"));
    EXPECT_EQ(git_stdout(a, {"status", "--porcelain"}), "");
    EXPECT_EQ(stash_list(a), "stash@{0}");
    EXPECT_EQ(git_stdout(a, {"show", "stash@{0}:base.txt"}), "edited");
    // An untracked file is kept in the stash entry's third parent.
    EXPECT_EQ(git_stdout(a, {"show", "stash@{0}^3:untracked.txt"}), "new");
  });
}

TEST_F(SyncGitTest, FailedFetchReturnsItsErrorAndLeavesSettingsAsTheyWere) {
  run_test_body([&] {
    const fs::path a = clone("a");
    store(failing_streak_record());
    const auto before = settings_bytes();
    ASSERT_TRUE(before.has_value());

    git_ok(a, {"switch", "-q", "-c", "no-such-branch"});
    const auto result = pull_branch("no-such-branch", a);

    ASSERT_FALSE(result.has_value());
    const GitError* failed = git_error(result.error());
    ASSERT_NE(failed, nullptr) << result.error();
    const auto* nonzero = std::get_if<GitError::Nonzero>(&failed->kind);
    ASSERT_NE(nonzero, nullptr) << result.error();
    EXPECT_NE(nonzero->stderr_text.find("no-such-branch"), std::string::npos)
        << nonzero->stderr_text;
    EXPECT_EQ(settings_bytes(), before);
  });
}

// A commit removed from the remote by a forced push (a leaked secret) is not replayed as local
// work, so the next push does not publish it again; the copy's own commit survives.
TEST_F(SyncGitTest, CommitDroppedByForcedPushStaysDropped) {
  run_test_body([&] {
    const fs::path a = clone_with_commit_dropped_from_remote();

    expect_ok(pull_branch(branch_, a));
    expect_ok(push_branch(branch_, a));

    EXPECT_EQ(history(a, "HEAD"), "local work\nafter purge\nbase");
    EXPECT_EQ(history(remote(), "refs/heads/" + branch_), "local work\nafter purge\nbase");
    EXPECT_FALSE(path_exists(a / "secret.txt"));
  });
}

// Without a reflog of the remote-tracking branch git has no fork point and takes the merge
// base: every commit that is not on the remote is replayed, as a plain rebase does.
TEST_F(SyncGitTest, WithoutReflogEveryCommitNotOnRemoteIsReplayed) {
  run_test_body([&] {
    const fs::path a = clone_with_commit_dropped_from_remote();
    git_ok(a, {"config", "core.logAllRefUpdates", "false"});
    fs::remove(a / ".git" / "logs" / "refs" / "remotes" / "origin" / branch_);

    expect_ok(pull_branch(branch_, a));

    EXPECT_FALSE(path_exists(a / ".git" / "logs" / "refs" / "remotes" / "origin" / branch_));
    EXPECT_EQ(history(a, "HEAD"), "local work\nleak secret\nafter purge\nbase");
  });
}

// "+wip" is a valid branch name. As a short name in a refspec, `push origin +wip` would be a
// forced push of another branch, "wip", discarding the remote's commits there.
TEST_F(SyncGitTest, PlusBranchIsPushedWithoutForce) {
  run_test_body([&] {
    const std::string wip = "+wip";
    const fs::path a = clone("a");
    const fs::path b = clone("b");
    new_branch(b, "wip", "HEAD");
    static_cast<void>(commit_file(b, "other.txt", "other\n", "other branch work"));
    publish(b, "wip");
    new_branch(b, wip, branch_);
    static_cast<void>(commit_file(b, "beta.txt", "beta\n", "remote work"));
    publish(b, wip);
    git_ok(a, {"branch", "wip"});
    new_branch(a, wip, "HEAD");
    static_cast<void>(commit_file(a, "alpha.txt", "alpha\n", "local work"));

    // Not a fast-forward: rejected, and neither branch of the remote loses a commit.
    const auto rejected = push_branch(wip, a);
    ASSERT_FALSE(rejected.has_value()) << "the push succeeded";
    const GitError* failed = git_error(rejected.error());
    EXPECT_TRUE(failed != nullptr && std::holds_alternative<GitError::Nonzero>(failed->kind))
        << rejected.error();
    EXPECT_EQ(history(remote(), "refs/heads/" + wip), "remote work\nbase");
    EXPECT_EQ(history(remote(), "refs/heads/wip"), "other branch work\nbase");

    expect_ok(pull_branch(wip, a));
    expect_ok(push_branch(wip, a));
    EXPECT_EQ(history(remote(), "refs/heads/" + wip), "local work\nremote work\nbase");
    EXPECT_EQ(history(remote(), "refs/heads/wip"), "other branch work\nbase");
  });
}

// A branch named like a tag: the push publishes the branch and the pull fetches the branch,
// and the tag stays where it was.
TEST_F(SyncGitTest, BranchNamedLikeTagIsTheBranch) {
  run_test_body([&] {
    const std::string name = "v2.55.0";
    const fs::path b = clone("b");
    git_ok(b, {"tag", name});
    git_ok(b, {"push", "-q", "origin", "refs/tags/" + name});
    new_branch(b, name, "HEAD");
    publish(b, name);
    const std::string tagged = git_stdout(remote(), {"rev-parse", "refs/tags/" + name});
    const fs::path a = clone("a");
    new_branch(a, name, "refs/remotes/origin/" + name);
    static_cast<void>(commit_file(a, "alpha.txt", "alpha\n", "on the branch"));

    expect_ok(push_branch(name, a));
    expect_ok(pull_branch(name, b));

    EXPECT_EQ(history(remote(), "refs/heads/" + name), "on the branch\nbase");
    EXPECT_EQ(history(b, "HEAD"), "on the branch\nbase");
    EXPECT_EQ(read_text(b / "alpha.txt"), "alpha\n");
    EXPECT_EQ(git_stdout(remote(), {"rev-parse", "refs/tags/" + name}), tagged);
  });
}

// A single-branch clone (every shallow clone is one) fetches only its one branch by its
// configured refspec; the pull's own refspec brings in any other.
TEST_F(SyncGitTest, PullOfNewBranchInSingleBranchClone) {
  run_test_body([&] {
    const fs::path b = clone("b");
    new_branch(b, "feature", "HEAD");
    static_cast<void>(commit_file(b, "beta.txt", "beta\n", "feature work"));
    publish(b, "feature");
    const std::string url = "file://" + path_to_text_lossy(remote());
    const std::vector<std::string> options[] = {{"--single-branch", "--branch", branch_},
                                                {"--depth", "1"}};
    int n = 0;
    for (const auto& option : options) {
      SCOPED_TRACE(option.front());
      const fs::path c = root() / ("c" + std::to_string(n++));
      std::vector<std::string> args = {"clone", "-q"};
      args.insert(args.end(), option.begin(), option.end());
      args.insert(args.end(), {url, path_to_text_lossy(c)});
      git_ok(root(), args);
      git_ok(c, {"config", "user.email", std::string(test::kTestEmail)});
      git_ok(c, {"config", "user.name", std::string(test::kTestUserName)});
      new_branch(c, "feature", "HEAD");
      static_cast<void>(commit_file(c, "gamma.txt", "gamma\n", "local work"));

      expect_ok(pull_branch("feature", c));

      EXPECT_EQ(subjects(c, 3), "local work\nfeature work\nbase");
      EXPECT_EQ(read_text(c / "beta.txt"), "beta\n");
    }
  });
}

// The pull rebases what is checked out; when that is another branch or a detached HEAD it runs
// nothing after the recovery: no stash, no fetch, no rebase, no record.
TEST_F(SyncGitTest, PullRefusesWhenBranchIsNotCheckedOut) {
  run_test_body([&] {
    const fs::path a = clone("a");
    const fs::path b = clone("b");
    static_cast<void>(commit_file(b, "beta.txt", "beta\n", "remote work"));
    git_ok(b, {"push", "-q", "origin", branch_});
    new_branch(a, "side", "HEAD");
    static_cast<void>(commit_file(a, "side.txt", "side\n", "side work"));
    test::write_bytes(a / "untracked.txt", "mine\n");
    const std::string side_head = git_stdout(a, {"rev-parse", "HEAD"});
    const std::string tracking = git_stdout(a, {"rev-parse", "refs/remotes/origin/" + branch_});

    const auto check_refused = [&](const fs::path& dir, const std::string& what) {
      const auto result = pull_branch(branch_, dir);
      ASSERT_FALSE(result.has_value()) << "the pull went on";
      const auto* refused = std::get_if<SyncError::Refused>(&result.error().kind);
      ASSERT_NE(refused, nullptr) << result.error();
      EXPECT_EQ(refused->reason, SyncError::Refusal::kNotCheckedOut);
      EXPECT_NE(refused->text.find("branch \"" + branch_ + "\""), std::string::npos)
          << refused->text;
      EXPECT_NE(refused->text.find(what), std::string::npos) << refused->text;
    };

    check_refused(a, "HEAD names \"refs/heads/side\"");
    EXPECT_EQ(git_stdout(a, {"rev-parse", "HEAD"}), side_head);
    EXPECT_EQ(read_text(a / "untracked.txt"), "mine\n");
    EXPECT_EQ(stash_list(a), "");
    EXPECT_EQ(git_stdout(a, {"rev-parse", "refs/remotes/origin/" + branch_}), tracking);

    git_ok(a, {"checkout", "-q", "--detach"});
    check_refused(a, "HEAD is detached at " + side_head);
    EXPECT_EQ(git_stdout(a, {"rev-parse", "HEAD"}), side_head);
    EXPECT_FALSE(path_exists(settings_file()));

    // A linked working copy has a HEAD of its own: the main one has the branch checked out,
    // the linked one does not.
    git_ok(a, {"checkout", "-q", branch_});
    const fs::path linked = root() / "linked";
    git_ok(a, {"worktree", "add", "-q", "-b", "other", path_to_text_lossy(linked)});
    check_refused(linked, "HEAD names \"refs/heads/other\"");
    EXPECT_EQ(stash_list(a), "");
    EXPECT_FALSE(path_exists(settings_file()));

    // Asked for the branch it has checked out, the linked copy pulls, and only that branch.
    git_ok(b, {"push", "-q", "origin", "refs/heads/" + branch_ + ":refs/heads/other"});
    const std::string main_head = git_stdout(a, {"rev-parse", "HEAD"});
    expect_ok(pull_branch("other", linked));
    EXPECT_EQ(history(linked, "HEAD"), "remote work\nbase");
    EXPECT_EQ(git_stdout(a, {"rev-parse", "HEAD"}), main_head);
  });
}

// A copy cloned from an empty remote has a branch without a commit, which cannot be rebased.
// It has no commits to lose, and the pull gives it the remote's; git cannot stash there, so
// untracked files and staged changes stay in place, and git refuses to overwrite them.
TEST_F(SyncGitTest, CopyWithoutCommitTakesRemoteBranch) {
  run_test_body([&] {
    const fs::path empty = root() / "empty.git";
    test::init_bare_remote(empty);
    const fs::path x = root() / "x";
    const fs::path y = root() / "y";
    const fs::path z = root() / "z";
    test::clone_repo(empty, x);
    test::clone_repo(empty, y);
    test::clone_repo(empty, z);
    const std::string branch = test::current_branch(x);
    static_cast<void>(commit_file(y, "alpha.txt", "alpha\n", "first"));
    git_ok(y, {"push", "-q", "origin", branch});
    test::write_bytes(x / "notes.txt", "untracked\n");
    test::write_bytes(x / "staged.txt", "staged\n");
    git_ok(x, {"add", "staged.txt"});

    expect_ok(pull_branch(branch, x));

    EXPECT_EQ(history(x, "HEAD"), "first");
    EXPECT_EQ(read_text(x / "alpha.txt"), "alpha\n");
    EXPECT_EQ(git_stdout(x, {"status", "--porcelain"}), "A  staged.txt\n?? notes.txt");
    EXPECT_EQ(read_text(x / "notes.txt"), "untracked\n");
    EXPECT_EQ(load_sync_settings(), SyncSettings{});

    // An untracked file where the remote has one: refused, recorded, and the file kept.
    test::write_bytes(z / "alpha.txt", "mine\n");
    const auto refused = pull_branch(branch, z);
    ASSERT_FALSE(refused.has_value()) << "the pull overwrote an untracked file";
    EXPECT_EQ(read_text(z / "alpha.txt"), "mine\n");
    EXPECT_EQ(load_sync_settings().consecutive_failures, 1U);

    // Once the file is out of the way the next pull completes.
    fs::remove(z / "alpha.txt");
    expect_ok(pull_branch(branch, z));
    EXPECT_EQ(history(z, "HEAD"), "first");
    EXPECT_EQ(load_sync_settings().consecutive_failures, 0U);
  });
}

// The branch rules agree with git's own check of a branch name.
TEST_F(SyncGitTest, BranchRulesAgreeWithGit) {
  run_test_body([&] {
    for (const auto& c : test::branch_name_cases()) {
      if (c.branch.find('\0') != std::string::npos) {
        continue;  // cannot be an argument at all
      }
#ifdef _WIN32
      if (!is_valid_utf8(c.branch)) {
        continue;  // a Windows command line is UTF-16: such bytes cannot reach git as they are
      }
#endif
      SCOPED_TRACE(c.name);
      const test::GitRun run = test::git_output(root(), {"check-ref-format", "--branch", c.branch});
      EXPECT_EQ(run.status == 0, c.problem == nullptr) << run.stderr_bytes;
    }
  });
}

// A linked working copy's ".git" is a file naming its git directory inside the main one: the
// pull's rebase state and its mark live there, and the next pull there undoes a rebase left
// there (a host that died right after the stop) and settles the conflict.
TEST_F(SyncGitTest, OwnRebaseInLinkedWorktreeIsFoundAndUndone) {
  run_test_body([&] {
    const fs::path a = clone("a");
    const fs::path b = clone("b");
    const fs::path linked = root() / "linked";
    git_ok(a, {"worktree", "add", "-q", "-b", "side", path_to_text_lossy(linked)});
    ASSERT_TRUE(fs::is_regular_file(linked / ".git"));
    git_ok(b, {"rm", "-q", "base.txt"});
    git_ok(b, {"commit", "-q", "-m", "remove base"});
    git_ok(b, {"push", "-q", "origin", "HEAD:refs/heads/side"});
    static_cast<void>(commit_file(linked, "base.txt", "one\nside\nthree\n", "side edit"));

    const fs::path linked_git_dir = test::leave_pull_rebase_stopped(linked, "side");
    EXPECT_TRUE(fs::equivalent(linked_git_dir,
                               fs::path(git_stdout(linked, {"rev-parse", "--absolute-git-dir"}))));
    EXPECT_TRUE(path_exists(linked_git_dir / "rebase-merge"));
    EXPECT_TRUE(path_exists(linked_git_dir / kOwnRebaseMark));
    EXPECT_FALSE(path_exists(a / ".git" / kOwnRebaseMark));

    expect_ok(pull_branch("side", linked));
    EXPECT_EQ(load_sync_settings().recovered_aborts, 1U);
    EXPECT_FALSE(path_exists(linked_git_dir / "rebase-merge"));
    EXPECT_FALSE(path_exists(linked_git_dir / kOwnRebaseMark));
    EXPECT_EQ(test::current_branch(linked), "side");
    EXPECT_EQ(history(linked, "HEAD"), "side edit\nremove base\nbase");
    EXPECT_EQ(read_text(linked / "base.txt"), "one\nside\nthree\n");
  });
}

// A mark that no rebase in progress matches is removed without a count; a rebase without one is
// a person's and stops the pull.
TEST_F(SyncGitTest, StaleMarkIsDroppedAndUnmarkedRebaseRefused) {
  run_test_body([&] {
    const fs::path a = clone("a");
    ASSERT_TRUE(write_own_rebase_mark(a / ".git", {"refs/heads/" + branch_, std::string(40, 'a')}));
    expect_ok(pull_branch(branch_, a));
    EXPECT_FALSE(path_exists(a / ".git" / kOwnRebaseMark));
    EXPECT_EQ(load_sync_settings().recovered_aborts, 0U);

    fs::create_directory(a / ".git" / "rebase-merge");
    const auto refused = pull_branch(branch_, a);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(to_diagnostic_string(refused.error()).find("a rebase started outside the sync"),
              std::string::npos)
        << refused.error();
    EXPECT_TRUE(path_exists(a / ".git" / "rebase-merge"));
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
  });
}

// A repository whose refs live in a reftable has a HEAD file that names "refs/heads/.invalid":
// what HEAD names is asked of git, and the pull goes on as anywhere else.
TEST_F(SyncGitTest, ReftableRepositoryIsPulled) {
  run_test_body([&] {
    const fs::path r = root() / "reftable";
    const test::GitRun made =
        test::git_output(root(), {"clone", "-q", "--ref-format=reftable",
                                  path_to_text_lossy(remote()), path_to_text_lossy(r)});
    if (made.status != 0) {
      GTEST_SKIP() << "this git makes no reftable repository: " << made.stderr_bytes;
    }
    git_ok(r, {"config", "user.name", std::string(test::kTestUserName)});
    git_ok(r, {"config", "user.email", std::string(test::kTestEmail)});
    ASSERT_EQ(read_text(r / ".git" / "HEAD"), "ref: refs/heads/.invalid\n");
    EXPECT_EQ(checked_out_branch(r), branch_);

    const fs::path b = clone("b");
    static_cast<void>(commit_file(b, "beta.txt", "beta\n", "remote work"));
    git_ok(b, {"push", "-q", "origin", branch_});
    static_cast<void>(commit_file(r, "alpha.txt", "alpha\n", "local work"));
    expect_ok(pull_branch(branch_, r));
    EXPECT_EQ(subjects(r, 3), "local work\nremote work\nbase");

    git_ok(r, {"checkout", "-q", "--detach"});
    const auto refused = pull_branch(branch_, r);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(to_diagnostic_string(refused.error()).find("HEAD is detached at"), std::string::npos)
        << refused.error();
  });
}

}  // namespace
}  // namespace qel
