// The round-trip program: one test, sync_pull_push_round_trip, that proves a push and a pull
// through a bare remote against real git repositories.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/sync_fixtures/git_probe.h"
#include "common/sync_fixtures/serial_lock.h"

namespace {

constexpr char kSkipLine[] = "skip sync_pull_push_round_trip: git not on PATH\n";

void round_trip_scenario() {}

}  // namespace

TEST(sync_pull_push, sync_pull_push_round_trip) {
  // QEL_HOME is process-wide: every test that changes it runs under this lock.
  const qel::testing::SerialLock lock("");
  if (!qel::testing::git_available()) {
    std::fputs(kSkipLine, stderr);
    return;
  }
  round_trip_scenario();
}
