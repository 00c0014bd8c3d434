// Why the watch of a working copy (qel/sync/watch.h) ran a sync, and the word the tool shows for
// it.
//
//   std::cout << qel::watch_reason_name(qel::WatchReason::kPullInterval);  // "interval"
#pragma once

#include <cstdint>

namespace qel {

// Why a sync of the watch ran.
enum class WatchReason : std::uint8_t {
  kStart,         // the first sync, as the watch starts
  kChanges,       // files changed, and the check found changes to commit
  kLostEvents,    // changes may have gone unseen (see WatchNotice)
  kPullInterval,  // the pull interval passed
};

// The name of a reason, as the tool shows it: "start", "changes", "lost events", "interval".
[[nodiscard]] const char* watch_reason_name(WatchReason reason) noexcept;

}  // namespace qel
