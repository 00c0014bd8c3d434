#include "cli_completion.h"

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

Completion value_completion(const OptionSpec& spec) {
  if (spec.value == kDirectoryValue) {
    return Completion{.kind = Completion::Kind::kDirectories};
  }
  return Completion{};  // free text, a duration: nothing to offer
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
    if (const OptionSpec* spec = find_option(word)) {
      given.set(row_of(*spec));
      if (spec->commands != 0) {
        allowed &= spec->commands;
      }
      if (!spec->value.empty()) {
        if (i + 1 == before.size()) {
          return value_completion(*spec);  // the word typed is this option's value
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
    if (!name.empty() && name.starts_with(typed)) {
      result.words.emplace_back(name);
    }
  };
  if (typed.starts_with("-")) {
    for (const OptionSpec& spec : kOptions) {
      const bool fits = spec.commands == 0 ? !have_command : (spec.commands & allowed) != 0;
      if (fits && !given.test(row_of(spec))) {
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
