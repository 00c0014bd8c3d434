// The pure part of the qel-sync command-line tool: its arguments, its exit statuses, and the
// texts it shows. Nothing here runs git, reads the clock or touches a file; app.h does that.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qel/git/git_error.h"
#include "qel/sync_settings/sync_settings.h"

namespace qel::cli {

// The tool's exit statuses; the help text and the README list them.
enum class ExitStatus : int {
  kOk = 0,           // success, or nothing due yet (--if-due)
  kGitFailed = 1,    // git exited with an error (GitError::Nonzero), a missing remote included
  kUsage = 2,        // the command line is wrong
  kTimeout = 3,      // git ran past its time limit (GitError::Timeout)
  kSpawnFailed = 4,  // git could not be started (GitError::SpawnFailed)
  kIo = 5,           // collecting git's output or waiting for it failed (GitError::Io)
  kNoBranch = 6,     // not a git working copy, or no branch to sync (detached HEAD)
  kNoHome = 7,       // no home directory for the record can be found or created
  kBusy = 8,         // another sync of the working copy is running (GitError::Busy)
  kCancelled = 130,  // stopped by SIGINT or SIGTERM (GitError::Cancelled)
  kInternal = 70,    // anything else (out of memory): a fault of the tool
};

enum class Action { kPush, kPull, kStatus, kHelp, kVersion };

// What the command line asks for.
struct Invocation {
  Action action = Action::kHelp;
  std::optional<std::string> directory = std::nullopt;  // -C <dir>; else the current one
  std::optional<std::string> branch = std::nullopt;     // else the current branch
  bool if_due = false;                                  // --if-due (push and pull)
  bool json = false;                                    // --json (status)

  friend bool operator==(const Invocation&, const Invocation&) = default;
};

// Reads the arguments after the program name:
//   [-C <dir>] [--if-due] (push|pull) [<branch>]
//   status [--json]
//   -h | --help | --version
// Options may stand anywhere, before or after the command. --help (or -h) wins over
// everything else on the line, then --version, so both work even beside a mistake. Returns the
// invocation, or the problem as one line without a prefix (e.g. "unknown option '--foo'").
// Rejected: no command, an unknown command or option, -C without a value or given twice, an
// empty directory or branch, a directory that is not valid UTF-8 (the library gives git the
// path as Unicode text), a branch for status, a third word, --json without status, --if-due or
// -C with status (the record is per user, not per working copy).
[[nodiscard]] std::expected<Invocation, std::string> parse_arguments(
    std::span<const std::string> args);

// The exit status for a failed git run.
[[nodiscard]] ExitStatus exit_status_for(const GitError& error) noexcept;

// When a retry is due, `remaining` from now: "due now" for zero or less, "in 45 s" under a
// minute, then rounded up to the minute so it never claims an earlier time: "in 4 min",
// "in 2 h", "in 2 h 5 min", "in 3 d 4 h" (whole days and hours, minutes dropped).
[[nodiscard]] std::string describe_due(std::chrono::seconds remaining);

// `text` on one line of at most `max_chars` characters: every run of white space and control
// characters becomes one space, both ends are trimmed, and a longer text is cut at a character
// boundary and ends with "..." (a limit under 4 still gives "..."). `text` is UTF-8; a
// character is a code point.
[[nodiscard]] std::string one_line(std::string_view text, std::size_t max_chars = 200);

// The record in words, one "name: value" line each, ending with a line break:
//   state: failing (the remote repository was not found)
//   failures in a row: 2
//   last failure: 2025-03-14T09:26:53Z: nonzero: fatal: unable to access ...
//   next retry: in 4 min (2025-03-14T09:31:53Z)
//   interrupted rebases cleared: 1
// "last failure: none" and "next retry: any time (no back-off)" when those fields are absent;
// a retry time that is not a timestamp is shown as it is, marked as not a time. The reason is
// shortened by one_line. `now` is the instant the retry time is compared with.
[[nodiscard]] std::string status_text(const SyncSettings& record, std::chrono::sys_seconds now);

// When --if-due finds the record's retry time after `now`: how long until then; nothing when
// the operation is due (no retry time, one that has passed, or one that is not a timestamp, so
// a damaged record never stops syncing for good).
[[nodiscard]] std::optional<std::chrono::seconds> time_until_due(const SyncSettings& record,
                                                                 std::chrono::sys_seconds now);

// One line (no prefix, no line break) saying why `what` ("push", "pull", "checking the working
// copy") failed with `error` and what to do about it. A Nonzero error quotes git's standard
// error shortened by one_line, and names a missing remote as such.
[[nodiscard]] std::string git_failure_message(std::string_view what, const GitError& error);

// The text of --help, ending with a line break: usage, options, the environment and every exit
// status.
[[nodiscard]] std::string_view help_text() noexcept;

// The tool's version, from the project's version.
[[nodiscard]] std::string_view version() noexcept;

}  // namespace qel::cli
