// Timestamp texts of the sync record: RFC 3339 date-times in UTC with whole seconds and the
// zone letter "Z", written as YYYY-MM-DDTHH:MM:SSZ (for example 2025-03-14T09:26:53Z).
// Pure functions apart from now_rfc3339, which reads the system clock.
//
//   const std::string now = qel::now_rfc3339();                           // "2025-03-14T09:21:53Z"
//   const std::string later = qel::timestamp_after(now, std::chrono::minutes{5});
//   if (const auto when = qel::parse_timestamp(later)) { /* a std::chrono::sys_seconds */ }
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

// The current time of the system clock in UTC, truncated to whole seconds, as timestamp text.
// Its result always parses for timestamp_after.
[[nodiscard]] std::string now_rfc3339();

// Parses `timestamp` as an RFC 3339 date-time, adds `delay`, and returns the sum in UTC as
// timestamp text. Accepted: YYYY-MM-DD, "T" or "t", hh:mm:ss, an optional fraction ("." and one
// or more digits, dropped: the time is truncated to its whole second), and the zone "Z", "z" or
// "+hh:mm"/"-hh:mm" (hours 00-23, minutes 00-59; "-00:00" means UTC). Every field has exactly
// its number of ASCII digits; months, days of the month (leap years included), hours and
// minutes are range-checked. Second 60 is accepted as a leap second anywhere and, as in POSIX
// time, denotes the same instant as second 00 of the next minute.
// Returns `timestamp` unchanged when it does not parse, or when the sum in UTC lies outside
// the years 0000 to 9999, which the text form cannot show.
[[nodiscard]] std::string timestamp_after(std::string_view timestamp, std::chrono::seconds delay);

// The instant that `timestamp` names, by the parsing rules of timestamp_after (any accepted
// zone, fraction dropped); nothing when it does not parse. Lets a reader of the record compare
// its times with the clock.
[[nodiscard]] std::optional<std::chrono::sys_seconds> parse_timestamp(std::string_view timestamp);

}  // namespace qel
