// Each working copy's own record on disk, written through the recording seam the sync
// operations use: routing by SyncRecord, records kept apart, unreadable files, and working
// copies that moved or were deleted. Working copies here are directories with a ".git"
// directory: the records never start git.
#include "qel/sync/working_copy_records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/base/system/environment.h"
#include "common/sync/records/recording.h"
#include "qel/sync/outcome.h"
#include "qel/sync/working_copy_list.h"
#include "qel/sync_settings/settings_file.h"
#include "support/named_cases.h"
#include "support/sync_test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::PrintTo;

// Builds the error side of GitResult. The default text is the one
// WorkingCopyTargetLeavesTheSettingsFileAlone expects back as the recorded reason, with "nonzero:
// " put in front, so changing it here breaks that check.
GitResult failure(std::string text = "remote: pre-receive hook declined") {
  return std::unexpected(GitError{GitError::Nonzero{std::move(text)}});
}

const GitResult kSuccess{""};

class WorkingCopyRecordsTest : public test::SyncTest {
 protected:
  // A working copy root()/<name>: a directory with an empty ".git" directory.
  fs::path working_copy(const std::string& name) {
    const fs::path top = root() / name;
    fs::create_directories(top / ".git");
    return top;
  }

  // Names the git directory outright and leaves branch and completes at their defaults. Tests that
  // need other values change the returned copy before recording.
  static RecordTarget target(const fs::path& top) {
    return RecordTarget{SyncRecord::kWorkingCopy, top, top / ".git"};
  }

  // Two results are nested here: the outer one fails when the path is no working copy, the inner
  // one when the record file exists but cannot be read. Both checks are non-fatal and fall back to
  // an empty record, so the calling test goes on and reports its own mismatches too. The streamed
  // error() runs only when its check fails, so it is not called on a result that holds a value.
  static WorkingCopyRecord load(const fs::path& top) {
    const auto stored = load_working_copy_record(top);
    EXPECT_TRUE(stored.has_value()) << stored.error();
    if (!stored) {
      return {};
    }
    EXPECT_TRUE(stored->record.has_value()) << stored->record.error();
    return stored->record.value_or(WorkingCopyRecord{});
  }

  // Keeps the order it is given, because callers index into it: readable records come sorted by
  // path, unreadable ones after them.
  static std::vector<StoredWorkingCopyRecord> list() {
    auto listed = list_working_copy_records();
    EXPECT_TRUE(listed.has_value()) << listed.error().message();
    return listed.value_or(std::vector<StoredWorkingCopyRecord>{});
  }

  // The records lie under home(), not inside the working copy, which is why they outlive a working
  // copy that is deleted or moved.
  [[nodiscard]] fs::path records_dir() const { return home() / "working-copies"; }
};

TEST_F(WorkingCopyRecordsTest, DefaultTargetWritesTheSettingsRecordAndNothingElse) {
  const fs::path a = working_copy("a");
  record_outcome_to(RecordTarget{SyncRecord::kSettings, a, a / ".git"}, failure());
  record_recovered_abort_to(RecordTarget{SyncRecord::kSettings, a, a / ".git"});

  const SyncSettings record = load_sync_settings();
  EXPECT_EQ(record.consecutive_failures, 1U);
  EXPECT_EQ(record.recovered_aborts, 1U);
  // Not even the directory may appear: a settings target must leave no trace among the working
  // copies' records.
  EXPECT_FALSE(fs::exists(records_dir()));
}

TEST_F(WorkingCopyRecordsTest, WorkingCopyTargetLeavesTheSettingsFileAlone) {
  // Starts from a settings file with a failing streak, so that a stray write would have something
  // to change. The comparison below is of bytes and would also notice a rewrite that keeps the
  // same values in another layout.
  store(failing_streak_record());
  const std::optional<std::string> before = settings_bytes();
  const fs::path a = working_copy("a");

  record_outcome_to(target(a), failure());
  record_recovered_abort_to(target(a));

  EXPECT_EQ(settings_bytes(), before);
  const WorkingCopyRecord record = load(a);
  EXPECT_EQ(record.sync.consecutive_failures, 1U);
  EXPECT_EQ(record.sync.recovered_aborts, 1U);
  EXPECT_EQ(record.sync.last_failure_reason, "nonzero: remote: pre-receive hook declined");
  // A failure counts as an attempt but not as a success, so the first sets the attempt time and
  // leaves the success time empty.
  EXPECT_TRUE(record.first_attempt_ts.has_value());
  EXPECT_FALSE(record.last_success_ts.has_value());
  EXPECT_TRUE(fs::exists(working_copy_record_file(a / ".git")));
}

// What the tool's --if-due (due_in) and status -C read: one working copy's failures and
// back-off are its own.
TEST_F(WorkingCopyRecordsTest, OneFailingWorkingCopyDoesNotHoldBackAnother) {
  const fs::path a = working_copy("a");
  const fs::path b = working_copy("b");
  record_outcome_to(target(b), kSuccess);
  record_outcome_to(target(a), failure());
  const auto now = std::chrono::system_clock::now();

  // due_in holds a value while the back-off still runs and is empty when a sync may start. The
  // failing working copy has to wait; the one that succeeded does not.
  EXPECT_TRUE(due_in(a, now).has_value());
  EXPECT_FALSE(due_in(b, now).has_value());
  const WorkingCopyRecord b_record = load(b);
  EXPECT_EQ(b_record.sync.consecutive_failures, 0U);
  EXPECT_FALSE(b_record.sync.last_failure_reason.has_value());
  EXPECT_TRUE(b_record.last_success_ts.has_value());

  // A's success clears A's back-off and nothing of B's.
  record_outcome_to(target(b), failure("fatal: unable to access"));
  // B has failed just before this, so B has a count of 1 that a success written to the wrong
  // record would reset to 0.
  record_outcome_to(target(a), kSuccess);
  EXPECT_FALSE(due_in(a, now).has_value());
  EXPECT_EQ(load(b).sync.consecutive_failures, 1U);
}

TEST_F(WorkingCopyRecordsTest, BranchAndCompletionOfTheTargetAreRecorded) {
  const fs::path a = working_copy("a");
  RecordTarget pull = target(a);
  pull.branch = "main";
  // A pull that succeeds is a step of a sync, not its end. With completes false the attempt time
  // is set and the success time stays empty.
  pull.completes = false;
  record_outcome_to(pull, kSuccess);
  WorkingCopyRecord record = load(a);
  EXPECT_EQ(record.branch, "main");
  EXPECT_TRUE(record.last_attempt_ts.has_value());
  EXPECT_FALSE(record.last_success_ts.has_value());

  // A target without a branch keeps the recorded one.
  record_outcome_to(target(a), kSuccess);
  record = load(a);
  EXPECT_EQ(record.branch, "main");
  // A success that completes the sync stamps both fields with one and the same time.
  EXPECT_EQ(record.last_success_ts, record.last_attempt_ts);
}

// The outcomes of one sync (pull, push, the retry) go to the record in one save and leave it as
// the same outcomes recorded one by one do; in the settings record each is recorded as it is.
TEST_F(WorkingCopyRecordsTest, OutcomesOfOneSyncAreRecordedAsOneByOne) {
  // Each row is one sync of three outcomes, each a result and whether it completes the sync. The
  // rows put the failure in the middle, at the start and at the end, so a batch that kept only its
  // last outcome or only its failures would differ from the single records somewhere.
  const PendingOutcome sequences[][3] = {
      {{kSuccess, false}, {failure(), true}, {kSuccess, false}},
      {{failure(), false}, {kSuccess, false}, {kSuccess, true}},
      {{kSuccess, false}, {kSuccess, true}, {failure("fatal: unable to access"), true}},
  };
  int index = 0;
  for (const auto& outcomes : sequences) {
    SCOPED_TRACE(index);
    const fs::path batched = working_copy("batched-" + std::to_string(index));
    // The index goes up only here, after the trace and the first name have used it. SCOPED_TRACE
    // has already turned its value into text, so a failure further down still shows the right row.
    const fs::path single = working_copy("single-" + std::to_string(index++));
    // Both records start with one failure, so the successes in a row have a streak to clear. In
    // the third row the count goes 1, 0, 0, 1; without the resets it would end at 2.
    record_outcome_to(target(single), failure());
    record_outcome_to(target(batched), failure());
    record_outcomes_to(target(batched), outcomes);
    for (const PendingOutcome& outcome : outcomes) {
      RecordTarget one = target(single);
      one.completes = outcome.completes;
      record_outcome_to(one, outcome.result);
    }
    // The times may fall in different seconds; everything else is the same.
    const WorkingCopyRecord got = load(batched);
    const WorkingCopyRecord want = load(single);
    EXPECT_EQ(got.sync.state, want.sync.state);
    EXPECT_EQ(got.sync.consecutive_failures, want.sync.consecutive_failures);
    EXPECT_EQ(got.sync.last_failure_reason, want.sync.last_failure_reason);
    EXPECT_EQ(got.sync.next_retry_after_ts.has_value(), want.sync.next_retry_after_ts.has_value());
    EXPECT_EQ(got.last_success_ts.has_value(), want.last_success_ts.has_value());
    // Checked against the row itself as well, since two records that are wrong in the same way
    // would pass the comparisons above.
    EXPECT_EQ(got.sync.consecutive_failures, outcomes[2].result ? 0U : 1U);
  }

  // A default RecordTarget goes to the settings record. Two failures given together must count as
  // 2 there, not be merged into one.
  const PendingOutcome two_failures[] = {{failure(), true}, {failure(), true}};
  record_outcomes_to(RecordTarget{}, two_failures);
  EXPECT_EQ(load_sync_settings().consecutive_failures, 2U);
}

TEST_F(WorkingCopyRecordsTest, TargetWithoutGitDirectoryFindsItsOwn) {
  const fs::path a = working_copy("a");
  // With an empty git directory the recorder has to find ".git" from the working copy's path, and
  // must reach the same file that load(a) reads.
  record_outcome_to(RecordTarget{SyncRecord::kWorkingCopy, a, {}}, failure());
  EXPECT_EQ(load(a).sync.consecutive_failures, 1U);
  // Not a working copy: nothing is recorded, and nothing fails.
  record_outcome_to(RecordTarget{SyncRecord::kWorkingCopy, root() / "none", {}}, failure());
  EXPECT_EQ(list().size(), 1U);
}

TEST_F(WorkingCopyRecordsTest, NeverSyncedWorkingCopyLoadsEmptyAndWritesNothing) {
  const fs::path a = working_copy("a");
  // Loads directly instead of through the helper, because found and file are checked too and the
  // helper returns the record alone.
  const auto stored = load_working_copy_record(a);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  ASSERT_TRUE(stored->record.has_value());
  EXPECT_TRUE(stored->found);
  EXPECT_FALSE(stored->record->last_attempt_ts.has_value());
  EXPECT_EQ(stored->record->sync, SyncSettings{});
  EXPECT_EQ(stored->file, working_copy_record_file(a / ".git"));
  // Loading works out the file's name without creating the file.
  EXPECT_FALSE(fs::exists(stored->file));

  EXPECT_FALSE(load_working_copy_record(root() / "not-a-working-copy").has_value());
}

TEST_F(WorkingCopyRecordsTest, EverySpellingOfAGitDirectoryNamesOneRecord) {
  const fs::path a = working_copy("a");
  fs::create_directory(a / "sub");
  // The path goes through "sub/.." and the git directory also ends in a slash. Unless both are
  // normalised before the file name is derived, this failure and the next land in two files and
  // the count stays at 1 instead of 2.
  record_outcome_to(RecordTarget{SyncRecord::kWorkingCopy, a / "sub" / "..", a / "sub/../.git/"},
                    failure());
#ifndef _WIN32
  fs::create_directory_symlink(a, root() / "link");
  record_outcome_to(target(root() / "link"), failure());
#else
  record_outcome_to(target(a), failure());
#endif
  ASSERT_EQ(list().size(), 1U);
  const WorkingCopyRecord record = load(a);
  EXPECT_EQ(record.sync.consecutive_failures, 2U);
  // The stored path is the resolved one, although the last write may have come through the link.
  EXPECT_EQ(record.path, fs::weakly_canonical(a));
}

struct BrokenCase {
  const char* name;
  std::string bytes;
  // Only the start of the reason is compared, so the JSON parser's own wording after "not JSON ("
  // may change freely.
  std::string reason_start;
};

// Takes WithParamInterface rather than TestWithParam, because the fixture already derives from
// testing::Test and a second such base would be ambiguous.
class UnreadableRecordTest : public WorkingCopyRecordsTest,
                             public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(UnreadableRecordTest, IsReportedThenSetAsideByTheNextSaveAlone) {
  const fs::path a = working_copy("a");
  const fs::path b = working_copy("b");
  // Two failures go in before the file is broken. The count of 1 after the next save therefore
  // proves a fresh record; one carried on would show 3.
  record_outcome_to(target(a), failure());
  record_outcome_to(target(a), failure());
  record_outcome_to(target(b), failure());
  const fs::path a_file = working_copy_record_file(a / ".git");
  const fs::path b_file = working_copy_record_file(b / ".git");
  const std::string b_bytes = test::read_bytes(b_file);
  test::write_bytes(a_file, GetParam().bytes);

  const auto stored = load_working_copy_record(a);
  ASSERT_TRUE(stored.has_value());
  ASSERT_FALSE(stored->record.has_value());
  EXPECT_TRUE(stored->record.error().starts_with(GetParam().reason_start))
      << stored->record.error();
  const std::vector<StoredWorkingCopyRecord> listed = list();
  ASSERT_EQ(listed.size(), 2U);
  // By path a would come before b. Here b leads because a's record cannot be read.
  EXPECT_TRUE(listed[0].record.has_value()) << "readable records come first";
  EXPECT_EQ(listed[1].file, a_file);
  EXPECT_FALSE(listed[1].record.has_value());
  // found is false for an unreadable record even though the working copy itself still exists.
  EXPECT_FALSE(listed[1].found);

  // This save meets the broken file, moves it aside and writes a new record under the old name.
  // Loading and listing before it left the file where it was.
  record_outcome_to(target(a), failure());

  EXPECT_EQ(load(a).sync.consecutive_failures, 1U) << "a new record";
  EXPECT_EQ(test::read_bytes(b_file), b_bytes);
  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(records_dir())) {
    const std::string name = path_to_text_lossy(entry.path().filename());
    // The text after ".unreadable-" is left unchecked. What counts is that exactly one such file
    // exists and that it still holds the broken bytes.
    if (name.starts_with(path_to_text_lossy(a_file.filename()) + ".unreadable-")) {
      aside.push_back(name);
      EXPECT_EQ(test::read_bytes(entry.path()), GetParam().bytes);
    }
  }
  EXPECT_EQ(aside.size(), 1U);
  EXPECT_EQ(list().size(), 2U) << "the file set aside is not listed";
}

INSTANTIATE_TEST_SUITE_P(
    Contents, UnreadableRecordTest,
    ::testing::Values(BrokenCase{"Truncated", "{\n  \"path\": \"/w\",\n  \"git", "not JSON ("},
                      BrokenCase{"Empty", "", "not JSON ("},
                      BrokenCase{"NotJson", "path=/w\n", "not JSON ("},
                      BrokenCase{"NotAnObject", "[1, 2]", "not a JSON object"},
                      BrokenCase{"WrongShape", R"({"path": "/w", "git_dir": "/w/.git", "sync": 3})",
                                 "member \"sync\": "},
                      BrokenCase{"NotUtf8", "{\"path\": \"\xC0\xAF\"}", "not valid UTF-8"}),
    test::CaseName{});

TEST_F(WorkingCopyRecordsTest, DeletedWorkingCopyIsListedAsNotFoundUntilForgotten) {
  const fs::path a = working_copy("a");
  const fs::path b = working_copy("b");
  record_outcome_to(target(a), kSuccess);
  record_outcome_to(target(b), failure());
  fs::remove_all(a);

  std::vector<StoredWorkingCopyRecord> listed = list();
  ASSERT_EQ(listed.size(), 2U);
  ASSERT_TRUE(listed[0].record.has_value());
  EXPECT_EQ(listed[0].record->path, fs::weakly_canonical(root()) / "a");
  EXPECT_FALSE(listed[0].found);
  EXPECT_TRUE(listed[0].record->last_success_ts.has_value());
  EXPECT_TRUE(listed[1].found);

  const auto forgotten = forget_missing_working_copies();
  ASSERT_TRUE(forgotten.has_value()) << forgotten.error().message();
  // The result is the number of records dropped. The failing record of b stays, because its
  // working copy is still there.
  EXPECT_EQ(*forgotten, 1U);
  listed = list();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].record->path, fs::weakly_canonical(b));
}

TEST_F(WorkingCopyRecordsTest, MovedWorkingCopyStartsANewRecord) {
  const fs::path a = working_copy("a");
  record_outcome_to(target(a), failure());
  // The ".git" directory moves along, but the record belongs to the path: the new place loads
  // empty and the old record remains, listed as not found.
  fs::rename(a, root() / "moved");
  const fs::path moved = root() / "moved";

  EXPECT_FALSE(load(moved).last_attempt_ts.has_value());
  record_outcome_to(target(moved), kSuccess);
  const std::vector<StoredWorkingCopyRecord> listed = list();
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_FALSE(listed[0].found);  // ".../a"
  EXPECT_TRUE(listed[1].found);   // ".../moved"
}

TEST_F(WorkingCopyRecordsTest, ListIsEmptyWithoutRecordsAndSkipsOtherFiles) {
  EXPECT_TRUE(list().empty());
  // b is created and recorded before a, so the order a, b below can only come from sorting.
  const fs::path b = working_copy("b");
  const fs::path a = working_copy("a");
  record_outcome_to(target(b), kSuccess);
  record_outcome_to(target(a), kSuccess);
  // Neither file may show up, not even as an unreadable record. The second begins like a record's
  // name, so the listing must look at how a name ends.
  test::write_bytes(records_dir() / "notes.txt", "not a record");
  test::write_bytes(records_dir() / "0123456789abcdef.json.unreadable-20250314T092653Z", "{");

  const std::vector<StoredWorkingCopyRecord> listed = list();
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].record->path.filename(), "a");
  EXPECT_EQ(listed[1].record->path.filename(), "b");
}

}  // namespace
}  // namespace qel
