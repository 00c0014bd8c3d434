#include "cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "cli_failures.h"
#include "cli_help.h"
#include "cli_texts.h"
#include "support/named_cases.h"

namespace qel::cli {
namespace {

using test::PrintTo;

using std::chrono::seconds;
using std::chrono::sys_seconds;

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) {
    text += "[" + arg + "]";
  }
  return text;
}

// --- parse_arguments ---

struct AcceptCase {
  const char* name;
  std::vector<std::string> args;
  Invocation expected;
};

void PrintTo(const AcceptCase& c, std::ostream* os) {
  *os << joined(c.args);
}

class ParseAcceptTest : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(ParseAcceptTest, GivesTheInvocation) {
  const auto parsed = parse_arguments(GetParam().args);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseAcceptTest,
    ::testing::Values(
        AcceptCase{"SyncAlone", {"sync"}, {.action = Action::kSync}},
        AcceptCase{"PushAlone", {"push"}, {.action = Action::kPush}},
        AcceptCase{
            "VerboseSync", {"--verbose", "sync"}, {.action = Action::kSync, .verbose = true}},
        AcceptCase{"VerboseStatusOfACopy",
                   {"status", "-C", "d", "--verbose"},
                   {.action = Action::kStatus, .directory = "d", .verbose = true}},
        AcceptCase{"PullWithBranch", {"pull", "main"}, {.action = Action::kPull, .branch = "main"}},
        AcceptCase{"BranchWithSlash",
                   {"push", "feature/x"},
                   {.action = Action::kPush, .branch = "feature/x"}},
        AcceptCase{"DirectoryFirst",
                   {"-C", "/r", "push", "main"},
                   {.action = Action::kPush, .directory = "/r", .branch = "main"}},
        // The order the README's crontab line and timer units use.
        AcceptCase{"IfDueSyncCommit",
                   {"--if-due", "sync", "--commit"},
                   {.action = Action::kSync, .if_due = true, .commit = true}},
        AcceptCase{"OptionsAfterCommand",
                   {"push", "main", "--if-due", "-C", "d"},
                   {.action = Action::kPush, .directory = "d", .branch = "main", .if_due = true}},
        AcceptCase{"DirectoryNamedLikeACommand",
                   {"-C", "push", "pull"},
                   {.action = Action::kPull, .directory = "push"}},
        AcceptCase{
            "CommitWithMessage",
            {"pull", "--message", "notes: sync", "--commit", "main"},
            {.action = Action::kPull, .branch = "main", .commit = true, .message = "notes: sync"}},
        // The value of --message is taken as it stands, even when it looks like an option.
        AcceptCase{"MessageLikeAnOption",
                   {"sync", "--commit", "--message", "--json"},
                   {.action = Action::kSync, .commit = true, .message = "--json"}},
        AcceptCase{"CommitTwice",
                   {"sync", "--commit", "--commit"},
                   {.action = Action::kSync, .commit = true}},
        AcceptCase{"Status", {"status"}, {.action = Action::kStatus}},
        AcceptCase{"StatusOfADirectory",
                   {"status", "-C", "notes"},
                   {.action = Action::kStatus, .directory = "notes"}},
        AcceptCase{"StatusJson", {"status", "--json"}, {.action = Action::kStatus, .json = true}},
        AcceptCase{"JsonFirst", {"--json", "status"}, {.action = Action::kStatus, .json = true}},
        AcceptCase{"StatusJsonOfACopy",
                   {"status", "--json", "-C", "d"},
                   {.action = Action::kStatus, .directory = "d", .json = true}},
        AcceptCase{"StatusConflicts",
                   {"--conflicts", "status", "-C", "d"},
                   {.action = Action::kStatus, .directory = "d", .list_conflicts = true}},
        AcceptCase{"SyncKeepBoth",
                   {"sync", "--conflicts", "keep-both"},
                   {.action = Action::kSync, .conflict_rules = ConflictRules::kKeepBoth}},
        // The value tells the two --conflicts apart before the command is known.
        AcceptCase{"LocalWinsBeforeTheCommand",
                   {"--conflicts", "local-wins", "pull", "main"},
                   {.action = Action::kPull,
                    .branch = "main",
                    .conflict_rules = ConflictRules::kLocalWins}},
        AcceptCase{"WatchLocalWinsAndNotify",
                   {"watch", "--notify", "qel-notify", "--conflicts", "local-wins"},
                   {.action = Action::kWatch,
                    .conflict_rules = ConflictRules::kLocalWins,
                    .notify = "qel-notify"}},
        AcceptCase{"NotifyLikeAnOption",
                   {"sync", "--notify", "--conflicts"},
                   {.action = Action::kSync, .notify = "--conflicts"}},
        AcceptCase{"Help", {"--help"}, {.action = Action::kHelp}},
        AcceptCase{"ShortHelpAfterCommand", {"push", "-h"}, {.action = Action::kHelp}},
        AcceptCase{"HelpBesideAMistake", {"--bogus", "frob", "--help"}, {.action = Action::kHelp}},
        AcceptCase{"HelpBeatsVersion", {"--version", "--help"}, {.action = Action::kHelp}},
        AcceptCase{"Version", {"--version"}, {.action = Action::kVersion}},
        AcceptCase{"VersionBesideACommand", {"status", "--version"}, {.action = Action::kVersion}}),
    test::CaseName{});

struct RejectCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;  // a part of the message
};

void PrintTo(const RejectCase& c, std::ostream* os) {
  *os << joined(c.args);
}

class ParseRejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(ParseRejectTest, NamesTheProblemOnOneLine) {
  const auto parsed = parse_arguments(GetParam().args);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().find(GetParam().message), std::string::npos) << parsed.error();
  EXPECT_EQ(parsed.error().find('\n'), std::string::npos) << parsed.error();
}

INSTANTIATE_TEST_SUITE_P(
    Rejected, ParseRejectTest,
    ::testing::Values(
        RejectCase{
            "Nothing", {}, "no command given (commands: sync, pull, push, status and watch)"},
        RejectCase{"OptionsOnly", {"--if-due", "-C", "d"}, "no command given"},
        RejectCase{"UnknownCommand", {"frob"}, "unknown command 'frob'"},
        RejectCase{"UnknownCommandThenWords", {"frob", "a", "b"}, "unknown command 'frob'"},
        RejectCase{"UnknownOption", {"push", "--force"}, "unknown option '--force'"},
        RejectCase{"DashAlone", {"push", "-"}, "unknown option '-'"},
        RejectCase{"BranchLikeAnOption", {"push", "-main"}, "unknown option '-main'"},
        RejectCase{"DirectoryMissing", {"push", "-C"}, "-C needs a value: -C <dir>"},
        RejectCase{"DirectoryEmpty", {"-C", "", "push"}, "-C needs a value"},
        RejectCase{"DirectoryTwice", {"-C", "a", "-C", "b", "push"}, "-C given twice"},
        RejectCase{"DirectoryNotUtf8", {"-C", "caf\xe9", "push"}, "not valid UTF-8"},
        RejectCase{"MessageMissing", {"sync", "--commit", "--message"}, "--message needs a value"},
        RejectCase{
            "MessageEmpty", {"sync", "--commit", "--message", ""}, "--message needs a value"},
        RejectCase{"MessageNotUtf8",
                   {"sync", "--commit", "--message", "caf\xe9"},
                   "--message: the value is not valid UTF-8"},
        RejectCase{"MessageWithoutCommit", {"sync", "--message", "m"}, "give --commit too"},
        RejectCase{"BranchEmpty", {"push", ""}, "branch name is empty"},
        RejectCase{"ThirdWord", {"push", "main", "extra"}, "too many arguments: 'extra'"},
        RejectCase{"StatusWithBranch", {"status", "main"}, "status takes no branch"},
        RejectCase{"JsonWithPush", {"--json", "push"}, "--json is for status, not push"},
        RejectCase{"IfDueWithStatus",
                   {"status", "--if-due"},
                   "--if-due is for sync, pull and push, not status"},
        RejectCase{
            "CommitWithPush", {"push", "--commit"}, "--commit is for sync and pull, not push"},
        RejectCase{"ConflictRulesMissing",
                   {"sync", "--conflicts"},
                   "--conflicts needs a value with sync: --conflicts <keep-both|local-wins>"},
        RejectCase{"ConflictRulesUnknown",
                   {"pull", "--conflicts", "theirs"},
                   "--conflicts needs a value with pull"},
        RejectCase{"ConflictRulesWithStatus",
                   {"status", "--conflicts", "keep-both"},
                   "--conflicts takes no value with status"},
        RejectCase{"ConflictRulesWithPush",
                   {"push", "--conflicts", "local-wins"},
                   "--conflicts is for sync, pull and watch, not push"},
        RejectCase{"ConflictsListWithPush",
                   {"push", "--conflicts"},
                   "--conflicts is for status, not push"},
        RejectCase{"ConflictRulesTwice",
                   {"sync", "--conflicts", "keep-both", "--conflicts", "local-wins"},
                   "--conflicts given twice"},
        RejectCase{"NotifyWithPull",
                   {"pull", "--notify", "p"},
                   "--notify is for sync and watch, not pull"},
        RejectCase{"NotifyMissing", {"sync", "--notify"}, "--notify needs a value"},
        // The first mistake on the line is the one reported.
        RejectCase{"FirstMistakeWins", {"--x", "frob"}, "unknown option '--x'"}),
    test::CaseName{});

// Each option is accepted with exactly the commands its row names: the parser follows the table.
TEST(ParseOptionsTest, EachOptionGoesWithTheCommandsOfItsRow) {
  for (const OptionSpec& option : kOptions) {
    if (option.commands == 0) {
      continue;  // --help, --version: actions of their own, tested above
    }
    for (const CommandSpec& command : kCommands) {
      std::vector<std::string> args{std::string(command.name)};
      args.emplace_back(option.long_name.empty() ? option.short_name : option.long_name);
      if (!option.value.empty()) {
        // A value of the kind the option takes.
        args.emplace_back(!option.choices.empty()        ? std::string(option.choices.back())
                          : option.value == "<duration>" ? "2h"
                                                         : "value");
      }
      if (option.option == Option::kMessage) {
        args.emplace_back("--commit");
      }
      const auto parsed = parse_arguments(args);
      const bool goes_with = (option.commands & action_bit(command.action)) != 0;
      EXPECT_EQ(parsed.has_value(), goes_with) << joined(args);
    }
  }
}

// A value of a fixed set is named by the row's placeholder, and each --conflicts value gives the
// rules of its place in ConflictRules. Rows that share a name are told apart by their value.
TEST(ParseOptionsTest, ChoicesAreThePlaceholdersAndSharedNamesDifferInTheirValue) {
  for (const OptionSpec& option : kOptions) {
    if (!option.choices.empty()) {
      std::string placeholder = "<";
      for (const std::string_view choice : option.choices) {
        placeholder += std::string(placeholder.size() > 1 ? "|" : "") + std::string(choice);
      }
      EXPECT_EQ(option.value, placeholder + ">");
    }
    if (const OptionSpec* other = sibling_option(option)) {
      EXPECT_NE(option.value.empty(), other->value.empty()) << option.long_name;
      EXPECT_EQ(option.commands & other->commands, 0) << option.long_name;
      EXPECT_FALSE((option.value.empty() ? *other : option).choices.empty()) << option.long_name;
    }
  }
  for (std::size_t i = 0; i < kConflictRuleNames.size(); ++i) {
    const auto parsed = parse_arguments(
        std::vector<std::string>{"sync", "--conflicts", std::string(kConflictRuleNames[i])});
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->conflict_rules, static_cast<ConflictRules>(i)) << kConflictRuleNames[i];
  }
}

// --- exit statuses ---

struct ExitCase {
  const char* name;
  SyncError error;
  int status;
};

void PrintTo(const ExitCase& c, std::ostream* os) {
  *os << c.error;
}

class ExitStatusTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitStatusTest, OneStatusPerKindOfFailure) {
  EXPECT_EQ(static_cast<int>(exit_status_for(GetParam().error)), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ExitStatusTest,
    ::testing::Values(
        ExitCase{"Nonzero", GitError{GitError::Nonzero{"fatal: no"}}, 1},
        ExitCase{"MissingRemote", GitError{GitError::Nonzero{"ERROR: Repository not found."}}, 1},
        ExitCase{"Timeout", GitError{GitError::Timeout{}}, 3},
        ExitCase{"SpawnFailed", GitError{GitError::SpawnFailed{}}, 4},
        ExitCase{"Io", GitError{GitError::Io{std::make_error_code(std::errc::broken_pipe)}}, 5},
        ExitCase{"Busy", SyncError::Busy{}, 8},
        ExitCase{"NotCheckedOut", SyncError::Refused{SyncError::Refusal::kNotCheckedOut, "x"}, 6},
        ExitCase{"NotAWorkingCopy", SyncError::Refused{SyncError::Refusal::kNotAWorkingCopy, "x"},
                 6},
        ExitCase{"InvalidBranch", SyncError::Refused{SyncError::Refusal::kInvalidBranch, "x"}, 2},
        ExitCase{"UnsettledConflict",
                 SyncError::Refused{SyncError::Refusal::kUnsettledConflict, "x"}, 10},
        ExitCase{"Cancelled", GitError{GitError::Cancelled{}}, 130}),
    test::CaseName{});

// --- the tables and the texts made from them ---

TEST(ExitStatusTableTest, EachStatusOnceInOrder) {
  for (std::size_t i = 1; i < kExitStatuses.size(); ++i) {
    EXPECT_LT(static_cast<int>(kExitStatuses[i - 1].status),
              static_cast<int>(kExitStatuses[i].status))
        << "row " << i;
  }
  // Every status a git failure, another sync or a refusal can end with has its row.
  for (const SyncError& error : std::initializer_list<SyncError>{
           GitError{GitError::SpawnFailed{}}, GitError{GitError::Timeout{}},
           GitError{GitError::Nonzero{}}, GitError{GitError::Io{}}, GitError{GitError::Cancelled{}},
           SyncError::Busy{}, SyncError::Refused{SyncError::Refusal::kNotCheckedOut, ""},
           SyncError::Refused{SyncError::Refusal::kInvalidBranch, ""},
           SyncError::Refused{SyncError::Refusal::kBeingEdited, ""}}) {
    const ExitStatus status = exit_status_for(error);
    EXPECT_TRUE(std::ranges::any_of(kExitStatuses, [&](const ExitStatusSpec& spec) {
      return spec.status == status;
    })) << error;
  }
}

// The lines of `text` between the line `title` and the next empty line.
std::vector<std::string> section(const std::string& text, const std::string& title) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (inside && line.empty()) {
      break;
    }
    if (inside) {
      lines.push_back(line);
    }
    inside = inside || line == title;
  }
  return lines;
}

// An item line: two spaces, the item, at least two spaces, the description.
void expect_item(const std::string& line, const std::string& item,
                 const std::string_view description) {
  EXPECT_TRUE(line.starts_with("  " + item + "  ")) << line;
  EXPECT_NE(line[2], ' ') << line;
  EXPECT_TRUE(line.ends_with("  " + std::string(description))) << line;
  const std::size_t start = line.find_first_not_of(' ', 2 + item.size());
  EXPECT_EQ(line.substr(start), description) << line;
}

TEST(HelpTextTest, SectionsListEveryRowOfTheTablesInOrder) {
  const std::string help = help_text();
  ASSERT_TRUE(help.starts_with("Usage: qel-sync ")) << help;
  ASSERT_TRUE(help.ends_with("\n")) << help;

  const std::vector<std::string> commands = section(help, "Commands:");
  ASSERT_EQ(commands.size(), kCommands.size()) << help;
  EXPECT_TRUE(commands[0].starts_with("  sync [<branch>]  ")) << "sync comes first";
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    std::string item(kCommands[i].name);
    if (!kCommands[i].operand.empty()) {
      item += " " + std::string(kCommands[i].operand);
    }
    expect_item(commands[i], item, kCommands[i].description);
  }

  const std::vector<std::string> options = section(help, "Options:");
  ASSERT_EQ(options.size(), kOptions.size()) << help;
  expect_item(options[0], "-C <dir>", kOptions[0].description);
  for (std::size_t i = 0; i < kOptions.size(); ++i) {
    const std::string name(kOptions[i].long_name.empty() ? kOptions[i].short_name
                                                         : kOptions[i].long_name);
    EXPECT_NE(options[i].find(name), std::string::npos) << options[i];
    EXPECT_TRUE(options[i].ends_with("  " + std::string(kOptions[i].description))) << options[i];
  }
  const auto help_row = std::ranges::find(kOptions, Option::kHelp, &OptionSpec::option);
  EXPECT_TRUE(
      options[static_cast<std::size_t>(help_row - kOptions.begin())].starts_with("  -h, --help  "));
  EXPECT_TRUE(options[3].starts_with("  --message <text>  ")) << options[3];

  const std::vector<std::string> statuses = section(help, "Exit statuses:");
  ASSERT_EQ(statuses.size(), kExitStatuses.size()) << help;
  for (std::size_t i = 0; i < kExitStatuses.size(); ++i) {
    expect_item(statuses[i], std::to_string(static_cast<int>(kExitStatuses[i].status)),
                kExitStatuses[i].meaning);
  }
  EXPECT_EQ(section(help, "Environment:").size(), 1U) << help;
}

TEST(HelpTextTest, UsageLinesShowEachCommandWithItsOptions) {
  EXPECT_EQ(usage_text(),
            "Usage: qel-sync [-C <dir>] [--if-due] [--verbose] sync [--commit] "
            "[--message <text>] [--conflicts <keep-both|local-wins>] [--notify <program>] "
            "[<branch>]\n"
            "       qel-sync [-C <dir>] [--if-due] [--verbose] pull [--commit] "
            "[--message <text>] [--conflicts <keep-both|local-wins>] [<branch>]\n"
            "       qel-sync [-C <dir>] [--if-due] [--verbose] push [<branch>]\n"
            "       qel-sync [-C <dir>] [--verbose] status [--json] [--stale-after <duration>] "
            "[--conflicts]\n"
            "       qel-sync [-C <dir>] [--verbose] watch [--settle <duration>] "
            "[--pull-every <duration>] [--conflicts <keep-both|local-wins>] [--notify <program>]\n"
            "       qel-sync -h | --help | --version\n");
  EXPECT_TRUE(help_text().starts_with(usage_text() + "\n"));
}

// The README's table of exit statuses is the one the table makes, character for character.
TEST(ReadmeTest, ExitStatusTableMatchesTheTable) {
  std::ifstream in(QEL_README_PATH);
  ASSERT_TRUE(in) << "cannot read " << QEL_README_PATH;
  std::string table;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    inside = inside ? line.starts_with("|") : line == "| Status | Meaning |";
    if (inside) {
      table += line + "\n";
    }
  }
  EXPECT_EQ(table, exit_status_markdown());
  EXPECT_TRUE(exit_status_markdown().starts_with("| Status | Meaning |\n|---|---|\n| 0 | "));
}

// --- the other texts ---

TEST(SyncedLineTest, CountsBothWaysWithTheRightNoun) {
  EXPECT_EQ(synced_line("main", 2, 1, false), "synced main: 2 commits in, 1 out");
  EXPECT_EQ(synced_line("main", 1, 0, false), "synced main: 1 commit in, 0 out");
  EXPECT_EQ(synced_line("notes/x", 0, 3, true),
            "synced notes/x: 0 commits in, 3 out (local changes committed first)");
}

TEST(DefaultCommitMessageTest, HostAndTime) {
  EXPECT_EQ(default_commit_message("notes-laptop", "2026-12-16T09:21:53Z"),
            "notes-laptop: sync 2026-12-16T09:21:53Z");
  EXPECT_EQ(default_commit_message("", "2026-12-16T09:21:53Z"),
            "qel-sync: sync 2026-12-16T09:21:53Z");
  EXPECT_EQ(default_commit_message(" odd\nhost ", "T"), "odd host: sync T");
}

TEST(CommitFailureMessageTest, SaysWhatToDo) {
  const std::string identity = commit_failure_message(GitError{GitError::Nonzero{
      "Author identity unknown\n\n*** Please tell me who you are.\n\nRun\n\n  git config "
      "--global user.email \"you@example.com\"\n"}});
  EXPECT_TRUE(identity.starts_with("the local changes could not be committed: ")) << identity;
  EXPECT_NE(identity.find("git config user.email"), std::string::npos) << identity;

  const std::string hook =
      commit_failure_message(GitError{GitError::Nonzero{"hook says no: fix the notes\n"}});
  EXPECT_NE(hook.find("(git: hook says no: fix the notes)"), std::string::npos) << hook;
  EXPECT_NE(hook.find("commit hook"), std::string::npos) << hook;

  const std::string timeout = commit_failure_message(GitError{GitError::Timeout{}});
  EXPECT_TRUE(timeout.starts_with("committing the local changes failed: ")) << timeout;
  for (const std::string& message : {identity, hook, timeout}) {
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

TEST(StashNoticeTest, NamesTheEntryAndHowToGetItBack) {
  const std::string notice(stash_notice());
  EXPECT_NE(notice.find("stash@{0}"), std::string::npos);
  EXPECT_NE(notice.find("git stash pop"), std::string::npos);
  EXPECT_EQ(notice.find('\n'), std::string::npos);
}

struct WorkingCopyCase {
  const char* name;
  WorkingCopyState state;
  const char* text;
};

class WorkingCopyTextTest : public ::testing::TestWithParam<WorkingCopyCase> {};

TEST_P(WorkingCopyTextTest, OneLinePerField) {
  EXPECT_EQ(working_copy_text(GetParam().state), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    States, WorkingCopyTextTest,
    ::testing::Values(
        WorkingCopyCase{
            "AheadBehindAndStash",
            {.top = "/n", .branch = "main", .ahead = 1, .behind = 2, .stash_entries = 3},
            "working copy: /n\nbranch: main\norigin/main: 1 commit ahead, 2 behind "
            "(as of the last fetch)\nstash entries: 3 ('git stash list' shows them, "
            "'git stash pop' brings back the newest)\nconflict copies: 0\n"},
        WorkingCopyCase{"InStep",
                        {.top = "/n", .branch = "main", .ahead = 0, .behind = 0},
                        "working copy: /n\nbranch: main\norigin/main: 0 commits ahead, 0 behind "
                        "(as of the last fetch)\nstash entries: 0\nconflict copies: 0\n"},
        WorkingCopyCase{"NeverFetched",
                        {.top = "/n", .branch = "topic"},
                        "working copy: /n\nbranch: topic\norigin/topic: not fetched yet\n"
                        "stash entries: 0\nconflict copies: 0\n"},
        WorkingCopyCase{"Detached",
                        {.top = "/n",
                         .branch = std::unexpected(std::string("HEAD is detached at 1234abc")),
                         .stash_entries = 1,
                         .conflict_copies = {"a (conflict pc 2027-01-04 101530).md",
                                             "d/x.json.conflict-pc-20270104-101530"}},
                        "working copy: /n\nbranch: none (HEAD is detached at 1234abc)\n"
                        "stash entries: 1 ('git stash list' shows them, 'git stash pop' brings "
                        "back the newest)\nconflict copies: 2\n"
                        "  a (conflict pc 2027-01-04 101530).md\n"
                        "  d/x.json.conflict-pc-20270104-101530\n"}),
    test::CaseName{});

// --- describe_due ---

struct DueCase {
  const char* name;
  long long remaining;
  const char* text;
};

void PrintTo(const DueCase& c, std::ostream* os) {
  *os << c.remaining << " s";
}

class DescribeDueTest : public ::testing::TestWithParam<DueCase> {};

TEST_P(DescribeDueTest, RoundsUpToTheUnit) {
  EXPECT_EQ(describe_due(seconds{GetParam().remaining}), GetParam().text);
}

constexpr long long kHour = 3600;
constexpr long long kDay = 86400;

INSTANTIATE_TEST_SUITE_P(
    Spans, DescribeDueTest,
    ::testing::Values(
        DueCase{"Past", -5, "due now"}, DueCase{"Zero", 0, "due now"},
        DueCase{"OneSecond", 1, "in 1 s"}, DueCase{"UnderAMinute", 59, "in 59 s"},
        DueCase{"OneMinute", 60, "in 1 min"}, DueCase{"JustOverAMinute", 61, "in 2 min"},
        DueCase{"FourMinutes", 240, "in 4 min"}, DueCase{"ThreeAndAHalfMinutes", 210, "in 4 min"},
        DueCase{"RoundsUpToAnHour", kHour - 1, "in 1 h"}, DueCase{"OneHour", kHour, "in 1 h"},
        DueCase{"HourAndMinute", kHour + 1, "in 1 h 1 min"},
        DueCase{"HoursAndMinutes", 2 * kHour + 5 * 60, "in 2 h 5 min"},
        DueCase{"RoundsUpToADay", kDay - 1, "in 1 d"}, DueCase{"OneDay", kDay, "in 1 d"},
        DueCase{"DayAndHour", kDay + 1, "in 1 d 1 h"},
        DueCase{"DaysAndHours", 3 * kDay + 4 * kHour, "in 3 d 4 h"}),
    test::CaseName{});

TEST(DescribeDue, LargestSpanDoesNotOverflow) {
  EXPECT_TRUE(describe_due(seconds::max()).starts_with("in ")) << describe_due(seconds::max());
  EXPECT_EQ(describe_due(seconds::min()), "due now");
}

// --- one_line ---

struct LineCase {
  const char* name;
  const char* text;
  std::size_t max_chars;
  const char* expected;
};

void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.text << " / " << c.max_chars;
}

class OneLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(OneLineTest, CollapsesAndShortens) {
  EXPECT_EQ(one_line(GetParam().text, GetParam().max_chars), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, OneLineTest,
    ::testing::Values(LineCase{"Empty", "", 10, ""}, LineCase{"OnlyBlanks", " \n\t\r ", 10, ""},
                      LineCase{"Trimmed", "  fatal: no  ", 20, "fatal: no"},
                      LineCase{"LinesJoined", "error: a\r\nhint: b\n\nhint: c\n", 80,
                               "error: a hint: b hint: c"},
                      LineCase{"ControlCharacters", "a\x01\x1b[0mb\x7f", 10, "a [0mb"},
                      LineCase{"NonBreakingSpaceKept",
                               "a\xc2\xa0"
                               "b",
                               10,
                               "a\xc2\xa0"
                               "b"},
                      LineCase{"ExactlyTheLimit", "abcde", 5, "abcde"},
                      LineCase{"CutWithEllipsis", "abcdefgh", 6, "abc..."},
                      LineCase{"CutCountsCharactersNotBytes",
                               "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 4, "\xc3\xa9..."},
                      LineCase{"FitsInCharactersThoughLongerInBytes", "\xe2\x82\xac\xe2\x82\xac", 2,
                               "\xe2\x82\xac\xe2\x82\xac"},
                      LineCase{"NoBlankBeforeEllipsis", "ab cdefgh", 6, "ab..."},
                      LineCase{"TinyLimit", "abcdef", 2, "..."}),
    test::CaseName{});

TEST(OneLine, DefaultLimitKeepsTwoHundredCharacters) {
  const std::string shortened = one_line(std::string(1000, 'x'));
  EXPECT_EQ(shortened, std::string(197, 'x') + "...");
}

// --- status_text ---

const sys_seconds kNow{seconds{1741944413}};  // 2025-03-14T09:26:53Z

struct StatusCase {
  const char* name;
  SyncSettings record;
  std::vector<std::string> lines;  // each must be a whole line of the text
};

class StatusTextTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusTextTest, OneLinePerField) {
  const std::string text = status_text(GetParam().record, kNow);
  ASSERT_TRUE(text.ends_with('\n')) << text;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  EXPECT_EQ(lines.size(), 5U) << text;
  for (const std::string& expected : GetParam().lines) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end())
        << "missing line: " << expected << "\nin:\n"
        << text;
  }
}

SyncSettings failing_streak() {
  SyncSettings record;
  record.state = SyncState::kEnabled;
  record.consecutive_failures = 2;
  record.recovered_aborts = 1;
  record.last_failure_ts = "2025-03-14T09:21:53Z";
  record.last_failure_reason = "nonzero: fatal: unable to access\n\nhint: check the network\n";
  record.next_retry_after_ts = "2025-03-14T09:30:53Z";
  return record;
}

SyncSettings missing_remote() {
  SyncSettings record;
  record.state = SyncState::kFailing;
  record.last_failure_ts = "2025-03-14T09:00:00Z";
  record.last_failure_reason = "remote-404";
  return record;
}

SyncSettings past_and_damaged() {
  SyncSettings record = failing_streak();
  record.last_failure_ts.reset();
  record.next_retry_after_ts = "soon\nish";
  return record;
}

SyncSettings long_reason() {
  SyncSettings record = failing_streak();
  record.last_failure_reason = "nonzero: " + std::string(300, 'x');
  record.next_retry_after_ts = "2025-03-14T09:20:00Z";
  return record;
}

INSTANTIATE_TEST_SUITE_P(
    Records, StatusTextTest,
    ::testing::Values(
        StatusCase{"Clear",
                   SyncSettings{},
                   {"state: unset", "failures in a row: 0", "last failure: none",
                    "next retry: any time (no back-off)", "interrupted rebases cleared: 0"}},
        StatusCase{
            "FailingStreak",
            failing_streak(),
            {"state: enabled", "failures in a row: 2",
             "last failure: 2025-03-14T09:21:53Z: nonzero: fatal: unable to access hint: "
             "check the network",
             "next retry: in 4 min (2025-03-14T09:30:53Z)", "interrupted rebases cleared: 1"}},
        StatusCase{"MissingRemote",
                   missing_remote(),
                   {"state: failing (the remote repository was not found)", "failures in a row: 0",
                    "last failure: 2025-03-14T09:00:00Z: remote-404",
                    "next retry: any time (no back-off)"}},
        StatusCase{"DamagedTimes",
                   past_and_damaged(),
                   {"next retry: 'soon ish' (not a time: --if-due runs at once)"}},
        StatusCase{"LongReasonAndPastRetry",
                   long_reason(),
                   {"last failure: 2025-03-14T09:21:53Z: nonzero: " + std::string(188, 'x') + "...",
                    "next retry: due now (2025-03-14T09:20:00Z)"}}),
    test::CaseName{});

// --- git_failure_message ---

struct MessageCase {
  const char* name;
  SyncError error;
  std::vector<std::string> parts;
};

void PrintTo(const MessageCase& c, std::ostream* os) {
  *os << c.error;
}

class GitFailureMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(GitFailureMessageTest, OneLineThatSaysWhatToDo) {
  const std::string message = git_failure_message("push", GetParam().error);
  EXPECT_TRUE(message.starts_with("push failed: ")) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  for (const std::string& part : GetParam().parts) {
    EXPECT_NE(message.find(part), std::string::npos) << "missing: " << part << "\nin: " << message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, GitFailureMessageTest,
    ::testing::Values(
        MessageCase{
            "SpawnFailed", GitError{GitError::SpawnFailed{}}, {"could not be started", "PATH"}},
        MessageCase{"Timeout", GitError{GitError::Timeout{}}, {"time limit", "run again"}},
        MessageCase{
            "Nonzero",
            GitError{GitError::Nonzero{"error: failed to push some refs\nhint: pull first\n"}},
            {"git: error: failed to push some refs hint: pull first", "run again"}},
        MessageCase{"NonzeroWithoutText", GitError{GitError::Nonzero{"\n"}}, {"(no message)"}},
        MessageCase{
            "MissingRemote",
            GitError{GitError::Nonzero{"remote: Repository not found.\nfatal: not found\n"}},
            {"remote repository was not found", "git remote -v"}},
        MessageCase{"Io",
                    GitError{GitError::Io{std::make_error_code(std::errc::broken_pipe)}},
                    {"I/O error", std::make_error_code(std::errc::broken_pipe).message()}},
        MessageCase{"Busy", SyncError::Busy{}, {"another sync of this working copy"}},
        MessageCase{"RefusedSaysItsText",
                    SyncError::Refused{SyncError::Refusal::kLocalChangesInTheWay,
                                       "origin/main changed \"a.md\"\nwhich holds changes"},
                    {"failed: origin/main changed \"a.md\" which holds changes"}},
        MessageCase{"Cancelled", GitError{GitError::Cancelled{}}, {"cancelled"}}),
    test::CaseName{});

// --- git_run_line ---

struct RunLineCase {
  const char* name;
  std::vector<std::string> args;
  GitRunEnd end;
  int exit_status;
  std::string expected;
};

void PrintTo(const RunLineCase& c, std::ostream* os) {
  *os << c.name;
}

class GitRunLineTest : public ::testing::TestWithParam<RunLineCase> {};

TEST_P(GitRunLineTest, ShowsArgumentsStepTimeAndOutcome) {
  const RunLineCase& c = GetParam();
  EXPECT_EQ(git_run_line(c.args, "fetch", std::chrono::microseconds{84'999}, c.end, c.exit_status),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, GitRunLineTest,
    ::testing::Values(
        RunLineCase{"Exited",
                    {"-C", "/r", "fetch", "origin", "+refs/heads/m:refs/remotes/origin/m"},
                    GitRunEnd::kExited,
                    0,
                    "git -C /r fetch origin +refs/heads/m:refs/remotes/origin/m [fetch]: 84 ms, "
                    "exit 0"},
        RunLineCase{"QuotedWhereNeeded",
                    {"-C", "/my notes", "commit", "-m", "it's", ""},
                    GitRunEnd::kExited,
                    1,
                    "git -C '/my notes' commit -m 'it''s' '' [fetch]: 84 ms, exit 1"},
        RunLineCase{"ControlCharacterQuoted",
                    {"a\tb"},
                    GitRunEnd::kExited,
                    0,
                    "git 'a\tb' [fetch]: 84 ms, exit 0"},
        RunLineCase{
            "TimedOut", {"fetch"}, GitRunEnd::kTimedOut, -1, "git fetch [fetch]: 84 ms, timed out"},
        RunLineCase{"Cancelled",
                    {"fetch"},
                    GitRunEnd::kCancelled,
                    -1,
                    "git fetch [fetch]: 84 ms, cancelled"},
        RunLineCase{"NotStarted",
                    {"fetch"},
                    GitRunEnd::kNotStarted,
                    -1,
                    "git fetch [fetch]: 84 ms, not started"},
        RunLineCase{"IoFailed",
                    {"fetch"},
                    GitRunEnd::kIoFailed,
                    -1,
                    "git fetch [fetch]: 84 ms, I/O error"}),
    test::CaseName{});

TEST(Version, IsTheProjectVersion) {
  EXPECT_FALSE(version().empty());
  EXPECT_EQ(version().find_first_not_of("0123456789."), std::string_view::npos) << version();
}

}  // namespace
}  // namespace qel::cli
