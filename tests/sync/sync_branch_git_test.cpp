// sync_branch against real git: what its report says it did, checked against the repositories.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qel/sync/sync.h"
#include "qel/sync_settings/settings_file.h"
#include "support/git_fixtures.h"
#include "support/sync_test_support.h"
#include "support/test_failure.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::commit_file;
using test::git_ok;
using test::git_stdout;
using test::run_test_body;
using test::write_bytes;

SyncReport expect_synced(const std::expected<SyncReport, SyncError>& synced) {
  if (!synced) {
    test::fail_test("unexpected " + to_diagnostic_string(synced.error()));
  }
  return *synced;
}

class SyncBranchGitTest : public test::RemoteGitTest {
 protected:
  [[nodiscard]] std::string remote_subjects() const {
    return git_stdout(remote_, {"log", "--format=%s", branch_});
  }
};

// Commits in and out are counted as the refs moved; the local changes went into a commit, so
// nothing was stashed.
TEST_F(SyncBranchGitTest, ReportsCommitsInAndOutAndTheCommit) {
  run_test_body([&] {
    const fs::path a = clone("a");
    push_remote_work();
    static_cast<void>(commit_file(a, "one.txt", "one\n", "one"));
    static_cast<void>(commit_file(a, "two.txt", "two\n", "two"));
    write_bytes(a / "note.md", "typed\n");

    const SyncReport report = expect_synced(sync_branch(a, {.commit_message = "laptop: sync"}));
    EXPECT_EQ(report.branch, branch_);
    EXPECT_TRUE(report.committed);
    EXPECT_EQ(report.commits_in, 1U);
    EXPECT_EQ(report.commits_out, 3U);
    EXPECT_FALSE(report.stashed.has_value());
    EXPECT_FALSE(report.retried);
    EXPECT_FALSE(report.published);
    EXPECT_EQ(report.stage, SyncStage::kPush);
    EXPECT_EQ(remote_subjects(), "laptop: sync\ntwo\none\nremote work\nbase");
    EXPECT_EQ(load_sync_settings().consecutive_failures, 0U);

    // Nothing new on either side: nothing counted, and the caller's report says the same.
    SyncReport passed;
    const SyncReport again = expect_synced(sync_branch(a, {}, {.report = &passed}));
    EXPECT_EQ(again, passed);
    EXPECT_EQ(again.commits_in + again.commits_out, 0U);
    EXPECT_FALSE(again.committed);
  });
}

// A push publishes what is committed: a commit message does not make it commit anything.
TEST_F(SyncBranchGitTest, PushCommitsNothing) {
  run_test_body([&] {
    const fs::path a = clone("a");
    static_cast<void>(commit_file(a, "mine.txt", "mine\n", "mine"));
    write_bytes(a / "note.md", "typed\n");
    const SyncReport report =
        expect_synced(sync_branch(a, {.mode = SyncMode::kPush, .commit_message = "laptop: sync"}));
    EXPECT_FALSE(report.committed);
    EXPECT_EQ(remote_subjects(), "mine\nbase");
    EXPECT_EQ(git_stdout(a, {"status", "--porcelain"}), "?? note.md");
  });
}

// Origin moves between the pull and the push (another machine pushed): one more pull and push
// settle it, and both pulls' commits count as come in.
TEST_F(SyncBranchGitTest, PushRaceIsRetriedOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "the race comes from a hook, a shell script the Windows git kit cannot run";
#endif
  run_test_body([&] {
    const fs::path a = clone("a");
    const fs::path b = clone("b");
    static_cast<void>(commit_file(a, "mine.txt", "mine\n", "mine"));
    const fs::path hooks = root() / "hooks";
    fs::create_directories(hooks);
    const fs::path flag = root() / "raced";
    write_bytes(hooks / "pre-push",
                "#!/bin/sh\n[ -e '" + flag.generic_string() + "' ] && exit 0\n: > '" +
                    flag.generic_string() +
                    "'\nunset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE\n"
                    "git -C '" +
                    b.generic_string() + "' commit -q --allow-empty -m racer &&\ngit -C '" +
                    b.generic_string() + "' push -q origin HEAD:refs/heads/" + branch_ + "\n");
    fs::permissions(hooks / "pre-push", fs::perms::owner_all, fs::perm_options::add);
    git_ok(a, {"config", "core.hooksPath", hooks.generic_string()});

    const SyncReport report = expect_synced(sync_branch(a));
    EXPECT_TRUE(report.retried);
    EXPECT_EQ(report.commits_in, 1U);
    EXPECT_EQ(report.commits_out, 1U);
    EXPECT_EQ(remote_subjects(), "mine\nracer\nbase");
    EXPECT_EQ(load_sync_settings().consecutive_failures, 0U);
  });
}

}  // namespace
}  // namespace qel
