#include "cli.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/base/text/utf8.h"
#include "qel/sync/outcome.h"
#include "qel/sync/timestamp.h"
#include "qel/sync_settings/sync_settings_text.h"
#include "qel/version.h"

namespace qel::cli {
namespace {

using std::chrono::seconds;

// The paragraph of --help between the usage lines and the sections.
constexpr std::string_view kAbout =
    R"(Keeps one branch of a git working copy in sync with its remote "origin" and records every
outcome (failures, retry back-off) in the per-user file settings.json. The branch defaults to
the one checked out; pull and sync take only that one, push any local branch. pull and sync put
uncommitted changes aside in git's stash and say so ('git stash pop' brings them back), unless
--commit commits them first. Each git run has a time limit of 30 seconds.
)";

constexpr std::string_view kEnvironmentItem = "QEL_HOME";
constexpr std::string_view kEnvironmentDescription =
    "the directory of settings.json (default: $XDG_DATA_HOME/qel or ~/.local/share/qel; "
    "%LOCALAPPDATA%\\qel on Windows)";

constexpr ActionSet kAllCommands = [] {
  ActionSet set = 0;
  for (const CommandSpec& spec : kCommands) {
    set |= action_bit(spec.action);
  }
  return set;
}();

std::uint32_t option_bit(Option option) {
  return 1U << static_cast<unsigned>(option);
}

const OptionSpec* find_option(std::string_view arg) {
  for (const OptionSpec& spec : kOptions) {
    if ((!spec.short_name.empty() && arg == spec.short_name) ||
        (!spec.long_name.empty() && arg == spec.long_name)) {
      return &spec;
    }
  }
  return nullptr;
}

const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& spec : kCommands) {
    if (name == spec.name) {
      return &spec;
    }
  }
  return nullptr;
}

std::string_view command_name(Action action) {
  for (const CommandSpec& spec : kCommands) {
    if (spec.action == action) {
      return spec.name;
    }
  }
  return "?";
}

// "sync, pull and push"
std::string command_names(ActionSet set) {
  std::string text;
  std::size_t left = 0;
  for (const CommandSpec& spec : kCommands) {
    if ((set & action_bit(spec.action)) != 0) {
      ++left;
    }
  }
  for (const CommandSpec& spec : kCommands) {
    if ((set & action_bit(spec.action)) == 0) {
      continue;
    }
    text += spec.name;
    --left;
    text += left > 1 ? ", " : left == 1 ? " and " : "";
  }
  return text;
}

// The name an option goes by in messages and usage lines: its long one when it has one.
std::string_view option_name(const OptionSpec& spec) {
  return spec.long_name.empty() ? spec.short_name : spec.long_name;
}

// "-C <dir>", "-h, --help"
std::string option_item(const OptionSpec& spec) {
  std::string item(spec.short_name);
  if (!spec.short_name.empty() && !spec.long_name.empty()) {
    item += ", ";
  }
  item += spec.long_name;
  if (!spec.value.empty()) {
    item += " " + std::string(spec.value);
  }
  return item;
}

// "[--message <text>]"
std::string usage_option(const OptionSpec& spec) {
  std::string text = "[" + std::string(option_name(spec));
  if (!spec.value.empty()) {
    text += " " + std::string(spec.value);
  }
  return text + "]";
}

std::string command_item(const CommandSpec& spec) {
  std::string item(spec.name);
  if (!spec.operand.empty()) {
    item += " " + std::string(spec.operand);
  }
  return item;
}

// A section of --help: its title, then one line per item: two spaces, the item, padding to the
// section's widest item and two spaces more, the description.
void append_section(std::string& text, std::string_view title,
                    const std::vector<std::pair<std::string, std::string_view>>& items) {
  constexpr std::size_t kIndent = 2;
  constexpr std::size_t kGap = 2;
  std::size_t width = 0;
  for (const auto& item : items) {
    width = std::max(width, item.first.size());
  }
  text += "\n";
  text += title;
  text += ":\n";
  for (const auto& [item, description] : items) {
    text += std::string(kIndent, ' ');
    text += item;
    text += std::string(width - item.size() + kGap, ' ');
    text += description;
    text += '\n';
  }
}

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
  const CommandSpec* command = nullptr;  // none while there is none, or an unknown one
  std::uint32_t options_seen = 0;        // one bit per Option
  std::optional<std::string> problem;
  const auto fail = [&problem](std::string text) {
    if (!problem) {
      problem = std::move(text);
    }
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (const OptionSpec* spec = find_option(arg)) {
      const std::uint32_t bit = option_bit(spec->option);
      std::optional<std::string> value;
      if (!spec->value.empty()) {
        if (i + 1 == args.size() || args[i + 1].empty()) {
          fail(arg + " needs a value: " + option_item(*spec));
          ++i;
          continue;
        }
        value = args[++i];
        if ((options_seen & bit) != 0) {
          fail(arg + " given twice");
          continue;
        }
        if (!is_valid_utf8(*value)) {
          // The library hands git its arguments as Unicode text; it could not pass this one on.
          fail(arg + ": the value is not valid UTF-8");
          continue;
        }
      }
      options_seen |= bit;
      switch (spec->option) {
        case Option::kDirectory:
          result.directory = std::move(value);
          break;
        case Option::kIfDue:
          result.if_due = true;
          break;
        case Option::kCommit:
          result.commit = true;
          break;
        case Option::kMessage:
          result.message = std::move(value);
          break;
        case Option::kVerbose:
          result.verbose = true;
          break;
        case Option::kJson:
          result.json = true;
          break;
        case Option::kHelp:
          help = true;
          break;
        case Option::kVersion:
          version_wanted = true;
          break;
      }
    } else if (arg.starts_with("-")) {
      fail("unknown option '" + arg + "'");
    } else if (!have_command) {
      have_command = true;
      command = find_command(arg);
      if (command != nullptr) {
        result.action = command->action;
      } else {
        fail("unknown command '" + arg + "' (commands: " + command_names(kAllCommands) + ")");
      }
    } else if (command == nullptr) {
      // The unknown command is the mistake already reported.
    } else if (command->operand.empty()) {
      fail(std::string(command->name) + " takes no branch");
    } else if (!result.branch) {
      if (arg.empty()) {
        fail("the branch name is empty");
      }
      result.branch = arg;
    } else {
      fail("too many arguments: '" + arg + "'");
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
    return std::unexpected("no command given (commands: " + command_names(kAllCommands) + ")");
  }
  for (const OptionSpec& spec : kOptions) {
    const std::uint32_t bit = option_bit(spec.option);
    if ((options_seen & bit) != 0 && spec.commands != 0 &&
        (spec.commands & action_bit(result.action)) == 0) {
      return std::unexpected(std::string(option_name(spec)) + " is for " +
                             command_names(spec.commands) + ", not " +
                             std::string(command_name(result.action)));
    }
  }
  if (result.message && !result.commit) {
    return std::unexpected("--message is the message of --commit: give --commit too");
  }
  if (result.json && result.directory) {
    return std::unexpected("--json prints the record alone: drop -C, or --json");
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
        } else if constexpr (std::is_same_v<Kind, GitError::Refused>) {
          switch (kind.reason) {
            case GitError::Refusal::kNotCheckedOut:
            case GitError::Refusal::kNotAWorkingCopy:
              return ExitStatus::kNoBranch;
            case GitError::Refusal::kInvalidBranch:
              return ExitStatus::kUsage;
            default:
              return ExitStatus::kRefused;
          }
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
        } else if constexpr (std::is_same_v<Kind, GitError::Refused>) {
          return subject + one_line(kind.text, 400);
        } else {
          return subject + "I/O error while running git (" + one_line(kind.error.message()) +
                 "); check the system's resources, then run again";
        }
      },
      error.kind);
}

std::string usage_text() {
  constexpr std::string_view kFirst = "Usage: qel-sync";
  const std::string next =
      std::string(kFirst.size() - std::string_view("qel-sync").size(), ' ') + "qel-sync";
  std::string text;
  const auto line = [&](std::string_view words) {
    text += text.empty() ? std::string(kFirst) : next;
    text += words;
    text += '\n';
  };
  for (const CommandSpec& command : kCommands) {
    std::string words;
    for (const bool before : {true, false}) {
      if (!before) {
        words += " " + std::string(command.name);
      }
      for (const OptionSpec& spec : kOptions) {
        if (spec.before_command == before && (spec.commands & action_bit(command.action)) != 0) {
          words += " " + usage_option(spec);
        }
      }
    }
    if (!command.operand.empty()) {
      words += " " + std::string(command.operand);
    }
    line(words);
  }
  std::string alone;
  for (const OptionSpec& spec : kOptions) {
    if (spec.commands != 0) {
      continue;
    }
    for (const std::string_view name : {spec.short_name, spec.long_name}) {
      if (!name.empty()) {
        alone += (alone.empty() ? " " : " | ") + std::string(name);
      }
    }
  }
  line(alone);
  return text;
}

std::string help_text() {
  std::string text = usage_text() + "\n" + std::string(kAbout);
  std::vector<std::pair<std::string, std::string_view>> items;
  for (const CommandSpec& spec : kCommands) {
    items.emplace_back(command_item(spec), spec.description);
  }
  append_section(text, "Commands", items);
  items.clear();
  for (const OptionSpec& spec : kOptions) {
    items.emplace_back(option_item(spec), spec.description);
  }
  append_section(text, "Options", items);
  append_section(text, "Environment", {{std::string(kEnvironmentItem), kEnvironmentDescription}});
  items.clear();
  for (const ExitStatusSpec& spec : kExitStatuses) {
    items.emplace_back(std::to_string(static_cast<int>(spec.status)), spec.meaning);
  }
  append_section(text, "Exit statuses", items);
  return text;
}

std::string exit_status_markdown() {
  std::string text = "| Status | Meaning |\n|---|---|\n";
  for (const ExitStatusSpec& spec : kExitStatuses) {
    text += "| " + std::to_string(static_cast<int>(spec.status)) + " | " +
            std::string(spec.meaning) + " |\n";
  }
  return text;
}

std::string working_copy_text(const WorkingCopyState& state) {
  std::string text = "working copy: " + one_line(state.top, 400) + "\nbranch: ";
  if (!state.branch) {
    text += "none (" + one_line(state.branch.error()) + ")\n";
  } else {
    const std::string tracking = "origin/" + one_line(*state.branch);
    text += one_line(*state.branch) + "\n" + tracking + ": ";
    if (state.ahead && state.behind) {
      text += std::to_string(*state.ahead) + (*state.ahead == 1 ? " commit" : " commits") +
              " ahead, " + std::to_string(*state.behind) + " behind (as of the last fetch)\n";
    } else {
      text += "not fetched yet\n";
    }
  }
  text += "stash entries: " + std::to_string(state.stash_entries);
  if (state.stash_entries > 0) {
    text += " ('git stash list' shows them, 'git stash pop' brings back the newest)";
  }
  return text + "\n";
}

std::string synced_line(std::string_view branch, std::uint64_t in, std::uint64_t out,
                        bool committed) {
  std::string line = "synced " + std::string(branch) + ": " + std::to_string(in) +
                     (in == 1 ? " commit" : " commits") + " in, " + std::to_string(out) + " out";
  if (committed) {
    line += " (local changes committed first)";
  }
  return line;
}

std::string default_commit_message(std::string_view host, std::string_view time) {
  std::string name = one_line(host, 64);
  if (name.empty()) {
    name = "qel-sync";
  }
  return name + ": sync " + std::string(time);
}

std::string commit_failure_message(const GitError& error) {
  const auto* nonzero = std::get_if<GitError::Nonzero>(&error.kind);
  if (nonzero == nullptr) {
    return git_failure_message("committing the local changes", error);
  }
  constexpr std::string_view kSubject = "the local changes could not be committed";
  const std::string& said = nonzero->stderr_text;
  // git names these settings in every language it speaks.
  if (said.find("user.email") != said.npos || said.find("user.name") != said.npos) {
    return std::string(kSubject) +
           ": git does not know who the committer is; set it in the working copy with "
           "'git config user.name \"Your Name\"' and 'git config user.email you@example.org', "
           "then run again";
  }
  const std::string text = one_line(said);
  return std::string(kSubject) + " (git: " + (text.empty() ? "(no message)" : text) +
         "); a commit hook may have refused them: fix what it reports, or commit by hand, then "
         "run again";
}

std::string synced_line(const SyncReport& report) {
  return synced_line(report.branch, report.commits_in, report.commits_out, report.committed) +
         (report.published ? " (published on origin)" : "");
}

std::string settlement_line(const Settlement& settled) {
  std::string line = "settled '" + one_line(settled.path, 400) + "' (" + one_line(settled.kind) +
                     "): kept " +
                     (settled.kept == SettledSide::kBoth
                          ? std::string("both")
                          : "the " + std::string(to_string(settled.kept)) + " version");
  if (!settled.other_commit.empty()) {
    const std::string_view other = settled.kept == SettledSide::kRemote ? "local" : "remote";
    line += "; the " + std::string(other) + "'s: git show " + settled.other_commit + ":" +
            one_line(settled.other_path.empty() ? settled.path : settled.other_path, 400);
  }
  return line;
}

std::string kept_before_undo_notice(std::string_view id) {
  return "changes made while an earlier pull's rebase waited were kept in git's stash (" +
         std::string(id) + ") before that rebase was undone; 'git stash list' shows it";
}

std::string_view stage_name(SyncStage stage) noexcept {
  switch (stage) {
    case SyncStage::kCheck:
      return "checking the working copy";
    case SyncStage::kCommit:
      return "commit";
    case SyncStage::kPull:
      return "pull";
    case SyncStage::kPush:
      return "push";
  }
  return "sync";
}

std::string_view stash_notice() noexcept {
  return "local changes were put aside in git's stash as stash@{0}; 'git stash pop' in the "
         "working copy brings them back (--commit commits them instead)";
}

std::string git_run_line(std::span<const std::string> args, std::string_view step,
                         std::chrono::nanoseconds duration, GitRunEnd end, int exit_status) {
  std::string line = "git";
  for (const std::string& arg : args) {
    const bool plain = !arg.empty() && std::none_of(arg.begin(), arg.end(), [](char c) {
      return is_space_or_control(static_cast<unsigned char>(c)) || c == '\'' || c == '"';
    });
    line += ' ';
    if (plain) {
      line += arg;
      continue;
    }
    line += '\'';
    for (const char c : arg) {
      line += c == '\'' ? std::string("''") : std::string(1, c);
    }
    line += '\'';
  }
  line += " [" + std::string(step) + "]: " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) +
          " ms, ";
  switch (end) {
    case GitRunEnd::kExited:
      return line + "exit " + std::to_string(exit_status);
    case GitRunEnd::kTimedOut:
      return line + "timed out";
    case GitRunEnd::kCancelled:
      return line + "cancelled";
    case GitRunEnd::kNotStarted:
      return line + "not started";
    case GitRunEnd::kIoFailed:
      break;
  }
  return line + "I/O error";
}

std::string_view version() noexcept {
  return QEL_SYNC_VERSION;
}

}  // namespace qel::cli
