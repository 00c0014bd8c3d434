// What a host asks of the working copies' records: how each stands and whether it is stale,
// from tables; the list's JSON beside the record file's own; and whether a working copy is due,
// read from its record file.
#include "qel/sync/working_copy_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sync/records/record_json.h"
#include "qel/sync/outcome.h"
#include "qel/sync/timestamp.h"
#include "support/named_cases.h"
#include "support/record_test_support.h"
#include "support/sync_test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;
using test::PrintTo;

// Noon UTC on 2025-03-14, as the cases below show: a retry at 12:05:00Z is 300 seconds away, and a
// success at 10:00:00Z is exactly two hours old. The timestamps in the tables are written against
// this instant, so moving it changes the expected results.
constexpr std::chrono::sys_seconds kNow = test::kListedNow;

GitResult nonzero(std::string text) {
  return std::unexpected(GitError{GitError::Nonzero{std::move(text)}});
}

// The two failures differ in their text alone. This one must be recognised as a missing remote,
// while the next one must stay an ordinary failure; the expected states "no remote" and "failing"
// rest on that difference.
const GitResult kMissingRemote = nonzero("ERROR: Repository not found.\n");
const GitResult kDenied = nonzero("fatal: denied");
const GitResult kSuccess{""};

// The notes' record after these outcomes, as the sync operations record them.
StoredWorkingCopyRecord after(std::initializer_list<const GitResult*> outcomes) {
  // Starts from a record without a last success, so an empty outcome list yields a working copy
  // that has recorded nothing yet.
  StoredWorkingCopyRecord stored = test::listed_entry("/home/me/notes", std::nullopt);
  for (const GitResult* outcome : outcomes) {
    // Each outcome is applied to the record that the previous one left, oldest first. The
    // timestamp is the same for all of them, so the order of the list alone tells which came last:
    // {missing remote, success} ends as ok, {missing remote, denied} as failing.
    stored.record = apply_outcome(std::move(*stored.record), *outcome, "2025-03-14T11:00:00Z");
  }
  return stored;
}

struct ListedCase {
  const char* name;
  StoredWorkingCopyRecord entry;
  ListedState state;
  const char* word;
};

class ListedStateTest : public ::testing::TestWithParam<ListedCase> {};

TEST_P(ListedStateTest, FollowsTheLastRecordedOutcome) {
  const ListedState state = listed_state(GetParam().entry);
  EXPECT_EQ(state, GetParam().state);
  // The word is taken from the computed state, not from the expected one, so this checks the whole
  // path from the record to the displayed text.
  EXPECT_EQ(listed_state_text(state), GetParam().word);
}

// Sets the reason by hand and leaves the rest of the record as if nothing had been recorded, a
// combination that applying outcomes through after() does not give in these cases. It shows that
// listed_state does not decide on the reason text alone.
StoredWorkingCopyRecord missing_remote_reason_only() {
  StoredWorkingCopyRecord stored = after({});
  stored.record->sync.last_failure_reason = std::string(kMissingRemoteReason);
  return stored;
}

INSTANTIATE_TEST_SUITE_P(
    Records, ListedStateTest,
    ::testing::Values(
        ListedCase{"NothingRecordedYet", after({}), ListedState::kOk, "ok"},
        ListedCase{"Success", after({&kSuccess}), ListedState::kOk, "ok"},
        ListedCase{"Failure", after({&kSuccess, &kDenied}), ListedState::kFailing, "failing"},
        ListedCase{"MissingRemote", after({&kMissingRemote}), ListedState::kNoRemote, "no remote"},
        // The state stays failing after a missing remote; the success clears the reason.
        ListedCase{"SuccessAfterAMissingRemote", after({&kMissingRemote, &kSuccess}),
                   ListedState::kOk, "ok"},
        ListedCase{"OtherFailureAfterAMissingRemote", after({&kMissingRemote, &kDenied}),
                   ListedState::kFailing, "failing"},
        // records_missing_remote decides: the reason alone, without the failing state, is a
        // failure like any other.
        ListedCase{"MissingRemoteReasonWithoutFailingState", missing_remote_reason_only(),
                   ListedState::kFailing, "failing"},
        ListedCase{"GoneWhileFailing", test::gone_entry(after({&kMissingRemote})),
                   ListedState::kGone, "gone"},
        ListedCase{"Unreadable", test::unreadable_entry(), ListedState::kUnreadable, "unreadable"}),
    test::CaseName{});

struct StaleCase {
  const char* name;
  StoredWorkingCopyRecord entry;
  bool stale;
};

class IsStaleTest : public ::testing::TestWithParam<StaleCase> {};

TEST_P(IsStaleTest, CountsFromTheLastSuccessElseTheFirstAttempt) {
  // The bound is inclusive. With two hours allowed before noon, a success at 10:00:01Z is 7199
  // seconds old and still fresh, while one at 10:00:00Z is 7200 seconds old and stale.
  EXPECT_EQ(is_stale(GetParam().entry, kNow, hours{2}), GetParam().stale);
}

// Failing does not by itself make an entry stale: the case with a success at 11:30 is only 30
// minutes old. When no usable time exists (never synced, unreadable, or a success time that does
// not parse) the answer is stale, whereas a gone working copy is not stale however old its last
// success.
INSTANTIATE_TEST_SUITE_P(
    Records, IsStaleTest,
    ::testing::Values(
        StaleCase{"SyncedOneHourAgo", test::listed_entry("/home/me/notes", "2025-03-14T11:00:00Z"),
                  false},
        StaleCase{"SyncedJustUnderTheBound",
                  test::listed_entry("/home/me/notes", "2025-03-14T10:00:01Z"), false},
        StaleCase{"SyncedExactlyAtTheBound",
                  test::listed_entry("/home/me/notes", "2025-03-14T10:00:00Z"), true},
        StaleCase{"SyncedThreeDaysAgo",
                  test::listed_entry("/home/me/notes", "2025-03-11T09:00:00Z"), true},
        StaleCase{"FailingSinceARecentSuccess",
                  test::failing_entry(test::listed_entry("/home/me/notes", "2025-03-14T11:30:00Z"),
                                      1, "timeout", "2025-03-14T12:01:00Z"),
                  false},
        StaleCase{"NeverSucceededSinceAFirstAttemptLongAgo",
                  test::first_attempt_entry("2025-03-14T07:00:00Z"), true},
        StaleCase{"NeverSucceededSinceARecentFirstAttempt",
                  test::first_attempt_entry("2025-03-14T11:00:00Z"), false},
        StaleCase{"NeverSynced", test::never_synced_entry(), true},
        StaleCase{"GoneLongAgo",
                  test::gone_entry(test::listed_entry("/home/me/old", "2024-01-01T00:00:00Z")),
                  false},
        StaleCase{"SuccessTimeIsNoTimestamp", test::listed_entry("/home/me/notes", "yesterday"),
                  true},
        StaleCase{"Unreadable", test::unreadable_entry(), true}),
    test::CaseName{});

TEST(WorkingCopyListJson, HoldsEveryWorkingCopyForScripts) {
  const std::string text =
      working_copy_list_json(test::listed_entries(), test::listed_copies(), kNow, hours{24});
  ASSERT_TRUE(text.ends_with("}\n"));
  // ordered_json keeps members in the order of the text, which the key comparison below needs;
  // plain nlohmann::json would sort them by name.
  const auto json = nlohmann::ordered_json::parse(text);
  const auto& copies = json.at("working_copies");
  // Fatal on purpose: the checks below index entries 0 to 4, and operator[] on a const JSON array
  // does not check its bounds.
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
  // The last success is 48 hours before kNow, beyond the 24 hours passed in.
  EXPECT_EQ(dotfiles["stale"], true);
  EXPECT_EQ(dotfiles["sync"]["consecutive_failures"], 3);
  EXPECT_EQ(dotfiles["sync"]["next_retry_after_ts"], "2025-03-14T12:14:00Z");

  // Zero and null mean different things here: 0 is a count that found no conflict copies, null
  // says that there is no count, as for the gone and the unreadable entry.
  EXPECT_EQ(dotfiles["conflict_copies"], 0);
  EXPECT_EQ(copies[1]["stale"], false);
  EXPECT_EQ(copies[1]["conflict_copies"], 2);
  EXPECT_EQ(copies[2]["conflict_copies"], nullptr);
  EXPECT_EQ(copies[2]["state"], "gone");
  EXPECT_EQ(copies[2]["found"], false);
  EXPECT_EQ(copies[2]["branch"], nullptr);
  // The path must come through as the same UTF-8 bytes. Each hex escape ends where it should
  // because the letters after it, m and u, are not hex digits.
  EXPECT_EQ(copies[3]["path"], "/home/me/\xC3\xBCml\xC3\xA4ut");
  EXPECT_EQ(copies[3]["state"], "no remote");

  // Without a readable record, the entry can still name its file and the error. The members that
  // would come from the record are null, but stale is true so that a script notices the entry.
  const auto& broken = copies[4];
  EXPECT_EQ(broken["state"], "unreadable");
  EXPECT_EQ(broken["record_file"], "/h/wc/0123456789abcdef.json");
  EXPECT_EQ(broken["error"], "not JSON (unexpected end of input)");
  EXPECT_EQ(broken["path"], nullptr);
  EXPECT_EQ(broken["sync"], nullptr);
  EXPECT_EQ(broken["stale"], true);
  EXPECT_EQ(broken["conflict_copies"], nullptr);

  // Without a bound, staleness is not judged: the same entry that was stale at 24 hours now holds
  // null rather than false.
  EXPECT_EQ(nlohmann::ordered_json::parse(
                working_copy_list_json(test::listed_entries(), {}, kNow, std::nullopt))
                .at("working_copies")[0]["stale"],
            nullptr);
  EXPECT_EQ(working_copy_list_json({}, {}, kNow, std::nullopt), "{\n  \"working_copies\": []\n}\n");
}

// Each readable entry holds its record's members as the record file does, value for value and
// in the file's order, so a script reads the list as it would read the file.
TEST(WorkingCopyListJson, HoldsEachRecordAsItsFileDoes) {
  const std::vector<StoredWorkingCopyRecord> entries = test::listed_entries();
  const auto listed = nlohmann::ordered_json::parse(
      working_copy_list_json(entries, {}, kNow, std::nullopt))["working_copies"];
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // An unreadable entry has no record to compare with, and dereferencing the empty optional
    // below would be undefined.
    if (!entries[i].record) {
      continue;
    }
    SCOPED_TRACE(i);
    const Json file = working_copy_record_to_json(*entries[i].record);
    // Collects the listed members that the file has too, in the list's order, which drops those
    // that only the list adds, such as "state" and "stale".
    Json shared = Json::object();
    for (const auto& [key, value] : listed[i].items()) {
      if (file.contains(key)) {
        shared[key] = value;
      }
    }
    // Comparing the dumped text makes order count as well as values. A member that the list lacks
    // also fails here, since it is then absent from one side only.
    EXPECT_EQ(shared.dump(), file.dump());
  }
}

TEST(WorkingCopyDetailJson, HoldsTheRecordAndTheWorkingCopyWithItsCopies) {
  // behind is left unset, which must come out as null and not as 0.
  const WorkingCopyStatus status{.top = "/home/me/notes",
                                 .branch = "main",
                                 .ahead = 1,
                                 .stash_entries = 2,
                                 .conflict_copies = {"a (conflict pc 2027-01-04 101530).md"}};
  const std::string text =
      working_copy_detail_json(test::listed_entries()[1], status, kNow, std::nullopt);
  ASSERT_TRUE(text.ends_with("}\n"));
  const auto json = nlohmann::ordered_json::parse(text);
  // The record as the list shows it, with the count of the copies just found.
  auto record = nlohmann::ordered_json::parse(working_copy_list_json(
      test::listed_entries(), test::listed_copies(), kNow, std::nullopt))["working_copies"][1];
  // The list gives this entry 2 copies, from listed_copies(). The detail must instead count the
  // names in status, of which there is one.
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

  // A branch that could not be determined carries its reason: "branch" becomes null and
  // "branch_error" holds the text. The conflict copies left out here give an empty array, not
  // null.
  const WorkingCopyStatus detached{.top = "/n",
                                   .branch = std::unexpected(std::string("HEAD is detached"))};
  const auto without = nlohmann::ordered_json::parse(working_copy_detail_json(
      test::listed_entries()[1], detached, kNow, hours{1}))["working_copy"];
  EXPECT_EQ(without["branch"], nullptr);
  EXPECT_EQ(without["branch_error"], "HEAD is detached");
  EXPECT_EQ(without["conflict_copies"], nlohmann::ordered_json::array());
}

// due_in reads the working copy's own record file.
class DueInTest : public test::SyncTest {
 protected:
  // A working copy root()/<name> (a directory with an empty ".git" directory) whose record backs
  // off until `retry`.
  fs::path backing_off(const std::string& name, const char* retry) {
    const fs::path top = root() / name;
    fs::create_directories(top / ".git");
    const auto updated =
        update_working_copy_record(top, top / ".git", [retry](WorkingCopyRecord& record) {
          record =
              apply_outcome(std::move(record), nonzero("fatal: denied"), "2025-03-14T11:59:00Z");
          // Set after apply_outcome so that the test's own retry time is the one stored, whatever
          // back-off the failure led to.
          record.sync.next_retry_after_ts = retry;
        });
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(updated.has_value()) << updated.error().message();
    return top;
  }
};

TEST_F(DueInTest, WaitsForTheWorkingCopysOwnRetryTime) {
  const fs::path a = backing_off("a", "2025-03-14T12:05:00Z");
  // Converted from whole seconds to the clock's finer time point, so that the test can place now
  // half a second before the retry time.
  const auto now = std::chrono::system_clock::time_point(kNow);
  EXPECT_EQ(due_in(a, now), seconds{300});
  // Rounded up to whole seconds: never zero while the back-off lasts.
  EXPECT_EQ(due_in(a, now + std::chrono::milliseconds{299'500}), seconds{1});
  // At the retry time itself the wait is over: the result is nullopt, meaning due, not zero
  // seconds.
  EXPECT_EQ(due_in(a, now + seconds{300}), std::nullopt);

  const fs::path b = root() / "b";
  fs::create_directories(b / ".git");
  EXPECT_EQ(due_in(b, now), std::nullopt) << "no record yet";
}

// Anything that prevents reading the record counts as due, so a damaged file cannot hold a working
// copy back.
TEST_F(DueInTest, IsDueWhenTheRecordCannotBeRead) {
  const fs::path a = backing_off("a", "2025-03-14T12:05:00Z");
  const auto now = std::chrono::system_clock::time_point(kNow);
  // Shows first that the intact record imposes a wait; otherwise the nullopt after the overwrite
  // would prove nothing.
  ASSERT_EQ(due_in(a, now), seconds{300});
  // Replaces the record with JSON that breaks off before the value, at the path derived from the
  // same git directory that backing_off() used.
  test::write_bytes(working_copy_record_file(a / ".git"), "{\"path\": ");
  EXPECT_EQ(due_in(a, now), std::nullopt);

  EXPECT_EQ(due_in(root() / "not-a-working-copy", now), std::nullopt);
}

}  // namespace
}  // namespace qel
