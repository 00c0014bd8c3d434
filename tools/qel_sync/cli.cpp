#include "cli.h"

#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/base/text/utf8.h"
#include "qel/sync/outcome.h"
#include "qel/sync/timestamp.h"
#include "qel/sync_settings/sync_settings_text.h"
#include "qel/version.h"

namespace qel::cli {
namespace {

using std::chrono::seconds;

constexpr std::string_view kHelp =
    R"(Usage: qel-sync [-C <dir>] [--if-due] push [<branch>]
       qel-sync [-C <dir>] [--if-due] pull [<branch>]
       qel-sync status [--json]
       qel-sync --help | --version

Keeps one branch of a git working copy in sync with its remote "origin" and records every
outcome (failures, retry back-off) in the per-user file settings.json.

Commands:
  push [<branch>]   publish the branch's local commits to origin
  pull [<branch>]   abort a rebase that an earlier pull left behind, move uncommitted changes
                    and untracked files into git's stash (they stay there: 'git stash pop'
                    brings them back), fetch the branch from origin and rebase onto it;
                    conflicting hunks are settled in favour of the local commits
  status            show the record: state, failures in a row, the last failure, when the
                    next retry is due, interrupted rebases cleared. It changes nothing.
The branch defaults to the branch checked out in the working copy. Each git step has a time
limit of 30 seconds.

Options:
  -C <dir>    the working copy (default: the current directory)
  --if-due    while the retry back-off after a failure lasts, say when it ends and exit 0
              without running git; for timers that start qel-sync every few minutes
  --json      with status: print the record as settings.json stores it
  -h, --help  show this help
  --version   show the version

Environment:
  QEL_HOME    the directory of settings.json; default $XDG_DATA_HOME/qel, else
              $HOME/.local/share/qel (%LOCALAPPDATA%\qel on Windows)

Exit status:
  0   success, or not due yet (--if-due)
  1   git failed (push, fetch or rebase; a missing remote too)
  2   usage error
  3   git ran past its time limit
  4   git could not be started (not installed, or not on PATH)
  5   I/O error while running git
  6   not a git working copy, or no branch to sync (detached HEAD)
  7   no home directory for settings.json can be found or created
  70  internal error
)";

bool is_space_or_control(unsigned char c) {
  return c <= 0x20 || c == 0x7f;
}

bool is_continuation(unsigned char c) {
  return (c & 0xc0) == 0x80;
}

}  // namespace

std::expected<Invocation, std::string> parse_arguments(std::span<const std::string> args) {
  Invocation result;
  bool help = false;
  bool version_wanted = false;
  bool have_command = false;
  std::optional<std::string> problem;
  const auto fail = [&problem](std::string text) {
    if (!problem) {
      problem = std::move(text);
    }
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      help = true;
    } else if (arg == "--version") {
      version_wanted = true;
    } else if (arg == "--if-due") {
      result.if_due = true;
    } else if (arg == "--json") {
      result.json = true;
    } else if (arg == "-C") {
      if (i + 1 == args.size() || args[i + 1].empty()) {
        fail("-C needs a directory");
        ++i;
      } else if (result.directory) {
        fail("-C given twice");
        ++i;
      } else if (!is_valid_utf8(args[i + 1])) {
        // The library hands git the path as Unicode text; it could not name this directory.
        fail("-C: the directory's name is not valid UTF-8");
        ++i;
      } else {
        result.directory = args[++i];
      }
    } else if (arg.starts_with("-")) {
      fail("unknown option '" + arg + "'");
    } else if (!have_command) {
      have_command = true;
      if (arg == "push") {
        result.action = Action::kPush;
      } else if (arg == "pull") {
        result.action = Action::kPull;
      } else if (arg == "status") {
        result.action = Action::kStatus;
      } else {
        fail("unknown command '" + arg + "' (commands: push, pull, status)");
      }
    } else if (!result.branch && result.action != Action::kStatus) {
      if (arg.empty()) {
        fail("the branch name is empty");
      }
      result.branch = arg;
    } else {
      fail(result.action == Action::kStatus ? "status takes no branch"
                                            : "too many arguments: '" + arg + "'");
    }
  }

  if (help) {
    return Invocation{.action = Action::kHelp};
  }
  if (version_wanted) {
    return Invocation{.action = Action::kVersion};
  }
  if (problem) {
    return std::unexpected(std::move(*problem));
  }
  if (!have_command) {
    return std::unexpected("no command given (commands: push, pull, status)");
  }
  if (result.action == Action::kStatus) {
    if (result.if_due) {
      return std::unexpected("--if-due is for push and pull, not status");
    }
    if (result.directory) {
      return std::unexpected("-C does not apply to status: the record is per user (QEL_HOME)");
    }
  } else if (result.json) {
    return std::unexpected("--json is for status only");
  }
  return result;
}

ExitStatus exit_status_for(const GitError& error) noexcept {
  return std::visit(
      [](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, GitError::SpawnFailed>) {
          return ExitStatus::kSpawnFailed;
        } else if constexpr (std::is_same_v<Kind, GitError::Timeout>) {
          return ExitStatus::kTimeout;
        } else if constexpr (std::is_same_v<Kind, GitError::Nonzero>) {
          return ExitStatus::kGitFailed;
        } else if constexpr (std::is_same_v<Kind, GitError::Cancelled>) {
          return ExitStatus::kCancelled;
        } else if constexpr (std::is_same_v<Kind, GitError::Busy>) {
          return ExitStatus::kBusy;
        } else {
          static_assert(std::is_same_v<Kind, GitError::Io>);
          return ExitStatus::kIo;
        }
      },
      error.kind);
}

std::string describe_due(seconds remaining) {
  const std::int64_t total = remaining.count();
  if (total <= 0) {
    return "due now";
  }
  if (total < 60) {
    return "in " + std::to_string(total) + " s";
  }
  // Rounded up, so the text never names a time before the real one.
  const std::int64_t minutes = total / 60 + (total % 60 != 0 ? 1 : 0);
  if (minutes < 60) {
    return "in " + std::to_string(minutes) + " min";
  }
  if (minutes < 24 * 60) {
    std::string text = "in " + std::to_string(minutes / 60) + " h";
    if (minutes % 60 != 0) {
      text += " " + std::to_string(minutes % 60) + " min";
    }
    return text;
  }
  const std::int64_t hours = minutes / 60 + (minutes % 60 != 0 ? 1 : 0);
  std::string text = "in " + std::to_string(hours / 24) + " d";
  if (hours % 24 != 0) {
    text += " " + std::to_string(hours % 24) + " h";
  }
  return text;
}

std::string one_line(std::string_view text, std::size_t max_chars) {
  std::string collapsed;
  collapsed.reserve(text.size());
  bool pending_space = false;
  for (const char c : text) {
    if (is_space_or_control(static_cast<unsigned char>(c))) {
      pending_space = !collapsed.empty();
      continue;
    }
    if (pending_space) {
      collapsed += ' ';
      pending_space = false;
    }
    collapsed += c;
  }

  constexpr std::string_view kEllipsis = "...";
  std::size_t chars = 0;
  for (std::size_t i = 0; i < collapsed.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(collapsed[i]))) {
      ++chars;
    }
  }
  if (chars <= max_chars) {
    return collapsed;
  }
  // Keep max_chars - 3 characters and the ellipsis; a limit below 3 keeps only the ellipsis.
  const std::size_t keep = max_chars > kEllipsis.size() ? max_chars - kEllipsis.size() : 0;
  std::size_t end = 0;
  for (std::size_t kept = 0; end < collapsed.size(); ++end) {
    if (!is_continuation(static_cast<unsigned char>(collapsed[end]))) {
      if (kept == keep) {
        break;
      }
      ++kept;
    }
  }
  collapsed.resize(end);
  while (!collapsed.empty() && collapsed.back() == ' ') {
    collapsed.pop_back();
  }
  return collapsed + std::string(kEllipsis);
}

std::optional<seconds> time_until_due(const SyncSettings& record, std::chrono::sys_seconds now) {
  if (!record.next_retry_after_ts) {
    return std::nullopt;
  }
  const auto due = parse_timestamp(*record.next_retry_after_ts);
  if (!due || *due <= now) {
    return std::nullopt;
  }
  return *due - now;
}

std::string status_text(const SyncSettings& record, std::chrono::sys_seconds now) {
  std::string text = "state: " + std::string(sync_state_text(record.state));
  if (record.state == SyncState::kFailing && record.last_failure_reason == "remote-404") {
    text += " (the remote repository was not found)";
  }
  text += "\nfailures in a row: " + std::to_string(record.consecutive_failures);

  text += "\nlast failure: ";
  if (!record.last_failure_ts && !record.last_failure_reason) {
    text += "none";
  } else {
    text += record.last_failure_ts ? one_line(*record.last_failure_ts, 40) : "(time unknown)";
    if (record.last_failure_reason) {
      text += ": " + one_line(*record.last_failure_reason);
    }
  }

  text += "\nnext retry: ";
  if (!record.next_retry_after_ts) {
    text += "any time (no back-off)";
  } else if (const auto due = parse_timestamp(*record.next_retry_after_ts)) {
    text += describe_due(*due - now) + " (" + *record.next_retry_after_ts + ")";
  } else {
    text +=
        "'" + one_line(*record.next_retry_after_ts, 40) + "' (not a time: --if-due runs at once)";
  }

  text += "\ninterrupted rebases cleared: " + std::to_string(record.recovered_aborts) + "\n";
  return text;
}

std::string git_failure_message(std::string_view what, const GitError& error) {
  const std::string subject = std::string(what) + " failed: ";
  return std::visit(
      [&subject](const auto& kind) -> std::string {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, GitError::SpawnFailed>) {
          return subject + "git could not be started; install git and make sure it is on PATH";
        } else if constexpr (std::is_same_v<Kind, GitError::Timeout>) {
          return subject +
                 "git did not finish within its time limit; check the network and the "
                 "remote, then run again";
        } else if constexpr (std::is_same_v<Kind, GitError::Nonzero>) {
          const std::string said = one_line(kind.stderr_text);
          if (is_remote_404(kind.stderr_text)) {
            return subject + "the remote repository was not found (git: " + said +
                   "); check the address of origin ('git remote -v') and your access to it";
          }
          return subject + "git: " + (said.empty() ? "(no message)" : said) +
                 "; fix what git reports, then run again";
        } else if constexpr (std::is_same_v<Kind, GitError::Cancelled>) {
          return subject + "cancelled; git was stopped, and the next pull tidies up after it";
        } else if constexpr (std::is_same_v<Kind, GitError::Busy>) {
          return subject +
                 "another sync of this working copy is running; let it finish, then run again";
        } else {
          return subject + "I/O error while running git (" + one_line(kind.error.message()) +
                 "); check the system's resources, then run again";
        }
      },
      error.kind);
}

std::string_view help_text() noexcept {
  return kHelp;
}

std::string_view version() noexcept {
  return QEL_SYNC_VERSION;
}

}  // namespace qel::cli
