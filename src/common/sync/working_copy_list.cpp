/*
 * Turns stored working-copy records into the JSON text of a list or of one detailed entry, and
 * derives the state, the staleness and the wait that go with a record. Both JSON builders pass
 * each record through entry_json, so a record gets its state, stale flag and copy count by the
 * same rules in either output. The caller passes in the current time, and only due_in loads a
 * record itself; the rest work on what they are given.
 */
#include "qel/sync/working_copy_list.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/sync/records/record_json.h"
#include "common/sync_settings/json_text.h"
#include "qel/sync/outcome.h"
#include "qel/sync/timestamp.h"

namespace qel {
namespace {

using std::chrono::system_clock;

// A null `copies` leaves the count unset, which stays distinct from a count of 0 for an empty
// vector. Likewise, without `stale_after` the flag is unset rather than false.
Json entry_json(const StoredWorkingCopyRecord& entry, const std::vector<std::string>* copies,
                system_clock::time_point now,
                std::optional<std::chrono::milliseconds> stale_after) {
  const std::optional<bool> stale =
      stale_after ? std::optional<bool>(is_stale(entry, now, *stale_after)) : std::nullopt;
  const std::optional<std::size_t> count =
      copies ? std::optional<std::size_t>(copies->size()) : std::nullopt;
  return listed_record_json(entry, listed_state_text(listed_state(entry)), stale, count);
}

}  // namespace

// The first match wins, so the order matters: `record` must be tested before its settings are
// read, and a gone copy reports kGone even if its last sync failed. A missing remote likewise
// hides a failure reason.
ListedState listed_state(const StoredWorkingCopyRecord& entry) noexcept {
  if (!entry.record) {
    return ListedState::kUnreadable;
  }
  if (!entry.found) {
    return ListedState::kGone;
  }
  const SyncSettings& sync = entry.record->sync;
  if (records_missing_remote(sync)) {
    return ListedState::kNoRemote;
  }
  return sync.last_failure_reason ? ListedState::kFailing : ListedState::kOk;
}

std::string_view listed_state_text(ListedState state) noexcept {
  switch (state) {
    case ListedState::kOk:
      return "ok";
    case ListedState::kFailing:
      return "failing";
    case ListedState::kNoRemote:
      return "no remote";
    case ListedState::kGone:
      return "gone";
    // Leaves the switch so that the final return also covers a value outside the enumerators; with
    // no default label, compilers can still warn about an unhandled one.
    case ListedState::kUnreadable:
      break;
  }
  return "unreadable";
}

// Returns a reference into `record`, so it must not outlive it. It is empty when neither time is
// set.
const std::optional<std::string>& fresh_since(const WorkingCopyRecord& record) noexcept {
  return record.last_success_ts ? record.last_success_ts : record.first_attempt_ts;
}

// An unreadable record is stale and a gone copy is not, whatever the times say. A missing or
// unparsable time counts as stale. The limit is inclusive: with `stale_after` at 60000 ms, an age
// of 60 s is stale and 59 s is not.
bool is_stale(const StoredWorkingCopyRecord& entry, system_clock::time_point now,
              std::chrono::milliseconds stale_after) {
  if (!entry.record) {
    return true;
  }
  if (!entry.found) {
    return false;
  }
  const std::optional<std::string>& since = fresh_since(*entry.record);
  if (!since) {
    return true;
  }
  const auto when = parse_timestamp(*since);
  return !when || now - *when >= stale_after;
}

// Empty also when a stored entry exists but its record could not be read.
std::optional<std::chrono::seconds> due_in(const std::filesystem::path& repo,
                                           system_clock::time_point now) {
  const auto stored = load_working_copy_record(repo);
  if (!stored || !stored->record) {
    return std::nullopt;
  }
  return time_until_due(stored->record->sync, now);
}

std::string working_copy_list_json(std::span<const StoredWorkingCopyRecord> entries,
                                   std::span<const FoundCopies> copies,
                                   system_clock::time_point now,
                                   std::optional<std::chrono::milliseconds> stale_after) {
  Json listed = Json::array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Copies pair with entries by index; a shorter span or an empty element gives null, hence no
    // count.
    const std::vector<std::string>* found = i < copies.size() && copies[i] ? &*copies[i] : nullptr;
    listed.push_back(entry_json(entries[i], found, now, stale_after));
  }
  Json root = Json::object();
  root["working_copies"] = std::move(listed);
  return write_json_text(root) + "\n";
}

std::string working_copy_detail_json(const StoredWorkingCopyRecord& entry,
                                     const WorkingCopyStatus& status, system_clock::time_point now,
                                     std::optional<std::chrono::milliseconds> stale_after) {
  Json copy = Json::object();
  copy["top"] = status.top;
  copy["branch"] = status.branch ? Json(*status.branch) : Json(nullptr);
  // Exactly one of "branch" and "branch_error" is non-null.
  copy["branch_error"] = status.branch ? Json(nullptr) : Json(status.branch.error());
  copy["ahead"] = status.ahead ? Json(*status.ahead) : Json(nullptr);
  copy["behind"] = status.behind ? Json(*status.behind) : Json(nullptr);
  copy["stash_entries"] = status.stash_entries;
  copy["conflict_copies"] = status.conflict_copies;
  Json root = Json::object();
  // The count comes from the same vector as the "conflict_copies" list, so the two agree.
  root["record"] = entry_json(entry, &status.conflict_copies, now, stale_after);
  root["working_copy"] = std::move(copy);
  return write_json_text(root) + "\n";
}

}  // namespace qel
