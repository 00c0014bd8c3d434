// --notify: after a sync that made a conflict copy or failed, the tool runs the program the person
// named, with the sync's report as JSON on its standard input, so that a desktop notification
// (or a mail, or a log) can tell them. The program runs without a shell, looked up on PATH as git
// is, with its outputs collected and dropped but for a failure's line; it gets
// kNotifyTimeLimit, after which it is stopped. Nothing it does changes the sync's exit status.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "qel/sync/sync_report.h"

namespace qel::cli {

// How long the notify program may run before it is stopped.
inline constexpr std::chrono::seconds kNotifyTimeLimit{10};
// How long a stopped program gets to end after its stop request before it is killed.
inline constexpr std::chrono::milliseconds kNotifyStopGrace{500};

// Whether a sync that reported `report` and failed with `error` (nothing: it succeeded) calls for
// the notify program: it failed, or a settlement made a conflict copy.
[[nodiscard]] bool wants_notify(const SyncReport& report, bool failed) noexcept;

// The report the notify program reads, ending with a line break: an object with
//   "working_copy": `working_copy`, "branch": the report's branch, "ok": !error,
//   "error": `error` on one line (one_line), or null; "commits_in", "commits_out";
//   "settlements": one object per settlement, in order, with "path", "kind", "kept" ("local",
//   "remote" or "both"), "copy", "other_side", "other_commit" (texts, null when empty).
// Pretty-printed as the settings file is.
[[nodiscard]] std::string notify_json(std::string_view working_copy, const SyncReport& report,
                                      const std::optional<std::string>& error);

// Runs `program` (looked up on PATH, no shell, no arguments) with `input` on its standard input
// (closed after it) and waits for it for at most `limit`; a program still running then is asked
// to stop, with its whole tree, and killed kNotifyStopGrace later. Blocks until it has been
// reaped, for at most `limit` and the grace. Returns nothing when it exited with status 0, else
// one line (no prefix) that says what went wrong: it could not be started, it failed (its exit
// status and its standard error on one line), or "the notify program '<program>' did not finish
// within 10 s; it was stopped".
[[nodiscard]] std::optional<std::string> run_notify(const std::string& program,
                                                    std::string_view input,
                                                    std::chrono::milliseconds limit);

}  // namespace qel::cli
