/*
 * Pins down the JSON form of the settings record in both directions. A table of JSON texts goes
 * through parse_json_text and then sync_settings_from_json, and each row names either the record
 * it must give or its rejection. The remaining tests cover the error message for a wrong overall
 * shape, the exact text that is written, and records that are written and read back. The tests
 * share only constant data, so they can run in any order.
 */
#include "common/sync_settings/sync_settings_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/sync_settings/json_text.h"
#include "support/named_cases.h"
#include "support/settings_test_support.h"

namespace qel {
namespace {

using test::PrintTo;

SyncSettings with_state(SyncState state) {
  SyncSettings record;
  record.state = state;
  return record;
}

// The values strain the round trip: an empty text beside an absent one, a timestamp that is not
// one, the largest 32-bit counter, and a reason with a line break, quotes, a control character and
// a non-ASCII letter.
SyncSettings full_record() {
  SyncSettings record;
  record.state = SyncState::kRemindLater;
  record.remote_url = "https://example.invalid/r.git";
  record.last_prompted_ts = "2024-01-02T03:04:05Z";
  record.remind_after_ts = "";
  record.acked_ts = "not a timestamp at all";
  record.consecutive_failures = 4294967295U;
  record.recovered_aborts = 7;
  record.last_failure_ts = "2024-05-06T07:08:09Z";
  record.last_failure_reason = "nonzero: fatal: line one\nline two \"quoted\" \x01 é";
  record.next_retry_after_ts = std::nullopt;
  return record;
}

// ---- Reading rules: a JSON text gives this record, or the record is rejected.

struct RecordCase {
  // Becomes part of the generated test's name, so GoogleTest needs it unique in the table and made
  // of letters, digits and underscores.
  const char* name;
  std::string json;
  std::optional<SyncSettings> record;  // nothing: rejected
};

class RecordReadTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordReadTest, ReadsOrRejects) {
  const RecordCase& c = GetParam();
  const auto value = parse_json_text(c.json);
  // A row that expects rejection must be rejected by the record reader. Without this stop, a typo
  // in its JSON could pass for a rejection.
  ASSERT_TRUE(value) << "bad test text: " << value.error();
  const auto record = sync_settings_from_json(*value);
  if (!c.record) {
    EXPECT_FALSE(record) << "accepted";
    return;
  }
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(*record, *c.record);
}

// Applies one change to a default record, so a row also states that the fields it leaves alone
// keep their defaults. The parameter is a plain function pointer, so the lambdas passed in cannot
// capture anything.
SyncSettings expect(void (*change)(SyncSettings&)) {
  SyncSettings record;
  change(record);
  return record;
}

// A state is its exact text, or an object whose single key is that text with a null value.
// Counters take integers from 0 to 4294967295; 4294967296, -0 and 1.0 are rejected. Text fields
// take a string or null, and null means absent. An array fills the members by position: a short
// one leaves the rest at their defaults, while an eleventh element is an error.
const RecordCase kRecordCases[] = {
    {"EmptyObject", "{}", SyncSettings{}},
    {"OnlyStateEnabled", R"({"state": "enabled"})", with_state(SyncState::kEnabled)},
    {"StateUnset", R"({"state": "unset"})", with_state(SyncState::kUnset)},
    {"StateDeclined", R"({"state": "declined"})", with_state(SyncState::kDeclined)},
    {"StateRemindLater", R"({"state": "remind-later"})", with_state(SyncState::kRemindLater)},
    {"StateFailing", R"({"state": "failing"})", with_state(SyncState::kFailing)},
    {"StateAsOneMemberObject", R"({"state": {"remind-later": null}})",
     with_state(SyncState::kRemindLater)},
    {"StateCapitalised", R"({"state": "Enabled"})", std::nullopt},
    {"StateUnknownText", R"({"state": "paused"})", std::nullopt},
    {"StateNull", R"({"state": null})", std::nullopt},
    {"StateNumber", R"({"state": 1})", std::nullopt},
    {"StateArray", R"({"state": ["failing"]})", std::nullopt},
    {"StateObjectNonNullValue", R"({"state": {"failing": 1}})", std::nullopt},
    {"StateObjectUnknownKey", R"({"state": {"paused": null}})", std::nullopt},
    {"StateObjectTwoMembers", R"({"state": {"failing": null, "unset": null}})", std::nullopt},
    {"StateEmptyObject", R"({"state": {}})", std::nullopt},
    {"KeysAreCaseSensitive", R"({"State": "enabled", "Recovered_Aborts": 1})", SyncSettings{}},
    {"UnknownMemberSkipped", R"({"other": [1, {"x": 2}], "recovered_aborts": 2})",
     expect([](SyncSettings& r) { r.recovered_aborts = 2; })},
    {"MemberOrderIrrelevant", R"({"consecutive_failures": 3, "state": "failing"})",
     expect([](SyncSettings& r) {
       r.consecutive_failures = 3;
       r.state = SyncState::kFailing;
     })},
    {"RepeatedKeyLastValue", R"({"recovered_aborts": 1, "recovered_aborts": 5})",
     expect([](SyncSettings& r) { r.recovered_aborts = 5; })},
    {"CounterZero", R"({"consecutive_failures": 0})", SyncSettings{}},
    {"CounterLargest", R"({"consecutive_failures": 4294967295})",
     expect([](SyncSettings& r) { r.consecutive_failures = 4294967295U; })},
    {"CounterTooLarge", R"({"consecutive_failures": 4294967296})", std::nullopt},
    {"CounterFarTooLarge", R"({"recovered_aborts": 18446744073709551615})", std::nullopt},
    {"CounterNegative", R"({"consecutive_failures": -1})", std::nullopt},
    {"CounterNegativeZero", R"({"consecutive_failures": -0})", std::nullopt},
    {"CounterFraction", R"({"consecutive_failures": 3.0})", std::nullopt},
    {"CounterOnePointZero", R"({"recovered_aborts": 1.0})", std::nullopt},
    {"CounterExponent", R"({"recovered_aborts": 1e2})", std::nullopt},
    {"CounterString", R"({"consecutive_failures": "3"})", std::nullopt},
    {"CounterNull", R"({"consecutive_failures": null})", std::nullopt},
    {"CounterBoolean", R"({"consecutive_failures": true})", std::nullopt},
    {"TextEmptyIsPresent", R"({"remote_url": ""})",
     expect([](SyncSettings& r) { r.remote_url = ""; })},
    {"TextNullIsAbsent", R"({"last_failure_reason": null})", SyncSettings{}},
    {"TimestampNotChecked", R"({"last_failure_ts": "yesterday-ish"})",
     expect([](SyncSettings& r) { r.last_failure_ts = "yesterday-ish"; })},
    {"TextNumber", R"({"remote_url": 1})", std::nullopt},
    {"TextBoolean", R"({"acked_ts": false})", std::nullopt},
    {"TextArray", R"({"remind_after_ts": []})", std::nullopt},
    {"TextObject", R"({"next_retry_after_ts": {}})", std::nullopt},
    {"OneBadFieldRejectsAll", R"({"state": "enabled", "recovered_aborts": -1})", std::nullopt},
    {"ArrayStateOnly", R"(["failing"])", with_state(SyncState::kFailing)},
    {"ArrayEmpty", "[]", SyncSettings{}},
    {"ArrayAllTen", R"(["declined", "u", null, "r", "a", 1, 2, "t", "why", "n"])",
     expect([](SyncSettings& r) {
       // Position alone picks the field: the null in third place leaves last_prompted_ts absent,
       // and "r" in fourth place goes to remind_after_ts.
       r.state = SyncState::kDeclined;
       r.remote_url = "u";
       r.remind_after_ts = "r";
       r.acked_ts = "a";
       r.consecutive_failures = 1;
       r.recovered_aborts = 2;
       r.last_failure_ts = "t";
       r.last_failure_reason = "why";
       r.next_retry_after_ts = "n";
     })},
    {"ArrayElevenElements", R"(["unset", null, null, null, null, 0, 0, null, null, null, null])",
     std::nullopt},
    {"ArrayBadElement", R"(["failing", 5])", std::nullopt},
    {"Null", "null", std::nullopt},
    {"Boolean", "true", std::nullopt},
    {"Number", "3", std::nullopt},
    {"String", R"("enabled")", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Rules, RecordReadTest, ::testing::ValuesIn(kRecordCases),
                         test::CaseName());

TEST(RecordReadMessageTest, WrongShapeNamesTheStruct) {
  for (const char* text :
       {"null", "false", "3", "-1", "1.5", R"("x")", "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]"}) {
    SCOPED_TRACE(text);
    // The parse result is used without a check, so each text in the list has to be valid JSON.
    const auto record = sync_settings_from_json(*parse_json_text(text));
    ASSERT_FALSE(record);
    // Only the struct's name is looked for, so the rest of the message can change without breaking
    // this test.
    EXPECT_NE(record.error().find("struct SyncSettings"), std::string::npos) << record.error();
  }
}

TEST(RecordWriteTest, DefaultRecordHasAllTenMembersInOrder) {
  // Absent texts are written as null and not left out, and no line break follows the closing
  // brace. The member order is also the order in which the array form is read.
  EXPECT_EQ(write_json_text(sync_settings_to_json(SyncSettings{})),
            "{\n"
            "  \"state\": \"unset\",\n"
            "  \"remote_url\": null,\n"
            "  \"last_prompted_ts\": null,\n"
            "  \"remind_after_ts\": null,\n"
            "  \"acked_ts\": null,\n"
            "  \"consecutive_failures\": 0,\n"
            "  \"recovered_aborts\": 0,\n"
            "  \"last_failure_ts\": null,\n"
            "  \"last_failure_reason\": null,\n"
            "  \"next_retry_after_ts\": null\n"
            "}");
}

TEST(RecordWriteTest, LineBreakInReasonStaysOnOneLine) {
  SyncSettings record;
  record.last_failure_reason = "nonzero: a\nb";
  record.remote_url = "";
  const std::string text = write_json_text(sync_settings_to_json(record));
  // The pattern begins and ends with real line breaks, so it matches only when the member fills
  // exactly one line. The "\\n" inside it is a backslash and the letter n, the escaped form of the
  // break.
  EXPECT_NE(text.find("\n  \"last_failure_reason\": \"nonzero: a\\nb\",\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\n  \"remote_url\": \"\",\n"), std::string::npos) << text;
}

TEST(RecordRoundTripTest, EveryStateAndFieldSurvivesWriteAndRead) {
  for (SyncState state : {SyncState::kUnset, SyncState::kEnabled, SyncState::kDeclined,
                          SyncState::kRemindLater, SyncState::kFailing}) {
    SyncSettings record = full_record();
    record.state = state;
    SCOPED_TRACE(std::string(sync_state_text(state)));
    const auto text = write_json_text(sync_settings_to_json(record));
    const auto value = parse_json_text(text);
    ASSERT_TRUE(value) << value.error();
    const auto back = sync_settings_from_json(*value);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, record);
  }
}

TEST(RecordRoundTripTest, SkippedMemberDoesNotComeBack) {
  // The reader accepts an unknown member but the record has no place for it, so reading and then
  // writing drops it.
  const auto value = parse_json_text(R"({"extra": [1], "recovered_aborts": 2})");
  ASSERT_TRUE(value);
  const auto record = sync_settings_from_json(*value);
  ASSERT_TRUE(record);
  const Json written = sync_settings_to_json(*record);
  EXPECT_FALSE(written.contains("extra"));
  EXPECT_EQ(written.at("recovered_aborts"), 2);
}

}  // namespace
}  // namespace qel
