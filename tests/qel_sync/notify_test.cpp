// What --notify hands its program and when, and the line for each conflict copy a sync made,
// from tables: no program runs here (conflicts_tool_test.cpp runs them).
#include "notify.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cli_texts.h"
#include "support/named_cases.h"

namespace qel::cli {
namespace {

using test::PrintTo;
using Json = nlohmann::ordered_json;

// A settlement that left a copy, with all the fields set that the JSON and the line show. Its
// texts are repeated in settlements_json() and in the line test, so a change here must be made
// there too.
Settlement copied() {
  return Settlement{.path = "notes/todo.md",
                    .kind = "content",
                    .kept = SettledSide::kLocal,
                    .other_commit = "1a2b3c4",
                    .other_path = "notes/todo.md",
                    .copy = "notes/todo (conflict laptop 2027-01-04 101530).md",
                    .other_side = "laptop"};
}

// The counterpart without a copy: `copy` and `other_side` are not set and the commit is empty. The
// JSON shows these three as null, not as empty strings.
Settlement settled_without_copy() {
  return Settlement{.path = "old.md",
                    .kind = "delete/modify",
                    .kept = SettledSide::kRemote,
                    .other_commit = "",
                    .other_path = ""};
}

// The branch and the counts 2 and 1 are fixed because expected() writes the same values; only the
// settlements vary.
SyncReport report_of(std::vector<Settlement> settlements) {
  SyncReport report;
  report.branch = "main";
  report.commits_in = 2;
  report.commits_out = 1;
  report.settlements = std::move(settlements);
  return report;
}

struct JsonCase {
  const char* name;
  SyncReport report;
  std::optional<std::string> error;
  // Whether the program is to be run at all, checked apart from the text: notify_json gives a full
  // report even for a sync that wants no notification.
  bool notifies;
  Json expected;
};

class NotifyJsonTest : public ::testing::TestWithParam<JsonCase> {};

TEST_P(NotifyJsonTest, TheReportForTheProgram) {
  const std::string text = notify_json("/home/me/notes", GetParam().report, GetParam().error);
  // The text must end in a newline right after the closing brace. The parse below would not notice
  // a missing one, as JSON ignores white space there.
  ASSERT_TRUE(text.ends_with("}\n")) << text;
  // Ordered: the members stand in the order given, as a script reading them by eye expects.
  EXPECT_EQ(Json::parse(text), GetParam().expected) << text;
  EXPECT_EQ(wants_notify(GetParam().report, GetParam().error.has_value()), GetParam().notifies);
}

// Element 0 mirrors copied() and element 1 settled_without_copy(); the table picks element 1 by
// its index, so keep this order.
Json settlements_json() {
  return Json::array({Json{{"path", "notes/todo.md"},
                           {"kind", "content"},
                           {"kept", "local"},
                           {"copy", "notes/todo (conflict laptop 2027-01-04 101530).md"},
                           {"other_side", "laptop"},
                           {"other_commit", "1a2b3c4"}},
                      Json{{"path", "old.md"},
                           {"kind", "delete/modify"},
                           {"kept", "remote"},
                           {"copy", nullptr},
                           {"other_side", nullptr},
                           {"other_commit", nullptr}}});
}

// `error` is a Json so that a case can pass either nullptr, for null, or a text. The order of
// members counts: ordered_json compares them in the order they were inserted.
Json expected(bool ok, Json error, Json settlements) {
  return Json{{"working_copy", "/home/me/notes"},
              {"branch", "main"},
              {"ok", ok},
              {"error", std::move(error)},
              {"commits_in", 2},
              {"commits_out", 1},
              {"settlements", std::move(settlements)}};
}

// A copy or an error is enough to notify; a settlement without a copy is not. In the failed case
// the newline between "failed" and "hint" comes out as a space, which keeps the error on one line,
// and `ok` turns false although the report itself is the same as in NothingToSay.
INSTANTIATE_TEST_SUITE_P(
    Syncs, NotifyJsonTest,
    ::testing::Values(
        JsonCase{"CopyMade", report_of({copied(), settled_without_copy()}), std::nullopt, true,
                 expected(true, nullptr, settlements_json())},
        JsonCase{"SettledWithoutCopy", report_of({settled_without_copy()}), std::nullopt, false,
                 expected(true, nullptr, Json::array({settlements_json()[1]}))},
        JsonCase{"NothingToSay", report_of({}), std::nullopt, false,
                 expected(true, nullptr, Json::array())},
        JsonCase{
            "FailedOnOneLine", report_of({}),
            std::string("push failed: git: error: failed\nhint: pull first"), true,
            expected(false, "push failed: git: error: failed hint: pull first", Json::array())}),
    test::CaseName{});

TEST(ConflictCopyLineTest, NamesThePathTheOtherSideAndTheCopy) {
  EXPECT_EQ(conflict_copy_line(copied()),
            "conflict in notes/todo.md: the other side's version (laptop) is in notes/todo "
            "(conflict laptop 2027-01-04 101530).md");
  // Without a name for the other side the brackets go too, rather than standing empty. The copy's
  // name is shown as given, whatever its pattern.
  Settlement unnamed = copied();
  unnamed.other_side.clear();
  unnamed.copy = "a.json.conflict-unknown-20270104-101530";
  EXPECT_EQ(conflict_copy_line(unnamed),
            "conflict in notes/todo.md: the other side's version is in "
            "a.json.conflict-unknown-20270104-101530");
}

}  // namespace
}  // namespace qel::cli
