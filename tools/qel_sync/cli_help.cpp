/*
 * Builds the usage lines, the --help text and the Markdown status table by walking the tables of
 * commands, options and exit statuses. The help text starts with the usage lines and then passes
 * lists of item and description pairs to one helper that aligns them in columns. A row added to a
 * table therefore shows up in these texts without a change here. The about paragraph and the
 * environment section are the exceptions: their words stand in this code.
 */
#include "cli_help.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "qel/version.h"

namespace qel::cli {
namespace {

// The paragraph of --help between the usage lines and the sections.
constexpr std::string_view kAbout =
    R"(Keeps one branch of a git working copy in sync with its remote "origin" and records its
successes and failures (failures in a row, retry back-off) in the working copy's own record
under $QEL_HOME/working-copies/. The branch defaults to the one checked out; pull and sync take
only that one, push any local branch. pull and sync write only the files origin changed and
leave uncommitted changes and untracked files in their files: nothing goes into git's stash.
When origin changed a file that holds changes not committed here, they change nothing and exit
with status 10, unless --commit commits the changes first. Each git run may take 30 seconds.
)";

// This item comes from no table, so a change to how the directory is chosen has to be repeated in
// the description below by hand.
constexpr std::string_view kEnvironmentItem = "QEL_HOME";
constexpr std::string_view kEnvironmentDescription =
    "the directory of working-copies/, each working copy's record (default: "
    "$XDG_DATA_HOME/qel or ~/.local/share/qel; %LOCALAPPDATA%\\qel on Windows)";

// A section of --help: its title, then one line per item: two spaces, the item, padding to the
// section's widest item and two spaces more, the description.
void append_section(std::string& text, std::string_view title,
                    const std::vector<std::pair<std::string, std::string_view>>& items) {
  constexpr std::size_t kIndent = 2;
  constexpr std::size_t kGap = 2;
  // The first pass finds the widest item, so the subtraction in the second cannot go below zero.
  // With "-h, --help" (10) as the widest, "-C <dir>" (8) is followed by 10 - 8 + 2 = 4 spaces.
  // Widths are bytes, so columns line up for ASCII items.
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
    // The description is added unwrapped; it must hold no line break, or an item would no longer
    // be one line.
    text += description;
    text += '\n';
  }
}

}  // namespace

std::string usage_text() {
  constexpr std::string_view kFirst = "Usage: qel-sync";
  // Seven blanks stand in for "Usage: ", so the program name lines up on all usage lines.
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
    // Two passes over the options put those that belong before the command ahead of its name and
    // the others after it, each group in table order. The bit test leaves out options that do not
    // go with this command.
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
    // An option with no command bits matched nothing in the loop above, so it is gathered here for
    // the last usage line. An option with both names, -h and --help, adds " -h | --help"; an empty
    // name is skipped so that no stray bar appears.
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
  // The list can be reused because append_section has already copied its contents into text.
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
    // The meaning goes into the cell unescaped, so a table row's meaning must contain neither "|"
    // nor a line break.
    text += "| " + std::to_string(static_cast<int>(spec.status)) + " | " +
            std::string(spec.meaning) + " |\n";
  }
  return text;
}

std::string_view version() noexcept {
  return QEL_SYNC_VERSION;
}

}  // namespace qel::cli
