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

#include <cstdint>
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
  // Another sync operation of the same working copy is running (in this process or another),
  // so this one ran no git. Nothing is recorded for it.
  struct Busy {
    friend bool operator==(const Busy&, const Busy&) = default;
  };

  // Why a sync operation would not go on. No git wrote these: the operation decided so itself
  // before it changed anything it was not sure to put back.
  enum class Refusal : std::uint8_t {
    // The branch text is one git would misread (an option, a refspec, a pattern).
    kInvalidBranch,
    // The directory holds no readable ".git".
    kNotAWorkingCopy,
    // A rebase, merge, cherry-pick, revert, `git am` or bisect a person started waits for them.
    kOperationInProgress,
    // HEAD is detached, names another branch than the one asked for, or cannot be read.
    kNotCheckedOut,
    // The branch was deleted on origin after this working copy fetched it.
    kDeletedOnOrigin,
    // A conflict the sync will not settle by itself; the text names the paths and what to do.
    // The pull undid its rebase first and records this as a failed pull.
    kUnsettledConflict,
    // Changes made after an earlier pull's rebase stopped cannot be kept, so that rebase is
    // not undone. Recorded as a failed pull.
    kCannotKeepChanges,
    // Origin changed a path that holds changes not committed here, and the sync was not asked
    // to commit them: it changed nothing. The text names the paths. Not recorded.
    kLocalChangesInTheWay,
    // Files were saved again every time the sync was about to move the working tree, as often
    // as it tries: it brought nothing in. Not recorded; the next sync tries again.
    kBeingEdited,
  };
  // The operation refused to go on, having run no git that changed anything and recorded
  // nothing (but for the two refusals above that say otherwise); `text` says what is wrong and
  // what to do, in quoted form where it names a branch or a path.
  struct Refused {
    Refusal reason = Refusal::kNotAWorkingCopy;
    std::string text;
    friend bool operator==(const Refused&, const Refused&) = default;
  };

  // The variants in this order: SpawnFailed, Timeout, Nonzero, Io, Cancelled, Busy, Refused.
  std::variant<SpawnFailed, Timeout, Nonzero, Io, Cancelled, Busy, Refused> kind;

  friend bool operator==(const GitError&, const GitError&) = default;
};

// The diagnostic text form: `SpawnFailed`, `Timeout`, `Nonzero { stderr: "..." }` with the
// text in quoted form (quote_escaped), `Io(<category>:<value> "<message>")`, `Cancelled`,
// `Busy` and `Refused { "<text>" }`.
[[nodiscard]] std::string to_diagnostic_string(const GitError& error);

// Writes the diagnostic text form; lets test frameworks print errors.
std::ostream& operator<<(std::ostream& out, const GitError& error);

}  // namespace qel
