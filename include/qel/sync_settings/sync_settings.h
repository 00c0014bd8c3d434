// The persisted record of the sync feature, SyncSettings: a plain value that settings_file.h
// loads and stores as member "sync" of the settings file, and sync_settings_text.h shows.
//
//   qel::SyncSettings record;                  // the default record: state unset, no failures
//   record.state = qel::SyncState::kEnabled;
//   if (record.consecutive_failures > 0 && record.next_retry_after_ts) { /* backing off */ }
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qel {

// State of the sync feature; written in the file as "unset", "enabled", "declined",
// "remind-later" and "failing".
enum class SyncState : std::uint8_t { kUnset, kEnabled, kDeclined, kRemindLater, kFailing };

// The record, a plain value. Members are in the order of the file. Timestamps are plain text,
// never parsed here.
struct SyncSettings {
  SyncState state = SyncState::kUnset;
  std::optional<std::string> remote_url;
  std::optional<std::string> last_prompted_ts;
  std::optional<std::string> remind_after_ts;
  std::optional<std::string> acked_ts;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t recovered_aborts = 0;
  std::optional<std::string> last_failure_ts;
  std::optional<std::string> last_failure_reason;
  std::optional<std::string> next_retry_after_ts;

  friend bool operator==(const SyncSettings&, const SyncSettings&) = default;
};

}  // namespace qel
