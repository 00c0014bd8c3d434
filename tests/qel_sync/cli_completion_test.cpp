#include "cli_completion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app.h"
#include "cli.h"
#include "cli_help.h"
#include "support/named_cases.h"

namespace qel::cli {
namespace {

using test::PrintTo;
using Kind = Completion::Kind;

Completion words(std::vector<std::string> candidates) {
  return Completion{.kind = Kind::kWords, .words = std::move(candidates)};
}

const Completion kNothing = words({});
const Completion kDirectories{.kind = Kind::kDirectories};
const Completion kBranchesHere{.kind = Kind::kBranches};

Completion branches_in(std::string directory) {
  return Completion{.kind = Kind::kBranches, .directory = std::move(directory)};
}

struct CompleteCase {
  const char* name;
  std::vector<std::string> words;  // the last is the word being typed
  Completion expected;
};

class CompleteTest : public ::testing::TestWithParam<CompleteCase> {};

TEST_P(CompleteTest, OffersWhatTheTablesAllowThere) {
  const Completion got = complete(GetParam().words);
  EXPECT_EQ(got.kind, GetParam().expected.kind);
  EXPECT_EQ(got.words, GetParam().expected.words);
  EXPECT_EQ(got.directory, GetParam().expected.directory);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CompleteTest,
    ::testing::Values(
        // Commands.
        CompleteCase{"CommandPrefix", {"p"}, words({"pull", "push"})},
        CompleteCase{"NoSuchCommand", {"x"}, kNothing},
        CompleteCase{"UnknownOptionIsSkipped", {"--bogus", "s"}, words({"sync", "status"})},
        // Before the command, the actions of their own too (every name: CompleteTablesTest).
        CompleteCase{"ActionsBeforeTheCommand", {"--v"}, words({"--verbose", "--version"})},
        // An option given before the command narrows the commands and the other options.
        CompleteCase{"OptionNarrowsTheCommands", {"--commit", ""}, words({"sync", "pull"})},
        CompleteCase{"OptionNarrowsTheOptions",
                     {"--json", "--"},
                     words({"--verbose", "--stale-after", "--conflicts", "--help", "--version"})},
        CompleteCase{"OptionsThatShareNoCommand", {"--json", "--if-due", ""}, kNothing},
        // Options after the command: that command's own, wherever the table shows them.
        CompleteCase{"OptionsOfPush", {"push", "-"}, words({"-C", "--if-due", "--verbose"})},
        CompleteCase{"OptionsOfStatus",
                     {"status", "--"},
                     words({"--verbose", "--json", "--stale-after", "--conflicts"})},
        // A name two rows share is offered once, and not again once either row was given.
        CompleteCase{"SharedNameOnce", {"--conf"}, words({"--conflicts"})},
        CompleteCase{"SharedNameGiven", {"sync", "--conflicts", "keep-both", "--con"}, kNothing},
        // Its value: the choices where the command takes one, nothing where it takes none.
        CompleteCase{"ChoicesAfterTheCommand", {"pull", "--conflicts", "l"}, words({"local-wins"})},
        CompleteCase{
            "ChoicesBeforeTheCommand", {"--conflicts", ""}, words({"keep-both", "local-wins"})},
        CompleteCase{"NoValueForStatus",
                     {"status", "--conflicts", "-"},
                     words({"-C", "--verbose", "--json", "--stale-after"})},
        CompleteCase{"CommandAfterTheListingOne", {"--conflicts", "st"}, words({"status"})},
        CompleteCase{"CommandAfterAChoice", {"--conflicts", "local-wins", "s"}, words({"sync"})},
        CompleteCase{"OptionPrefixAfterCommand", {"push", "--if"}, words({"--if-due"})},
        CompleteCase{
            "OptionAfterTheBranch", {"sync", "main", "--c"}, words({"--commit", "--conflicts"})},
        CompleteCase{"OptionOfAnotherCommand", {"push", "--js"}, kNothing},
        // An option given already is not offered again, by either of its names.
        CompleteCase{"GivenAlready",
                     {"-C", "d", "--verbose", "pull", "--commit", "--"},
                     words({"--if-due", "--message", "--conflicts"})},
        CompleteCase{"GivenByItsShortName", {"-h", "--h"}, kNothing},
        // An option's value: directories after -C, nothing for text or a duration.
        CompleteCase{"DirectoryFirst", {"-C", ""}, kDirectories},
        CompleteCase{"DirectoryAfterCommand", {"push", "-C", "no"}, kDirectories},
        CompleteCase{"DirectoryLikeAnOption", {"-C", "--"}, kDirectories},
        CompleteCase{"MessageIsFreeText", {"sync", "--commit", "--message", ""}, kNothing},
        CompleteCase{"MessageLikeAnOption", {"sync", "--commit", "--message", "--"}, kNothing},
        CompleteCase{"DurationIsFreeText", {"status", "--stale-after", "2"}, kNothing},
        // A value is never the command.
        CompleteCase{"DirectoryNamedLikeACommand", {"-C", "push", "pu"}, words({"pull", "push"})},
        CompleteCase{
            "MessageNamedLikeACommand", {"--message", "push", ""}, words({"sync", "pull"})},
        // The operand: the branches of the working copy that -C names, once.
        CompleteCase{"BranchHere", {"push", ""}, kBranchesHere},
        CompleteCase{"BranchPrefix", {"sync", "--commit", "ma"}, kBranchesHere},
        CompleteCase{
            "BranchOfDirectoryFirst", {"-C", "~/notes", "pull", ""}, branches_in("~/notes")},
        CompleteCase{"BranchOfDirectoryAfterCommand",
                     {"pull", "-C", "/r", "--if-due", "m"},
                     branches_in("/r")},
        CompleteCase{"SecondBranch", {"push", "main", ""}, kNothing},
        CompleteCase{"StatusTakesNoBranch", {"status", ""}, kNothing},
        CompleteCase{"AfterAnUnknownCommand", {"frob", "-"}, kNothing}),
    test::CaseName{});

// Every row of the tables completes where the table allows it and nowhere else, so a command or
// option added to them completes without more code.
TEST(CompleteTablesTest, EveryOptionAfterExactlyTheCommandsOfItsRow) {
  for (const CommandSpec& command : kCommands) {
    const std::set<std::string> offered = [&] {
      const Completion got = complete(std::vector<std::string>{std::string(command.name), "-"});
      return std::set<std::string>(got.words.begin(), got.words.end());
    }();
    std::set<std::string> expected;
    for (const OptionSpec& option : kOptions) {
      if ((option.commands & action_bit(command.action)) != 0) {
        for (const std::string_view name : {option.short_name, option.long_name}) {
          if (!name.empty()) {
            expected.emplace(name);
          }
        }
      }
    }
    EXPECT_EQ(offered, expected) << command.name;
  }
}

TEST(CompleteTablesTest, BeforeTheCommandEveryNameOfEveryRowInTableOrder) {
  std::vector<std::string> names;
  for (const OptionSpec& option : kOptions) {
    for (const std::string_view name : {option.short_name, option.long_name}) {
      if (!name.empty() && std::ranges::find(names, name) == names.end()) {
        names.emplace_back(name);
      }
    }
  }
  EXPECT_EQ(complete(std::vector<std::string>{"-"}), words(names));
}

TEST(CompleteTablesTest, EveryCommandInTableOrder) {
  std::vector<std::string> names;
  for (const CommandSpec& command : kCommands) {
    names.emplace_back(command.name);
    const Completion got = complete(std::vector<std::string>{names.back()});
    EXPECT_NE(std::ranges::find(got.words, names.back()), got.words.end()) << names.back();
  }
  EXPECT_EQ(complete(std::vector<std::string>{""}), words(names));
  EXPECT_EQ(complete({}), words(names)) << "no words at all: one empty word";
}

TEST(CompleteTablesTest, EveryOptionValueAsItsPlaceholderSays) {
  for (const OptionSpec& option : kOptions) {
    if (option.value.empty()) {
      continue;
    }
    const std::string name(option.long_name.empty() ? option.short_name : option.long_name);
    const Completion got = complete(std::vector<std::string>{name, ""});
    std::vector<std::string> choices(option.choices.begin(), option.choices.end());
    EXPECT_EQ(got, option.value == "<dir>" ? kDirectories : words(choices)) << name;
  }
}

TEST(CompletionTextTest, KindOnTheFirstLineThenOneLineEach) {
  EXPECT_EQ(completion_text(words({"pull", "push"})), "words\npull\npush\n");
  EXPECT_EQ(completion_text(kNothing), "words\n");
  EXPECT_EQ(completion_text(kDirectories), "directories\n");
  EXPECT_EQ(completion_text(kBranchesHere), "branches\n");
  EXPECT_EQ(completion_text(branches_in("/my notes")), "branches\n/my notes\n");
}

// The tool answers --complete before it reads a command line, and keeps the option out of its
// help and usage (the manual page and the README are checked against those).
TEST(CompleteOptionTest, AnsweredFirstAndHidden) {
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(run(std::vector<std::string>{std::string(kCompleteOption), "--bogus", "pu"}, out, err),
            0);
  EXPECT_EQ(out.str(), "words\npull\npush\n");
  EXPECT_EQ(err.str(), "");

  EXPECT_EQ(help_text().find(kCompleteOption), std::string::npos);
  const auto elsewhere = parse_arguments(std::vector<std::string>{"sync", "--complete"});
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_NE(elsewhere.error().find("unknown option '--complete'"), std::string::npos);
}

// The completion script asks the tool and restates none of the tables: no command or option name
// of theirs appears in it as a word.
TEST(CompletionScriptTest, NamesNoCommandOrOption) {
  std::ifstream in(QEL_BASH_COMPLETION_PATH);
  ASSERT_TRUE(in) << "cannot read " << QEL_BASH_COMPLETION_PATH;
  const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_NE(script.find(kCompleteOption), std::string::npos) << "the script does not ask the tool";

  std::set<std::string> script_words;
  std::string word;
  for (const char c : script + "\n") {
    const bool in_word = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
    if (in_word) {
      word += c;
    } else if (!word.empty()) {
      script_words.insert(std::exchange(word, {}));
    }
  }
  std::vector<std::string> names;
  for (const CommandSpec& command : kCommands) {
    names.emplace_back(command.name);
  }
  for (const OptionSpec& option : kOptions) {
    for (const std::string_view name : {option.short_name, option.long_name}) {
      if (!name.empty()) {
        names.emplace_back(name);
      }
    }
  }
  for (const std::string& name : names) {
    EXPECT_FALSE(script_words.contains(name)) << "the script names '" << name << "' itself";
  }
}

}  // namespace
}  // namespace qel::cli
