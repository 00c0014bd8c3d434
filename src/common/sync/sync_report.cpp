/*
 * Gives the lower-case word for a settled side.
 */
#include "qel/sync/sync_report.h"

namespace qel {

std::string_view to_string(SettledSide side) noexcept {
  switch (side) {
    case SettledSide::kLocal:
      return "local";
    case SettledSide::kRemote:
      return "remote";
    case SettledSide::kBoth:
      return "both";
  }
  // Reached only by a value that no case names.
  return "local";
}

}  // namespace qel
