// push_branch, pull_branch and the rebase recovery with the fake git of the runner tests first
// on PATH (alone there): exact command lines and their order, a missing remote, time-outs,
// spawn failures, refused branch texts, a pull of a branch that is not checked out, and saves
// that fail.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "branch_name_cases.h"
#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "common/sync/rebase/recovery.h"
#include "common/sync/working_copy/layout.h"
#include "qel/sync/push_pull.h"
#include "qel/sync/timestamp.h"
#include "qel/sync_settings/settings_file.h"
#include "support/scoped_env.h"
#include "support/sync_test_support.h"
#include "support/test_failure.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using Lines = std::vector<std::string>;
using SyncResult = std::expected<void, SyncError>;

const SyncResult kOk{};

SyncResult nonzero(std::string text) {
  return std::unexpected(GitError{GitError::Nonzero{std::move(text)}});
}

SyncResult refused(SyncError::Refusal reason, std::string text) {
  return std::unexpected(SyncError{SyncError::Refused{reason, std::move(text)}});
}

// The default limits with the one of `step` cut short, so that a fake git that sleeps 5 s in
// that step alone runs out of time, and only when the step uses its own limit.
SyncOptions short_limit_for(std::chrono::nanoseconds SyncTimeLimits::* step) {
  SyncOptions options;
  options.limits.*step = std::chrono::milliseconds{300};
  return options;
}

const SyncResult kTimeout = std::unexpected(GitError{GitError::Timeout{}});

// PATH holds only a directory with "git" linked to the fake, which logs every run's arguments.
// The working copy is a plain directory with a HEAD file and the branch's ref file in ".git"
// (the pull reads them; the fake looks at nothing), naming "main" at first.
class FakeGitTest : public test::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    const fs::path bin = root() / "bin";
    fs::create_directory(bin);
    fs::create_symlink(QEL_FAKE_GIT, bin / "git");
    fs::create_directory(repo_ = root() / "work tree");
    check_out("main");
    env_.set("PATH", path_to_text_lossy(bin));
    env_.set("FAKE_GIT_LOG", path_to_text_lossy(log_file()));
    for (const char* name : {"FAKE_GIT_MATCH", "FAKE_GIT_SLEEP_MS", "FAKE_GIT_STDOUT",
                             "FAKE_GIT_STDERR", "FAKE_GIT_EXIT"}) {
      env_.set(name, std::nullopt);
    }
  }

  fs::path log_file() const { return root() / "git.log"; }

  // The argument lists of the runs so far, joined by single spaces, one a run.
  Lines runs() const {
    Lines lines;
    std::ifstream in(log_file());
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  void clear_runs() const { fs::remove(log_file()); }

  // A rebase of `branch` that an earlier pull left behind: git's state and the pull's mark.
  void mark_own_rebase(const std::string& branch = "main") const {
    const RebaseState rebase{"refs/heads/" + branch, std::string(40, 'a')};
    const fs::path state = repo_ / ".git" / "rebase-merge";
    fs::create_directories(state);
    test::write_bytes(state / "head-name", rebase.head_name + "\n");
    test::write_bytes(state / "orig-head", rebase.orig_head + "\n");
    test::write_bytes(state / "strategy_opts", " --theirs\n");
    ASSERT_TRUE(write_own_rebase_mark(repo_ / ".git", rebase));
  }

  void clear_rebase_marks() const {
    fs::remove_all(repo_ / ".git" / "rebase-merge");
    fs::remove_all(repo_ / ".git" / "rebase-apply");
    remove_own_rebase_mark(repo_ / ".git");
  }

  std::string cannot_undo(const std::string& why) const {
    return "cannot undo the rebase that a pull left in " +
           quote_escaped(path_to_text_lossy(repo_)) + ": " + why;
  }

  void write_head(const std::string& text) const {
    fs::create_directories(repo_ / ".git");
    test::write_bytes(repo_ / ".git" / "HEAD", text);
  }

  // HEAD names `branch`, and the branch has a commit: the pull reads it from the ref file.
  void check_out(const std::string& branch) const {
    write_head("ref: refs/heads/" + branch + "\n");
    const fs::path ref = repo_ / ".git" / "refs" / "heads" / branch;
    fs::create_directories(ref.parent_path());
    test::write_bytes(ref, std::string(40, 'b') + "\n");
  }

  std::string run_line(const std::string& rest) const {
    return "-C " + path_to_text_lossy(repo_) + " " + rest;
  }

  // What runs before the abort: the look for changes to keep (which the fake finds none of).
  std::string keep_line() const { return run_line("status --porcelain -z --untracked-files=all"); }

  test::ScopedEnv env_;
  fs::path repo_;
};

TEST_F(FakeGitTest, IssuesCommandLinesInOrder) {
  ASSERT_EQ(push_branch("main", repo_), kOk);
  EXPECT_EQ(runs(), Lines{run_line("push origin refs/heads/main:refs/heads/main")});

  clear_runs();
  check_out("feature/x");
  ASSERT_EQ(pull_branch("feature/x", repo_), kOk);
  EXPECT_EQ(runs(),
            (Lines{run_line("stash --include-untracked"),
                   run_line("-c maintenance.auto=false fetch origin "
                            "+refs/heads/feature/x:refs/remotes/origin/feature/x"),
                   run_line("rebase -X theirs --fork-point refs/remotes/origin/feature/x")}));
  EXPECT_EQ(load_sync_settings().recovered_aborts, 0U);
}

// The pull undoes its own rebase first, once it looked for changes to keep. The fake's abort
// leaves git's rebase state in place, as an abort that could not finish does: the pull then
// fails and says so, and records the failure (else every later pull would fail the same way
// while the record showed nothing wrong).
TEST_F(FakeGitTest, OwnRebaseThatStaysIsARecordedFailure) {
  mark_own_rebase("main");
  const auto still = cannot_undo("the rebase is still in progress after git's abort");
  EXPECT_EQ(pull_branch("main", repo_), nonzero(still));
  EXPECT_EQ(runs(), (Lines{keep_line(), run_line("rebase --abort")}));
  SyncSettings record = load_sync_settings();
  EXPECT_EQ(record.recovered_aborts, 1U);
  EXPECT_EQ(record.consecutive_failures, 1U);
  EXPECT_EQ(record.last_failure_reason, "nonzero: " + still);

  // An abort that fails or runs out of time: git's word, or the time-out, is the reason.
  clear_runs();
  env_.set("FAKE_GIT_MATCH", "--abort");
  env_.set("FAKE_GIT_STDERR", "error: could not detach\\n");
  env_.set("FAKE_GIT_EXIT", "1");
  EXPECT_EQ(pull_branch("main", repo_),
            nonzero(cannot_undo(
                R"(git rebase --abort: Nonzero { stderr: "error: could not detach\n" })")));
  env_.set("FAKE_GIT_EXIT", std::nullopt);
  env_.set("FAKE_GIT_STDERR", std::nullopt);
  env_.set("FAKE_GIT_SLEEP_MS", "5000");
  SyncOptions short_abort = short_limit_for(&SyncTimeLimits::rebase);
  short_abort.limits.rebase_abort = short_abort.limits.rebase;
  EXPECT_EQ(pull_branch("main", repo_, short_abort),
            nonzero(cannot_undo("git rebase --abort: Timeout")));
  EXPECT_EQ(runs(), (Lines{keep_line(), run_line("rebase --abort"), keep_line(),
                           run_line("rebase --abort")}));
  record = load_sync_settings();
  EXPECT_EQ(record.recovered_aborts, 3U);
  EXPECT_EQ(record.consecutive_failures, 3U);

  // Once the rebase is gone, so is the mark, and the pull goes on.
  env_.set("FAKE_GIT_SLEEP_MS", std::nullopt);
  env_.set("FAKE_GIT_MATCH", std::nullopt);
  fs::remove_all(repo_ / ".git" / "rebase-merge");
  clear_runs();
  ASSERT_EQ(pull_branch("main", repo_), kOk);
  EXPECT_EQ(runs().size(), 3U);
  EXPECT_FALSE(fs::exists(repo_ / ".git" / kOwnRebaseMark));
}

// A rebase without the pull's mark, or whose mark names another rebase, is a person's: the pull
// runs no git at all and records nothing. A mark that names no rebase in progress goes.
TEST_F(FakeGitTest, PersonsRebaseIsLeftAlone) {
  store(failing_streak_record());
  const auto stored = settings_bytes();
  const std::string refusal =
      "a rebase started outside the sync is in progress in " +
      quote_escaped(path_to_text_lossy(repo_)) +
      R"(: finish it with "git rebase --continue" or "git rebase --abort", then sync again)";
  fs::create_directories(repo_ / ".git" / "rebase-apply");
  EXPECT_EQ(pull_branch("main", repo_), refused(SyncError::Refusal::kOperationInProgress, refusal));
  clear_rebase_marks();

  mark_own_rebase("main");
  test::write_bytes(repo_ / ".git" / "rebase-merge" / "orig-head", std::string(40, 'b'));
  EXPECT_EQ(pull_branch("main", repo_), refused(SyncError::Refusal::kOperationInProgress, refusal));
  EXPECT_FALSE(fs::exists(repo_ / ".git" / kOwnRebaseMark));
  EXPECT_EQ(runs(), Lines{});
  EXPECT_EQ(settings_bytes(), stored);
}

// The branch check decides between the rebase and the fast-forward of a branch without a
// commit: only a failure without any error text (what "--quiet" gives for a missing ref) means
// that; any other failure leads to the rebase as usual.
TEST_F(FakeGitTest, BranchWithoutCommitIsFastForwarded) {
  fs::remove(repo_ / ".git" / "refs" / "heads" / "main");
  ASSERT_EQ(pull_branch("main", repo_), kOk);
  EXPECT_EQ(runs().back(), run_line("merge --ff-only refs/remotes/origin/main"));
  EXPECT_EQ(runs().size(), 3U);

  // A ref file the pull cannot read is asked of git; when git cannot tell either, the pull
  // stops there, before the rebase, and records nothing.
  clear_runs();
  test::write_bytes(repo_ / ".git" / "refs" / "heads" / "main", "not an id\n");
  env_.set("FAKE_GIT_MATCH", "--verify");
  env_.set("FAKE_GIT_STDERR", "fatal: not a git repository\n");
  env_.set("FAKE_GIT_EXIT", "128");
  const auto before = settings_bytes();
  EXPECT_EQ(pull_branch("main", repo_), nonzero("fatal: not a git repository\n"));
  EXPECT_EQ(runs().back(), run_line("rev-parse -q --verify refs/heads/main"));
  EXPECT_EQ(settings_bytes(), before);
}

// The pull works on what is checked out: when that is not the branch asked for, nothing runs at
// all and nothing is recorded. A rebase the pull left behind puts back the branch it names.
TEST_F(FakeGitTest, PullOfBranchNotCheckedOutRunsNothing) {
  SyncSettings record = failing_streak_record();
  store(record);
  const auto stored = settings_bytes();
  const std::string where = quote_escaped(path_to_text_lossy(repo_));
  const std::string id(40, 'c');
  const std::pair<std::string, std::string> cases[] = {
      {"ref: refs/heads/side\n",
       "branch \"main\" is not checked out in " + where + ": HEAD names \"refs/heads/side\""},
      {"ref: refs/heads/mainline\n",
       "branch \"main\" is not checked out in " + where + ": HEAD names \"refs/heads/mainline\""},
      {id + "\n", "branch \"main\" is not checked out in " + where + ": HEAD is detached at " + id},
      {"", "cannot tell whether branch \"main\" is checked out in " + where +
               ": HEAD names neither a ref nor a commit"},
  };
  for (const auto& [head, message] : cases) {
    SCOPED_TRACE(head);
    write_head(head);
    EXPECT_EQ(pull_branch("main", repo_), refused(SyncError::Refusal::kNotCheckedOut, message));
  }
  // HEAD is detached during the rebase of "side" that a pull left: it names "side".
  write_head(id + "\n");
  mark_own_rebase("side");
  EXPECT_EQ(pull_branch("main", repo_), refused(SyncError::Refusal::kNotCheckedOut,
                                                "branch \"main\" is not checked out in " + where +
                                                    ": HEAD names \"refs/heads/side\""));
  EXPECT_EQ(runs(), Lines{});
  EXPECT_EQ(settings_bytes(), stored);

  fs::remove_all(repo_ / ".git");
  for (const char* operation : {"pull", "push"}) {
    const auto result =
        std::string(operation) == "pull" ? pull_branch("main", repo_) : push_branch("main", repo_);
    EXPECT_EQ(result, refused(SyncError::Refusal::kNotAWorkingCopy,
                              "cannot " + std::string(operation) + " branch \"main\" in " + where +
                                  ": no \".git\" in the working copy"));
  }
  EXPECT_EQ(runs(), Lines{});
  EXPECT_EQ(settings_bytes(), stored);

  // A push names its branch on both sides of the refspec, whatever is checked out.
  check_out("main");
  ASSERT_EQ(push_branch("side", repo_), kOk);
  EXPECT_EQ(runs(), Lines{run_line("push origin refs/heads/side:refs/heads/side")});
}

// A missing remote is marked (state failing) but not counted, and only when the push or the
// rebase reports it; a fetch that reports it leaves the record alone.
TEST_F(FakeGitTest, MissingRemoteIsMarkedNotCounted) {
  const std::string message = "remote: Repository not found.\nfatal: repository gone\n";
  env_.set("FAKE_GIT_STDERR", "remote: Repository not found.\\nfatal: repository gone\\n");
  env_.set("FAKE_GIT_EXIT", "128");
  const SyncSettings before = failing_streak_record();

  store(before);
  const std::string earliest = now_rfc3339();
  EXPECT_EQ(push_branch("main", repo_), nonzero(message));
  SyncSettings record = load_sync_settings();
  EXPECT_EQ(record.state, SyncState::kFailing);
  EXPECT_EQ(record.last_failure_reason, "remote-404");
  EXPECT_EQ(record.consecutive_failures, before.consecutive_failures);
  EXPECT_EQ(record.next_retry_after_ts, before.next_retry_after_ts);
  ASSERT_TRUE(record.last_failure_ts.has_value());
  EXPECT_GE(*record.last_failure_ts, earliest);
  EXPECT_LE(*record.last_failure_ts, now_rfc3339());

  store(before);
  const auto stored = settings_bytes();
  env_.set("FAKE_GIT_MATCH", "fetch");
  EXPECT_EQ(pull_branch("main", repo_), nonzero(message));
  EXPECT_EQ(settings_bytes(), stored);

  env_.set("FAKE_GIT_MATCH", "theirs");
  EXPECT_EQ(pull_branch("main", repo_), nonzero(message));
  record = load_sync_settings();
  EXPECT_EQ(record.state, SyncState::kFailing);
  EXPECT_EQ(record.last_failure_reason, "remote-404");
  EXPECT_EQ(record.consecutive_failures, before.consecutive_failures);
}

TEST_F(FakeGitTest, TimeoutsAreCountedOnlyForPushAndRebase) {
  env_.set("FAKE_GIT_SLEEP_MS", "5000");
  store(failing_streak_record());

  EXPECT_EQ(push_branch("main", repo_, short_limit_for(&SyncTimeLimits::push)), kTimeout);
  SyncSettings record = load_sync_settings();
  EXPECT_EQ(record.consecutive_failures, 3U);
  EXPECT_EQ(record.last_failure_reason, "timeout");
  ASSERT_TRUE(record.last_failure_ts.has_value());
  EXPECT_EQ(record.next_retry_after_ts, timestamp_after(*record.last_failure_ts, seconds{900}));

  // A fetch that runs out of time ends the pull: no rebase, no record change.
  clear_runs();
  const auto stored = settings_bytes();
  env_.set("FAKE_GIT_MATCH", "fetch");
  EXPECT_EQ(pull_branch("main", repo_, short_limit_for(&SyncTimeLimits::fetch)), kTimeout);
  EXPECT_EQ(runs().size(), 2U);
  EXPECT_EQ(settings_bytes(), stored);

  // A stash that runs out of time is ignored.
  env_.set("FAKE_GIT_MATCH", "stash");
  EXPECT_EQ(pull_branch("main", repo_, short_limit_for(&SyncTimeLimits::stash)), kOk);
  EXPECT_EQ(load_sync_settings().consecutive_failures, 0U);

  env_.set("FAKE_GIT_MATCH", "theirs");
  EXPECT_EQ(pull_branch("main", repo_, short_limit_for(&SyncTimeLimits::rebase)), kTimeout);
  record = load_sync_settings();
  EXPECT_EQ(record.consecutive_failures, 1U);
  EXPECT_EQ(record.last_failure_reason, "timeout");
}

TEST_F(FakeGitTest, SpawnFailures) {
  const fs::path empty = root() / "empty";
  fs::create_directory(empty);
  env_.set("PATH", path_to_text_lossy(empty));
  const auto spawn_failed = std::unexpected(GitError{GitError::SpawnFailed{}});
  store(failing_streak_record());

  EXPECT_EQ(push_branch("main", repo_), spawn_failed);
  SyncSettings record = load_sync_settings();
  EXPECT_EQ(record.consecutive_failures, 3U);
  EXPECT_EQ(record.last_failure_reason, "spawn-failed");
  ASSERT_TRUE(record.last_failure_ts.has_value());
  EXPECT_EQ(record.next_retry_after_ts, timestamp_after(*record.last_failure_ts, seconds{900}));

  // The fetch cannot start either: the pull returns that, with no record change...
  const auto stored = settings_bytes();
  EXPECT_EQ(pull_branch("main", repo_), spawn_failed);
  EXPECT_EQ(settings_bytes(), stored);

  // ...except when the undoing of the pull's own rebase cannot start: that fails the pull as
  // the rebase would (recorded). Its first run, the look for changes to keep, cannot start
  // either, so no abort runs or is counted.
  mark_own_rebase();
  EXPECT_EQ(pull_branch("main", repo_), spawn_failed);
  const std::uint32_t aborts_before = record.recovered_aborts;
  record = load_sync_settings();
  EXPECT_EQ(record.recovered_aborts, aborts_before);
  EXPECT_EQ(record.consecutive_failures, 4U);
  EXPECT_EQ(record.last_failure_reason, "spawn-failed");
}

// A branch text that git would read as an option, or that would change what a refspec means,
// never reaches git: no git runs at all (not even the recovery's abort), and nothing is
// recorded. PATH without git shows that nothing was even tried (that would be SpawnFailed).
TEST_F(FakeGitTest, RefusedBranchNeverReachesGit) {
  mark_own_rebase();
  for (const auto& c : test::branch_name_cases()) {
    if (c.problem == nullptr) {
      continue;
    }
    SCOPED_TRACE(c.name);
    const auto expected = refused(
        SyncError::Refusal::kInvalidBranch,
        "invalid branch name " + quote_escaped(decode_utf8_lossy(c.branch)) + ": " + c.problem);
    EXPECT_EQ(push_branch(c.branch, repo_), expected);
    EXPECT_EQ(pull_branch(c.branch, repo_), expected);
  }
  EXPECT_EQ(runs(), Lines{});
  EXPECT_FALSE(fs::exists(settings_file()));

  env_.set("PATH", path_to_text_lossy(root() / "missing"));
  EXPECT_EQ(push_branch("-x", repo_), refused(SyncError::Refusal::kInvalidBranch,
                                              "invalid branch name \"-x\": begins with \"-\""));

  // A "-" later in the text is an ordinary branch name.
  env_.set("PATH", path_to_text_lossy(root() / "bin"));
  ASSERT_EQ(push_branch("fix-1", repo_), kOk);
  EXPECT_EQ(runs(), Lines{run_line("push origin refs/heads/fix-1:refs/heads/fix-1")});
}

// When the record cannot be saved, the operations return exactly what they return otherwise.
TEST_F(FakeGitTest, FailedSaveChangesNothingTheCallerSees) {
  env_.set("FAKE_GIT_STDERR", "error: failed\\n");
  env_.set("FAKE_GIT_EXIT", "1");
  // The push fails; in the pull only the rebase (the one run with "theirs") fails.
  const auto push_then_pull = [&] {
    env_.set("FAKE_GIT_MATCH", std::nullopt);
    const SyncResult pushed = push_branch("main", repo_);
    env_.set("FAKE_GIT_MATCH", "theirs");
    return std::pair{pushed, pull_branch("main", repo_)};
  };
  const auto saved = push_then_pull();
  EXPECT_EQ(saved.first, nonzero("error: failed\n"));
  EXPECT_EQ(saved.second, nonzero("error: failed\n"));
  const SyncSettings record = load_sync_settings();
  ASSERT_EQ(record.consecutive_failures, 2U);

  // QEL_HOME names a regular file: it is used as the home directory, and every save fails.
  const fs::path home_file = root() / "home-file";
  test::write_bytes(home_file, "not a directory\n");
  env_.set("QEL_HOME", path_to_text_lossy(home_file));
  ASSERT_FALSE(save_sync_settings(SyncSettings{}).has_value());

  EXPECT_EQ(push_then_pull(), saved);
  EXPECT_EQ(runs().size(), 2U * (1U + 3U));
  std::ifstream in(home_file);
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(content, "not a directory\n");
}

}  // namespace
}  // namespace qel
