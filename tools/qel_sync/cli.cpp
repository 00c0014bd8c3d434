/*
 * Turns the program's arguments into an Invocation, or into a one-line problem, and renders table
 * rows as text for messages and help. Lookups are linear scans of kOptions and kCommands that
 * return pointers into those tables, with null for no match. parse_arguments walks the words once,
 * keeping the first mistake while it reads on. Checks that depend on the whole line, such as
 * whether an option goes with the command, run after the walk because options may precede the
 * command.
 */
#include "cli.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/base/text/utf8.h"
#include "duration.h"

namespace qel::cli {
namespace {

// Enumerator values serve as bit positions, so Option must stay below 32 entries to fit the mask.
std::uint32_t option_bit(Option option) {
  return 1U << static_cast<unsigned>(option);
}

}  // namespace

const OptionSpec* find_option(std::string_view arg, std::optional<std::string_view> next) {
  for (const OptionSpec& spec : kOptions) {
    if ((!spec.short_name.empty() && arg == spec.short_name) ||
        (!spec.long_name.empty() && arg == spec.long_name)) {
      const OptionSpec* other = sibling_option(spec);
      if (other == nullptr) {
        return &spec;
      }
      // Makes the result independent of which row of the pair stands first in the table.
      const OptionSpec& with_value = spec.value.empty() ? *other : spec;
      const bool a_choice =
          next && std::ranges::find(with_value.choices, *next) != with_value.choices.end();
      // "--conflicts keep-both" gives the row with a value, while "--conflicts --json" or a final
      // "--conflicts" gives the one without. In "--conflicts foo" the plain row is chosen too, so
      // foo is not consumed and is read as a command or operand.
      return a_choice ? &with_value : spec.value.empty() ? &spec : other;
    }
  }
  return nullptr;
}

// Rows are told apart by address, so `spec` must be an element of kOptions itself: a copy of a row
// with a long name would find its own original. Rows without a long name have no sibling;
// otherwise two short-only options would count as a pair.
const OptionSpec* sibling_option(const OptionSpec& spec) {
  for (const OptionSpec& other : kOptions) {
    if (&other != &spec && !spec.long_name.empty() && other.long_name == spec.long_name) {
      return &other;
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

// kHelp and kVersion have no row in kCommands and give "?".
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
    // `left` is now the number of names still to come. For sync, pull and push it is 2 after
    // "sync" (", "), 1 after "pull" (" and ") and 0 after "push" (nothing).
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

std::expected<Invocation, std::string> parse_arguments(std::span<const std::string> args) {
  Invocation result;
  bool help = false;
  bool version_wanted = false;
  bool have_command = false;
  const CommandSpec* command = nullptr;  // none while there is none, or an unknown one
  std::uint32_t options_seen = 0;        // one bit per Option
  std::optional<std::string> problem;
  // Keeps only the first problem. Parsing goes on after it, so that a later --help or --version is
  // still seen.
  const auto fail = [&problem](std::string text) {
    if (!problem) {
      problem = std::move(text);
    }
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const std::optional<std::string_view> next =
        i + 1 < args.size() ? std::optional<std::string_view>(args[i + 1]) : std::nullopt;
    if (const OptionSpec* spec = find_option(arg, next)) {
      const std::uint32_t bit = option_bit(spec->option);
      std::optional<std::string> value;
      if (!spec->value.empty()) {
        // An empty value counts as missing. The extra step over it keeps the empty word from being
        // read as a command; at the end of the line it merely ends the loop.
        if (i + 1 == args.size() || args[i + 1].empty()) {
          fail(arg + " needs a value: " + option_item(*spec));
          ++i;
          continue;
        }
        // The value is consumed before any check, so a rejected one is not read again as a command
        // or branch. It may start with a dash: "--message -x" takes "-x".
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
        if (!spec->choices.empty() &&
            std::ranges::find(spec->choices, *value) == spec->choices.end()) {
          fail(arg + ": '" + *value + "' is not one of " + std::string(spec->value));
          continue;
        }
      }
      // Rows that share a long name have different Option values, so each form of --conflicts sets
      // its own bit for the command check below.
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
        case Option::kStaleAfter:
          // `value` is filled whenever the row has a value placeholder, as the duration rows do,
          // so it can be dereferenced here.
          if (auto duration = parse_duration(*value)) {
            result.stale_after = *duration;
          } else {
            fail(arg + ": " + duration.error());
          }
          break;
        case Option::kSettle:
        case Option::kPullEvery:
          if (auto duration = parse_duration(*value)) {
            (spec->option == Option::kSettle ? result.settle : result.pull_every) = *duration;
          } else {
            fail(arg + ": " + duration.error());
          }
          break;
        case Option::kConflictRules:
          // The choices check above let through only the two names, so whatever is not the first
          // is the second.
          result.conflict_rules = *value == kConflictRuleNames[0] ? ConflictRules::kKeepBoth
                                                                  : ConflictRules::kLocalWins;
          break;
        case Option::kConflicts:
          result.list_conflicts = true;
          break;
        case Option::kNotify:
          result.notify = std::move(value);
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
      // Set even when the name turns out unknown, so the words after it are not tried as commands.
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

  // Tested before `problem`, which lets help win over a mistake. The fresh Invocation drops
  // everything else collected from the line.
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
  // From here the command is known and valid, so result.action has a row in kCommands. The first
  // misplaced option in table order is reported, not the first on the line.
  for (const OptionSpec& spec : kOptions) {
    const std::uint32_t bit = option_bit(spec.option);
    if ((options_seen & bit) != 0 && spec.commands != 0 &&
        (spec.commands & action_bit(result.action)) == 0) {
      // The row of the same name that goes with the command says what was meant.
      const OptionSpec* other = sibling_option(spec);
      const std::string named_command(command_name(result.action));
      // "status --conflicts keep-both" ends as "--conflicts takes no value with status", and "sync
      // --conflicts" as "--conflicts needs a value with sync: --conflicts <keep-both|local-wins>".
      // For push neither row fits, so the general message below is used.
      if (other != nullptr && (other->commands & action_bit(result.action)) != 0) {
        return std::unexpected(other->value.empty()
                                   ? std::string(option_name(spec)) + " takes no value with " +
                                         named_command
                                   : std::string(option_name(spec)) + " needs a value with " +
                                         named_command + ": " + option_item(*other));
      }
      return std::unexpected(std::string(option_name(spec)) + " is for " +
                             command_names(spec.commands) + ", not " +
                             std::string(command_name(result.action)));
    }
  }
  if (result.message && !result.commit) {
    return std::unexpected("--message is the message of --commit: give --commit too");
  }
  // Only a duration given on the line is tested; an absent one stays empty in the result.
  if (result.pull_every && *result.pull_every <= std::chrono::milliseconds{0}) {
    return std::unexpected("--pull-every 0s would sync without pause: give a longer duration");
  }
  return result;
}

}  // namespace qel::cli
