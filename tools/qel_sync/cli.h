// The pure part of the qel-sync command-line tool: its commands, options and exit statuses
// (declared once, in the tables below, from which the parser, --help and the README's table are
// made), and the texts it shows. Nothing here runs git, reads the clock or touches a file; app.h
// does that.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qel/git/git_error.h"
#include "qel/git/run_git.h"
#include "qel/sync/status.h"
#include "qel/sync/sync_report.h"
#include "qel/sync_settings/sync_settings.h"

namespace qel::cli {

// The tool's exit statuses; kExitStatuses says what each means.
enum class ExitStatus : int {
  kOk = 0,            // success, or nothing due yet (--if-due)
  kGitFailed = 1,     // git exited with an error (GitError::Nonzero), a missing remote included
  kUsage = 2,         // the command line is wrong
  kTimeout = 3,       // git ran past its time limit (GitError::Timeout)
  kSpawnFailed = 4,   // git could not be started (GitError::SpawnFailed)
  kIo = 5,            // collecting git's output or waiting for it failed (GitError::Io)
  kNoBranch = 6,      // not a git working copy, or no branch to sync (detached HEAD)
  kNoHome = 7,        // no home directory for the record can be found or created
  kBusy = 8,          // another sync of the working copy is running (GitError::Busy)
  kCommitFailed = 9,  // --commit: git refused to commit the local changes
  kRefused = 10,      // the sync would not touch the working copy (GitError::Refused)
  kCancelled = 130,   // stopped by SIGINT or SIGTERM (GitError::Cancelled)
  kInternal = 70,     // anything else (out of memory): a fault of the tool
};

// The commands, in the order --help lists them; kHelp and kVersion are options' actions.
enum class Action : std::uint8_t { kSync, kPull, kPush, kStatus, kHelp, kVersion };

// A set of commands: one bit per Action.
using ActionSet = std::uint8_t;
[[nodiscard]] constexpr ActionSet action_bit(Action action) noexcept {
  return static_cast<ActionSet>(1U << static_cast<unsigned>(action));
}

inline constexpr ActionSet kSyncing =
    action_bit(Action::kSync) | action_bit(Action::kPull) | action_bit(Action::kPush);
inline constexpr ActionSet kCommitting = action_bit(Action::kSync) | action_bit(Action::kPull);

struct CommandSpec {
  Action action;
  std::string_view name;
  std::string_view operand;      // shown after the command's options; empty when it takes none
  std::string_view description;  // one line
};

enum class Option : std::uint8_t {
  kDirectory,
  kIfDue,
  kCommit,
  kMessage,
  kVerbose,
  kJson,
  kHelp,
  kVersion
};

struct OptionSpec {
  Option option;
  std::string_view short_name;   // "-C"; empty when there is none
  std::string_view long_name;    // "--if-due"; empty when there is none
  std::string_view value;        // "<dir>" for an option that takes the next argument, else empty
  ActionSet commands;            // the commands it goes with; 0: an action of its own
  bool before_command;           // the usage lines show it before the command, else after it
  std::string_view description;  // one line
};

struct ExitStatusSpec {
  ExitStatus status;
  std::string_view meaning;  // one line, plain text: --help and the README show it as it is
};

inline constexpr std::array kCommands{
    CommandSpec{Action::kSync, "sync", "[<branch>]",
                "pull, then push; when origin moved in between, pull and push once more"},
    CommandSpec{Action::kPull, "pull", "[<branch>]",
                "fetch the branch from origin and rebase the local commits onto it"},
    CommandSpec{Action::kPush, "push", "[<branch>]",
                "publish the branch's local commits to origin"},
    CommandSpec{Action::kStatus, "status", "",
                "show the record; with -C also the working copy's branch, ahead/behind, stash"},
};

inline constexpr std::array kOptions{
    OptionSpec{Option::kDirectory, "-C", "", "<dir>",
               static_cast<ActionSet>(kSyncing | action_bit(Action::kStatus)), true,
               "the working copy, or any directory in it (default: the current directory)"},
    OptionSpec{Option::kIfDue, "", "--if-due", "", kSyncing, true,
               "while the back-off after a failure lasts, say when it ends and exit 0"},
    OptionSpec{Option::kCommit, "", "--commit", "", kCommitting, false,
               "first stage and commit every change git does not ignore (nothing is stashed)"},
    OptionSpec{Option::kMessage, "", "--message", "<text>", kCommitting, false,
               "the message of that commit (default: \"<host name>: sync <UTC time>\")"},
    OptionSpec{Option::kVerbose, "", "--verbose", "",
               static_cast<ActionSet>(kSyncing | action_bit(Action::kStatus)), true,
               "print each git run on standard error: arguments, step, time, outcome"},
    OptionSpec{Option::kJson, "", "--json", "", action_bit(Action::kStatus), false,
               "print the record as settings.json stores it"},
    OptionSpec{Option::kHelp, "-h", "--help", "", 0, false, "show this help"},
    OptionSpec{Option::kVersion, "", "--version", "", 0, false, "show the version"},
};

inline constexpr std::array kExitStatuses{
    ExitStatusSpec{ExitStatus::kOk, "success, or not due yet (--if-due)"},
    ExitStatusSpec{ExitStatus::kGitFailed,
                   "git failed: the push, fetch or rebase exited with an error (a missing remote "
                   "too)"},
    ExitStatusSpec{ExitStatus::kUsage, "usage error"},
    ExitStatusSpec{ExitStatus::kTimeout, "git ran past its time limit"},
    ExitStatusSpec{ExitStatus::kSpawnFailed,
                   "git could not be started (not installed, or not on PATH)"},
    ExitStatusSpec{ExitStatus::kIo, "I/O error while running git"},
    ExitStatusSpec{ExitStatus::kNoBranch,
                   "not a git working copy, or no branch to sync (detached HEAD; pull or sync of "
                   "a branch that is not checked out)"},
    ExitStatusSpec{ExitStatus::kNoHome,
                   "no home directory for settings.json can be found or created (QEL_HOME)"},
    ExitStatusSpec{ExitStatus::kBusy, "another sync of the working copy is running"},
    ExitStatusSpec{ExitStatus::kCommitFailed,
                   "the local changes could not be committed (--commit: a commit hook refused, "
                   "or no committer identity)"},
    ExitStatusSpec{ExitStatus::kRefused,
                   "the sync left the working copy alone: an operation a person started is in "
                   "progress, a conflict it will not settle, or a branch deleted on origin (the "
                   "message says what to do)"},
    ExitStatusSpec{ExitStatus::kInternal, "internal error (out of memory)"},
    ExitStatusSpec{ExitStatus::kCancelled, "stopped by SIGINT or SIGTERM"},
};

// What the command line asks for.
struct Invocation {
  Action action = Action::kHelp;
  std::optional<std::string> directory = std::nullopt;  // -C <dir>; else the current one
  std::optional<std::string> branch = std::nullopt;     // else the current branch
  bool if_due = false;                                  // --if-due
  bool commit = false;                                  // --commit
  std::optional<std::string> message = std::nullopt;    // --message <text>
  bool verbose = false;                                 // --verbose
  bool json = false;                                    // --json

  friend bool operator==(const Invocation&, const Invocation&) = default;
};

// Reads the arguments after the program name by the tables above (see usage_text()). Options
// may stand anywhere, before or after the command. --help (or -h) wins over everything else on
// the line, then --version, so both work even beside a mistake. Returns the invocation, or the
// problem as one line without a prefix (e.g. "unknown option '--foo'"; the first mistake on the
// line). Rejected: no command, an unknown command or option, an option given twice or with
// another command than its own, an option's value missing or empty, a directory or message that
// is not valid UTF-8 (the library gives git the path as Unicode text), an empty branch, a branch
// for status, a third word, --message without --commit, and --json with -C.
[[nodiscard]] std::expected<Invocation, std::string> parse_arguments(
    std::span<const std::string> args);

// The exit status for a failed git run.
[[nodiscard]] ExitStatus exit_status_for(const GitError& error) noexcept;

// The "Usage:" lines, one per command and one for the options of their own, from the tables.
[[nodiscard]] std::string usage_text();

// The text of --help, ending with a line break, made from the tables: the usage lines, a short
// description, then the sections "Commands:", "Options:", "Environment:" and "Exit statuses:".
// In each section an item is one line: two spaces, the item ("sync [<branch>]", "-C <dir>",
// "-h, --help", "8"), at least two spaces, its description. Sections are separated by an empty
// line; no other line starts with exactly two spaces.
[[nodiscard]] std::string help_text();

// The README's exit-status table, in Markdown, ending with a line break:
//   | Status | Meaning |
//   |---|---|
//   | 0 | success, or not due yet (--if-due) |
[[nodiscard]] std::string exit_status_markdown();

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
// For no branch, "branch: none (<why>)" and no origin line; for a branch whose remote-tracking
// branch does not exist, "origin/main: not fetched yet". Texts are shortened by one_line.
[[nodiscard]] std::string working_copy_text(const WorkingCopyState& state);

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

// The line on standard error after changes typed while an earlier pull's rebase waited were
// put aside before that rebase was undone; `id` is the stash entry's commit.
[[nodiscard]] std::string kept_before_undo_notice(std::string_view id);

// "commit", "pull", "push", or "checking the working copy": the stage's words in a failure
// message.
[[nodiscard]] std::string_view stage_name(SyncStage stage) noexcept;

// The default commit message of --commit: "<host> : sync <time>", e.g.
// "notes-laptop: sync 2026-12-16T09:21:53Z"; `host` is shortened by one_line (an empty one
// reads "qel-sync").
[[nodiscard]] std::string default_commit_message(std::string_view host, std::string_view time);

// When --if-due finds the record's retry time after `now`: how long until then; nothing when
// the operation is due (no retry time, one that has passed, or one that is not a timestamp, so
// a damaged record never stops syncing for good).
[[nodiscard]] std::optional<std::chrono::seconds> time_until_due(const SyncSettings& record,
                                                                 std::chrono::sys_seconds now);

// One line (no prefix, no line break) saying why `what` ("push", "pull", "checking the working
// copy") failed with `error` and what to do about it. A Nonzero error quotes git's standard
// error shortened by one_line, and names a missing remote as such.
[[nodiscard]] std::string git_failure_message(std::string_view what, const GitError& error);

// One line (no prefix, no line break) saying why the local changes could not be committed and
// what to do: for a Nonzero error git's text, with advice about the identity when git asked who
// the committer is, else about the commit hooks; other errors as git_failure_message.
[[nodiscard]] std::string commit_failure_message(const GitError& error);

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

// The tool's version, from the project's version.
[[nodiscard]] std::string_view version() noexcept;

}  // namespace qel::cli
