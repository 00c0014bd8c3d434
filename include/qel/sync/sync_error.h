// Why a sync operation (push, pull, commit, sync, status, watch) did not do what it was asked:
// the error of one of its git runs, passed through unchanged, another sync of the working copy
// running, or a refusal the operation decided on itself. The git runner never produces the last
// two; only the sync operations do.
//
//   const auto synced = qel::sync_branch("/home/me/notes");
//   if (!synced) {
//     const qel::SyncError& error = synced.error();
//     if (const auto* refused = std::get_if<qel::SyncError::Refused>(&error.kind)) {
//       std::cerr << refused->text << '\n';  // what is wrong and what to do
//     } else if (const qel::GitError* failed = qel::git_error(error)) {
//       std::cerr << "git failed: " << *failed << '\n';  // e.g. Timeout
//     }
//     std::cerr << error << '\n';  // the diagnostic form, e.g. Busy
//   }
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

#include "qel/git/git_error.h"

namespace qel {

struct SyncError {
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

  // The variants in this order: the error of a git run (unchanged), Busy, Refused.
  std::variant<GitError, Busy, Refused> kind;

  // Implicit on purpose: the error of a git run passes through a sync operation unchanged.
  SyncError(GitError error) : kind(std::move(error)) {}
  SyncError(Busy busy) : kind(busy) {}
  SyncError(Refused refused) : kind(std::move(refused)) {}

  friend bool operator==(const SyncError&, const SyncError&) = default;
};

// The error of the git run this is, or nullptr (Busy, Refused).
[[nodiscard]] const GitError* git_error(const SyncError& error);

// The diagnostic text form: a git run's error as to_diagnostic_string(const GitError&) gives it
// (`SpawnFailed`, `Timeout`, `Nonzero { stderr: "..." }`, `Io(...)`, `Cancelled`), `Busy`, and
// `Refused { "<text>" }` with the text in quoted form (quote_escaped).
[[nodiscard]] std::string to_diagnostic_string(const SyncError& error);

// Writes the diagnostic text form; lets test frameworks print errors.
std::ostream& operator<<(std::ostream& out, const SyncError& error);

}  // namespace qel
