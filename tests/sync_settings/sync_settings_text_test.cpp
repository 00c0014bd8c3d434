#include "qel/sync_settings/sync_settings_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "common/sync_settings/json_text.h"
#include "common/sync_settings/sync_settings_json.h"
#include "qel/sync_settings/settings_file.h"
#include "support/named_cases.h"
#include "support/serial_lock.h"
#include "support/settings_test_support.h"

namespace qel {
namespace {

using test::PrintTo;

namespace fs = std::filesystem;

// `text` with two more spaces after every line break: a member's value one level further in.
std::string indented(const std::string& text) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '\n') {
      out += "  ";
    }
  }
  return out;
}

struct TextCase {
  const char* name;
  SyncSettings record;
};

SyncSettings every_field_set() {
  SyncSettings record;
  record.state = SyncState::kRemindLater;
  record.remote_url = "";
  record.last_prompted_ts = "2024-01-01T00:00:00Z";
  record.remind_after_ts = "not a time";
  record.acked_ts = "2024-01-03T00:00:00Z";
  record.consecutive_failures = 4294967295U;
  record.recovered_aborts = 7;
  record.last_failure_ts = "2024-01-04T00:00:00Z";
  record.last_failure_reason = "nonzero: fatal: one\n\ttwo \"quoted\" \\ \x01 caf\xc3\xa9";
  record.next_retry_after_ts = "2024-01-05T00:00:00Z";
  return record;
}

class SyncSettingsTextTest : public ::testing::TestWithParam<TextCase> {
 protected:
  test::SerialLock lock_{""};
  test::TempDir temp_;
  test::ScopedEnv qel_home_{"QEL_HOME", temp_.path().string()};
};

// The text is exactly what a save puts into the file as "sync", and it reads back as the record.
TEST_P(SyncSettingsTextTest, IsTheStoredSyncMember) {
  const SyncSettings& record = GetParam().record;
  const std::string text = sync_settings_to_json_text(record);

  ASSERT_TRUE(save_sync_settings(record));
  EXPECT_EQ(test::read_bytes(temp_.path() / "settings.json"),
            "{\n  \"sync\": " + indented(text) + "\n}");

  const auto value = parse_json_text(text);
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(sync_settings_from_json(*value), record);
  // One line per member and one per brace: texts with line breaks stay on their line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11) << text;
  EXPECT_TRUE(text.starts_with("{\n  \"state\": \"")) << text;
}

INSTANTIATE_TEST_SUITE_P(Records, SyncSettingsTextTest,
                         ::testing::Values(TextCase{"Default", SyncSettings{}},
                                           TextCase{"EveryFieldSet", every_field_set()}),
                         test::CaseName{});

}  // namespace
}  // namespace qel
