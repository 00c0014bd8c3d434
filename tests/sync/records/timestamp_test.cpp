/*
 * Checks how timestamps are parsed, shifted by a delay and written back, mostly against fixed
 * texts. One table holds texts that parse, where timestamp_after adds the delay and writes UTC;
 * another holds texts that do not, where it hands the input back. parse_timestamp runs on the same
 * inputs, which ties both functions to one idea of what is accepted and which instant is meant.
 * The last test reads the real clock and relies on timestamp_after to turn its readings into
 * comparable texts.
 */
#include "qel/sync/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "support/named_cases.h"

namespace qel {
namespace {

using std::chrono::seconds;

struct AfterCase {
  const char* name;
  const char* input;
  long long delay;
  const char* expected;
};

// GoogleTest finds this overload through the namespace of the argument, so a failing case shows
// its input and delay.
void PrintTo(const AfterCase& c, std::ostream* os) {
  *os << c.input << " + " << c.delay << " s";
}

class TimestampAfterTest : public ::testing::TestWithParam<AfterCase> {};

TEST_P(TimestampAfterTest, AddsDelayAndWritesUtc) {
  const AfterCase& c = GetParam();
  EXPECT_EQ(timestamp_after(c.input, seconds{c.delay}), c.expected);
  // parse_timestamp names the same instants: input plus delay is the expected text's instant.
  const auto input = parse_timestamp(c.input);
  const auto expected = parse_timestamp(c.expected);
  // Both optionals must hold a value before they are dereferenced below.
  ASSERT_TRUE(input.has_value());
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(*input + seconds{c.delay}, *expected);
}

constexpr long long kDay = 86400;

// An offset is subtracted to reach UTC: 09:26:53+01:30 gives 07:56:53, and 09:26:53-05:00 gives
// 14:26:53. A fraction is cut off, not rounded, so 53.999999 stays 53. Second 60 is accepted and
// counts as the first second of the next minute, which can carry into the next year. February
// follows the Gregorian rule: 2000 has a 29th, 2100 does not, so a day after 2100-02-28 is
// 2100-03-01.
INSTANTIATE_TEST_SUITE_P(
    Parses, TimestampAfterTest,
    ::testing::Values(
        AfterCase{"ZuluUnchangedByZero", "2025-03-14T09:26:53Z", 0, "2025-03-14T09:26:53Z"},
        AfterCase{"OneMinute", "2025-03-14T09:26:53Z", 60, "2025-03-14T09:27:53Z"},
        AfterCase{"OneDayOfBackOff", "2025-03-14T09:26:53Z", kDay, "2025-03-15T09:26:53Z"},
        AfterCase{"NegativeDelay", "2025-03-14T00:00:00Z", -1, "2025-03-13T23:59:59Z"},
        AfterCase{"LowerCaseLetters", "2025-03-14t09:26:53z", 7, "2025-03-14T09:27:00Z"},
        AfterCase{"FractionDropped", "2025-03-14T09:26:53.999999Z", 0, "2025-03-14T09:26:53Z"},
        AfterCase{"OneDigitFraction", "2025-03-14T09:26:53.5Z", 1, "2025-03-14T09:26:54Z"},
        AfterCase{"PositiveOffset", "2025-03-14T09:26:53+01:30", 0, "2025-03-14T07:56:53Z"},
        AfterCase{"NegativeOffset", "2025-03-14T09:26:53-05:00", 0, "2025-03-14T14:26:53Z"},
        AfterCase{"MinusZeroOffsetIsUtc", "2025-03-14T09:26:53-00:00", 0, "2025-03-14T09:26:53Z"},
        AfterCase{"OffsetCrossesDayForward", "2025-03-14T22:00:00-03:00", 0,
                  "2025-03-15T01:00:00Z"},
        AfterCase{"OffsetCrossesDayBackward", "2025-03-14T01:00:00+02:00", 0,
                  "2025-03-13T23:00:00Z"},
        AfterCase{"OffsetCrossesMonth", "2025-04-30T23:30:00-01:00", 0, "2025-05-01T00:30:00Z"},
        AfterCase{"OffsetCrossesYearBackward", "2025-01-01T00:15:00+00:30", 0,
                  "2024-12-31T23:45:00Z"},
        AfterCase{"OffsetCrossesYearForward", "2024-12-31T23:00:00-23:59", 0,
                  "2025-01-01T22:59:00Z"},
        AfterCase{"OffsetIntoLeapDay", "2024-03-01T00:30:00+01:00", 0, "2024-02-29T23:30:00Z"},
        AfterCase{"OffsetOverNonLeapFebruary", "2023-03-01T00:30:00+01:00", 0,
                  "2023-02-28T23:30:00Z"},
        AfterCase{"DelayOverLeapDay", "2024-02-28T12:00:00Z", kDay, "2024-02-29T12:00:00Z"},
        AfterCase{"DelayOverCenturyNonLeap", "2100-02-28T12:00:00Z", kDay, "2100-03-01T12:00:00Z"},
        AfterCase{"LeapDayOf2000", "2000-02-29T00:00:00Z", 0, "2000-02-29T00:00:00Z"},
        AfterCase{"LeapSecondIsNextMinute", "2016-12-31T23:59:60Z", 0, "2017-01-01T00:00:00Z"},
        AfterCase{"LeapSecondWithOffset", "2016-12-31T18:59:60-05:00", 1, "2017-01-01T00:00:01Z"},
        AfterCase{"EarliestYear", "0000-01-01T00:00:00Z", 0, "0000-01-01T00:00:00Z"},
        AfterCase{"LatestSecond", "9999-12-31T23:59:59Z", 0, "9999-12-31T23:59:59Z"},
        AfterCase{"YearZeroWithOffsetIntoYearOne", "0000-12-31T23:00:00-02:00", 0,
                  "0001-01-01T01:00:00Z"}),
    test::CaseName{});

struct RejectCase {
  const char* name;
  const char* input;
};

void PrintTo(const RejectCase& c, std::ostream* os) {
  *os << c.input;
}

class TimestampRejectTest : public ::testing::TestWithParam<RejectCase> {};

// A text that does not parse comes back as it was, whatever the delay.
TEST_P(TimestampRejectTest, ReturnsInputUnchanged) {
  const char* input = GetParam().input;
  EXPECT_EQ(timestamp_after(input, seconds{60}), input);
  EXPECT_EQ(timestamp_after(input, seconds{0}), input);
  // An unchanged text alone does not prove a rejection, because a valid UTC text with zero delay
  // also comes back the same; the empty optional does.
  EXPECT_FALSE(parse_timestamp(input).has_value());
}

// Fields have fixed widths and ranges, the zone is required, and nothing may stand before or after
// the timestamp. Second 61 is refused although 60 parses, and 1900-02-29 is refused because 1900
// divides by 100 but not by 400.
INSTANTIATE_TEST_SUITE_P(
    DoesNotParse, TimestampRejectTest,
    ::testing::Values(RejectCase{"Empty", ""}, RejectCase{"Words", "not a timestamp"},
                      RejectCase{"NoZone", "2025-03-14T09:26:53"},
                      RejectCase{"DateOnly", "2025-03-14"},
                      RejectCase{"SpaceSeparator", "2025-03-14 09:26:53Z"},
                      RejectCase{"OtherSeparator", "2025-03-14X09:26:53Z"},
                      RejectCase{"Month13", "2025-13-01T00:00:00Z"},
                      RejectCase{"Month00", "2025-00-01T00:00:00Z"},
                      RejectCase{"Day00", "2025-03-00T00:00:00Z"},
                      RejectCase{"April31", "2025-04-31T00:00:00Z"},
                      RejectCase{"February29NonLeap", "2023-02-29T00:00:00Z"},
                      RejectCase{"February29Of1900", "1900-02-29T00:00:00Z"},
                      RejectCase{"February30LeapYear", "2024-02-30T00:00:00Z"},
                      RejectCase{"Hour24", "2025-03-14T24:00:00Z"},
                      RejectCase{"Minute60", "2025-03-14T09:60:00Z"},
                      RejectCase{"Second61", "2025-03-14T09:26:61Z"},
                      RejectCase{"OffsetHour24", "2025-03-14T09:26:53+24:00"},
                      RejectCase{"OffsetMinute60", "2025-03-14T09:26:53+01:60"},
                      RejectCase{"OffsetWithoutColon", "2025-03-14T09:26:53+0100"},
                      RejectCase{"OffsetHourOnly", "2025-03-14T09:26:53+01"},
                      RejectCase{"EmptyFraction", "2025-03-14T09:26:53.Z"},
                      RejectCase{"CommaFraction", "2025-03-14T09:26:53,5Z"},
                      RejectCase{"ShortYear", "25-03-14T09:26:53Z"},
                      RejectCase{"FiveDigitYear", "12025-03-14T09:26:53Z"},
                      RejectCase{"SingleDigitMonth", "2025-3-14T09:26:53Z"},
                      RejectCase{"SingleDigitHour", "2025-03-14T9:26:53Z"},
                      RejectCase{"NoSeconds", "2025-03-14T09:26Z"},
                      RejectCase{"SignedYear", "+2025-03-14T09:26:53Z"},
                      RejectCase{"LeadingBlank", " 2025-03-14T09:26:53Z"},
                      RejectCase{"TrailingBlank", "2025-03-14T09:26:53Z "},
                      RejectCase{"TrailingText", "2025-03-14T09:26:53Zjunk"},
                      RejectCase{"TwoZones", "2025-03-14T09:26:53Z+01:00"},
                      RejectCase{"NonAsciiDigit", "2025-03-14T09:26:5\xd9\xa3Z"}),
    test::CaseName{});

// A sum that the four-digit year cannot show leaves the text as it was.
TEST(TimestampAfter, KeepsTextWhenSumLeavesYearRange) {
  EXPECT_EQ(timestamp_after("9999-12-31T23:59:59Z", seconds{1}), "9999-12-31T23:59:59Z");
  EXPECT_EQ(timestamp_after("0000-01-01T00:00:00Z", seconds{-1}), "0000-01-01T00:00:00Z");
  // The delay is zero, but the offset alone moves the instant to 00:30 in year 10000, so the text
  // keeps its original zone.
  EXPECT_EQ(timestamp_after("9999-12-31T23:30:00-01:00", seconds{0}), "9999-12-31T23:30:00-01:00");
  // Added to an instant after 1970, the largest delay would overflow a signed count of seconds, so
  // the range has to be decided without relying on that sum.
  EXPECT_EQ(timestamp_after("2025-03-14T09:26:53Z", seconds::max()), "2025-03-14T09:26:53Z");
  EXPECT_EQ(timestamp_after("2025-03-14T09:26:53Z", seconds::min()), "2025-03-14T09:26:53Z");
}

TEST(ParseTimestamp, NamesTheUnixEpochAndKnownInstants) {
  EXPECT_EQ(parse_timestamp("1970-01-01T00:00:00Z"), std::chrono::sys_seconds{});
  // This is 20161 days of 86400 seconds plus 34013 seconds, which is 09:26:53 into the day.
  EXPECT_EQ(parse_timestamp("2025-03-14T09:26:53Z"), std::chrono::sys_seconds{seconds{1741944413}});
  EXPECT_EQ(parse_timestamp("1969-12-31T23:59:59Z"), std::chrono::sys_seconds{seconds{-1}});
}

TEST(NowRfc3339, HasTheTextFormAndParses) {
  // The text carries whole seconds only. An unfloored reading could lie later within the same
  // second than the text shows.
  const auto before = std::chrono::floor<seconds>(std::chrono::system_clock::now());
  const std::string now = now_rfc3339();
  const auto after = std::chrono::floor<seconds>(std::chrono::system_clock::now());

  // The loop below indexes now by the 20 positions of the shape, so a wrong length must stop the
  // test first.
  ASSERT_EQ(now.size(), 20U) << now;
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(now[i] >= '0' && now[i] <= '9') << now;
    } else {
      EXPECT_EQ(now[i], shape[i]) << now;
    }
  }
  // It names a second between the two clock readings: compare through the same text form.
  EXPECT_EQ(timestamp_after(now, seconds{0}), now);
  // Writes a clock reading as text by using its seconds since 1970 as the delay from the epoch.
  const auto as_text = [](std::chrono::sys_seconds t) {
    return timestamp_after("1970-01-01T00:00:00Z", t.time_since_epoch());
  };
  // Texts of fixed width, all in UTC and with the largest unit first, sort in time order. Equality
  // is allowed because the readings may fall in the same second.
  EXPECT_LE(as_text(before), now);
  EXPECT_GE(as_text(after), now);
}

}  // namespace
}  // namespace qel
