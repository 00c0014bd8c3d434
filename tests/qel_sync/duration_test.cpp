// The tool's one reader of durations, from tables: what it takes, what it refuses and why, and
// the text that shows a duration back.
#include "duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/named_cases.h"

namespace qel::cli {
namespace {

using std::chrono::milliseconds;
using test::PrintTo;

// `name` becomes part of the test's name, and GoogleTest wants those unique within a suite and
// made of letters, digits and underscores.
struct ValidCase {
  const char* name;
  const char* text;
  milliseconds value;
};

class ParseDurationTest : public ::testing::TestWithParam<ValidCase> {};

TEST_P(ParseDurationTest, ReadsTheDuration) {
  // The result holds either a value or an error text. The fatal assertion matters because the next
  // check dereferences the result, which is not allowed when it holds an error.
  const auto parsed = parse_duration(GetParam().text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, GetParam().value);
}

// Units add up: "1d1h1m1s1ms" is 86'400'000 + 3'600'000 + 60'000 + 1'000 + 1 = 90'061'001 ms. A
// unit may be skipped, as in "2m500ms", where "m" and "ms" must be told apart. A count may exceed
// the next larger unit (90000s is 25 hours), and the limit itself, 36500d, is still accepted.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseDurationTest,
    ::testing::Values(ValidCase{"Zero", "0s", milliseconds{0}},
                      ValidCase{"Milliseconds", "500ms", milliseconds{500}},
                      ValidCase{"Seconds", "30s", milliseconds{30'000}},
                      ValidCase{"Minutes", "5m", milliseconds{300'000}},
                      ValidCase{"Hours", "2h", milliseconds{7'200'000}},
                      ValidCase{"Days", "1d", milliseconds{86'400'000}},
                      ValidCase{"HoursAndMinutes", "1h30m", milliseconds{5'400'000}},
                      ValidCase{"DaysAndHours", "1d12h", milliseconds{129'600'000}},
                      ValidCase{"MinutesAndMilliseconds", "2m500ms", milliseconds{120'500}},
                      ValidCase{"EveryUnit", "1d1h1m1s1ms", milliseconds{90'061'001}},
                      ValidCase{"LeadingZeros", "007s", milliseconds{7'000}},
                      ValidCase{"LargeCount", "90000s", milliseconds{90'000'000}},
                      ValidCase{"Longest", "36500d", kMaxDuration}),
    test::CaseName{});

struct InvalidCase {
  const char* name;
  // A std::string, since the test below asks whether it is empty and builds the expected start of
  // the message from it.
  std::string text;
  const char* says;  // a part of the message
};

class RejectDurationTest : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(RejectDurationTest, SaysWhy) {
  const auto parsed = parse_duration(GetParam().text);
  // The count is read only when the assertion fails, which is exactly when a value exists to read.
  ASSERT_FALSE(parsed.has_value()) << parsed->count();
  EXPECT_NE(parsed.error().find(GetParam().says), std::string::npos) << parsed.error();
  // The empty text has nothing to quote, so only its reason is checked. Other messages must open
  // with the refused text in quotes.
  if (!GetParam().text.empty()) {
    EXPECT_TRUE(parsed.error().starts_with("'" + GetParam().text + "' is not a duration: "))
        << parsed.error();
  }
}

// The order of units is strict, so "1h1h" fails just as "30m1h" does. The limit applies to the
// sum: in "36500d1ms" each part is within it, but the total is 1 ms over. The huge count does not
// fit in 64 bits and must still be refused as too long, not wrap round to a small value.
INSTANTIATE_TEST_SUITE_P(
    Texts, RejectDurationTest,
    ::testing::Values(InvalidCase{"Empty", "", "empty"},
                      InvalidCase{"NoUnit", "30", "a number needs a unit"},
                      InvalidCase{"UnknownUnit", "5x", "unknown unit 'x'"},
                      InvalidCase{"UpperCaseUnit", "5M", "unknown unit 'M'"},
                      InvalidCase{"WordUnit", "5min", "unknown unit 'min'"},
                      InvalidCase{"Fraction", "1.5h", "whole numbers only"},
                      InvalidCase{"Sign", "-5s", "expected a whole number at '-5s'"},
                      InvalidCase{"UnitAlone", "h", "expected a whole number"},
                      InvalidCase{"Blank", "1h 30m", "expected a whole number at ' 30m'"},
                      InvalidCase{"LeadingBlank", " 5s", "expected a whole number"},
                      InvalidCase{"SmallerUnitFirst", "30m1h", "from the largest to the smallest"},
                      InvalidCase{"UnitTwice", "1h1h", "from the largest to the smallest"},
                      InvalidCase{"TrailingDigits", "1h30", "a number needs a unit"},
                      InvalidCase{"BlankBeforeUnit", "5 s", "a number needs a unit"},
                      InvalidCase{"TooLong", "36501d", "longer than 36500d"},
                      InvalidCase{"TooLongBySum", "36500d1ms", "longer than 36500d"},
                      InvalidCase{"HugeNumber", "99999999999999999999999s", "longer than"}),
    test::CaseName{});

// Units that come to zero are left out, but a zero duration still needs one and shows as "0s".
TEST(DurationText, ShowsTheLargestUnitsFirstAndReadsBack) {
  const std::pair<milliseconds, const char*> cases[] = {
      {milliseconds{0}, "0s"},
      {milliseconds{-5}, "0s"},
      {milliseconds{500}, "500ms"},
      {milliseconds{7'200'000}, "2h"},
      {milliseconds{5'400'000}, "1h30m"},
      {milliseconds{129'600'000}, "1d12h"},
      {milliseconds{120'500}, "2m500ms"},
      {kMaxDuration, "36500d"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(duration_text(value), text);
    // A negative value is shown as "0s", which reads back as 0 and not as -5, so the round trip
    // holds only from zero up.
    if (value >= milliseconds::zero()) {
      EXPECT_EQ(parse_duration(duration_text(value)), value) << text;
    }
  }
}

}  // namespace
}  // namespace qel::cli
