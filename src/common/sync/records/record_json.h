// The text of a working copy's record file, and the key that names the file: the pure part of
// working_copy_records.h, tested from tables.
//
// A record file holds one JSON object, read by the strict rules of json_text.h:
//   {
//     "path": "/home/me/notes",
//     "git_dir": "/home/me/notes/.git",
//     "branch": "main",
//     "first_attempt_ts": "2025-03-14T09:21:53Z",
//     "last_attempt_ts": "2025-03-14T09:26:53Z",
//     "last_success_ts": "2025-03-14T09:26:53Z",
//     "sync": { the ten members of the SyncSettings record, as settings.json holds them }
//   }
// Reading: "path" and "git_dir" are required non-empty strings; "branch" and the three times
// are a string or null (absent), or missing; "sync" is read by the rules of
// sync_settings_from_json (sync_settings_json.h), a missing one is the default record. Other
// members are skipped. Anything else rejects the whole file with a one-line reason.
// Writing replaces the known members in their place, appends missing ones in the order above,
// and keeps every other member with its value and in its place (a newer version's members
// survive an older version's write).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/sync_settings/json_text.h"
#include "qel/sync/working_copy_records.h"

namespace qel {

// The text whose hash names the record of a git directory given as the UTF-8 text of an
// absolute, resolved path: with `windows`, every "\" becomes "/" and ASCII letters are lower
// case; then a trailing "/" is dropped unless the text is a root ("/", "c:/").
[[nodiscard]] std::string record_key_text(std::string_view path_text, bool windows);

// The 64-bit FNV-1a hash of `text`'s bytes.
[[nodiscard]] std::uint64_t fnv1a_64(std::string_view text) noexcept;

// The file name of the record whose key text is `key_text`: 16 lower-case hexadecimal digits
// of fnv1a_64(key_text) and ".json".
[[nodiscard]] std::string record_file_name(std::string_view key_text);

// Whether `name` has the form of record_file_name's results.
[[nodiscard]] bool is_record_file_name(std::string_view name) noexcept;

// The record a file's bytes hold, or the reason (one line) why they hold none.
[[nodiscard]] std::expected<WorkingCopyRecord, std::string> working_copy_record_from_text(
    std::string_view bytes);

// `record` as the JSON object of its file, members in the order above.
[[nodiscard]] Json working_copy_record_to_json(const WorkingCopyRecord& record);

// One entry of the list of the records (working_copy_list.h): the members of `entry`'s record
// as working_copy_record_to_json names and writes them, with the list's own among them: after
// "branch", "state" (`state`), "found", "record_file" and "error" (why the record cannot be
// read, or null); before "sync", "stale" and "conflict_copies" (null when not given). Every
// member of the record is null when it cannot be read.
[[nodiscard]] Json listed_record_json(const StoredWorkingCopyRecord& entry, std::string_view state,
                                      std::optional<bool> stale,
                                      std::optional<std::size_t> conflict_copies);

// A record file's new text: the record `current` holds (a default record when nothing is
// there), with path and git_dir set to `path` and `git_dir`, changed by `change`, written into
// `current`'s object as described above. Fails with the reason when `current` holds no
// readable record; `change` is not called then.
[[nodiscard]] std::expected<std::string, std::string> changed_record_text(
    const std::optional<std::string>& current, const std::filesystem::path& path,
    const std::filesystem::path& git_dir, const std::function<void(WorkingCopyRecord&)>& change);

}  // namespace qel
