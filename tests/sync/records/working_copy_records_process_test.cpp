// Writers of records in parallel processes: three working copies' records, each updated by two
// processes, and the settings file's record, updated by a seventh, all at the same time, lose no
// update. The writers are the record_writer program (record_writer.cpp), which records through
// the seam the sync operations use.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/process/process.h"
#include "common/base/system/environment.h"
#include "qel/sync/working_copy_records.h"
#include "qel/sync_settings/settings_file.h"
#include "support/sync_test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

class RecordWritersTest : public test::SyncTest {};

TEST_F(RecordWritersTest, ProcessesWritingThreeWorkingCopiesAndTheSettingsLoseNothing) {
  constexpr int kUpdates = 15;
  constexpr int kWritersPerCopy = 2;
  std::vector<fs::path> tops;
  for (const char* name : {"notes", "dotfiles", "wiki"}) {
    tops.push_back(root() / name);
    fs::create_directories(tops.back() / ".git");
  }
  // Every writer is started before any is waited for, so that they run at the same time.
  std::vector<process::ChildProcess> writers;
  const auto start = [&](const fs::path& top, const char* which) {
    auto started =
        process::spawn({.program = QEL_RECORD_WRITER,
                        .args = {path_to_text_lossy(top), std::to_string(kUpdates), which},
                        .output_mode = process::OutputMode::kNull});
    ASSERT_TRUE(started.has_value()) << started.error().message();
    writers.push_back(std::move(*started));
  };
  for (int round = 0; round < kWritersPerCopy; ++round) {
    for (const fs::path& top : tops) {
      start(top, "working-copy");
    }
  }
  start(tops.front(), "settings");
  for (process::ChildProcess& writer : writers) {
    const auto status = writer.wait();
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(*status, 0);
  }

  for (const fs::path& top : tops) {
    SCOPED_TRACE(path_to_text_lossy(top));
    const auto stored = load_working_copy_record(top);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    ASSERT_TRUE(stored->record.has_value()) << stored->record.error();
    EXPECT_EQ(stored->record->sync.consecutive_failures, std::uint32_t{kUpdates * kWritersPerCopy});
    EXPECT_EQ(stored->record->sync.recovered_aborts, std::uint32_t{kUpdates * kWritersPerCopy});
  }
  const SyncSettings settings = load_sync_settings();
  EXPECT_EQ(settings.consecutive_failures, std::uint32_t{kUpdates});
  EXPECT_EQ(settings.recovered_aborts, std::uint32_t{kUpdates});
  const auto listed = list_working_copy_records();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), tops.size());
}

}  // namespace
}  // namespace qel
