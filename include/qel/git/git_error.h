// Why a git run produced no output text, and the diagnostic text form shown in failure
// messages.
//
//   const qel::GitResult result = qel::run_git(args, std::nullopt, std::chrono::seconds{30});
//   if (!result) {
//     if (const auto* failed = std::get_if<qel::GitError::Nonzero>(&result.error().kind)) {
//       std::cerr << "git said: " << failed->stderr_text;
//     }
//     std::cerr << result.error() << '\n';  // the diagnostic form, e.g. Timeout
//   }
#pragma once

#include <ostream>
#include <string>
#include <system_error>
#include <variant>

namespace qel {

struct GitError {
  // git could not be started; the system's reason is dropped.
  struct SpawnFailed {
    friend bool operator==(const SpawnFailed&, const SpawnFailed&) = default;
  };
  // The time limit ran out; what git wrote and its exit status are dropped.
  struct Timeout {
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  // git exited with a status other than 0; its whole standard error, decoded leniently as
  // UTF-8 and not trimmed. (Not named `stderr`: that is a macro on some platforms.)
  struct Nonzero {
    std::string stderr_text;
    friend bool operator==(const Nonzero&, const Nonzero&) = default;
  };
  // Collecting git's output, waiting for it or reading its exit status failed.
  struct Io {
    std::error_code error;
    friend bool operator==(const Io&, const Io&) = default;
  };

  // The caller asked the operation to stop (its std::stop_token) and git was stopped, or was
  // never started. Not a fault of the remote: the sync operations record nothing for it.
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };

  // The variants in this order: SpawnFailed, Timeout, Nonzero, Io, Cancelled.
  std::variant<SpawnFailed, Timeout, Nonzero, Io, Cancelled> kind;

  friend bool operator==(const GitError&, const GitError&) = default;
};

// The diagnostic text form: `SpawnFailed`, `Timeout`, `Nonzero { stderr: "..." }` with the
// text in quoted form (quote_escaped), `Io(<category>:<value> "<message>")` and `Cancelled`.
[[nodiscard]] std::string to_diagnostic_string(const GitError& error);

// Writes the diagnostic text form; lets test frameworks print errors.
std::ostream& operator<<(std::ostream& out, const GitError& error);

}  // namespace qel
