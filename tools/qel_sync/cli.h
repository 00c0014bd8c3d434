// The qel-sync command-line tool's interface, declared once: its commands, options and exit
// statuses in the tables below, from which the parser (here), --help and the README's table
// (cli_help.h), the manual page's check and the bash completion are made. The texts the tool
// shows are in cli_texts.h, its failure messages in cli_failures.h. Nothing here runs git,
// reads the clock or touches a file; app.h does that.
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

#include "qel/sync/sync_options.h"

namespace qel::cli {

// The tool's exit statuses; kExitStatuses says what each means. The build reads kBusy's and
// kCancelled's lines for the systemd units, which count those statuses as success
// (tools/qel_sync/CMakeLists.txt).
enum class ExitStatus : int {
  kOk = 0,            // success, or nothing due yet (--if-due)
  kGitFailed = 1,     // git exited with an error (GitError::Nonzero), a missing remote included
  kUsage = 2,         // the command line is wrong
  kTimeout = 3,       // git ran past its time limit (GitError::Timeout)
  kSpawnFailed = 4,   // git could not be started (GitError::SpawnFailed)
  kIo = 5,            // collecting git's output or waiting for it failed (GitError::Io)
  kNoBranch = 6,      // not a git working copy, or no branch to sync (detached HEAD)
  kNoHome = 7,        // no home directory for the record can be found or created
  kBusy = 8,          // another sync of the working copy is running (SyncError::Busy)
  kCommitFailed = 9,  // --commit: git refused to commit the local changes
  kRefused = 10,      // the sync would not touch the working copy (SyncError::Refused)
  kStale = 11,        // status --stale-after: a working copy has not synced for that long
  kConflicts = 12,    // status --conflicts: a conflict copy is open
  kCancelled = 130,   // stopped by SIGINT or SIGTERM (GitError::Cancelled)
  kInternal = 70,     // anything else (out of memory): a fault of the tool
};

// The commands, in the order --help lists them; kHelp and kVersion are options' actions.
enum class Action : std::uint8_t { kSync, kPull, kPush, kStatus, kWatch, kHelp, kVersion };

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
  kStaleAfter,
  kSettle,
  kPullEvery,
  kConflictRules,
  kConflicts,
  kNotify,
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
  // The values it takes, when they are a fixed set; `value` names them ("<a|b>").
  std::span<const std::string_view> choices = {};
};

struct ExitStatusSpec {
  ExitStatus status;
  std::string_view meaning;  // one line, plain text: --help and the README show it as it is
};

inline constexpr std::array kCommands{
    CommandSpec{Action::kSync, "sync", "[<branch>]",
                "pull, then push; when origin moved in between, pull and push once more"},
    CommandSpec{Action::kPull, "pull", "[<branch>]",
                "fetch the branch from origin and replay the local commits onto it"},
    CommandSpec{Action::kPush, "push", "[<branch>]",
                "publish the branch's local commits to origin"},
    CommandSpec{Action::kStatus, "status", "",
                "list every working copy synced and its record; with -C one in detail"},
    CommandSpec{Action::kWatch, "watch", "",
                "until stopped, sync --commit once changes settle, and every --pull-every"},
};

// The values of --conflicts for sync, pull and watch, in the order of ConflictRules.
inline constexpr std::array<std::string_view, 2> kConflictRuleNames{"keep-both", "local-wins"};

// Two rows may share a long name when one takes a value of a fixed set and the other none
// (--conflicts): the word after the name tells them apart (find_option).
inline constexpr std::array kOptions{
    OptionSpec{
        Option::kDirectory, "-C", "", "<dir>",
        static_cast<ActionSet>(kSyncing | action_bit(Action::kStatus) | action_bit(Action::kWatch)),
        true, "the working copy, or any directory in it (default: the current directory)"},
    OptionSpec{Option::kIfDue, "", "--if-due", "", kSyncing, true,
               "while the back-off after a failure lasts, say when it ends and exit 0"},
    OptionSpec{Option::kCommit, "", "--commit", "", kCommitting, false,
               "commit every change git does not ignore first, and each save made meanwhile"},
    OptionSpec{Option::kMessage, "", "--message", "<text>", kCommitting, false,
               "the message of that commit (default: \"<host name>: sync <UTC time>\")"},
    OptionSpec{
        Option::kVerbose, "", "--verbose", "",
        static_cast<ActionSet>(kSyncing | action_bit(Action::kStatus) | action_bit(Action::kWatch)),
        true, "print each git run on standard error: arguments, step, time, outcome"},
    OptionSpec{Option::kJson, "", "--json", "", action_bit(Action::kStatus), false,
               "print the list of working copies and their records as JSON, for scripts"},
    OptionSpec{Option::kStaleAfter, "", "--stale-after", "<duration>", action_bit(Action::kStatus),
               false,
               "exit 11 naming each working copy not synced successfully for that long (2h, 1d)"},
    OptionSpec{Option::kSettle, "", "--settle", "<duration>", action_bit(Action::kWatch), false,
               "sync once no file has changed for that long (default 2s)"},
    OptionSpec{Option::kPullEvery, "", "--pull-every", "<duration>", action_bit(Action::kWatch),
               false, "sync that long after the last sync when nothing changes (default 5m)"},
    OptionSpec{Option::kConflictRules, "", "--conflicts", "<keep-both|local-wins>",
               static_cast<ActionSet>(kCommitting | action_bit(Action::kWatch)), false,
               "what both sides changed: keep-both (default; the other's in a conflict copy) or "
               "local-wins",
               kConflictRuleNames},
    OptionSpec{Option::kConflicts, "", "--conflicts", "", action_bit(Action::kStatus), false,
               "list the conflict copies in each working copy; exit 12 while one is open"},
    OptionSpec{Option::kNotify, "", "--notify", "<program>",
               static_cast<ActionSet>(action_bit(Action::kSync) | action_bit(Action::kWatch)),
               false, "after a sync that made a conflict copy or failed, run it with the report"},
    OptionSpec{Option::kHelp, "-h", "--help", "", 0, false, "show this help"},
    OptionSpec{Option::kVersion, "", "--version", "", 0, false, "show the version"},
};

inline constexpr std::array kExitStatuses{
    ExitStatusSpec{ExitStatus::kOk, "success, or not due yet (--if-due)"},
    ExitStatusSpec{ExitStatus::kGitFailed,
                   "git failed: the fetch, the push or another git run of the sync exited with an "
                   "error (a missing remote too)"},
    ExitStatusSpec{ExitStatus::kUsage, "usage error"},
    ExitStatusSpec{ExitStatus::kTimeout, "git ran past its time limit"},
    ExitStatusSpec{ExitStatus::kSpawnFailed,
                   "git could not be started (not installed, or not on PATH)"},
    ExitStatusSpec{ExitStatus::kIo, "I/O error while running git"},
    ExitStatusSpec{ExitStatus::kNoBranch,
                   "not a git working copy, or no branch to sync (detached HEAD; pull or sync of "
                   "a branch that is not checked out)"},
    ExitStatusSpec{ExitStatus::kNoHome,
                   "no home directory for the working copies' records can be found or created "
                   "(QEL_HOME)"},
    ExitStatusSpec{ExitStatus::kBusy, "another sync of the working copy is running"},
    ExitStatusSpec{ExitStatus::kCommitFailed,
                   "the local changes could not be committed (--commit: a commit hook refused, "
                   "or no committer identity)"},
    ExitStatusSpec{ExitStatus::kRefused,
                   "the sync left the working copy alone: an operation a person started is in "
                   "progress, a conflict it will not settle, a local change in a path origin "
                   "changed, the working copy being edited, or a branch deleted on origin (the "
                   "message says what to do)"},
    ExitStatusSpec{ExitStatus::kStale,
                   "status --stale-after: a working copy has not synced successfully for that "
                   "long (each is named on standard error)"},
    ExitStatusSpec{ExitStatus::kConflicts,
                   "status --conflicts: a conflict copy is open in a working copy (each is listed; "
                   "a stale one's 11 comes first)"},
    ExitStatusSpec{ExitStatus::kInternal, "internal error (out of memory)"},
    ExitStatusSpec{ExitStatus::kCancelled, "stopped by SIGINT or SIGTERM"},
};

// Every command of kCommands.
inline constexpr ActionSet kAllCommands = [] {
  ActionSet set = 0;
  for (const CommandSpec& spec : kCommands) {
    set |= action_bit(spec.action);
  }
  return set;
}();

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
  std::optional<std::chrono::milliseconds> stale_after = std::nullopt;  // --stale-after
  std::optional<std::chrono::milliseconds> settle = std::nullopt;       // --settle
  std::optional<std::chrono::milliseconds> pull_every = std::nullopt;   // --pull-every
  std::optional<ConflictRules> conflict_rules = std::nullopt;           // --conflicts <rules>
  bool list_conflicts = false;                                          // status --conflicts
  std::optional<std::string> notify = std::nullopt;                     // --notify <program>

  friend bool operator==(const Invocation&, const Invocation&) = default;
};

// Reads the arguments after the program name by the tables above (see usage_text()). Options
// may stand anywhere, before or after the command. --help (or -h) wins over everything else on
// the line, then --version, so both work even beside a mistake. Returns the invocation, or the
// problem as one line without a prefix (e.g. "unknown option '--foo'"; the first mistake on the
// line). Rejected: no command, an unknown command or option, an option given twice or with
// another command than its own, an option's value missing or empty, a directory or message that
// is not valid UTF-8 (the library gives git the path as Unicode text), an empty branch, a branch
// for status or watch, a third word, a --pull-every of zero, --message without --commit, a value
// that is not one of its option's choices, and --conflicts without a value for sync, pull or
// watch, or with one for status.
[[nodiscard]] std::expected<Invocation, std::string> parse_arguments(
    std::span<const std::string> args);

// The row of kOptions that `arg` names by its short or long name, or null. Of two rows that
// share the name, the one with a value when `next` (the word after `arg`, if any) is one of its
// choices, else the one without.
[[nodiscard]] const OptionSpec* find_option(std::string_view arg,
                                            std::optional<std::string_view> next = std::nullopt);
// The other row of kOptions with the long name of `spec`, or null.
[[nodiscard]] const OptionSpec* sibling_option(const OptionSpec& spec);
// The row of kCommands named `name`, or null.
[[nodiscard]] const CommandSpec* find_command(std::string_view name);
// The command's name ("sync"), for an action of kCommands.
[[nodiscard]] std::string_view command_name(Action action);
// The names of the commands in `set`, in table order: "sync, pull and push".
[[nodiscard]] std::string command_names(ActionSet set);
// The name an option goes by in messages and usage lines: its long one when it has one.
[[nodiscard]] std::string_view option_name(const OptionSpec& spec);
// The option as --help lists it: "-C <dir>", "-h, --help".
[[nodiscard]] std::string option_item(const OptionSpec& spec);
// The option as a usage line shows it: "[--message <text>]".
[[nodiscard]] std::string usage_option(const OptionSpec& spec);
// The command as --help lists it: "sync [<branch>]".
[[nodiscard]] std::string command_item(const CommandSpec& spec);

}  // namespace qel::cli
