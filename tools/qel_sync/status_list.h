// What `qel-sync status` shows of the working copies' own records (working_copy_records.h): the
// list of every working copy the tool has synced, one working copy's record in detail
// (status -C), and the lines that name the stale ones for --stale-after. The rules and the JSON
// for scripts are the library's (working_copy_list.h). Pure: the records, the time and the
// records' directory come in.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli_texts.h"
#include "qel/sync/working_copy_list.h"
#include "qel/sync/working_copy_records.h"

namespace qel::cli {

// How long ago something happened, rounded down to its largest unit: "0 s ago", "45 s ago",
// "12 min ago", "3 h ago", "2 d ago"; "in the future" for a negative span (a clock that was
// set back).
[[nodiscard]] std::string describe_ago(std::chrono::seconds elapsed);

// The list of `entries` (as list_working_copy_records gives them), ending with a line break: a
// heading line and one line per entry, in the order given, with the columns aligned (counted
// in characters) and two spaces between them, and no blank at the end of a line:
//   working copy       branch  state    last success  failures  next retry  conflict copies
//   /home/me/dotfiles  main    failing  2 d ago       3         in 14 min   0
//   /home/me/notes     main    ok       3 h ago       0         any time    2
//   /home/me/old-wiki  main    gone     40 d ago      0         -           -
// The state column is listed_state_text (working_copy_list.h).
// "never" when no success was recorded, "unknown" for a time that is not a timestamp, "-" for
// a branch that was never named and for copies not looked at (`copies`). An unreadable record shows
// its file as the working copy and
// "-" in the other columns, and after the table one line per such file:
//   record file <file> cannot be read (<why>); the next sync of its working copy sets it aside
//   and starts a new record
// Texts are shortened by one_line. Without entries, one line saying that no working copy has a
// record yet and where the records are kept (`records_dir`).
[[nodiscard]] std::string status_list_text(std::span<const StoredWorkingCopyRecord> entries,
                                           std::span<const FoundCopies> copies,
                                           std::chrono::sys_seconds now,
                                           std::string_view records_dir);

// For status --conflicts: for each entry with conflict copies, in the order given, a line
// "<working copy>: conflict copies: <n>" and each copy on a line of its own, indented by two
// spaces, as conflict_copies_text shows them; empty when none has any.
[[nodiscard]] std::string conflict_copies_lines(std::span<const StoredWorkingCopyRecord> entries,
                                                std::span<const FoundCopies> copies);

// One line (no prefix, no line break) for each entry that is_stale (working_copy_list.h), in the
// order given, for --stale-after:
//   /home/me/notes has not synced successfully for 3 d (since 2025-03-11T09:00:00Z;
//   --stale-after 2h)
//   /home/me/wiki has never synced successfully (first attempt 5 h ago; --stale-after 2h)
//   /home/me/new has never been synced by qel-sync (--stale-after 2h)
//   record file <file> cannot be read (<why>), so the freshness of its working copy is unknown
[[nodiscard]] std::vector<std::string> stale_lines(std::span<const StoredWorkingCopyRecord> entries,
                                                   std::chrono::sys_seconds now,
                                                   std::chrono::milliseconds stale_after);

// One working copy's record in words for status -C, one "name: value" line each, ending with a
// line break:
//   record file: /home/me/.local/share/qel/working-copies/0123456789abcdef.json
//   state: failing
//   last success: 3 h ago (2025-03-14T06:26:53Z)
//   last attempt: 4 min ago (2025-03-14T09:26:53Z)
// followed by the lines of status_text (cli.h) after its state line: failures in a row, last
// failure, next retry, interrupted rebases cleared. "never" for a time not recorded;
// "record: none yet (...)" for a working copy never synced with its own record, and
// "record: cannot be read (...)" for an unreadable file, each with nothing after it.
[[nodiscard]] std::string record_detail_text(const StoredWorkingCopyRecord& entry,
                                             std::chrono::sys_seconds now);

}  // namespace qel::cli
