// The pure rules of the per-working-copy record: the key that names its file, the reading rules
// of its text, what a write keeps, how an outcome changes it, and the back-off rule.
#include "common/sync/records/record_json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "qel/sync/outcome.h"
#include "qel/sync/timestamp.h"
#include "support/named_cases.h"

namespace qel {
namespace {

using test::PrintTo;

// The flag windows is passed to record_key_text as an argument, so the rules of both path styles
// are tested on any platform.
struct KeyCase {
  const char* name;
  const char* path;
  bool windows;
  const char* key;
};

class RecordKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(RecordKeyTest, NormalisesTheSpelling) {
  EXPECT_EQ(record_key_text(GetParam().path, GetParam().windows), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, RecordKeyTest,
    ::testing::Values(KeyCase{"Posix", "/home/me/notes/.git", false, "/home/me/notes/.git"},
                      KeyCase{"PosixTrailingSlash", "/home/me/notes/", false, "/home/me/notes"},
                      KeyCase{"PosixRoot", "/", false, "/"},
                      KeyCase{"PosixKeepsCase", "/Home/Me", false, "/Home/Me"},
                      KeyCase{"PosixKeepsBackslash", "/a\\b", false, "/a\\b"},
                      KeyCase{"WindowsFoldsCaseAndSlashes", "C:\\Notes\\.git", true,
                              "c:/notes/.git"},
                      KeyCase{"WindowsTrailingSlash", "c:/notes/.git/", true, "c:/notes/.git"},
                      KeyCase{"WindowsDriveRoot", "C:\\", true, "c:/"},
                      KeyCase{"WindowsKeepsNonAscii", "C:\\\xC3\x84rger", true, "c:/\xC3\x84rger"}),
    test::CaseName{});

TEST(RecordFileName, IsTheHashInHexadecimal) {
  // The published FNV-1a test vectors.
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  // The name is the 64-bit hash as sixteen lower-case hexadecimal digits; another hash or spelling
  // would no longer find records already stored.
  EXPECT_EQ(record_file_name("a"), "af63dc4c8601ec8c.json");
  EXPECT_EQ(record_file_name(""), "cbf29ce484222325.json");
  EXPECT_NE(record_file_name("/home/me/notes/.git"), record_file_name("/home/me/wiki/.git"));

  EXPECT_TRUE(is_record_file_name("0123456789abcdef.json"));
  // The accepted form is exact: refused are upper-case digits, 15 or 17 digits instead of 16, a
  // letter past f, and a valid name with text added before or after it.
  for (const char* name :
       {"0123456789ABCDEF.json", "0123456789abcde.json", "0123456789abcdef0.json",
        "0123456789abcdef.json.unreadable-20250314T092653Z", "records.lock",
        ".0123456789abcdef.json.tmp-1", "0123456789abcdeg.json"}) {
    EXPECT_FALSE(is_record_file_name(name)) << name;
  }
}

// Serves as the round-trip record and as the state before an outcome. The last success (09:20:00)
// differs from the last attempt (09:26:53), so a test can tell which one moved, and the count of 2
// makes a reset visible.
WorkingCopyRecord full_record() {
  WorkingCopyRecord record{.path = "/home/me/notes",
                           .git_dir = "/home/me/notes/.git",
                           .branch = "main",
                           .first_attempt_ts = "2025-03-14T09:00:00Z",
                           .last_attempt_ts = "2025-03-14T09:26:53Z",
                           .last_success_ts = "2025-03-14T09:20:00Z"};
  record.sync.consecutive_failures = 2;
  record.sync.recovered_aborts = 1;
  record.sync.last_failure_ts = "2025-03-14T09:26:53Z";
  record.sync.last_failure_reason = "timeout";
  record.sync.next_retry_after_ts = "2025-03-14T09:31:53Z";
  return record;
}

struct ReadCase {
  const char* name;
  std::string text;
  // The record read, or the start of the reason why none is.
  std::optional<WorkingCopyRecord> record;
  // Only the start is compared, since a reason such as "not JSON (" goes on with detail that these
  // cases leave open.
  std::string reason_start;
};

class RecordReadingTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RecordReadingTest, ReadsOrSaysWhy) {
  const auto read = working_copy_record_from_text(GetParam().text);
  if (GetParam().record) {
    // Taking the value of a std::expected that holds an error is undefined, so the test must stop
    // here before the comparison.
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, *GetParam().record);
  } else {
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().starts_with(GetParam().reason_start)) << read.error();
  }
}

const std::string kPaths = R"("path": "/w", "git_dir": "/w/.git")";

WorkingCopyRecord minimal_record() {
  return WorkingCopyRecord{.path = "/w", .git_dir = "/w/.git"};
}

// An absent member, a null and an empty sync object all read as the default, and an unknown member
// is skipped. A wrong type, an empty path or a negative count refuses the whole record and names
// the member, instead of falling back to a default. The NotUtf8 text also lacks git_dir, yet the
// reason must be the encoding, so that check has to come before the look at the members.
INSTANTIATE_TEST_SUITE_P(
    Texts, RecordReadingTest,
    ::testing::Values(
        ReadCase{"WrittenRecord", write_json_text(working_copy_record_to_json(full_record())),
                 full_record(), ""},
        ReadCase{"PathsAlone", "{" + kPaths + "}", minimal_record(), ""},
        ReadCase{"Nulls",
                 "{" + kPaths +
                     R"(, "branch": null, "first_attempt_ts": null, "last_success_ts": null})",
                 minimal_record(), ""},
        ReadCase{"UnknownMembersSkipped",
                 "{\"later\": [1, {}], " + kPaths + R"(, "branch": null, "sync": {}})",
                 minimal_record(), ""},
        ReadCase{"PathMissing", R"({"git_dir": "/w/.git"})", std::nullopt,
                 "member \"path\" is missing"},
        ReadCase{"GitDirNotText", R"({"path": "/w", "git_dir": 7})", std::nullopt,
                 "member \"git_dir\" is not a text"},
        ReadCase{"PathEmpty", R"({"path": "", "git_dir": "/w/.git"})", std::nullopt,
                 "member \"path\" is empty"},
        ReadCase{"BranchNotText", "{" + kPaths + R"(, "branch": ["main"]})", std::nullopt,
                 "member \"branch\" is neither a text nor null"},
        ReadCase{"SuccessTimeNotText", "{" + kPaths + R"(, "last_success_ts": 1})", std::nullopt,
                 "member \"last_success_ts\" is neither"},
        ReadCase{"SyncOfWrongShape", "{" + kPaths + R"(, "sync": {"consecutive_failures": -1}})",
                 std::nullopt, "member \"sync\": "},
        ReadCase{"Truncated",
                 write_json_text(working_copy_record_to_json(full_record())).substr(0, 60),
                 std::nullopt, "not JSON ("},
        ReadCase{"Empty", "", std::nullopt, "not JSON ("},
        ReadCase{"NotAnObject", "[]", std::nullopt, "not a JSON object"},
        ReadCase{"NotUtf8", "{\"path\": \"\xFF\"}", std::nullopt, "not valid UTF-8"}),
    test::CaseName{});

// Members that are not part of the record, here later and also, must outlast a write, so the new
// text has to build on the current one and not on the WorkingCopyRecord alone.
TEST(ChangedRecordText, KeepsOtherMembersInTheirPlaceAndAppendsMissingOnes) {
  const std::string current = R"({
  "later": 1,
  "branch": "old",
  "path": "/old",
  "git_dir": "/old/.git",
  "also": "kept"
})";
  const auto text =
      changed_record_text(current, "/new", "/new/.git", [](WorkingCopyRecord& record) {
        EXPECT_EQ(record.branch, "old");
        record.sync.consecutive_failures = 3;
      });
  ASSERT_TRUE(text.has_value()) << text.error();
  const auto parsed = parse_json_text(*text);
  ASSERT_TRUE(parsed.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed->items()) {
    keys.push_back(key);
  }
  // The five members present keep their order and the four absent ones follow, even the times,
  // which have no value here. The order is not alphabetical, so parse_json_text must keep the
  // order of the text, which a plain nlohmann::json object would not.
  EXPECT_EQ(keys, (std::vector<std::string>{"later", "branch", "path", "git_dir", "also",
                                            "first_attempt_ts", "last_attempt_ts",
                                            "last_success_ts", "sync"}));
  EXPECT_EQ((*parsed)["path"], "/new");
  EXPECT_EQ((*parsed)["also"], "kept");
  EXPECT_EQ((*parsed)["sync"]["consecutive_failures"], 3);
}

// A wrong type, cut-off JSON and JSON that is no object are refused before the change runs, so the
// caller gets no text with which to overwrite a record that could not be read.
TEST(ChangedRecordText, RefusesAnUnreadableRecordWithoutCallingTheChange) {
  for (const std::string& current :
       {std::string("{\"path\": 1}"), std::string("{"), std::string("\"text\"")}) {
    bool called = false;
    const auto text =
        changed_record_text(current, "/w", "/w/.git", [&](WorkingCopyRecord&) { called = true; });
    EXPECT_FALSE(text.has_value()) << current;
    EXPECT_FALSE(called) << current;
  }
}

TEST(ChangedRecordText, StartsANewRecordWhenThereIsNone) {
  const auto text = changed_record_text(std::nullopt, "/w", "/w/.git",
                                        [](WorkingCopyRecord& record) { record.branch = "main"; });
  ASSERT_TRUE(text.has_value());
  WorkingCopyRecord expected = minimal_record();
  expected.branch = "main";
  // A std::expected equals a plain value only when it holds one, so a failed read fails this check
  // too.
  EXPECT_EQ(working_copy_record_from_text(*text), expected);
}

constexpr std::string_view kNow = "2025-03-14T10:00:00Z";

GitResult failure() {
  return std::unexpected(GitError{GitError::Nonzero{"fatal: unable to access"}});
}

// With the last argument left at its default, a success counts as complete. Both last times move
// to kNow, first_attempt_ts stays because it was already set, and the failure count falls from 2
// to 0.
TEST(WorkingCopyOutcome, SuccessThatCompletesIsTheLastSuccess) {
  const WorkingCopyRecord after = apply_outcome(full_record(), GitResult{""}, kNow);
  EXPECT_EQ(after.last_success_ts, kNow);
  EXPECT_EQ(after.last_attempt_ts, kNow);
  EXPECT_EQ(after.first_attempt_ts, full_record().first_attempt_ts);
  EXPECT_EQ(after.sync, apply_outcome(full_record().sync, GitResult{""}, kNow));
  EXPECT_EQ(after.sync.consecutive_failures, 0U);
}

// Passing false marks a success that does not complete the work: failures still fall from 2 to 0,
// but the last success stays at 09:20:00.
TEST(WorkingCopyOutcome, SuccessOfAFirstStepIsAnAttemptOnly) {
  const WorkingCopyRecord after = apply_outcome(full_record(), GitResult{""}, kNow, false);
  EXPECT_EQ(after.last_success_ts, full_record().last_success_ts);
  EXPECT_EQ(after.last_attempt_ts, kNow);
  EXPECT_EQ(after.sync.consecutive_failures, 0U);
}

// The starting record has no times, so even a failed outcome sets first_attempt_ts, while
// last_success_ts stays unset.
TEST(WorkingCopyOutcome, FailureCountsAndBacksOffAsTheSettingsRecordDoes) {
  const WorkingCopyRecord after = apply_outcome(minimal_record(), failure(), kNow);
  EXPECT_EQ(after.sync, apply_outcome(SyncSettings{}, failure(), kNow));
  EXPECT_EQ(after.sync.consecutive_failures, 1U);
  EXPECT_EQ(after.first_attempt_ts, kNow);
  EXPECT_EQ(after.last_attempt_ts, kNow);
  EXPECT_FALSE(after.last_success_ts.has_value());
  EXPECT_EQ(after.path, minimal_record().path);
}

struct DueCase {
  const char* name;
  std::optional<std::string> retry;
  // Empty means there is nothing to wait for.
  std::optional<std::chrono::seconds> wait;
  // How long after kNow it is asked: by default half a second, so that a wait is rounded up to
  // whole seconds.
  std::chrono::milliseconds after_now{500};
};

class TimeUntilDueTest : public ::testing::TestWithParam<DueCase> {};

TEST_P(TimeUntilDueTest, WaitsOnlyForAFutureRetryTime) {
  SyncSettings record;
  record.next_retry_after_ts = GetParam().retry;
  const auto now =
      std::chrono::system_clock::time_point(*parse_timestamp(kNow)) + GetParam().after_now;
  EXPECT_EQ(time_until_due(record, now), GetParam().wait);
}

// With the clock at 10:00:00.5, a retry at 10:00:01 is half a second off and gives 1, and one at
// 10:05:00 is 299.5 seconds off and gives 300; rounding down would end the wait too early.
// 11:05:00+01:00 is the same instant as 10:05:00Z, so instants are compared, not texts. A text
// that does not parse counts as no retry time.
INSTANTIATE_TEST_SUITE_P(
    RetryTimes, TimeUntilDueTest,
    ::testing::Values(DueCase{"NoRetryTime", std::nullopt, std::nullopt},
                      DueCase{"Passed", "2025-03-14T09:59:00Z", std::nullopt},
                      DueCase{"WithinTheSecond", "2025-03-14T10:00:00Z", std::nullopt},
                      DueCase{"NextSecond", "2025-03-14T10:00:01Z", std::chrono::seconds{1}},
                      DueCase{"InFiveMinutes", "2025-03-14T10:05:00Z", std::chrono::seconds{300}},
                      DueCase{"OtherZone", "2025-03-14T11:05:00+01:00", std::chrono::seconds{300}},
                      DueCase{"NotATime", "soon", std::nullopt},
                      DueCase{"EmptyText", "", std::nullopt},
                      // Asked at a whole second: a retry time that is now has passed.
                      DueCase{"AtTheRetryTime", "2025-03-14T10:00:00Z", std::nullopt,
                              std::chrono::milliseconds{0}},
                      DueCase{"OneSecondAhead", "2025-03-14T10:00:01Z", std::chrono::seconds{1},
                              std::chrono::milliseconds{0}}),
    test::CaseName{});

}  // namespace
}  // namespace qel
