// What `qel-sync status` shows of the working copies' records, from tables: the aligned list,
// its JSON, one record in detail, and the freshness rule of --stale-after with its lines.
#include "status_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/sync/timestamp.h"
#include "support/named_cases.h"

namespace qel::cli {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::PrintTo;

const std::chrono::sys_seconds kNow = *parse_timestamp("2025-03-14T12:00:00Z");

// The path whose UTF-8 text is `text`, on every platform.
std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// A readable record of the working copy `path` that was found, synced last at `success`.
StoredWorkingCopyRecord entry(const char* path, std::optional<std::string> success,
                              std::optional<std::string> branch = "main") {
  WorkingCopyRecord record{.path = utf8_path(path),
                           .git_dir = utf8_path(std::string(path) + "/.git"),
                           .branch = std::move(branch),
                           .first_attempt_ts = "2025-01-01T00:00:00Z",
                           .last_attempt_ts = success.value_or("2025-03-14T11:00:00Z"),
                           .last_success_ts = std::move(success)};
  const std::string name = std::filesystem::path(path).filename().string();
  return StoredWorkingCopyRecord{
      .file = "/h/wc/" + name + ".json", .record = std::move(record), .found = true};
}

// `stored` after a failure with `reason`, backing off until `retry`.
StoredWorkingCopyRecord failing(StoredWorkingCopyRecord stored, std::uint32_t failures,
                                const char* reason, std::optional<std::string> retry) {
  SyncSettings& sync = stored.record->sync;
  sync.consecutive_failures = failures;
  sync.last_failure_ts = "2025-03-14T11:59:00Z";
  sync.last_failure_reason = reason;
  sync.next_retry_after_ts = std::move(retry);
  return stored;
}

StoredWorkingCopyRecord gone(StoredWorkingCopyRecord stored) {
  stored.found = false;
  return stored;
}

StoredWorkingCopyRecord unreadable() {
  return StoredWorkingCopyRecord{.file = "/h/wc/0123456789abcdef.json",
                                 .record = std::unexpected("not JSON (unexpected end of input)"),
                                 .found = false};
}

std::vector<StoredWorkingCopyRecord> listed() {
  return {
      failing(entry("/home/me/dotfiles", "2025-03-12T12:00:00Z"), 3, "nonzero: fatal: denied",
              "2025-03-14T12:14:00Z"),
      entry("/home/me/notes", "2025-03-14T09:00:00Z"),
      gone(entry("/home/me/old-wiki", "2025-02-02T12:00:00Z", std::nullopt)),
      failing(entry("/home/me/\xC3\xBCml\xC3\xA4ut", std::nullopt, "topic"), 0, "remote-404",
              std::nullopt),
      unreadable(),
  };
}

// What the tool found in the trees of listed(): copies in the notes, none in the dotfiles, and
// nothing looked at for the one that is gone and the unreadable record.
std::vector<FoundCopies> found_copies() {
  return {std::vector<std::string>{},
          std::vector<std::string>{"a (conflict pc 2027-01-04 101530).md",
                                   "d/x.json.conflict-pc-20270104-101530"},
          std::nullopt, std::vector<std::string>{}, std::nullopt};
}

TEST(StatusList, AlignsOneLinePerWorkingCopyAndNamesUnreadableFiles) {
  EXPECT_EQ(
      status_list_text(listed(), found_copies(), kNow, "/h/wc"),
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

TEST(StatusList, SaysWhereRecordsAreKeptWhenThereAreNone) {
  EXPECT_EQ(status_list_text({}, {}, kNow, "/h/wc"),
            "no working copy has a record yet: qel-sync keeps one for each working copy it "
            "syncs, in /h/wc\n");
}

TEST(StatusList, ShowsTimesThatAreNoTimestampsAsUnknownAndFutureOnesAsSuch) {
  const std::vector<StoredWorkingCopyRecord> entries = {
      entry("/home/me/aaaa", "yesterday"), entry("/home/me/bbbb", "2025-03-15T12:00:00Z")};
  // Copies not given for an entry: not looked at.
  EXPECT_EQ(status_list_text(entries, {}, kNow, "/h/wc"),
            "working copy   branch  state  last success   failures  next retry  conflict copies\n"
            "/home/me/aaaa  main    ok     unknown        0         any time    -\n"
            "/home/me/bbbb  main    ok     in the future  0         any time    -\n");
}

TEST(ConflictCopiesLines, NameEachWorkingCopyWithCopiesAndListThem) {
  EXPECT_EQ(conflict_copies_lines(listed(), found_copies()),
            "/home/me/notes: conflict copies: 2\n"
            "  a (conflict pc 2027-01-04 101530).md\n"
            "  d/x.json.conflict-pc-20270104-101530\n");
  EXPECT_EQ(conflict_copies_lines(listed(), {}), "");
}

struct AgoCase {
  const char* name;
  std::int64_t elapsed;
  const char* text;
};

class DescribeAgoTest : public ::testing::TestWithParam<AgoCase> {};

TEST_P(DescribeAgoTest, RoundsDownToTheLargestUnit) {
  EXPECT_EQ(describe_ago(seconds{GetParam().elapsed}), GetParam().text);
}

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

TEST_P(StaleAfterTest, JudgesAndNames) {
  const milliseconds two_hours = hours{2};
  EXPECT_EQ(is_stale(GetParam().entry, kNow, two_hours), GetParam().line.has_value());
  const std::vector<std::string> lines = stale_lines({&GetParam().entry, 1}, kNow, two_hours);
  if (GetParam().line) {
    EXPECT_EQ(lines, std::vector<std::string>{*GetParam().line});
  } else {
    EXPECT_TRUE(lines.empty()) << lines.front();
  }
}

StoredWorkingCopyRecord never_synced() {
  StoredWorkingCopyRecord stored = entry("/home/me/fresh", std::nullopt);
  stored.record->first_attempt_ts.reset();
  stored.record->last_attempt_ts.reset();
  return stored;
}

StoredWorkingCopyRecord first_attempt_at(const char* when) {
  StoredWorkingCopyRecord stored = entry("/home/me/young", std::nullopt);
  stored.record->first_attempt_ts = when;
  return stored;
}

INSTANTIATE_TEST_SUITE_P(
    Records, StaleAfterTest,
    ::testing::Values(
        StaleCase{"SyncedOneHourAgo", entry("/home/me/notes", "2025-03-14T11:00:00Z"),
                  std::nullopt},
        StaleCase{"SyncedJustUnderTheBound", entry("/home/me/notes", "2025-03-14T10:00:01Z"),
                  std::nullopt},
        StaleCase{"SyncedExactlyAtTheBound", entry("/home/me/notes", "2025-03-14T10:00:00Z"),
                  "/home/me/notes has not synced successfully for 2 h (since "
                  "2025-03-14T10:00:00Z; --stale-after 2h)"},
        StaleCase{"SyncedThreeDaysAgo", entry("/home/me/notes", "2025-03-11T09:00:00Z"),
                  "/home/me/notes has not synced successfully for 3 d (since "
                  "2025-03-11T09:00:00Z; --stale-after 2h)"},
        StaleCase{"FailingSinceARecentSuccess",
                  failing(entry("/home/me/notes", "2025-03-14T11:30:00Z"), 1, "timeout",
                          "2025-03-14T12:01:00Z"),
                  std::nullopt},
        StaleCase{"NeverSucceededSinceAFirstAttemptLongAgo",
                  first_attempt_at("2025-03-14T07:00:00Z"),
                  "/home/me/young has never synced successfully (first attempt 5 h ago; "
                  "--stale-after 2h)"},
        StaleCase{"NeverSucceededSinceARecentFirstAttempt",
                  first_attempt_at("2025-03-14T11:00:00Z"), std::nullopt},
        StaleCase{"NeverSynced", never_synced(),
                  "/home/me/fresh has never been synced by qel-sync (--stale-after 2h)"},
        StaleCase{"GoneLongAgo", gone(entry("/home/me/old", "2024-01-01T00:00:00Z")), std::nullopt},
        StaleCase{"SuccessTimeIsNoTimestamp", entry("/home/me/notes", "yesterday"),
                  "/home/me/notes: its record's time 'yesterday' is not a timestamp, so its "
                  "freshness is unknown (--stale-after 2h)"},
        StaleCase{"Unreadable", unreadable(),
                  "record file /h/wc/0123456789abcdef.json cannot be read (not JSON (unexpected "
                  "end of input)), so the freshness of its working copy is unknown"}),
    test::CaseName{});

TEST(StaleAfter, NamesOnlyTheStaleOnesInOrder) {
  const std::vector<std::string> lines = stale_lines(listed(), kNow, hours{24});
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_TRUE(lines[0].starts_with("/home/me/dotfiles has not synced successfully for 2 d"));
  EXPECT_TRUE(lines[1].starts_with("/home/me/\xC3\xBCml\xC3\xA4ut has never synced successfully"));
  EXPECT_TRUE(lines[2].starts_with("record file /h/wc/0123456789abcdef.json cannot be read"));
}

TEST(StatusListJson, HoldsEveryWorkingCopyForScripts) {
  const std::string text = status_list_json(listed(), found_copies(), kNow, hours{24});
  ASSERT_TRUE(text.ends_with("}\n"));
  const auto json = nlohmann::ordered_json::parse(text);
  const auto& copies = json.at("working_copies");
  ASSERT_EQ(copies.size(), 5U);

  const auto& dotfiles = copies[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : dotfiles.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"path", "git_dir", "branch", "state", "found", "record_file",
                                      "error", "first_attempt_ts", "last_attempt_ts",
                                      "last_success_ts", "stale", "conflict_copies", "sync"}));
  EXPECT_EQ(dotfiles["path"], "/home/me/dotfiles");
  EXPECT_EQ(dotfiles["branch"], "main");
  EXPECT_EQ(dotfiles["state"], "failing");
  EXPECT_EQ(dotfiles["found"], true);
  EXPECT_EQ(dotfiles["error"], nullptr);
  EXPECT_EQ(dotfiles["last_success_ts"], "2025-03-12T12:00:00Z");
  EXPECT_EQ(dotfiles["stale"], true);
  EXPECT_EQ(dotfiles["sync"]["consecutive_failures"], 3);
  EXPECT_EQ(dotfiles["sync"]["next_retry_after_ts"], "2025-03-14T12:14:00Z");

  EXPECT_EQ(dotfiles["conflict_copies"], 0);
  EXPECT_EQ(copies[1]["stale"], false);
  EXPECT_EQ(copies[1]["conflict_copies"], 2);
  EXPECT_EQ(copies[2]["conflict_copies"], nullptr);
  EXPECT_EQ(copies[2]["state"], "gone");
  EXPECT_EQ(copies[2]["found"], false);
  EXPECT_EQ(copies[2]["branch"], nullptr);
  EXPECT_EQ(copies[3]["path"], "/home/me/\xC3\xBCml\xC3\xA4ut");
  EXPECT_EQ(copies[3]["state"], "no remote");

  const auto& broken = copies[4];
  EXPECT_EQ(broken["state"], "unreadable");
  EXPECT_EQ(broken["record_file"], "/h/wc/0123456789abcdef.json");
  EXPECT_EQ(broken["error"], "not JSON (unexpected end of input)");
  EXPECT_EQ(broken["path"], nullptr);
  EXPECT_EQ(broken["sync"], nullptr);
  EXPECT_EQ(broken["stale"], true);
  EXPECT_EQ(broken["conflict_copies"], nullptr);

  EXPECT_EQ(nlohmann::ordered_json::parse(status_list_json(listed(), {}, kNow, std::nullopt))
                .at("working_copies")[0]["stale"],
            nullptr);
  EXPECT_EQ(status_list_json({}, {}, kNow, std::nullopt), "{\n  \"working_copies\": []\n}\n");
}

TEST(StatusDetailJson, HoldsTheRecordAndTheWorkingCopyWithItsCopies) {
  const WorkingCopyState state{.top = "/home/me/notes",
                               .branch = "main",
                               .ahead = 1,
                               .stash_entries = 2,
                               .conflict_copies = {"a (conflict pc 2027-01-04 101530).md"}};
  const std::string text = status_detail_json(listed()[1], state, kNow, std::nullopt);
  ASSERT_TRUE(text.ends_with("}\n"));
  const auto json = nlohmann::ordered_json::parse(text);
  // The record as the list shows it, with the count of the copies just found.
  auto record = nlohmann::ordered_json::parse(
      status_list_json(listed(), found_copies(), kNow, std::nullopt))["working_copies"][1];
  record["conflict_copies"] = 1;
  EXPECT_EQ(json.at("record"), record);
  const auto& copy = json.at("working_copy");
  std::vector<std::string> keys;
  for (const auto& [key, value] : copy.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"top", "branch", "branch_error", "ahead", "behind",
                                            "stash_entries", "conflict_copies"}));
  EXPECT_EQ(copy["top"], "/home/me/notes");
  EXPECT_EQ(copy["branch"], "main");
  EXPECT_EQ(copy["branch_error"], nullptr);
  EXPECT_EQ(copy["ahead"], 1);
  EXPECT_EQ(copy["behind"], nullptr);
  EXPECT_EQ(copy["stash_entries"], 2);
  EXPECT_EQ(copy["conflict_copies"],
            nlohmann::ordered_json::array({"a (conflict pc 2027-01-04 101530).md"}));

  const WorkingCopyState detached{.top = "/n",
                                  .branch = std::unexpected(std::string("HEAD is detached"))};
  const auto without = nlohmann::ordered_json::parse(
      status_detail_json(listed()[1], detached, kNow, hours{1}))["working_copy"];
  EXPECT_EQ(without["branch"], nullptr);
  EXPECT_EQ(without["branch_error"], "HEAD is detached");
  EXPECT_EQ(without["conflict_copies"], nlohmann::ordered_json::array());
}

TEST(RecordDetail, ShowsOneWorkingCopysRecord) {
  StoredWorkingCopyRecord stored = failing(entry("/home/me/notes", "2025-03-14T09:00:00Z"), 2,
                                           "timeout", "2025-03-14T12:04:00Z");
  stored.record->sync.recovered_aborts = 1;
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

TEST(RecordDetail, SaysWhenThereIsNoRecordOrItCannotBeRead) {
  EXPECT_EQ(record_detail_text(never_synced(), kNow),
            "record file: /h/wc/fresh.json\n"
            "record: none yet (this working copy has not been synced with a record of its own)\n");
  EXPECT_EQ(record_detail_text(unreadable(), kNow),
            "record file: /h/wc/0123456789abcdef.json\n"
            "record: cannot be read (not JSON (unexpected end of input)); the next sync sets the "
            "file aside and starts a new record\n");
}

}  // namespace
}  // namespace qel::cli
