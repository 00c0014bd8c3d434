/*
 * Looks into a SyncError's variant, to hand out the git failure it may hold or to render it as
 * diagnostic text.
 */
#include "qel/sync/sync_error.h"

#include <type_traits>

#include "common/base/text/utf8.h"

namespace qel {

// Null for Busy and Refused; otherwise the pointer is into `error` and lives no longer than it.
const GitError* git_error(const SyncError& error) {
  return std::get_if<GitError>(&error.kind);
}

std::string to_diagnostic_string(const SyncError& error) {
  return std::visit(
      [](const auto& variant) -> std::string {
        using Variant = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<Variant, GitError>) {
          return to_diagnostic_string(variant);
        } else if constexpr (std::is_same_v<Variant, SyncError::Busy>) {
          return "Busy";
        } else {
          // A new alternative stops the build here until it gets its own branch.
          static_assert(std::is_same_v<Variant, SyncError::Refused>);
          return "Refused { " + quote_escaped(variant.text) + " }";
        }
      },
      error.kind);
}

std::ostream& operator<<(std::ostream& out, const SyncError& error) {
  return out << to_diagnostic_string(error);
}

}  // namespace qel
