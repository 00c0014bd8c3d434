// Syncs whose git is held at a known point by a filter driver (HeldFilter), against real git:
// a second sync of the same working copy while the first one's rebase runs, a host killed while
// its pull's rebase runs, and an abort that needs longer than the abort's own limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>

#include "qel/sync/push_pull.h"
#include "qel/sync_settings/settings_file.h"
#include "support/git_fixtures.h"
#include "support/git_probe.h"
#include "support/held_filter.h"
#include "support/left_rebase.h"
#include "support/sync_test_support.h"
#include "support/test_failure.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::commit_file;
using test::git_ok;
using test::git_stdout;
using test::path_exists;
using test::read_text;
using test::run_test_body;

// A sync of `copy` on a thread of its own while the test goes on; the filter is released and
// the thread joined when it goes out of scope, however the test ends.
class PullInThread {
 public:
  PullInThread(const test::HeldFilter& filter, const std::string& branch, const fs::path& copy,
               SyncOptions options = {})
      : filter_(filter), thread_([this, branch, copy, options = std::move(options)] {
          result_ = pull_branch(branch, copy, options);
        }) {}
  PullInThread(const PullInThread&) = delete;
  PullInThread& operator=(const PullInThread&) = delete;
  ~PullInThread() { finish(); }

  // Lets the held git go on and returns the pull's result.
  const std::expected<void, SyncError>& finish() {
    filter_.release();
    if (thread_.joinable()) {
      thread_.join();
    }
    return result_;
  }

  // Waits for the pull's end without releasing the filter.
  const std::expected<void, SyncError>& join() {
    thread_.join();
    return result_;
  }

 private:
  const test::HeldFilter& filter_;
  std::expected<void, SyncError> result_;
  std::jthread thread_;
};

// A remote with "base" and then "remote work" (from another clone), and a working copy "copy"
// cloned before "remote work" with two commits of its own; the filter installed there.
class HeldSyncTest : public test::RemoteGitTest {
 protected:
  void arrange_with_remote() override {
    copy_ = clone("copy");
    filter_.emplace(copy_, root() / "filter");
  }

  // The remote's new commit, and the copy's two commits.
  void diverge(std::string_view first_local_file) {
    push_remote_work();
    static_cast<void>(commit_file(copy_, first_local_file, "local one\n", "local one"));
    static_cast<void>(commit_file(copy_, "local-2.txt", "local two\n", "local two"));
  }

  std::string subjects() const { return git_stdout(copy_, {"log", "--format=%s", "-4"}); }

  fs::path copy_;
  std::optional<test::HeldFilter> filter_;
};

// Checking out the remote's commit writes remote.txt while the first pull's rebase holds the
// index lock: a second pull and a push of the same working copy meanwhile run no git and
// return Busy; the first one completes as if alone.
TEST_F(HeldSyncTest, SecondSyncWhileTheFirstRebasesIsBusy) {
  run_test_body([&] {
    diverge("local-1.txt");
    filter_->hold("smudge remote.txt");
    PullInThread puller(*filter_, branch_, copy_);
    filter_->wait_until_reached();
    const std::string stash_before = git_stdout(copy_, {"stash", "list"});

    EXPECT_EQ(pull_branch(branch_, copy_), std::unexpected(SyncError{SyncError::Busy{}}));
    EXPECT_EQ(push_branch(branch_, copy_), std::unexpected(SyncError{SyncError::Busy{}}));
    EXPECT_TRUE(path_exists(copy_ / ".git" / "rebase-merge")) << "the first rebase was undone";
    EXPECT_EQ(git_stdout(copy_, {"stash", "list"}), stash_before);
    EXPECT_FALSE(path_exists(settings_file())) << "a Busy sync recorded something";

    const auto first = puller.finish();
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(subjects(), "local two\nlocal one\nremote work\nbase");
    const SyncSettings record = load_sync_settings();
    EXPECT_EQ(record.recovered_aborts, 0U);
    EXPECT_EQ(record.consecutive_failures, 0U);
  });
}

// A host killed (SIGKILL) while its pull's rebase runs: git ends with it. A person then adds a
// line to a file; the next pull keeps it in a stash entry that the report names, undoes the
// rebase the dead one left and completes, the local commits on top.
TEST_F(HeldSyncTest, HostKilledInsideTheRebaseLeavesNoGitRunning) {
  run_test_body([&] {
    diverge("local-1.txt");
    filter_->hold("smudge remote.txt");
    const pid_t host = ::fork();
    ASSERT_NE(host, -1);
    if (host == 0) {
      const auto pulled = pull_branch(branch_, copy_);
      ::_exit(pulled ? 0 : 1);
    }
    struct Reap {
      pid_t pid;
      ~Reap() {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
      }
    } reap{host};
    filter_->wait_until_reached();
    const pid_t git = filter_->git_pid();
    ASSERT_EQ(::kill(host, SIGKILL), 0);

    const bool git_ended = test::process_ends(git);
    if (!git_ended) {
      filter_->release();  // lets the orphan finish, so nothing outlives the test
    }
    ASSERT_TRUE(git_ended) << "git " << git << " still runs after its host died";
    EXPECT_TRUE(path_exists(copy_ / ".git" / "rebase-merge"));
    test::write_bytes(copy_ / "local-1.txt", "local one\ntyped after the host died\n");

    SyncReport report;
    const auto healed = pull_branch(branch_, copy_, {.report = &report});
    ASSERT_TRUE(healed.has_value()) << healed.error();
    EXPECT_EQ(subjects(), "local two\nlocal one\nremote work\nbase");
    EXPECT_EQ(load_sync_settings().recovered_aborts, 1U);
    EXPECT_FALSE(path_exists(copy_ / ".git" / "rebase-merge"));
    ASSERT_TRUE(report.kept_before_undo.has_value());
    EXPECT_EQ(git_stdout(copy_, {"show", *report.kept_before_undo + ":local-1.txt"}),
              "local one\ntyped after the host died");
    EXPECT_EQ(read_text(copy_ / "local-1.txt"), "local one\n");
  });
}

// A person changes a file while the pull's rebase replays the first local commit; the second
// one changes the same file, which git will not overwrite, so the rebase stops without a
// conflict. The pull keeps the change in a stash entry that the report names before it undoes
// its rebase, and fails with git's word; the next pull completes.
TEST_F(HeldSyncTest, TextTypedWhileThePullRebasesIsKept) {
  run_test_body([&] {
    push_remote_work();
    static_cast<void>(commit_file(copy_, "local-1.txt", "local one\n", "local one"));
    static_cast<void>(commit_file(copy_, "base.txt", "one\ntwo\nlocal\n", "local two"));
    filter_->hold("smudge local-1.txt");
    SyncReport report;
    PullInThread puller(*filter_, branch_, copy_, {.report = &report});
    filter_->wait_until_reached();
    test::write_bytes(copy_ / "base.txt", "one\ntwo\nthree\ntyped while the pull ran\n");

    const auto pulled = puller.finish();
    ASSERT_FALSE(pulled.has_value()) << "the rebase was to stop at base.txt";
    EXPECT_NE(to_diagnostic_string(pulled.error()).find("base.txt"), std::string::npos)
        << pulled.error();
    ASSERT_TRUE(report.kept_before_undo.has_value());
    EXPECT_EQ(git_stdout(copy_, {"show", *report.kept_before_undo + ":base.txt"}),
              "one\ntwo\nthree\ntyped while the pull ran");
    EXPECT_TRUE(report.settlements.empty());
    EXPECT_FALSE(path_exists(copy_ / ".git" / "rebase-merge"));
    EXPECT_EQ(test::current_branch(copy_), branch_);
    EXPECT_EQ(load_sync_settings().consecutive_failures, 1U);

    const auto healed = pull_branch(branch_, copy_);
    ASSERT_TRUE(healed.has_value()) << healed.error();
    EXPECT_EQ(subjects(), "local two\nlocal one\nremote work\nbase");
  });
}

// A pull cancelled while its rebase runs returns Cancelled, records nothing and leaves no lock
// file of git's; its rebase stays for the next pull, which undoes it and completes.
TEST_F(HeldSyncTest, PullCancelledInsideItsRebaseIsHealedByTheNext) {
  run_test_body([&] {
    diverge("local-1.txt");
    filter_->hold("smudge remote.txt");
    std::stop_source stop;
    PullInThread puller(*filter_, branch_, copy_, {.stop_token = stop.get_token()});
    filter_->wait_until_reached();
    stop.request_stop();
    const auto first = puller.join();

    EXPECT_EQ(first, std::unexpected(GitError{GitError::Cancelled{}}));
    EXPECT_FALSE(path_exists(settings_file())) << "a cancelled pull recorded something";
    EXPECT_NE(filter_->seen_locks().find("index.lock"), std::string::npos);
    EXPECT_EQ(test::git_lock_files(copy_ / ".git"), "");
    EXPECT_TRUE(path_exists(copy_ / ".git" / "rebase-merge"));

    const auto healed = pull_branch(branch_, copy_);
    ASSERT_TRUE(healed.has_value()) << healed.error();
    EXPECT_EQ(subjects(), "local two\nlocal one\nremote work\nbase");
    EXPECT_EQ(load_sync_settings().recovered_aborts, 1U);
  });
}

// The remote removed base.txt, which the first local commit edits: a pull's rebase stops there,
// and its host dies. Undoing it checks local-2.txt out again, which takes a second each time. An
// abort cut short at its limit leaves the rebase: the pull says so and records it. Given the
// rebase's limit, the same abort completes, and the pull settles the conflict itself.
TEST_F(HeldSyncTest, AbortMayTakeAsLongAsTheRebase) {
  run_test_body([&] {
    make_pull_rebase_stop(copy_);
    static_cast<void>(commit_file(copy_, "local-2.txt", "local two\n", "local two"));
    static_cast<void>(test::leave_pull_rebase_stopped(copy_, branch_));
    filter_->slow("smudge local-2.txt");

    SyncTimeLimits limits;
    limits.rebase_abort = 200ms;
    limits.rebase = 200ms;
    const auto cut = pull_branch(branch_, copy_, {.limits = limits});
    ASSERT_FALSE(cut.has_value());
    const std::string text = to_diagnostic_string(cut.error());
    EXPECT_NE(text.find("cannot undo the rebase that a pull left"), std::string::npos) << text;
    SyncSettings record = load_sync_settings();
    EXPECT_EQ(record.consecutive_failures, 1U);
    EXPECT_EQ(record.recovered_aborts, 1U);
    ASSERT_TRUE(record.last_failure_reason.has_value());
    EXPECT_NE(record.last_failure_reason->find("cannot undo"), std::string::npos);
    EXPECT_TRUE(path_exists(copy_ / ".git" / "rebase-merge"));

    limits.rebase = 30s;
    const auto again = pull_branch(branch_, copy_, {.limits = limits});
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(subjects(), "local two\nlocal edit\nremove base\nbase");
    EXPECT_EQ(read_text(copy_ / "base.txt"), "one\nlocal\nthree\n");
    record = load_sync_settings();
    EXPECT_EQ(record.recovered_aborts, 2U);
    EXPECT_EQ(record.consecutive_failures, 0U);
  });
}

}  // namespace
}  // namespace qel
