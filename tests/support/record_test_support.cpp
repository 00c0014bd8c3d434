/*
 * Builds record values in layers: listed_entry() makes a healthy record, and the other helpers
 * change the few fields their case needs. listed_entries() and listed_copies() run in parallel, so
 * the same index in both means the same working copy, and adding or moving an entry in one needs
 * the same change in the other.
 */
#include "support/record_test_support.h"

#include <filesystem>
#include <utility>

#include "common/base/system/environment.h"
#include "qel/sync/outcome.h"

namespace qel::test {

StoredWorkingCopyRecord listed_entry(const char* path, std::optional<std::string> success,
                                     std::optional<std::string> branch) {
  // The fields are initialised in the order written, so last_attempt_ts copies `success` before
  // last_success_ts moves it away.
  WorkingCopyRecord record{.path = path_from_text(path),
                           .git_dir = path_from_text(std::string(path) + "/.git"),
                           .branch = std::move(branch),
                           .first_attempt_ts = "2025-01-01T00:00:00Z",
                           .last_attempt_ts = success.value_or("2025-03-14T11:00:00Z"),
                           .last_success_ts = std::move(success)};
  const std::string name = std::filesystem::path(path).filename().string();
  return StoredWorkingCopyRecord{
      .file = "/h/wc/" + name + ".json", .record = std::move(record), .found = true};
}

StoredWorkingCopyRecord failing_entry(StoredWorkingCopyRecord stored, std::uint32_t failures,
                                      const char* reason, std::optional<std::string> retry) {
  // `stored` must hold a readable record; the result of unreadable_entry() has none to change.
  SyncSettings& sync = stored.record->sync;
  sync.consecutive_failures = failures;
  sync.last_failure_ts = "2025-03-14T11:59:00Z";
  sync.last_failure_reason = reason;
  sync.next_retry_after_ts = std::move(retry);
  // Other reasons leave the state as it came in, however high the count of failures is.
  if (sync.last_failure_reason == kMissingRemoteReason) {
    sync.state = SyncState::kFailing;
  }
  return stored;
}

StoredWorkingCopyRecord gone_entry(StoredWorkingCopyRecord stored) {
  stored.found = false;
  return stored;
}

StoredWorkingCopyRecord unreadable_entry() {
  // The record holds an error in place of a value, so a reader must check it before using its
  // fields.
  return StoredWorkingCopyRecord{.file = "/h/wc/0123456789abcdef.json",
                                 .record = std::unexpected("not JSON (unexpected end of input)"),
                                 .found = false};
}

StoredWorkingCopyRecord never_synced_entry() {
  // Without a success listed_entry() still fills in both attempt times, so they are cleared below.
  StoredWorkingCopyRecord stored = listed_entry("/home/me/fresh", std::nullopt);
  stored.record->first_attempt_ts.reset();
  stored.record->last_attempt_ts.reset();
  return stored;
}

StoredWorkingCopyRecord first_attempt_entry(const char* when) {
  StoredWorkingCopyRecord stored = listed_entry("/home/me/young", std::nullopt);
  // The last attempt stays at 11:00 on 2025-03-14, so a later `when` would put the first attempt
  // after the last.
  stored.record->first_attempt_ts = when;
  return stored;
}

std::vector<StoredWorkingCopyRecord> listed_entries() {
  // The dotfiles retry at 12:14 is 14 minutes after kListedNow, so that entry is still backing
  // off. The "topic" entry has a failure reason with a count of 0.
  return {
      failing_entry(listed_entry("/home/me/dotfiles", "2025-03-12T12:00:00Z"), 3,
                    "nonzero: fatal: denied", "2025-03-14T12:14:00Z"),
      listed_entry("/home/me/notes", "2025-03-14T09:00:00Z"),
      gone_entry(listed_entry("/home/me/old-wiki", "2025-02-02T12:00:00Z", std::nullopt)),
      failing_entry(listed_entry("/home/me/\xC3\xBCml\xC3\xA4ut", std::nullopt, "topic"), 0,
                    "remote-404", std::nullopt),
      unreadable_entry(),
  };
}

std::vector<FoundCopies> listed_copies() {
  // An empty list means the tree was searched without a find, while nullopt means it was not
  // searched.
  return {std::vector<std::string>{},
          std::vector<std::string>{"a (conflict pc 2027-01-04 101530).md",
                                   "d/x.json.conflict-pc-20270104-101530"},
          std::nullopt, std::vector<std::string>{}, std::nullopt};
}

}  // namespace qel::test
