// The texts qel-sync shows of a sync and of the record: the record and the working copy in
// words, the lines a sync prints, the --verbose line of a git run, and one_line, which keeps
// every shown text on one line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qel/git/run_git.h"
#include "qel/sync/status.h"
#include "qel/sync/sync_report.h"
#include "qel/sync/watch.h"
#include "qel/sync_settings/sync_settings.h"

namespace qel::cli {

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

// What status -C shows of a working copy: the library's status (status.h).
using WorkingCopyState = WorkingCopyStatus;

// The working copy in words, one "name: value" line each, ending with a line break:
//   working copy: /home/me/notes
//   branch: main
//   origin/main: 1 commit ahead, 2 behind (as of the last fetch)
//   stash entries: 3 (git stash list)
//   conflict copies: 1
//     notes/todo (conflict laptop 2027-01-04 101530).md
// For no branch, "branch: none (<why>)" and no origin line; for a branch whose remote-tracking
// branch does not exist, "origin/main: not fetched yet". Texts are shortened by one_line. The
// last lines are conflict_copies_text's.
[[nodiscard]] std::string working_copy_text(const WorkingCopyState& state);

// "conflict copies: <n>" and each of `copies` on a line of its own, indented by two spaces
// (shortened by one_line), ending with a line break.
[[nodiscard]] std::string conflict_copies_text(std::span<const std::string> copies);

// The line a successful sync prints (without the line break):
//   synced main: 2 commits in, 1 out
//   synced main: 1 commit in, 0 out (local changes committed first)
// `in` counts the commits the remote-tracking branch moved by, `out` those the push published.
[[nodiscard]] std::string synced_line(std::string_view branch, std::uint64_t in, std::uint64_t out,
                                      bool committed);
// The same line for what `report` says a sync did; " (published on origin)" is added when the
// push made the branch there.
[[nodiscard]] std::string synced_line(const SyncReport& report);

// The line on standard error for each conflict a pull settled (without the line break):
//   settled 'notes.md' (content): kept the local version; the remote's: git show 1a2b3c4:notes.md
//   settled 'old.md' (delete/modify): kept the remote version; the local's: git show 5d6e7f8:old.md
//   settled 'pic.png' (add/add): kept both
// Scripts may rely on the form: "settled", the quoted path, the kind in parentheses, "kept
// the <side> version", and the command that shows the version that did not stay.
[[nodiscard]] std::string settlement_line(const Settlement& settled);

// The line on standard error for each conflict copy a sync made (without the line break):
//   conflict in notes/todo.md: the other side's version (laptop) is in notes/todo (conflict
//   laptop 2027-01-04 101530).md
// without the parenthesis when the other side has no name. Paths are shortened by one_line.
[[nodiscard]] std::string conflict_copy_line(const Settlement& settled);

// The line on standard error after changes typed while an earlier pull's rebase waited were
// put aside before that rebase was undone; `id` is the stash entry's commit.
[[nodiscard]] std::string kept_before_undo_notice(std::string_view id);

// The default commit message of --commit: "<host> : sync <time>", e.g.
// "notes-laptop: sync 2026-12-16T09:21:53Z"; `host` is shortened by one_line (an empty one
// reads "qel-sync").
[[nodiscard]] std::string default_commit_message(std::string_view host, std::string_view time);

// The line --verbose prints for one git run (without the line break):
//   git -C /home/me/notes fetch origin '+refs/heads/main:refs/remotes/origin/main' [fetch]: 84 ms,
//   exit 0
// Each argument stands as it is, in single quotes when it is empty or holds a blank, a quote or a
// control character (a quote inside doubled: ''); the outcome is "exit <status>", "timed out",
// "cancelled", "not started" or "I/O error". Milliseconds are rounded down.
[[nodiscard]] std::string git_run_line(std::span<const std::string> args, std::string_view step,
                                       std::chrono::nanoseconds duration, GitRunEnd end,
                                       int exit_status);

// The line on standard error after a pull put local changes aside in git's stash.
[[nodiscard]] std::string_view stash_notice() noexcept;

// The start of the watch's line for one sync, without the line break: the time, why it ran, and
// for a success what synced_line says, e.g. "2026-12-16T09:21:53Z changes: synced main: 0
// commits in, 1 out (local changes committed first)"; for a failure it ends with ": " and the
// caller adds why.
[[nodiscard]] std::string watch_sync_line(const WatchSync& sync, std::string_view time);

}  // namespace qel::cli
