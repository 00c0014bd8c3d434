// The one reader of durations on the tool's command line (--stale-after, and the watch's
// --settle and --pull-every), and the text that shows one back. Pure.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace qel::cli {

// The longest duration the tool takes: 100 years of 365 days.
inline constexpr std::chrono::milliseconds kMaxDuration = std::chrono::days{36500};

// Reads a duration: one or more parts with nothing between them, each a whole number of ASCII
// digits and a unit, "ms" (milliseconds), "s", "m" (minutes), "h" or "d" (days of 24 hours),
// the units from the largest to the smallest and each at most once: "500ms", "30s", "5m", "2h",
// "1d", "1h30m", "1d12h", "0s". Units are lower case; a number without a unit, a sign, a
// fraction or a blank is rejected. Returns the duration, at most kMaxDuration, or the problem
// as one line that quotes the text (e.g. "'5x' is not a duration: unknown unit 'x' (use ms, s,
// m, h or d, e.g. 30s, 5m, 2h, 1d or 1h30m)"); the caller puts the option's name before it.
[[nodiscard]] std::expected<std::chrono::milliseconds, std::string> parse_duration(
    std::string_view text);

// `duration` in the form parse_duration reads, the largest units first and parts of zero left
// out: "2h", "1d12h", "1h30m", "1m500ms"; "0s" for zero or less.
[[nodiscard]] std::string duration_text(std::chrono::milliseconds duration);

}  // namespace qel::cli
