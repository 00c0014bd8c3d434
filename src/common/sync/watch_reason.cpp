/*
 * Gives each watch reason a fixed text; a value outside the enumeration gets the same text as
 * kChanges.
 */
#include "qel/sync/watch_reason.h"

namespace qel {

const char* watch_reason_name(WatchReason reason) noexcept {
  switch (reason) {
    case WatchReason::kStart:
      return "start";
    case WatchReason::kChanges:
      return "changes";
    case WatchReason::kLostEvents:
      return "lost events";
    case WatchReason::kPullInterval:
      return "interval";
  }
  return "changes";
}

}  // namespace qel
