// Recording what the sync operations did in the persisted SyncSettings record: the failure
// bookkeeping (reason, time, counter, retry time), the missing-remote marking and the count of
// interrupted rebases that were aborted.
//
//   // A host that runs git itself can keep the record the way the sync operations do.
//   const qel::GitResult fetched = qel::run_git(args, std::nullopt, std::chrono::seconds{30});
//   qel::record_outcome(fetched);
//   std::cout << qel::failure_reason(qel::GitError{qel::GitError::Timeout{}});  // "timeout"
//
// The writers load the whole record, change a few fields and save the whole record, all under
// the settings lock (update_sync_settings of settings_file.h), so writers in several processes
// or threads never lose each other's updates, nor those of other parts of the tool that write
// the settings file through that header. They never report a bookkeeping failure: a record
// that cannot be loaded reads as the default record, and a failed save, or a lock that stayed
// taken for kSettingsLockWait, is ignored (the change is lost). Only home_dir()'s FatalError
// (no home directory can be found or created) passes through, as it does everywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qel/git/git_error.h"
#include "qel/git/run_git.h"
#include "qel/sync/sync_error.h"
#include "qel/sync_settings/sync_settings.h"

namespace qel {

// True when `stderr_text` shows that the remote repository is missing: it contains, compared
// case-sensitively as plain substrings and in this order, "Repository not found",
// "remote: Repository", "HTTP 404" or "404 Not Found".
[[nodiscard]] bool is_remote_404(std::string_view stderr_text) noexcept;

// True when a push that git refused (its standard error `stderr_text`) was refused because
// origin's branch moved since the last fetch, so that another pull and push can succeed: git's
// marker "[rejected]" (a push that is not a fast-forward, which git does not translate), or
// the remote's "[remote rejected]" with "failed to update ref" (another push came between the
// advertisement of the refs and the update).
[[nodiscard]] bool is_push_rejected_as_stale(std::string_view stderr_text) noexcept;

// The retry back-off for a counted failure; `index` is the failure count after the increment,
// minus one: 60 s, 300 s, 900 s, 3600 s, 21600 s, and 86400 s for index 5 and above.
[[nodiscard]] std::chrono::seconds retry_delay(std::uint32_t index) noexcept;

// The failure reason of a missing remote: "remote-404".
inline constexpr std::string_view kMissingRemoteReason = "remote-404";

// Whether `record` says the remote repository was missing at the last failure: state failing
// with kMissingRemoteReason.
[[nodiscard]] bool records_missing_remote(const SyncSettings& record) noexcept;

// The text stored as last_failure_reason for `error`: for a git run's error "remote-404"
// (Nonzero whose text is_remote_404), "spawn-failed", "timeout", "nonzero: " followed by the
// error text trimmed of Unicode white space (so an empty text gives "nonzero: " with its blank),
// "io: " followed by the system's message for the error, or "cancelled"; "busy"; or "refused: "
// followed by the refusal's text (the sync operations never record those three). The text is
// kept whole, however long.
[[nodiscard]] std::string failure_reason(const SyncError& error);

// Returns `record` with the outcome `result` of one git run (a GitResult converts), or of a
// sync operation, applied at the time `now` (timestamp text). Pure; record_outcome is this
// between a load and a save.
//   - success: consecutive_failures 0; last_failure_reason, last_failure_ts and
//     next_retry_after_ts absent. state stays.
//   - Nonzero with a missing remote: state failing, reason "remote-404", last_failure_ts `now`;
//     consecutive_failures and next_retry_after_ts stay.
//   - any other error: consecutive_failures + 1 (saturating at 4294967295), last_failure_ts
//     `now`, the reason of failure_reason, next_retry_after_ts `now` plus
//     retry_delay(new count - 1). state stays.
// Other fields are never touched.
[[nodiscard]] SyncSettings apply_outcome(SyncSettings record,
                                         const std::expected<std::string, SyncError>& result,
                                         std::string_view now);

// Loads the record, applies `result` (the result of a git run; success output is not looked
// at) at now_rfc3339(), taken once, and saves it, under the settings lock.
// Blocks on the settings lock (at most kSettingsLockWait) and the settings file. Never throws
// (home_dir()'s FatalError aside): when memory runs out, for the copies of a large error text, the
// update is lost as with a failed save.
void record_outcome(const GitResult& result);

// Loads the record, adds 1 to recovered_aborts (saturating at 4294967295) and saves it, under
// the settings lock. No other field changes. Blocks on the settings lock (at most
// kSettingsLockWait) and the settings file.
void record_recovered_abort();

// The back-off rule: while `record`'s retry time lies after `now`, how long until then (rounded
// up to whole seconds, so never zero); nothing when a sync is due (no retry time, one that has
// passed, or one that is not a timestamp, so that a damaged record never stops syncing for
// good). Pure. What a host that syncs on a timer checks before it starts a sync; due_in
// (working_copy_list.h) asks it of a working copy's own record.
[[nodiscard]] std::optional<std::chrono::seconds> time_until_due(
    const SyncSettings& record, std::chrono::system_clock::time_point now);

}  // namespace qel
