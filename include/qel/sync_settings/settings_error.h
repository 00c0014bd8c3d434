// Why save_sync_settings refused to replace an existing settings file. A save never destroys
// what it could not read: when the file is there but does not hold a settings object it can
// carry over, nothing is written and one of these errors is returned.
//
// The codes belong to the category named "qel.settings_file". Each also compares equal to a
// portable condition, so callers can test `error == std::errc::...`:
// - kNotUtf8: the file is not valid UTF-8 (std::errc::illegal_byte_sequence);
// - kMalformed: it is not one JSON text by the reading rules (std::errc::invalid_argument);
// - kNotObject: its top-level value is not an object (std::errc::invalid_argument);
// - kSyncRejected: its "sync" member is not a record the reader accepts
//   (std::errc::invalid_argument).
// Other failures of a save are the operating system's own error codes.
//
//   if (auto saved = qel::save_sync_settings(record); !saved) {
//     if (saved.error() == qel::SettingsFileErrc::kMalformed) { /* the file is not JSON: kept */ }
//     std::cerr << saved.error().message() << '\n';
//   }
#pragma once

#include <cstdint>
#include <system_error>
#include <type_traits>

namespace qel {

enum class SettingsFileErrc : std::uint8_t {
  kNotUtf8 = 1,
  kMalformed,
  kNotObject,
  kSyncRejected,
};

// The category of SettingsFileErrc; one object for the whole program.
[[nodiscard]] const std::error_category& settings_file_category() noexcept;

[[nodiscard]] std::error_code make_error_code(SettingsFileErrc error) noexcept;

}  // namespace qel

template <>
struct std::is_error_code_enum<qel::SettingsFileErrc> : std::true_type {};
