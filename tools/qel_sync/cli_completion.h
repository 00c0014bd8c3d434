// The answers of the hidden `qel-sync --complete <word>...` that the bash completion asks, made
// from the tables of cli.h, so a command or option added to them completes without any edit to
// the completion script. Pure: it reads only the words it is given.
//
//   qel-sync --complete -C ~/notes push --if    prints  words\n--if-due\n
//   qel-sync --complete -C ''                   prints  directories\n
//   qel-sync --complete -C ~/notes push ''      prints  branches\n~/notes\n
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

// The option that asks for completions. It stands first, and every argument after it is a word
// of the command line. It is not in the tables, so neither --help nor the manual page shows it.
inline constexpr std::string_view kCompleteOption = "--complete";

// What the shell should offer for the word being typed.
struct Completion {
  enum class Kind {
    kWords,        // `words`, the candidates, already narrowed to the typed prefix; none: nothing
    kDirectories,  // directory names (the value of an option whose value is "<dir>")
    kBranches,     // the working copy's local branches: git knows them, the tool does not ask
  };
  Kind kind = Kind::kWords;
  std::vector<std::string> words = {};
  // kBranches: the -C value as typed (the shell expands "~"); none: the current directory.
  std::optional<std::string> directory = std::nullopt;

  friend bool operator==(const Completion&, const Completion&) = default;
};

// The completion of the last of `words` (the command line after the program name, up to and
// including the word being typed, which may be empty; no words is one empty word). The words
// before it are read as parse_arguments reads them: an option with a value takes the next word,
// the first other word is the command, the next its operand.
//   - The word is an option's value: directories for "<dir>", the choices that start with it
//     for an option with choices, nothing for any other value. After a name that two rows share
//     (--conflicts), the word is the value when the command given takes the row with a value,
//     or, with no command yet, when it is the start of one of that row's choices.
//   - It starts with "-": every name (once) of each option not given yet by any of its names
//     that goes with the command, or before the command with a command the options given so
//     far allow; --help and --version (options without a command) only while no command is
//     given.
//   - No command yet: the commands the options given so far allow, in table order.
//   - After a command whose operand is a branch, before one is given: branches.
//   - Anything else (an unknown command, a word too many): nothing.
[[nodiscard]] Completion complete(std::span<const std::string> words);

// The completion as --complete prints it: the kind ("words", "directories", "branches") on the
// first line, then one line per candidate word, or for branches the directory when -C gave one.
[[nodiscard]] std::string completion_text(const Completion& completion);

}  // namespace qel::cli
