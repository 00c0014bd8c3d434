/*
 * Converts between UTC seconds and RFC 3339 text. Parsing moves one cursor over the text from left
 * to right, and the first field or separator that does not fit ends it with no value. The date and
 * clock ranges are checked once the whole text has been consumed, and then the zone offset is
 * taken off to give UTC. Writing has one fixed form of 20 characters, in whole seconds and ending
 * in "Z", which parsing accepts again.
 */
#include "qel/sync/timestamp.h"

#include <cstddef>
#include <optional>

namespace qel {
namespace {

using std::chrono::days;
using std::chrono::sys_seconds;

// The range the text form can show: years 0000 to 9999.
constexpr sys_seconds kEarliest{std::chrono::sys_days{std::chrono::year{0} / 1 / 1}};
constexpr sys_seconds kLatest{std::chrono::sys_days{std::chrono::year{9999} / 12 / 31} +
                              std::chrono::seconds{86399}};

// A cursor over the text; every reader consumes only on success of the whole field.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads exactly `count` ASCII digits as a number.
  std::optional<int> digits(std::size_t count) {
    // pos_ never passes the end of the text, so this unsigned subtraction cannot wrap.
    if (text_.size() - pos_ < count) {
      return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }

  // Consumes one character that is any of `choices`, returning it.
  std::optional<char> one_of(std::string_view choices) {
    if (pos_ < text_.size() && choices.find(text_[pos_]) != std::string_view::npos) {
      return text_[pos_++];
    }
    return std::nullopt;
  }

  // Consumes a run of ASCII digits; true when there was at least one.
  bool digit_run() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      ++pos_;
    }
    return pos_ > start;
  }

  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<sys_seconds> parse_rfc3339(std::string_view text) {
  Reader in(text);
  const auto year = in.digits(4);
  if (!year || !in.one_of("-")) {
    return std::nullopt;
  }
  const auto month = in.digits(2);
  if (!month || !in.one_of("-")) {
    return std::nullopt;
  }
  const auto day = in.digits(2);
  if (!day || !in.one_of("Tt")) {
    return std::nullopt;
  }
  const auto hour = in.digits(2);
  if (!hour || !in.one_of(":")) {
    return std::nullopt;
  }
  const auto minute = in.digits(2);
  if (!minute || !in.one_of(":")) {
    return std::nullopt;
  }
  const auto second = in.digits(2);
  if (!second) {
    return std::nullopt;
  }
  // A fraction needs at least one digit and is then dropped: "09:21:53.75Z" gives second 53, while
  // "09:21:53.Z" is rejected.
  if (in.one_of(".") && !in.digit_run()) {
    return std::nullopt;
  }
  int offset_minutes = 0;
  const auto zone = in.one_of("Zz+-");
  if (!zone) {
    return std::nullopt;
  }
  if (*zone == '+' || *zone == '-') {
    const auto offset_hour = in.digits(2);
    if (!offset_hour || !in.one_of(":")) {
      return std::nullopt;
    }
    const auto offset_minute = in.digits(2);
    if (!offset_minute || *offset_hour > 23 || *offset_minute > 59) {
      return std::nullopt;
    }
    // The offset is positive east of UTC and is subtracted at the end: 01:00:00+05:30 has the
    // offset 330 and becomes 19:30:00Z of the day before.
    offset_minutes = (*offset_hour * 60 + *offset_minute) * (*zone == '-' ? -1 : 1);
  }
  if (!in.at_end()) {
    return std::nullopt;
  }

  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // Two digits can still spell month 13 or 30 February. This has to come before the conversion to
  // sys_days, which would roll an impossible day over into the next month instead of failing.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  // Second 60 simply adds up to the next minute, as POSIX time counts it.
  const sys_seconds local = std::chrono::sys_days{date} + std::chrono::hours{*hour} +
                            std::chrono::minutes{*minute} + std::chrono::seconds{*second};
  return local - std::chrono::minutes{offset_minutes};
}

// Fills a string of zeros from the right, so 7 at width 2 gives "07" and 0 gives "00". Digits that
// do not fit in `width` are lost, so the year must stay within four digits.
void put_digits(std::string& out, long long value, int width) {
  std::string digits(static_cast<std::size_t>(width), '0');
  for (auto it = digits.rbegin(); it != digits.rend() && value > 0; ++it, value /= 10) {
    *it = static_cast<char>('0' + value % 10);
  }
  out += digits;
}

// YYYY-MM-DDTHH:MM:SSZ; `time` must lie within kEarliest..kLatest.
std::string format_timestamp(sys_seconds time) {
  // Rounding down, not toward zero, keeps times before 1970 right: one second before the epoch is
  // 23:59:59 on 1969-12-31.
  const auto day_start = std::chrono::floor<days>(time);
  const std::chrono::year_month_day date{day_start};
  const std::chrono::hh_mm_ss clock{time - day_start};
  std::string out;
  out.reserve(20);
  put_digits(out, static_cast<int>(date.year()), 4);
  out += '-';
  put_digits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  put_digits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  put_digits(out, clock.hours().count(), 2);
  out += ':';
  put_digits(out, clock.minutes().count(), 2);
  out += ':';
  put_digits(out, clock.seconds().count(), 2);
  out += 'Z';
  return out;
}

}  // namespace

std::string now_rfc3339() {
  return format_timestamp(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

std::optional<sys_seconds> parse_timestamp(std::string_view timestamp) {
  return parse_rfc3339(timestamp);
}

// Text that cannot be parsed, or a sum outside the range, returns the input unchanged. Otherwise
// the result is rewritten in UTC without a fraction: "2025-03-14T10:00:00+01:00" and 60 seconds
// give "2025-03-14T09:01:00Z".
std::string timestamp_after(std::string_view timestamp, std::chrono::seconds delay) {
  const auto time = parse_rfc3339(timestamp);
  // The parsed time lies within a day of the range, so these differences cannot overflow.
  if (!time || delay > kLatest - *time || delay < kEarliest - *time) {
    return std::string(timestamp);
  }
  return format_timestamp(*time + delay);
}

}  // namespace qel
