// The round-trip program: one test, sync_pull_push_round_trip, that proves a push and a pull
// through a bare remote against real git repositories.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "qel/git/git_error.h"
#include "qel/sync/push_pull.h"
#include "qel/sync_settings/settings_file.h"
#include "support/git_fixtures.h"
#include "support/git_probe.h"
#include "support/home_guard.h"
#include "support/serial_lock.h"
#include "support/temp_dir.h"
#include "support/test_failure.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

namespace fs = std::filesystem;
using qel::test::fail_test;

constexpr char kSkipLine[] = "skip sync_pull_push_round_trip: git not on PATH\n";

// Writes the skip line byte for byte: 48 bytes ending in a line feed, also where standard error
// is in text mode (Windows would turn the line feed into CR LF).
void write_skip_line() {
#ifdef _WIN32
  (void)std::fflush(stderr);
  const int previous_mode = _setmode(_fileno(stderr), _O_BINARY);
#endif
  (void)std::fputs(kSkipLine, stderr);
#ifdef _WIN32
  (void)std::fflush(stderr);
  if (previous_mode != -1) {
    (void)_setmode(_fileno(stderr), previous_mode);
  }
#endif
}

// Every object lives in this scope and is destroyed in reverse order on every way out (a
// check's failure included): the guard puts QEL_HOME back before the temporary root, with the
// settings file the sync operations wrote into it, is deleted.
void round_trip_steps() {
  const qel::test::TempDir tmp;
  const qel::test::HomeGuard home(tmp.path());

  const fs::path remote = tmp.path() / "fake-remote.git";
  const fs::path clone_a = tmp.path() / "clone-a";
  const fs::path clone_b = tmp.path() / "clone-b";
  qel::test::init_bare_remote(remote);
  qel::test::clone_repo(remote, clone_a);
  // Whatever the remote's HEAD names: "main", or git's own default after the init fallback.
  const std::string branch = qel::test::current_branch(clone_a);
  (void)qel::test::commit_file(clone_a, "alpha.txt", "from A\n", "add alpha");

  if (auto pushed = qel::push_branch(branch, clone_a); !pushed) {
    fail_test("push_branch from clone A must succeed: " +
              qel::to_diagnostic_string(pushed.error()));
  }

  const std::string log = qel::test::git_stdout(remote, {"log", branch, "--oneline"});
  if (log.find("add alpha") == std::string::npos) {
    fail_test("bare remote " + branch + " must show the pushed commit; got: " + log);
  }

  qel::test::clone_repo(remote, clone_b);
  const fs::path alpha_in_b = clone_b / "alpha.txt";
  if (!qel::test::path_exists(alpha_in_b)) {
    fail_test("clone B must contain alpha.txt propagated through the remote");
  }
  ASSERT_EQ(qel::test::read_text(alpha_in_b), "from A\n")
      << "alpha.txt content must match what A pushed";

  (void)qel::test::commit_file(clone_b, "beta.txt", "from B\n", "add beta");
  qel::test::git_ok(clone_b, {"push", "origin", branch});

  const fs::path beta_in_a = clone_a / "beta.txt";
  if (qel::test::path_exists(beta_in_a)) {
    fail_test("precondition: A must not have beta.txt before pull");
  }
  if (auto pulled = qel::pull_branch(branch, clone_a); !pulled) {
    fail_test("pull_branch into clone A must succeed: " +
              qel::to_diagnostic_string(pulled.error()));
  }
  if (!qel::test::path_exists(beta_in_a)) {
    fail_test("after pull_branch, A must contain B's beta.txt");
  }
  ASSERT_EQ(qel::test::read_text(beta_in_a), "from B\n")
      << "beta.txt content in A must match what B pushed";

  const qel::SyncSettings s = qel::load_sync_settings();
  ASSERT_EQ(s.consecutive_failures, 0U)
      << "a clean push+pull round-trip must not record any failure";
  if (s.last_failure_reason.has_value()) {
    fail_test("assertion failed: s.last_failure_reason.is_none()");
  }
}

void round_trip_scenario() {
  qel::test::run_test_body(round_trip_steps);
}

}  // namespace

TEST(sync_pull_push, sync_pull_push_round_trip) {
  // QEL_HOME is process-wide: every test that changes it runs under this lock.
  const qel::test::SerialLock lock("");
  if (!qel::test::git_available()) {
    write_skip_line();
    return;
  }
  round_trip_scenario();
}

// The program entry: GoogleTest reads its own options from the command line, runs the one test,
// prints its report and gives the exit status.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
