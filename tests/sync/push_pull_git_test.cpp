// push_branch, pull_branch and the rebase recovery against real git repositories: a bare
// remote and clones of it in a fresh temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "common/sync/rebase_recovery.h"
#include "common/sync/timestamp.h"
#include "common/sync_fixtures/git_fixtures.h"
#include "common/sync_fixtures/git_probe.h"
#include "common/sync_fixtures/test_failure.h"
#include "qel/sync/push_pull.h"
#include "qel/sync_settings/settings_file.h"
#include "sync_test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git_ok;
using testing::git_stdout;
using testing::path_exists;
using testing::read_text;
using testing::run_test_body;

// A bare remote whose branch holds one commit with "base.txt", and clones of it.
class SyncGitTest : public testing::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    if (!testing::git_available()) {
      GTEST_SKIP() << "git not on PATH";
    }
    run_test_body([&] {
      testing::init_bare_remote(remote());
      const fs::path seed = clone("seed");
      branch_ = testing::current_branch(seed);
      static_cast<void>(commit_file(seed, "base.txt", "one\ntwo\nthree\n", "base"));
      git_ok(seed, {"push", "origin", branch_});
    });
  }

  fs::path remote() const { return root() / "remote.git"; }

  fs::path clone(const std::string& name) const {
    const fs::path dir = root() / name;
    testing::clone_repo(remote(), dir);
    return dir;
  }

  // Subjects of the newest `count` commits of the working copy, newest first, one a line.
  static std::string subjects(const fs::path& dir, int count) {
    return git_stdout(dir, {"log", "--format=%s", "-" + std::to_string(count)});
  }

  static std::string stash_list(const fs::path& dir) {
    return git_stdout(dir, {"stash", "list", "--format=%gd"});
  }

  std::string branch_;
};

// Stops the test with the error when the operation failed.
void expect_ok(const std::expected<void, GitError>& result) {
  if (!result) {
    testing::fail_test("unexpected " + to_diagnostic_string(result.error()));
  }
}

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

// The remote deletes a file that the local commit modifies: no strategy option settles that.
TEST_F(SyncGitTest, StoppedRebaseIsRecordedAndAbortedByNextPull) {
  run_test_body([&] {
    const fs::path a = clone("a");
    const fs::path b = clone("b");
    git_ok(b, {"rm", "-q", "base.txt"});
    git_ok(b, {"commit", "-q", "-m", "remove base"});
    git_ok(b, {"push", "origin", branch_});
    static_cast<void>(commit_file(a, "base.txt", "one\nlocal\nthree\n", "local edit"));

    const auto first = pull_branch(branch_, a);
    ASSERT_FALSE(first.has_value());
    const auto* nonzero = std::get_if<GitError::Nonzero>(&first.error().kind);
    ASSERT_NE(nonzero, nullptr) << first.error();
    const std::string message(trim_unicode_white_space(nonzero->stderr_text));
    EXPECT_FALSE(message.empty());
    EXPECT_TRUE(path_exists(a / ".git" / "rebase-merge") ||
                path_exists(a / ".git" / "rebase-apply"));

    SyncSettings record = load_sync_settings();
    EXPECT_EQ(record.consecutive_failures, 1U);
    EXPECT_EQ(record.recovered_aborts, 0U);
    EXPECT_EQ(record.last_failure_reason, "nonzero: " + message);
    ASSERT_TRUE(record.last_failure_ts.has_value());
    EXPECT_EQ(record.next_retry_after_ts,
              timestamp_after(*record.last_failure_ts, std::chrono::seconds{60}));

    // The next pull aborts the stopped rebase first, so its own rebase stops on the same
    // conflict again instead of being refused for the one in progress.
    const auto second = pull_branch(branch_, a);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), first.error());
    record = load_sync_settings();
    EXPECT_EQ(record.recovered_aborts, 1U);
    EXPECT_EQ(record.consecutive_failures, 2U);
    EXPECT_EQ(record.last_failure_reason, "nonzero: " + message);
  });
}

TEST_F(SyncGitTest, PullStashesEditsAndUntrackedFilesInOneEntry) {
  run_test_body([&] {
    const fs::path a = clone("a");
    const fs::path b = clone("b");
    static_cast<void>(commit_file(b, "beta.txt", "beta\n", "add beta"));
    git_ok(b, {"push", "origin", branch_});
    testing::write_file(a / "base.txt", "edited\n");
    testing::write_file(a / "untracked.txt", "new\n");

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

    const auto result = pull_branch("no-such-branch", a);

    ASSERT_FALSE(result.has_value());
    const auto* nonzero = std::get_if<GitError::Nonzero>(&result.error().kind);
    ASSERT_NE(nonzero, nullptr) << result.error();
    EXPECT_NE(nonzero->stderr_text.find("no-such-branch"), std::string::npos)
        << nonzero->stderr_text;
    EXPECT_EQ(settings_bytes(), before);
  });
}

// A linked working copy's ".git" is a file naming its git directory inside the main one.
TEST_F(SyncGitTest, StoppedRebaseInLinkedWorktreeIsFoundAndAborted) {
  run_test_body([&] {
    const fs::path a = clone("a");
    const fs::path linked = root() / "linked";
    git_ok(a, {"worktree", "add", "-q", "-b", "side", path_to_text_lossy(linked)});
    ASSERT_TRUE(fs::is_regular_file(linked / ".git"));
    static_cast<void>(commit_file(a, "base.txt", "one\nmain\nthree\n", "main edit"));
    static_cast<void>(commit_file(linked, "base.txt", "one\nside\nthree\n", "side edit"));
    const std::string side_head = git_stdout(linked, {"rev-parse", "HEAD"});
    const auto stopped = testing::git_output(linked, {"rebase", branch_});
    ASSERT_NE(stopped.status, 0) << "the rebase was expected to stop on a conflict";
    ASSERT_TRUE(linked_gitdir_rebase_in_progress(linked));

    recover_interrupted_rebase(linked);

    EXPECT_FALSE(linked_gitdir_rebase_in_progress(linked));
    EXPECT_EQ(git_stdout(linked, {"rev-parse", "HEAD"}), side_head);
    EXPECT_EQ(read_text(linked / "base.txt"), "one\nside\nthree\n");
    EXPECT_EQ(load_sync_settings().recovered_aborts, 1U);
  });
}

// Marks without a rebase behind them: git's abort fails, and the call still counts once.
TEST_F(SyncGitTest, StaleMarksCountOneAbort) {
  run_test_body([&] {
    const fs::path a = clone("a");
    fs::create_directory(a / ".git" / "rebase-merge");
    fs::create_directory(a / ".git" / "rebase-apply");
    SyncSettings before = failing_streak_record();
    store(before);

    recover_interrupted_rebase(a);

    before.recovered_aborts += 1;
    EXPECT_EQ(load_sync_settings(), before);
  });
}

}  // namespace
}  // namespace qel
