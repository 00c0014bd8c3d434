#include "cli_completion.h"

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <utility>

#include "cli.h"

namespace qel::cli {
namespace {

// The placeholders of the tables that tell what a word completes to.
constexpr std::string_view kDirectoryValue = "<dir>";
constexpr std::string_view kBranchOperand = "<branch>";

std::size_t row_of(const OptionSpec& spec) {
  return static_cast<std::size_t>(&spec - kOptions.data());
}

Completion value_completion(const OptionSpec& spec, std::string_view typed) {
  if (spec.value == kDirectoryValue) {
    return Completion{.kind = Completion::Kind::kDirectories};
  }
  Completion choices;
  for (const std::string_view choice : spec.choices) {
    if (choice.starts_with(typed)) {
      choices.words.emplace_back(choice);
    }
  }
  return choices;  // free text, a duration, a program: nothing to offer
}

// Of two rows that share a name, the one the word being typed right after it goes with: the one
// with a value when the command given takes that one, or, with no command yet, when the word is
// the start of one of its choices.
const OptionSpec& typed_row(const OptionSpec& spec, const CommandSpec* command,
                            std::string_view typed) {
  const OptionSpec* other = sibling_option(spec);
  if (other == nullptr) {
    return spec;
  }
  const OptionSpec& with_value = spec.value.empty() ? *other : spec;
  const OptionSpec& without = spec.value.empty() ? spec : *other;
  const bool value = command != nullptr
                         ? (with_value.commands & action_bit(command->action)) != 0
                         : std::ranges::any_of(with_value.choices, [typed](std::string_view c) {
                             return c.starts_with(typed);
                           });
  return value ? with_value : without;
}

}  // namespace

Completion complete(std::span<const std::string> words) {
  const std::string_view typed = words.empty() ? std::string_view() : words.back();
  const std::span<const std::string> before = words.empty() ? words : words.first(words.size() - 1);

  std::bitset<kOptions.size()> given;
  ActionSet allowed = kAllCommands;  // the commands the options given so far go with
  std::optional<std::string> directory;
  bool have_command = false;
  const CommandSpec* command = nullptr;  // null after an unknown command
  bool have_operand = false;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::string& word = before[i];
    const OptionSpec* spec = nullptr;
    if (i + 1 < before.size()) {
      spec = find_option(word, before[i + 1]);
    } else if (const OptionSpec* named = find_option(word)) {
      spec = &typed_row(*named, command, typed);
    }
    if (spec != nullptr) {
      given.set(row_of(*spec));
      if (spec->commands != 0) {
        allowed &= spec->commands;
      }
      if (!spec->value.empty()) {
        if (i + 1 == before.size()) {
          return value_completion(*spec, typed);  // the word typed is this option's value
        }
        ++i;
        if (spec->option == Option::kDirectory) {
          directory = before[i];
        }
      }
    } else if (word.starts_with("-")) {
      // An unknown option: the parser will say so; it takes no value here either.
    } else if (!have_command) {
      have_command = true;
      command = find_command(word);
    } else {
      have_operand = true;
    }
  }
  if (have_command && command == nullptr) {
    return Completion{};
  }
  if (command != nullptr) {
    allowed = action_bit(command->action);
  }

  Completion result;
  const auto offer = [&](std::string_view name) {
    if (!name.empty() && name.starts_with(typed) &&
        std::ranges::find(result.words, name) == result.words.end()) {
      result.words.emplace_back(name);
    }
  };
  if (typed.starts_with("-")) {
    for (const OptionSpec& spec : kOptions) {
      const bool fits = spec.commands == 0 ? !have_command : (spec.commands & allowed) != 0;
      const OptionSpec* other = sibling_option(spec);
      const bool named_already =
          given.test(row_of(spec)) || (other != nullptr && given.test(row_of(*other)));
      if (fits && !named_already) {
        offer(spec.short_name);
        offer(spec.long_name);
      }
    }
  } else if (!have_command) {
    for (const CommandSpec& spec : kCommands) {
      if ((allowed & action_bit(spec.action)) != 0) {
        offer(spec.name);
      }
    }
  } else if (!have_operand && command->operand.find(kBranchOperand) != std::string_view::npos) {
    return Completion{.kind = Completion::Kind::kBranches, .directory = std::move(directory)};
  }
  return result;
}

std::string completion_text(const Completion& completion) {
  switch (completion.kind) {
    case Completion::Kind::kDirectories:
      return "directories\n";
    case Completion::Kind::kBranches:
      return "branches\n" + (completion.directory ? *completion.directory + "\n" : "");
    case Completion::Kind::kWords:
      break;
  }
  std::string text = "words\n";
  for (const std::string& word : completion.words) {
    text += word + "\n";
  }
  return text;
}

}  // namespace qel::cli
