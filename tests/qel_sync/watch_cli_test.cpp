// The watch command on the command line: its durations read by the tool's one reader, the
// options it refuses, and the line it prints for each sync.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli.h"
#include "cli_texts.h"
#include "support/named_cases.h"

namespace qel::cli {
namespace {

using namespace std::chrono_literals;
using test::PrintTo;

TEST(WatchArgumentsTest, DurationsAreReadByTheToolsReader) {
  // -C comes before the command word and the watch options after it. 1h30m joins two units in one
  // value, and 60 + 30 minutes must equal the 90min expected below.
  const std::vector<std::string> args{"-C",    "notes",        "watch", "--settle",
                                      "500ms", "--pull-every", "1h30m"};
  const auto parsed = parse_arguments(args);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // Compares the whole Invocation, so a field not named here must still hold its default; an
  // option that also changed another field would fail.
  EXPECT_EQ(
      *parsed,
      (Invocation{
          .action = Action::kWatch, .directory = "notes", .settle = 500ms, .pull_every = 90min}));
  // With neither duration given, settle and pull_every must stay at Invocation's defaults.
  const auto plain = parse_arguments(std::vector<std::string>{"watch", "--verbose"});
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(*plain, (Invocation{.action = Action::kWatch, .verbose = true}));
}

struct WatchRejectCase {
  const char* name;
  std::vector<std::string> args;
  // Matched with find(), so the text around this part may change without breaking the case.
  const char* message;  // a part of the message
};

class WatchRejectTest : public ::testing::TestWithParam<WatchRejectCase> {};

TEST_P(WatchRejectTest, NamesTheProblem) {
  const auto parsed = parse_arguments(GetParam().args);
  // Must be an ASSERT: the next line reads error(), which is there only when parsing failed.
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().find(GetParam().message), std::string::npos) << parsed.error();
}

// gtest needs each case's name to be unique and made of letters, digits or underscores. "2" fails
// for want of a unit, while "0s" is a well-formed duration refused for its value. IfDue puts its
// option before the command word, so the refusal must also work when the command is read later.
INSTANTIATE_TEST_SUITE_P(
    Rejected, WatchRejectTest,
    ::testing::Values(
        WatchRejectCase{
            "SettleNotADuration", {"watch", "--settle", "2"}, "--settle: '2' is not a duration"},
        WatchRejectCase{"PullEveryUnknownUnit",
                        {"watch", "--pull-every", "5x"},
                        "--pull-every: '5x' is not a duration"},
        WatchRejectCase{"PullEveryZero", {"watch", "--pull-every", "0s"}, "--pull-every 0s"},
        WatchRejectCase{"SettleWithSync", {"sync", "--settle", "1s"}, "--settle is for watch"},
        WatchRejectCase{"Branch", {"watch", "main"}, "watch takes no branch"},
        WatchRejectCase{"Commit", {"watch", "--commit"}, "--commit is for sync and pull"},
        WatchRejectCase{"IfDue", {"--if-due", "watch"}, "--if-due is for sync, pull and push"},
        WatchRejectCase{
            "SettleTwice", {"watch", "--settle", "1s", "--settle", "2s"}, "--settle given twice"}),
    test::CaseName{});

TEST(WatchSyncLineTest, SaysWhenWhyAndWhatMoved) {
  // commits_in is left unset, and the expected "0 commits in" relies on its default. The time is
  // passed in as text, which keeps the line the same on every run.
  WatchSync sync{.reason = WatchReason::kChanges};
  sync.report.branch = "main";
  sync.report.commits_out = 1;
  sync.report.committed = true;
  EXPECT_EQ(watch_sync_line(sync, "2026-12-16T09:21:53Z"),
            "2026-12-16T09:21:53Z changes: synced main: 0 commits in, 1 out (local changes "
            "committed first)");
  // The same object is reused, so the report still holds the branch and the outgoing commit; once
  // error is set, the line must not say "synced".
  sync.reason = WatchReason::kPullInterval;
  sync.error = GitError{GitError::Timeout{}};
  EXPECT_EQ(watch_sync_line(sync, "2026-12-16T09:21:53Z"), "2026-12-16T09:21:53Z interval: ");
}

}  // namespace
}  // namespace qel::cli
