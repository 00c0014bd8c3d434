/*
 * Converts between text such as 1h30m and milliseconds, with one table of units behind both
 * directions. Parsing eats the text from the left, a number and then a unit per round, and uses
 * the table index of the last unit to enforce the order. Its running total stays within
 * kMaxDuration, and its messages write that limit with the same function that formats durations
 * for callers.
 */
#include "duration.h"

#include <array>
#include <cstdint>
#include <optional>

namespace qel::cli {
namespace {

using std::chrono::milliseconds;

struct Unit {
  std::string_view name;
  milliseconds length;
};

// Largest first: the order the parts of a duration must come in.
constexpr std::array<Unit, 5> kUnits = {{
    {"d", std::chrono::days{1}},
    {"h", std::chrono::hours{1}},
    {"m", std::chrono::minutes{1}},
    {"s", std::chrono::seconds{1}},
    {"ms", milliseconds{1}},
}};

constexpr std::string_view kHint = " (use ms, s, m, h or d, e.g. 30s, 5m, 2h, 1d or 1h30m)";

std::unexpected<std::string> rejected(std::string_view text, std::string_view why) {
  std::string message = "'";
  message += text;
  message += "' is not a duration: ";
  message += why;
  return std::unexpected(std::move(message));
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Upper case counts too, so that 5M is reported as an unknown unit and not as a number without
// one.
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The unit whose name is `word`.
std::optional<std::size_t> unit_named(std::string_view word) {
  for (std::size_t i = 0; i < kUnits.size(); ++i) {
    if (kUnits[i].name == word) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<milliseconds, std::string> parse_duration(std::string_view text) {
  if (text.empty()) {
    return std::unexpected(std::string("an empty text is not a duration") + std::string(kHint));
  }
  milliseconds total{0};
  std::size_t next_unit = 0;  // the index of the largest unit still allowed
  std::string_view rest = text;
  // A round that does not return consumes at least one digit and one letter, so the loop ends.
  while (!rest.empty()) {
    std::size_t digits = 0;
    while (digits < rest.size() && is_digit(rest[digits])) {
      ++digits;
    }
    if (digits == 0) {
      return rejected(
          text, "expected a whole number at '" + std::string(rest) + "'" + std::string(kHint));
    }
    // Beyond kMaxDuration's count of milliseconds a number is too long in any unit; checked
    // digit by digit, so it never overflows.
    std::uint64_t number = 0;
    for (const char c : rest.substr(0, digits)) {
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
      if (number > static_cast<std::uint64_t>(kMaxDuration.count())) {
        return rejected(text, "longer than " + duration_text(kMaxDuration));
      }
    }
    rest.remove_prefix(digits);
    std::size_t letters = 0;
    // Takes the whole run of letters, so 5ms is looked up as ms and never as m followed by s.
    while (letters < rest.size() && is_letter(rest[letters])) {
      ++letters;
    }
    const std::string_view word = rest.substr(0, letters);
    if (word.empty()) {
      if (rest.starts_with('.') || rest.starts_with(',')) {
        return rejected(text, "whole numbers only (e.g. 90m, not 1.5h)");
      }
      return rejected(text, "a number needs a unit" + std::string(kHint));
    }
    const std::optional<std::size_t> unit = unit_named(word);
    if (!unit) {
      return rejected(text, "unknown unit '" + std::string(word) + "'" + std::string(kHint));
    }
    // In 1h30m, h has index 1 and raises next_unit to 2, which m (index 2) meets; in 1h1h the
    // second h is below 2 and is rejected.
    if (*unit < next_unit) {
      return rejected(text,
                      "the units go from the largest to the smallest, each once (e.g. 1h30m)");
    }
    next_unit = *unit + 1;
    rest.remove_prefix(letters);
    const milliseconds length = kUnits[*unit].length;
    // Divides the room left instead of multiplying the number, since a large count of days would
    // overflow the product. After 36500d the room is 0, so a following 1ms is rejected while 0h
    // passes.
    if (number > static_cast<std::uint64_t>((kMaxDuration - total) / length)) {
      return rejected(text, "longer than " + duration_text(kMaxDuration));
    }
    total += length * static_cast<std::int64_t>(number);
  }
  return total;
}

// Takes as many of each unit as fit, then goes on with the remainder: 5400000 ms gives 1h, leaves
// 1800000 and adds 30m. The last unit is 1 ms, so no remainder is lost.
std::string duration_text(milliseconds duration) {
  if (duration <= milliseconds::zero()) {
    return "0s";
  }
  std::string text;
  milliseconds rest = duration;
  for (const Unit& unit : kUnits) {
    const std::int64_t count = rest / unit.length;
    if (count > 0) {
      text += std::to_string(count);
      text += unit.name;
      rest -= unit.length * count;
    }
  }
  return text;
}

}  // namespace qel::cli
