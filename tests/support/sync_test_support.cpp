/*
 * Builds the set-up of the sync tests in layers. SyncTest isolates the git configuration, then
 * creates the temporary directory and points QEL_HOME into it; RealGitTest adds the check for git
 * and calls arrange(); RemoteGitTest uses that to make a remote and a seed clone before
 * arrange_with_remote(). Its helpers then work on whatever remote_, seed_ and branch_ currently
 * name.
 */
#include "support/sync_test_support.h"

#include <fstream>
#include <iterator>

#include "common/base/system/environment.h"
#include "qel/sync_settings/settings_file.h"
#include "support/git_fixtures.h"
#include "support/git_probe.h"
#include "support/test_failure.h"

namespace qel::test {

void WorkDirTest::SetUp() {
  run_test_body([&] { temp_.emplace(); });
  ASSERT_TRUE(temp_.has_value());
  repo_ = temp_->path() / "work";
  ASSERT_TRUE(std::filesystem::create_directory(repo_));
}

void SyncTest::SetUp() {
  git_config_.set("GIT_CONFIG_GLOBAL", "/dev/null");
  git_config_.set("GIT_CONFIG_NOSYSTEM", "1");
  run_test_body([&] {
    temp_.emplace();
    home_.emplace(home());
  });
  // home_ is filled last, so a value here means temp_ has one too; root() dereferences temp_
  // without a check.
  ASSERT_TRUE(home_.has_value()) << "the fixture could not be set up";
}

std::optional<std::string> SyncTest::settings_bytes() const {
  std::ifstream in(settings_file(), std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void SyncTest::store(const SyncSettings& record) {
  const auto saved = save_sync_settings(record);
  ASSERT_TRUE(saved.has_value()) << error_text(saved.error());
}

SyncSettings SyncTest::failing_streak_record() {
  SyncSettings record;
  record.state = SyncState::kEnabled;
  record.remote_url = "https://example.invalid/repo.git";
  record.last_prompted_ts = "2024-01-01T00:00:00Z";
  record.remind_after_ts = "2024-01-02T00:00:00Z";
  record.acked_ts = "2024-01-03T00:00:00Z";
  record.consecutive_failures = 2;
  record.recovered_aborts = 4;
  record.last_failure_ts = "2024-01-04T00:00:00Z";
  record.last_failure_reason = "timeout";
  // Five minutes after last_failure_ts.
  record.next_retry_after_ts = "2024-01-04T00:05:00Z";
  return record;
}

void RealGitTest::SetUp() {
  SyncTest::SetUp();
  // A failed ASSERT in the base only returns from that function, so it has to be noticed here.
  if (HasFatalFailure()) {
    return;
  }
  QEL_SKIP_WITHOUT_GIT();
  run_test_body([&] { arrange(); });
}

void RemoteGitTest::arrange() {
  new_remote("remote");
  arrange_with_remote();
}

void RemoteGitTest::new_remote(const std::string& name) {
  remote_ = root() / (name + ".git");
  init_bare_remote(remote_);
  seed_ = clone(name + "-seed");
  // Asked of the clone rather than fixed, as git's initial branch name can vary.
  branch_ = current_branch(seed_);
  static_cast<void>(commit_file(seed_, "base.txt", "one\ntwo\nthree\n", "base"));
  git_ok(seed_, {"push", "-q", "origin", branch_});
}

std::filesystem::path RemoteGitTest::clone(const std::string& name) const {
  const std::filesystem::path dir = root() / name;
  clone_repo(remote_, dir);
  return dir;
}

void RemoteGitTest::push_remote_work() const {
  static_cast<void>(commit_file(seed_, "remote.txt", "remote\n", "remote work"));
  git_ok(seed_, {"push", "-q", "origin", branch_});
}

void RemoteGitTest::make_pull_rebase_stop(const std::filesystem::path& dir) const {
  // Brings in commits pushed from other clones, without which the push below could be rejected as
  // non-fast-forward.
  git_ok(seed_, {"pull", "-q", "origin", branch_});
  git_ok(seed_, {"rm", "-q", "base.txt"});
  git_ok(seed_, {"commit", "-q", "-m", "remove base"});
  git_ok(seed_, {"push", "-q", "origin", branch_});
  // Nothing here updates `dir`, so its commit changes "two" to "local" in a file the remote has
  // removed; replaying it onto the removal gives a modify/delete conflict.
  static_cast<void>(commit_file(dir, "base.txt", "one\nlocal\nthree\n", "local edit"));
}

}  // namespace qel::test
