/*
 * Renders a GitError as text by visiting the alternative held in `kind`; the stream operator
 * prints that same string, so the two forms cannot differ.
 */
#include "qel/git/git_error.h"

#include <type_traits>

#include "common/base/text/utf8.h"

namespace qel {

std::string to_diagnostic_string(const GitError& error) {
  return std::visit(
      [](const auto& variant) -> std::string {
        using Variant = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<Variant, GitError::SpawnFailed>) {
          return "SpawnFailed";
        } else if constexpr (std::is_same_v<Variant, GitError::Timeout>) {
          return "Timeout";
        } else if constexpr (std::is_same_v<Variant, GitError::Nonzero>) {
          // No decoding here, unlike for Io below: classify_run has already passed the standard
          // error through decode_lossy.
          return "Nonzero { stderr: " + quote_escaped(variant.stderr_text) + " }";
        } else if constexpr (std::is_same_v<Variant, GitError::Cancelled>) {
          return "Cancelled";
        } else {
          // An alternative added to the variant without a branch of its own above stops the build
          // here rather than being printed as Io.
          static_assert(std::is_same_v<Variant, GitError::Io>);
          // The system's message may come in a locale's encoding; quote_escaped needs UTF-8.
          return "Io(" + std::string(variant.error.category().name()) + ":" +
                 std::to_string(variant.error.value()) + " " +
                 quote_escaped(decode_utf8_lossy(variant.error.message())) + ")";
        }
      },
      error.kind);
}

std::ostream& operator<<(std::ostream& out, const GitError& error) {
  return out << to_diagnostic_string(error);
}

}  // namespace qel
