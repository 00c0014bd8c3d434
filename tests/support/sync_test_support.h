// Shared set-up of the sync tests that touch process-wide state: each test holds the serial
// lock for its whole life, reads no git configuration of the developer's, and has its own
// temporary directory with QEL_HOME pointing at "home" inside it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qel/sync_settings/sync_settings.h"
#include "support/home_guard.h"
#include "support/scoped_env.h"
#include "support/serial_lock.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

namespace qel::test {

// A fresh temporary directory with an empty directory "work" in it, for tests of what the
// library reads in a working copy's files without git.
class WorkDirTest : public ::testing::Test {
 protected:
  void SetUp() override;

  [[nodiscard]] const std::filesystem::path& root() const { return temp_->path(); }

  std::optional<TempDir> temp_;
  std::filesystem::path repo_;  // root() / "work"
};

// The fixture: SerialLock(""), GIT_CONFIG_GLOBAL=/dev/null and GIT_CONFIG_NOSYSTEM=1, a fresh
// temporary directory, and QEL_HOME set to root()/"home" (created by the first load or save).
// Everything is put back and deleted in reverse order when the test ends, failing or not.
// Test bodies that use the git fixtures run inside run_test_body().
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override;

  [[nodiscard]] const std::filesystem::path& root() const { return temp_->path(); }
  [[nodiscard]] std::filesystem::path home() const { return root() / "home"; }
  [[nodiscard]] std::filesystem::path settings_file() const { return home() / "settings.json"; }

  // The settings file's bytes, or nothing when it cannot be read.
  [[nodiscard]] std::optional<std::string> settings_bytes() const;

  // Saves `record` and fails the test when that fails.
  static void store(const SyncSettings& record);

  // A record in the middle of a failing streak, with every field set.
  [[nodiscard]] static SyncSettings failing_streak_record();

 private:
  SerialLock lock_{""};
  ScopedEnv git_config_;
  std::optional<TempDir> temp_;
  std::optional<HomeGuard> home_;
};

// SyncTest against real git: skipped without one (skip_without_git). A fixture derived from it
// adds its own set-up in arrange(), not in a SetUp of its own.
class RealGitTest : public SyncTest {
 protected:
  void SetUp() final;

  // What a derived fixture adds to the set-up, run inside run_test_body(); not run when the
  // test was skipped or failed before.
  virtual void arrange() {}
};

// RealGitTest with a bare remote whose branch holds one commit "base" with "base.txt"
// ("one\ntwo\nthree\n"), pushed from a clone. A fixture derived from it adds its own set-up
// in arrange_with_remote(), run once the remote exists.
class RemoteGitTest : public RealGitTest {
 protected:
  void arrange() final;

  virtual void arrange_with_remote() {}

  // Makes remote_ a new bare remote root()/<name>.git, seeded as above from the clone seed_
  // (root()/<name>-seed), and sets branch_ to its branch. SetUp makes "remote".
  void new_remote(const std::string& name);

  // Clones remote_ into root()/<name> with the test identity.
  [[nodiscard]] std::filesystem::path clone(const std::string& name) const;

  // The remote gets a commit "remote work" with "remote.txt" ("remote\n"), pushed from seed_:
  // what another machine synced.
  void push_remote_work() const;

  // The remote removes base.txt (pushed from seed_), which the clone `dir` edits in a commit
  // "local edit" of its own: a pull's rebase of `dir` stops at that conflict.
  void make_pull_rebase_stop(const std::filesystem::path& dir) const;

  std::filesystem::path remote_;
  std::filesystem::path seed_;
  std::string branch_;
};

}  // namespace qel::test
