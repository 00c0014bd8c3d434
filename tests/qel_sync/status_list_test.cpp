// What `qel-sync status` shows of the working copies' records, from tables: the aligned list,
// one record in detail, and the lines of --stale-after. The rules and the JSON are the
// library's (tests/sync/records/working_copy_list_test.cpp).
#include "status_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/named_cases.h"
#include "support/record_test_support.h"

namespace qel::cli {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::PrintTo;

// The expected texts below fix this instant at 2025-03-14T12:00:00Z: with a bound of 2 h, a
// success at 10:00:00 is stale and one at 10:00:01 is not. Moving it changes nearly every age in
// the tables.
constexpr std::chrono::sys_seconds kNow = test::kListedNow;

// Columns are padded by characters, not bytes. The widest first cell has 27 characters and two
// blanks follow it, so the 15 characters of the path with umlauts need 14 blanks; counting its 17
// bytes would give 12 and shift the row. An unreadable record has no path to show, so its row
// names the record file, and the reason follows below the table.
TEST(StatusList, AlignsOneLinePerWorkingCopyAndNamesUnreadableFiles) {
  EXPECT_EQ(
      status_list_text(test::listed_entries(), test::listed_copies(), kNow, "/h/wc"),
      "working copy                 branch  state       last success  failures  next retry  "
      "conflict copies\n"
      "/home/me/dotfiles            main    failing     2 d ago       3         in 14 min   0\n"
      "/home/me/notes               main    ok          3 h ago       0         any time    2\n"
      "/home/me/old-wiki            -       gone        40 d ago      0         -           -\n"
      "/home/me/\xC3\xBCml\xC3\xA4ut"  // "ümläut": 6 characters in 8 bytes
      "              topic   no remote   never         0         any time    0\n"
      "/h/wc/0123456789abcdef.json  -       unreadable  -             -         -           -\n"
      "record file /h/wc/0123456789abcdef.json cannot be read (not JSON (unexpected end of "
      "input)); the next sync of its working copy sets it aside and starts a new record\n");
}

// With no entries there is no table header either, just the sentence with the directory passed in.
TEST(StatusList, SaysWhereRecordsAreKeptWhenThereAreNone) {
  EXPECT_EQ(status_list_text({}, {}, kNow, "/h/wc"),
            "no working copy has a record yet: qel-sync keeps one for each working copy it "
            "syncs, in /h/wc\n");
}

// A bad time affects only its own cell: the state stays "ok" and the row is kept. The second time
// is one day after kNow.
TEST(StatusList, ShowsTimesThatAreNoTimestampsAsUnknownAndFutureOnesAsSuch) {
  const std::vector<StoredWorkingCopyRecord> entries = {
      test::listed_entry("/home/me/aaaa", "yesterday"),
      test::listed_entry("/home/me/bbbb", "2025-03-15T12:00:00Z")};
  // Copies not given for an entry: not looked at.
  EXPECT_EQ(status_list_text(entries, {}, kNow, "/h/wc"),
            "working copy   branch  state  last success   failures  next retry  conflict copies\n"
            "/home/me/aaaa  main    ok     unknown        0         any time    -\n"
            "/home/me/bbbb  main    ok     in the future  0         any time    -\n");
}

// Working copies without conflict copies get no heading, so only one of the listed entries
// appears. Its count of 2 matches the list's last column, which is made from the same fixtures.
TEST(ConflictCopiesLines, NameEachWorkingCopyWithCopiesAndListThem) {
  EXPECT_EQ(conflict_copies_lines(test::listed_entries(), test::listed_copies()),
            "/home/me/notes: conflict copies: 2\n"
            "  a (conflict pc 2027-01-04 101530).md\n"
            "  d/x.json.conflict-pc-20270104-101530\n");
  // With no copies given the result is empty, without even a newline.
  EXPECT_EQ(conflict_copies_lines(test::listed_entries(), {}), "");
}

struct AgoCase {
  const char* name;
  // In seconds; negative when the time lies after now.
  std::int64_t elapsed;
  const char* text;
};

class DescribeAgoTest : public ::testing::TestWithParam<AgoCase> {};

TEST_P(DescribeAgoTest, RoundsDownToTheLargestUnit) {
  EXPECT_EQ(describe_ago(seconds{GetParam().elapsed}), GetParam().text);
}

// The rows sit on both sides of the unit changes: 59 s stays in seconds, 60 s is 1 min, and 3599 s
// is still 59 min. The rest is dropped, never rounded up: 3 * 3600 + 3599 is one second short of 4
// hours and shows "3 h ago".
INSTANTIATE_TEST_SUITE_P(
    Spans, DescribeAgoTest,
    ::testing::Values(AgoCase{"Now", 0, "0 s ago"}, AgoCase{"Seconds", 59, "59 s ago"},
                      AgoCase{"Minute", 60, "1 min ago"}, AgoCase{"Minutes", 3599, "59 min ago"},
                      AgoCase{"Hours", 3 * 3600 + 3599, "3 h ago"},
                      AgoCase{"Day", 86400, "1 d ago"}, AgoCase{"Days", 40 * 86400 + 5, "40 d ago"},
                      AgoCase{"Future", -1, "in the future"}),
    test::CaseName{});

struct StaleCase {
  const char* name;
  StoredWorkingCopyRecord entry;
  // The line that names it, or nothing when it is fresh.
  std::optional<std::string> line;
};

class StaleAfterTest : public ::testing::TestWithParam<StaleCase> {};

// Which ones are stale is the library's rule (is_stale); here, how each is named.
TEST_P(StaleAfterTest, NamesTheStaleOnes) {
  const milliseconds two_hours = hours{2};
  // The braces make a view of one element from a pointer and a count, so the entry is not copied
  // into a vector first.
  const std::vector<std::string> lines = stale_lines({&GetParam().entry, 1}, kNow, two_hours);
  if (GetParam().line) {
    EXPECT_EQ(lines, std::vector<std::string>{*GetParam().line});
  } else {
    // front() is reached only when the check fails, and then there is a line to show.
    EXPECT_TRUE(lines.empty()) << lines.front();
  }
}

// The bound is inclusive: exactly 2 h is stale, 1 h 59 min 59 s is not. Age runs from the last
// success, so a failure after a recent success does not count; without any success it runs from
// the first attempt, 07:00 to 12:00 being 5 h. A working copy that is gone is never named, however
// old its success. An unknown time or an unreadable record is named, because its freshness cannot
// be shown.
INSTANTIATE_TEST_SUITE_P(
    Records, StaleAfterTest,
    ::testing::Values(
        StaleCase{"SyncedOneHourAgo", test::listed_entry("/home/me/notes", "2025-03-14T11:00:00Z"),
                  std::nullopt},
        StaleCase{"SyncedJustUnderTheBound",
                  test::listed_entry("/home/me/notes", "2025-03-14T10:00:01Z"), std::nullopt},
        StaleCase{"SyncedExactlyAtTheBound",
                  test::listed_entry("/home/me/notes", "2025-03-14T10:00:00Z"),
                  "/home/me/notes has not synced successfully for 2 h (since "
                  "2025-03-14T10:00:00Z; --stale-after 2h)"},
        StaleCase{"SyncedThreeDaysAgo",
                  test::listed_entry("/home/me/notes", "2025-03-11T09:00:00Z"),
                  "/home/me/notes has not synced successfully for 3 d (since "
                  "2025-03-11T09:00:00Z; --stale-after 2h)"},
        StaleCase{"FailingSinceARecentSuccess",
                  test::failing_entry(test::listed_entry("/home/me/notes", "2025-03-14T11:30:00Z"),
                                      1, "timeout", "2025-03-14T12:01:00Z"),
                  std::nullopt},
        StaleCase{"NeverSucceededSinceAFirstAttemptLongAgo",
                  test::first_attempt_entry("2025-03-14T07:00:00Z"),
                  "/home/me/young has never synced successfully (first attempt 5 h ago; "
                  "--stale-after 2h)"},
        StaleCase{"NeverSucceededSinceARecentFirstAttempt",
                  test::first_attempt_entry("2025-03-14T11:00:00Z"), std::nullopt},
        StaleCase{"NeverSynced", test::never_synced_entry(),
                  "/home/me/fresh has never been synced by qel-sync (--stale-after 2h)"},
        StaleCase{"GoneLongAgo",
                  test::gone_entry(test::listed_entry("/home/me/old", "2024-01-01T00:00:00Z")),
                  std::nullopt},
        StaleCase{"SuccessTimeIsNoTimestamp", test::listed_entry("/home/me/notes", "yesterday"),
                  "/home/me/notes: its record's time 'yesterday' is not a timestamp, so its "
                  "freshness is unknown (--stale-after 2h)"},
        StaleCase{"Unreadable", test::unreadable_entry(),
                  "record file /h/wc/0123456789abcdef.json cannot be read (not JSON (unexpected "
                  "end of input)), so the freshness of its working copy is unknown"}),
    test::CaseName{});

// Of the five listed entries, notes is fresh at 3 h and old-wiki is skipped as gone despite its 40
// days. The other three keep the order of the entries.
TEST(StaleAfter, NamesOnlyTheStaleOnesInOrder) {
  const std::vector<std::string> lines = stale_lines(test::listed_entries(), kNow, hours{24});
  // Fatal, because the lines below index the vector.
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_TRUE(lines[0].starts_with("/home/me/dotfiles has not synced successfully for 2 d"));
  EXPECT_TRUE(lines[1].starts_with("/home/me/\xC3\xBCml\xC3\xA4ut has never synced successfully"));
  EXPECT_TRUE(lines[2].starts_with("record file /h/wc/0123456789abcdef.json cannot be read"));
}

TEST(RecordDetail, ShowsOneWorkingCopysRecord) {
  StoredWorkingCopyRecord stored =
      test::failing_entry(test::listed_entry("/home/me/notes", "2025-03-14T09:00:00Z"), 2,
                          "timeout", "2025-03-14T12:04:00Z");
  // Set by hand to bring out the last line of the text.
  stored.record->sync.recovered_aborts = 1;
  // Times are shown both relative to kNow and as stored: 12:04 is 4 minutes after 12:00. The
  // failure shows its stored time and its reason, without an age.
  EXPECT_EQ(record_detail_text(stored, kNow),
            "record file: /h/wc/notes.json\n"
            "state: failing\n"
            "last success: 3 h ago (2025-03-14T09:00:00Z)\n"
            "last attempt: 3 h ago (2025-03-14T09:00:00Z)\n"
            "failures in a row: 2\n"
            "last failure: 2025-03-14T11:59:00Z: timeout\n"
            "next retry: in 4 min (2025-03-14T12:04:00Z)\n"
            "interrupted rebases cleared: 1\n");
}

// In both cases the text ends after the second line: with no record to read, there is no state,
// time or count to show. The wording keeps a record not yet made apart from one that is damaged,
// which the next sync replaces.
TEST(RecordDetail, SaysWhenThereIsNoRecordOrItCannotBeRead) {
  EXPECT_EQ(record_detail_text(test::never_synced_entry(), kNow),
            "record file: /h/wc/fresh.json\n"
            "record: none yet (this working copy has not been synced with a record of its own)\n");
  EXPECT_EQ(record_detail_text(test::unreadable_entry(), kNow),
            "record file: /h/wc/0123456789abcdef.json\n"
            "record: cannot be read (not JSON (unexpected end of input)); the next sync sets the "
            "file aside and starts a new record\n");
}

}  // namespace
}  // namespace qel::cli
