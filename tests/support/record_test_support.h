// Working copies' records as list_working_copy_records gives them, for the tests of what the
// library and the tool make of a list: plain values, no file behind them. Times are set around
// kListedNow.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel/sync/working_copy_list.h"
#include "qel/sync/working_copy_records.h"

namespace qel::test {

// 2025-03-14T12:00:00Z: the time the listed records are looked at.
inline constexpr std::chrono::sys_seconds kListedNow{std::chrono::seconds{1741953600}};

// A readable record of the working copy `path` (UTF-8), which is there: first attempt
// 2025-01-01T00:00:00Z, last success `success`, last attempt `success` or an hour before
// kListedNow, file "/h/wc/<last part of path>.json".
[[nodiscard]] StoredWorkingCopyRecord listed_entry(const char* path,
                                                   std::optional<std::string> success,
                                                   std::optional<std::string> branch = "main");

// `stored` after `failures` failures in a row, the last at 2025-03-14T11:59:00Z with `reason`,
// backing off until `retry`; failing as apply_outcome marks a missing remote when `reason` is
// kMissingRemoteReason.
[[nodiscard]] StoredWorkingCopyRecord failing_entry(StoredWorkingCopyRecord stored,
                                                    std::uint32_t failures, const char* reason,
                                                    std::optional<std::string> retry);

// `stored` whose working copy is not found any more.
[[nodiscard]] StoredWorkingCopyRecord gone_entry(StoredWorkingCopyRecord stored);

// The file "/h/wc/0123456789abcdef.json", which is "not JSON (unexpected end of input)".
[[nodiscard]] StoredWorkingCopyRecord unreadable_entry();

// "/home/me/fresh": stored, but without any attempt.
[[nodiscard]] StoredWorkingCopyRecord never_synced_entry();

// "/home/me/young": never synced successfully, first tried at `when`.
[[nodiscard]] StoredWorkingCopyRecord first_attempt_entry(const char* when);

// One of each, in the order list_working_copy_records sorts them: "/home/me/dotfiles"
// failing (3 in a row, last success 2 d ago), "/home/me/notes" ok, "/home/me/old-wiki" gone,
// "/home/me/ümläut" without a remote and never synced successfully, and unreadable_entry().
[[nodiscard]] std::vector<StoredWorkingCopyRecord> listed_entries();

// The conflict copies found in the trees of listed_entries(): two in the notes, none in the
// dotfiles nor in "ümläut", and nothing looked at for the one that is gone and the unreadable
// record.
[[nodiscard]] std::vector<FoundCopies> listed_copies();

}  // namespace qel::test
