// Each working copy's own sync record, for hosts that sync several working copies on one machine
// (the qel-sync tool, one timer per working copy): the failure bookkeeping of the SyncSettings
// record (reason, counter, back-off, aborted rebases) kept apart per working copy, plus when it
// was last tried and last synced successfully. The sync operations write it when their
// SyncOptions name SyncRecord::kWorkingCopy; the "sync" record of settings.json is then left
// as it is. What a host asks of the records (how each stands, freshness, whether one is due,
// their JSON) is answered in working_copy_list.h.
//
//   const qel::SyncOptions options{.record = qel::SyncRecord::kWorkingCopy};
//   if (qel::due_in("/home/me/notes", std::chrono::system_clock::now())) {
//     return;  // backing off after a failure (working_copy_list.h)
//   }
//   qel::pull_branch("main", "/home/me/notes", options);
//   if (const auto all = qel::list_working_copy_records()) {
//     for (const qel::StoredWorkingCopyRecord& entry : *all) { /* ... */ }
//   }
//
// Where the records live: one file per working copy, "working-copies/<key>.json" in the home
// directory (home_dir(), settings_file.h), where <key> is 16 lower-case hexadecimal digits of
// a hash of the working copy's git directory (working_copy_record_file). A working copy that is
// moved gets a new record at its new place; the old one stays, listed with found == false,
// until forget_missing_working_copies() removes it.
//
// Writers take one lock between processes (and threads), the file "working-copies/records.lock"
// (FileLock, created by the first writer and never deleted), for one read, change and atomic
// replacement of one record file, so writers in any number of processes lose no update. A writer
// waits for the lock at most kSettingsLockWait. Readers take no lock: each replacement is
// atomic, so a read sees one whole file. What a crash leaves is what it leaves of the settings
// file (settings_file.h): the old or the new record, and at most a stray temporary file that the
// next write removes.
//
// A record file that cannot be read as a record (not UTF-8, not JSON, truncated, not an object,
// or a member of the wrong shape) is reported by the readers with the reason, and never
// overwritten: the next write renames it to "<key>.json.unreadable-<YYYYMMDDTHHMMSSZ>" beside
// it and starts the working copy's record afresh. No other working copy's record is touched.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qel/git/run_git.h"
#include "qel/sync/outcome.h"
#include "qel/sync/sync_error.h"
#include "qel/sync_settings/sync_settings.h"

namespace qel {

// One working copy's record, a plain value. Timestamps are timestamp texts (timestamp.h).
struct WorkingCopyRecord {
  // The working copy's top and its git directory as its last sync named them, absolute.
  std::filesystem::path path{};
  std::filesystem::path git_dir{};
  // The branch its last sync named, when it named one.
  std::optional<std::string> branch{};
  // When an outcome was recorded first and last, and when the last success was recorded that
  // completed what its caller asked for (a pull that a push follows completes nothing yet).
  std::optional<std::string> first_attempt_ts{};
  std::optional<std::string> last_attempt_ts{};
  std::optional<std::string> last_success_ts{};
  // The failure bookkeeping, kept by the rules of apply_outcome and record_recovered_abort
  // (outcome.h). Its other fields (remote_url, the prompt times) are carried along unused.
  SyncSettings sync{};

  friend bool operator==(const WorkingCopyRecord&, const WorkingCopyRecord&) = default;
};

// Returns `record` with the outcome `result` of one git run or sync operation applied at `now`
// (timestamp text): `sync` as apply_outcome (outcome.h) changes it; last_attempt_ts `now`,
// first_attempt_ts `now` when absent; on success and when `completes`, last_success_ts `now`.
// Pure.
[[nodiscard]] WorkingCopyRecord apply_outcome(WorkingCopyRecord record,
                                              const std::expected<std::string, SyncError>& result,
                                              std::string_view now, bool completes = true);

// A record as its file holds it.
struct StoredWorkingCopyRecord {
  // The record's file (working_copy_record_file).
  std::filesystem::path file;
  // The record, or why the file cannot be read, as one line: "not valid UTF-8", "not JSON
  // (<where>)", "not a JSON object", "member \"sync\": <rule broken>", "cannot be read: <the
  // system's message>". The next write sets such a file aside (see above).
  std::expected<WorkingCopyRecord, std::string> record;
  // Whether the working copy is still there: its git directory is a directory. False for a
  // record that cannot be read.
  bool found = false;
};

// The directory of the records: home_dir()/"working-copies". Creates nothing but the home
// directory; home_dir()'s FatalError passes through.
[[nodiscard]] std::filesystem::path working_copy_records_dir();

// The file of the record of the working copy whose git directory is `git_dir`:
// home_dir()/"working-copies"/"<key>.json". The key is the FNV-1a 64-bit hash of the git
// directory's absolute path with links resolved as far as it exists (weakly_canonical), in
// UTF-8 with "/" as separator and no trailing one, and on Windows with ASCII letters in lower
// case (its file systems ignore case), so every spelling of one directory names one record.
// Creates nothing but the home directory; home_dir()'s FatalError passes through.
[[nodiscard]] std::filesystem::path working_copy_record_file(const std::filesystem::path& git_dir);

// The record of the working copy whose top is `repo` (or of the directory where a sync of
// `repo` records: read_layout of working_copy.h finds its git directory). When none is stored
// yet, a record with path and git_dir filled in and nothing else (no attempt). Fails with a
// short text when `repo` holds no working copy. Reads the file system only; takes no lock.
// home_dir()'s FatalError passes through.
[[nodiscard]] std::expected<StoredWorkingCopyRecord, std::string> load_working_copy_record(
    const std::filesystem::path& repo);

// Every stored record, readable ones sorted by the text of their path, then the unreadable
// ones by file name. Only files named "<16 hexadecimal digits>.json" count; the lock file,
// temporary files and files set aside are skipped. An empty list when there is no records
// directory yet. Takes no lock. Fails with the system's error when the directory cannot be
// read. home_dir()'s FatalError passes through.
[[nodiscard]] std::expected<std::vector<StoredWorkingCopyRecord>, std::error_code>
list_working_copy_records();

// Changes the record of the working copy `repo` (its top) whose git directory is `git_dir` in
// one step under the records lock: reads it (a default record when there is none; an
// unreadable file is set aside first), sets path and git_dir to these (absolute), calls
// `change` and replaces the file atomically. Creates the records directory when missing.
// Errors: std::errc::timed_out when the lock stayed taken for kSettingsLockWait;
// resource_deadlock_would_occur when called from inside `change`; otherwise the system's error
// of the lock, of setting an unreadable file aside, of the read or of the write (see
// update_file in the settings store), or not_enough_memory. Blocks on the lock and the file.
// home_dir()'s FatalError passes through.
[[nodiscard]] std::expected<void, std::error_code> update_working_copy_record(
    const std::filesystem::path& repo, const std::filesystem::path& git_dir,
    const std::function<void(WorkingCopyRecord&)>& change);

// Removes, under the records lock, the records whose working copy is not found (a readable
// record whose git directory is no directory any more: moved or deleted, or on a drive that is
// not mounted). Returns how many were removed. Unreadable files stay. Errors as
// update_working_copy_record, and the system's error of a removal (the count so far is lost).
[[nodiscard]] std::expected<std::size_t, std::error_code> forget_missing_working_copies();

}  // namespace qel
