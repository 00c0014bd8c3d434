// What a host that syncs several working copies asks of their own records
// (working_copy_records.h): how each one stands (listed_state), whether it has gone too long
// without a successful sync (is_stale), how long a working copy's back-off still holds its next
// sync (due_in), and the records as JSON for scripts (working_copy_list_json, and
// working_copy_detail_json for one working copy beside its status). All but due_in are pure:
// the records and the time come in.
//
//   const auto now = std::chrono::system_clock::now();
//   if (const auto wait = qel::due_in("/home/me/notes", now)) {
//     return;  // backing off after a failure, for *wait more
//   }
//   if (const auto all = qel::list_working_copy_records()) {
//     for (const qel::StoredWorkingCopyRecord& entry : *all) {
//       std::cout << qel::listed_state_text(qel::listed_state(entry))
//                 << (qel::is_stale(entry, now, std::chrono::hours{24}) ? " (stale)\n" : "\n");
//     }
//     std::cout << qel::working_copy_list_json(*all, {}, now, std::nullopt);
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/sync/status.h"
#include "qel/sync/working_copy_records.h"

namespace qel {

// How a listed working copy stands.
enum class ListedState : std::uint8_t {
  kOk,          // its last recorded outcome was a success, or nothing failed yet
  kFailing,     // its last recorded outcome was a failure
  kNoRemote,    // its last failure was a missing remote repository (records_missing_remote)
  kGone,        // its git directory is not there any more (moved or deleted)
  kUnreadable,  // its record file cannot be read
};

// How `entry` stands: kUnreadable when its record cannot be read, else kGone when its working
// copy is not found, else by the record's last failure, which a success clears: kNoRemote when
// records_missing_remote (outcome.h) holds for its bookkeeping, kFailing for any other recorded
// failure reason, kOk without one.
[[nodiscard]] ListedState listed_state(const StoredWorkingCopyRecord& entry) noexcept;

// The word of `state`, as the list's JSON writes it: "ok", "failing", "no remote", "gone" or
// "unreadable".
[[nodiscard]] std::string_view listed_state_text(ListedState state) noexcept;

// The time that the freshness of `record` counts from, as the record holds it (maybe no
// timestamp): its last success, or without one its first attempt; nothing when it has neither
// (it was never synced).
[[nodiscard]] const std::optional<std::string>& fresh_since(
    const WorkingCopyRecord& record) noexcept;

// The freshness rule: whether `entry` has gone `stale_after` or longer at `now` without a
// successful sync, counted from fresh_since. A record without that time (never synced), or
// whose time there is not a timestamp, is stale. A working copy that is gone is never stale, so
// a moved or deleted one leaves no alarm behind; an unreadable record always is, as its
// freshness is unknown. Pure.
[[nodiscard]] bool is_stale(const StoredWorkingCopyRecord& entry,
                            std::chrono::system_clock::time_point now,
                            std::chrono::milliseconds stale_after);

// Whether the working copy whose top is `repo` is due for a sync at `now`: how long the back-off
// after its last failure still holds the next sync (time_until_due of its own record, rounded
// up to whole seconds, so never zero), or nothing when a sync is due now. Also nothing when no
// record is stored for it yet, when its record file cannot be read (the next sync sets the file
// aside and starts afresh) and when `repo` holds no working copy (the sync then says why), so
// that a missing or damaged record never stops syncing. What a host that syncs on a timer asks
// before it starts a sync, and what the watch asks after a failed one. Reads the working copy's
// layout once and its record file; takes no lock and starts no git. home_dir()'s FatalError
// passes through.
[[nodiscard]] std::optional<std::chrono::seconds> due_in(const std::filesystem::path& repo,
                                                         std::chrono::system_clock::time_point now);

// The conflict copies found in the tree of a listed working copy (find_conflict_copies,
// status.h); nothing when it was not looked at (it is gone, or its record cannot be read).
// working_copy_list_json takes one per entry, in the entries' order; an entry without one
// counts as not looked at.
using FoundCopies = std::optional<std::vector<std::string>>;

// The list of `entries` (as list_working_copy_records gives them) for scripts, ending with a
// line break: an object whose one member "working_copies" is an array with an object per
// entry, in the order given:
//   "path", "git_dir", "branch": texts or null (null for an unreadable record);
//   "state": listed_state_text; "found": whether the working copy is there;
//   "record_file": the file; "error": why it cannot be read, or null;
//   "first_attempt_ts", "last_attempt_ts", "last_success_ts": texts or null;
//   "stale": is_stale when `stale_after` is given, else null;
//   "conflict_copies": how many `copies` holds for it, or null when it was not looked at;
//   "sync": the failure bookkeeping as settings.json stores its record (null when unreadable).
// The record's members are named and written as its file holds them. Pretty-printed as the
// settings file is (two spaces per level). Throws nothing but std::bad_alloc.
[[nodiscard]] std::string working_copy_list_json(
    std::span<const StoredWorkingCopyRecord> entries, std::span<const FoundCopies> copies,
    std::chrono::system_clock::time_point now,
    std::optional<std::chrono::milliseconds> stale_after);

// One working copy's record beside its status (read_working_copy_status, status.h), for
// scripts, ending with a line break: an object with "record", the entry as
// working_copy_list_json shows one (its "conflict_copies" the count of the status's), and
// "working_copy": "top"; "branch" (text or null) and "branch_error" (why there is none, or
// null); "ahead", "behind" (numbers or null); "stash_entries"; "conflict_copies", the array of
// the copies' paths. Pretty-printed as working_copy_list_json. Throws nothing but
// std::bad_alloc.
[[nodiscard]] std::string working_copy_detail_json(
    const StoredWorkingCopyRecord& entry, const WorkingCopyStatus& status,
    std::chrono::system_clock::time_point now,
    std::optional<std::chrono::milliseconds> stale_after);

}  // namespace qel
