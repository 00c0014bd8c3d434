#include "common/sync/watch_schedule.h"

#include <algorithm>

namespace qel {

WatchSchedule::WatchSchedule(std::chrono::milliseconds settle, std::chrono::milliseconds pull_every,
                             time_point start) noexcept
    : settle_(settle), pull_every_(pull_every), next_pull_(start) {}

void WatchSchedule::changed(time_point at) noexcept {
  // A change after a clean check or a found one needs a look of its own once it settles.
  pending_ = true;
  confirmed_ = false;
  last_change_ = std::max(last_change_, at);
}

void WatchSchedule::lost(time_point at) noexcept {
  changed(at);
  lost_ = true;
}

void WatchSchedule::checked(time_point at, bool has_changes) noexcept {
  static_cast<void>(at);
  if (has_changes) {
    confirmed_ = true;
  } else {
    pending_ = false;
  }
}

void WatchSchedule::synced(time_point at, std::optional<time_point> retry_at) noexcept {
  pending_ = false;
  confirmed_ = false;
  lost_ = false;
  next_pull_ = at + pull_every_;
  pull_reason_ = WatchReason::kPullInterval;
  retry_at_ = retry_at;
}

WatchDue WatchSchedule::next() const noexcept {
  WatchDue due{.at = next_pull_, .step = WatchStep::kSync, .reason = pull_reason_};
  if (pending_) {
    const time_point settled = last_change_ + settle_;
    if (settled >= next_pull_) {
      // The interval's sync waits for the burst to settle and takes the changes along.
      due.at = settled;
      if (lost_) {
        due.reason = WatchReason::kLostEvents;
      }
    } else if (lost_) {
      due = {.at = settled, .step = WatchStep::kSync, .reason = WatchReason::kLostEvents};
    } else {
      due = {.at = settled,
             .step = confirmed_ ? WatchStep::kSync : WatchStep::kCheck,
             .reason = WatchReason::kChanges};
    }
  }
  if (retry_at_ && due.at < *retry_at_) {
    due.at = *retry_at_;
  }
  return due;
}

}  // namespace qel
