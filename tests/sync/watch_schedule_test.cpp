// The watch's schedule from tables of timed events: what is due next, and when, after changes,
// checks, syncs, lost events and back-offs. No clock: every time is given.
#include "common/sync/watch_schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "support/named_cases.h"

namespace qel {
namespace {

using std::chrono::milliseconds;
using test::PrintTo;
using time_point = WatchSchedule::time_point;

constexpr milliseconds kSettle{2000};
constexpr milliseconds kPullEvery{300000};

enum class Event { kHeld, kChanged, kLost, kCheckedClean, kCheckedDirty, kSynced, kFailed };

// What happens at a time (milliseconds after the start); a failed sync backs off for `backoff`.
struct Timed {
  Event event;
  int at_ms;
  int backoff_ms = 0;
};

struct ScheduleCase {
  const char* name;
  std::vector<Timed> events;
  int due_ms;
  WatchStep step;
  WatchReason reason;
  bool pending;
};

time_point at(int ms) {
  return time_point{} + milliseconds{ms};
}

class WatchScheduleTest : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(WatchScheduleTest, SaysWhatIsDueNext) {
  WatchSchedule schedule(kSettle, kPullEvery, at(0));
  for (const Timed& timed : GetParam().events) {
    switch (timed.event) {
      case Event::kHeld:
        schedule.hold_until(at(timed.at_ms + timed.backoff_ms));
        break;
      case Event::kChanged:
        schedule.changed(at(timed.at_ms));
        break;
      case Event::kLost:
        schedule.lost(at(timed.at_ms));
        break;
      case Event::kCheckedClean:
        schedule.checked(at(timed.at_ms), false);
        break;
      case Event::kCheckedDirty:
        schedule.checked(at(timed.at_ms), true);
        break;
      case Event::kSynced:
        schedule.synced(at(timed.at_ms));
        break;
      case Event::kFailed:
        schedule.synced(at(timed.at_ms), at(timed.at_ms + timed.backoff_ms));
        break;
    }
  }
  const WatchDue expected{at(GetParam().due_ms), GetParam().step, GetParam().reason};
  const WatchDue due = schedule.next();
  EXPECT_EQ((due.at - at(0)) / milliseconds{1}, GetParam().due_ms);
  EXPECT_EQ(due, expected);
  EXPECT_EQ(schedule.pending(), GetParam().pending);
}

using enum Event;
constexpr auto kCheck = WatchStep::kCheck;
constexpr auto kSync = WatchStep::kSync;
constexpr auto kStart = WatchReason::kStart;
constexpr auto kChanges = WatchReason::kChanges;
constexpr auto kLostEvents = WatchReason::kLostEvents;
constexpr auto kInterval = WatchReason::kPullInterval;

INSTANTIATE_TEST_SUITE_P(
    Tables, WatchScheduleTest,
    ::testing::Values(
        ScheduleCase{"FirstSyncAtTheStart", {}, 0, kSync, kStart, false},
        ScheduleCase{"IdleAfterASyncWaitsThePullInterval",
                     {{kSynced, 1000}},
                     301000,
                     kSync,
                     kInterval,
                     false},
        ScheduleCase{"ChangeIsCheckedOnceSettled",
                     {{kSynced, 1000}, {kChanged, 5000}},
                     7000,
                     kCheck,
                     kChanges,
                     true},
        // Every write of a burst moves the time on: one check after the last.
        ScheduleCase{"BurstSettlesAfterItsLastWrite",
                     {{kSynced, 0}, {kChanged, 5000}, {kChanged, 5100}, {kChanged, 6900}},
                     8900,
                     kCheck,
                     kChanges,
                     true},
        ScheduleCase{"CheckWithChangesSyncsAtOnce",
                     {{kSynced, 0}, {kChanged, 5000}, {kCheckedDirty, 7000}},
                     7000,
                     kSync,
                     kChanges,
                     true},
        // The sync's own checkout, an unchanged save or an ignored file: nothing to commit.
        ScheduleCase{"CleanCheckLeavesOnlyTheInterval",
                     {{kSynced, 0}, {kChanged, 5000}, {kCheckedClean, 7000}},
                     300000,
                     kSync,
                     kInterval,
                     false},
        // A change that comes after the check found some is settled and checked again.
        ScheduleCase{"ChangeAfterTheCheckIsCheckedAgain",
                     {{kSynced, 0}, {kChanged, 5000}, {kCheckedDirty, 7000}, {kChanged, 7010}},
                     9010,
                     kCheck,
                     kChanges,
                     true},
        // What changed while a sync ran is passed after it: checked once settled.
        ScheduleCase{"ChangeDuringASyncIsFollowedByACheck",
                     {{kSynced, 0}, {kChanged, 5000}, {kSynced, 8000}, {kChanged, 8000}},
                     10000,
                     kCheck,
                     kChanges,
                     true},
        ScheduleCase{"SyncCoversTheChangesSeenBefore",
                     {{kSynced, 0}, {kChanged, 5000}, {kCheckedDirty, 7000}, {kSynced, 9000}},
                     309000,
                     kSync,
                     kInterval,
                     false},
        ScheduleCase{"LostEventsSkipTheCheck",
                     {{kSynced, 0}, {kLost, 5000}},
                     7000,
                     kSync,
                     kLostEvents,
                     true},
        ScheduleCase{"LostEventsSurviveACleanCheckOfLaterChanges",
                     {{kSynced, 0}, {kLost, 5000}, {kChanged, 6000}},
                     8000,
                     kSync,
                     kLostEvents,
                     true},
        // The interval's sync waits for a burst to settle rather than commit its middle.
        ScheduleCase{"IntervalWaitsForABurstAndTakesItAlong",
                     {{kSynced, 0}, {kChanged, 299500}},
                     301500,
                     kSync,
                     kInterval,
                     true},
        ScheduleCase{
            "ChangeAtTheStartWaitsForTheFirstSync", {{kChanged, 0}}, 2000, kSync, kStart, true},
        // A failure's back-off holds back the interval and the changes alike.
        ScheduleCase{
            "BackOffHoldsTheInterval", {{kFailed, 1000, 600000}}, 601000, kSync, kInterval, false},
        // The back-off an earlier run recorded holds the first sync.
        ScheduleCase{"BackOffAtTheStartHoldsTheFirstSync",
                     {{kHeld, 0, 90000}, {kChanged, 1000}},
                     90000,
                     kSync,
                     kStart,
                     true},
        ScheduleCase{"BackOffHoldsChanges",
                     {{kFailed, 1000, 60000}, {kChanged, 5000}},
                     61000,
                     kCheck,
                     kChanges,
                     true},
        ScheduleCase{"BackOffShorterThanTheSettleIsNoDelay",
                     {{kFailed, 1000, 1000}, {kChanged, 5000}},
                     7000,
                     kCheck,
                     kChanges,
                     true},
        ScheduleCase{"SuccessEndsTheBackOff",
                     {{kFailed, 0, 600000}, {kSynced, 1000}, {kChanged, 2000}},
                     4000,
                     kCheck,
                     kChanges,
                     true},
        // A time earlier than the last change (events read late) never moves the time back.
        ScheduleCase{"OlderChangeKeepsTheLaterTime",
                     {{kSynced, 0}, {kChanged, 9000}, {kChanged, 5000}},
                     11000,
                     kCheck,
                     kChanges,
                     true}),
    test::CaseName{});

}  // namespace
}  // namespace qel
