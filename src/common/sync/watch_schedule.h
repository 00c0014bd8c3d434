// When the watch (qel/sync/watch.h) runs its next step, from the changes it saw and the syncs it
// ran: pure, driven by the times it is given, so that tables of timed events test it without a
// clock or a file.
//
// The rules: a change is handled once no change has come for the settle time; it is first
// checked (the working copy may hold nothing to commit: the sync's own writes, a file saved
// unchanged, an ignored file), and synced when the check finds changes. Lost events skip the
// check. A sync is due anyway a pull interval after the last one ended (and at the start); when
// that comes while changes are still settling, it waits for them and takes them along, so that a
// sync never commits the middle of a burst. Nothing runs before the back-off after a failure ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "qel/sync/watch_reason.h"

namespace qel {

// What the watch does next.
enum class WatchStep : std::uint8_t {
  kCheck,  // ask git whether the working copy holds changes (no network)
  kSync,   // sync, committing the changes first
};

struct WatchDue {
  std::chrono::steady_clock::time_point at;
  WatchStep step = WatchStep::kSync;
  WatchReason reason = WatchReason::kStart;

  friend bool operator==(const WatchDue&, const WatchDue&) = default;
};

class WatchSchedule {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // A schedule whose first sync is due at `start`.
  WatchSchedule(std::chrono::milliseconds settle, std::chrono::milliseconds pull_every,
                time_point start) noexcept;

  // A file changed at `at`.
  void changed(time_point at) noexcept;
  // Changes may have gone unseen at `at`: the next sync skips the check.
  void lost(time_point at) noexcept;
  // The check ran at `at` and found changes to commit, or none. Changes seen after the check
  // began must be passed to changed() after this call.
  void checked(time_point at, bool has_changes) noexcept;
  // A sync ended at `at`; `retry_at` is when the back-off after its failure ends (nothing runs
  // before). Every change seen before covered; changes seen since are passed after this call.
  void synced(time_point at, std::optional<time_point> retry_at = std::nullopt) noexcept;

  // Nothing runs before `until` (the back-off of an earlier failure, found at the start).
  void hold_until(time_point until) noexcept { retry_at_ = until; }

  // What is due next and when: always something, as the pull interval never ends.
  [[nodiscard]] WatchDue next() const noexcept;
  // Whether changes wait to be checked or synced.
  [[nodiscard]] bool pending() const noexcept { return pending_; }

 private:
  std::chrono::milliseconds settle_;
  std::chrono::milliseconds pull_every_;
  time_point next_pull_;
  WatchReason pull_reason_ = WatchReason::kStart;
  std::optional<time_point> retry_at_;
  bool pending_ = false;    // changes seen and not yet covered by a sync or a clean check
  bool confirmed_ = false;  // the check found them
  bool lost_ = false;       // changes may have gone unseen
  time_point last_change_{};
};

}  // namespace qel
