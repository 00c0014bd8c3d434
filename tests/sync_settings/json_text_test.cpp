/*
 * Pins down which JSON texts the reader accepts and the exact bytes the writer produces. Reading
 * cases parse a text and write the value back, so a single string comparison covers member order,
 * number types and escapes. Writing cases start from values built in code and so do not depend on
 * the reader. Separate tests cover the nesting limit, repeated keys in a large object, and a round
 * trip in which reader and writer must agree.
 */
#include "common/sync_settings/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/named_cases.h"
#include "support/settings_test_support.h"

namespace qel {
namespace {

using test::PrintTo;

// ---- Reading rules: a text is malformed, or it reads as the value written back here.

struct ReadCase {
  const char* name;
  std::string text;
  // The expected text is the writer's indented form, not the input's spelling: "[-0]" is expected
  // back as a 0 on its own line between the brackets.
  std::optional<std::string> written;  // nothing: the text is malformed
};

class JsonReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JsonReadTest, ReadsOrRejects) {
  const ReadCase& c = GetParam();
  const auto value = parse_json_text(c.text);
  // A malformed case ends here, because there is no expected text to compare with.
  if (!c.written) {
    EXPECT_FALSE(value) << "accepted as " << (value ? write_json_text(*value) : "");
    return;
  }
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(write_json_text(*value), *c.written);
}

// The NUL case passes a length of 3, since a plain literal would end at the NUL and leave the
// valid text "{}". A repeated key keeps its first position but takes its last value, so a, b, a
// with 1, 2, 3 reads as a: 3, b: 2. Integers keep their digits up to 18446744073709551615; one
// more no longer fits 64 bits and becomes the double 1.8446744073709552e+19. The sign of zero
// survives only in a float: -0 reads as 0, while -0.0 stays.
const ReadCase kReadCases[] = {
    {"WhiteSpaceAround", " \t\r\n{} \n", "{}"},
    {"ScalarTopLevel", "3", "3"},
    {"EmptyText", "", std::nullopt},
    {"OnlyWhiteSpace", "  \n", std::nullopt},
    {"ByteOrderMark", "\xEF\xBB\xBF{}", std::nullopt},
    {"ByteOrderMarkAfterSpace", " \xEF\xBB\xBF{}", std::nullopt},
    {"FormFeedIsNoWhiteSpace", "\f{}", std::nullopt},
    {"NoBreakSpaceIsNoWhiteSpace", "\xC2\xA0{}", std::nullopt},
    {"LineComment", "// note\n{}", std::nullopt},
    {"BlockComment", "{/* note */}", std::nullopt},
    {"TrailingCommaInObject", R"({"a": 1,})", std::nullopt},
    {"TrailingCommaInArray", "[1,]", std::nullopt},
    {"SecondValue", "{}{}", std::nullopt},
    {"GarbageAfterValue", "{} x", std::nullopt},
    {"NulAfterValue", std::string("{}\0", 3), std::nullopt},
    {"SingleQuotes", "{'a': 1}", std::nullopt},
    {"UnquotedKey", "{a: 1}", std::nullopt},
    {"NaN", "[NaN]", std::nullopt},
    {"Infinity", "[Infinity]", std::nullopt},
    {"LeadingZero", "[01]", std::nullopt},
    {"PlusSign", "[+1]", std::nullopt},
    {"NumberBeyondDouble", "[1e400]", std::nullopt},
    {"InvalidUtf8InString", "[\"\xC3\x28\"]", std::nullopt},
    {"InvalidUtf8InKey", "{\"\xFF\": 1}", std::nullopt},
    {"OverlongEncodingInString", "[\"\xC0\xAF\"]", std::nullopt},
    {"EncodedSurrogateInString", "[\"\xED\xA0\x80\"]", std::nullopt},
    {"BeyondU10FFFFInString", "[\"\xF4\x90\x80\x80\"]", std::nullopt},
    {"RawControlCharacterInString", "[\"a\tb\"]", std::nullopt},
    {"LoneHighSurrogate", R"(["\ud800"])", std::nullopt},
    {"LoneLowSurrogate", R"(["\udc00"])", std::nullopt},
    {"HighSurrogateBeforeOtherEscape", R"(["\ud800\u0041"])", std::nullopt},
    {"LoneSurrogateInKey", R"({"\ud800": 1})", std::nullopt},
    {"UnterminatedString", R"(["abc)", std::nullopt},
    {"DuplicateKeyLastValueFirstPosition", R"({"a": 1, "b": 2, "a": 3})",
     "{\n  \"a\": 3,\n  \"b\": 2\n}"},
    {"DuplicateKeyReplacesContainer", R"({"a": [1, 2], "b": 0, "a": {"c": null}})",
     "{\n  \"a\": {\n    \"c\": null\n  },\n  \"b\": 0\n}"},
    {"DuplicateKeysInNestedObjectsAreSeparate", R"({"a": {"a": 1}, "b": {"a": 2, "a": 3}})",
     "{\n  \"a\": {\n    \"a\": 1\n  },\n  \"b\": {\n    \"a\": 3\n  }\n}"},
    {"LargestUnsignedKeepsSpelling", "[18446744073709551615]", "[\n  18446744073709551615\n]"},
    {"SmallestSignedKeepsSpelling", "[-9223372036854775808]", "[\n  -9223372036854775808\n]"},
    {"SmallIntegersKeepSpelling", "[0, 7, -1]", "[\n  0,\n  7,\n  -1\n]"},
    {"NegativeZeroIsTheIntegerZero", "[-0]", "[\n  0\n]"},
    {"FloatsShortestForm", "[1.5, 0.1, 1e2, 2.5E-3, -0.0]",
     "[\n  1.5,\n  0.1,\n  100.0,\n  0.0025,\n  -0.0\n]"},
    {"IntegerBeyond64BitsBecomesDouble", "[18446744073709551616]",
     "[\n  1.8446744073709552e+19\n]"},
    {"EscapesDecoded", R"(["\u00e9\/\u007f\u001F\"\\"])",
     "[\n  \"\xC3\xA9/\x7F\\u001f\\\"\\\\\"\n]"},
    {"SurrogatePairDecoded", R"(["\ud83d\ude00"])", "[\n  \"\xF0\x9F\x98\x80\"\n]"},
};

INSTANTIATE_TEST_SUITE_P(Rules, JsonReadTest, ::testing::ValuesIn(kReadCases), test::CaseName());

// A depth of 2 gives "[[]]"; the text is balanced, so nothing but its depth can make it
// unacceptable.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Tests both sides of the limit: kMaxJsonDepth levels are accepted and one more is refused.
TEST(JsonDepthTest, AcceptsTheDeepestAllowedNesting) {
  EXPECT_TRUE(parse_json_text(nested_arrays(kMaxJsonDepth)));
  EXPECT_FALSE(parse_json_text(nested_arrays(kMaxJsonDepth + 1)));
}

// Alternates the two container kinds up to the limit, so a reader that counted objects and arrays
// separately would see only about half the depth and wrongly accept the extra level.
TEST(JsonDepthTest, CountsObjectsAndArraysTogether) {
  std::string open;
  std::string close;
  for (std::size_t level = 0; level < kMaxJsonDepth; ++level) {
    open += level % 2 == 0 ? R"({"k": )" : "[";
    // Closers go in at the front because the innermost container must close first: two levels give
    // {"k": [ to open and ]} to close.
    close.insert(0, level % 2 == 0 ? "}" : "]");
  }
  // The scalar 0 adds no level, so this text sits exactly at the limit; the [0] on the next line
  // goes one past it.
  EXPECT_TRUE(parse_json_text(open + "0" + close));
  EXPECT_FALSE(parse_json_text(open + "[0]" + close));
}

// The 500 brackets are the content of one string inside a single array, so the real depth is 1.
TEST(JsonDepthTest, BracketsInsideStringsDoNotCount) {
  const std::string text = "[\"" + std::string(500, '[') + "\"]";
  const auto value = parse_json_text(text);
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(value->at(0).get<std::string>().size(), 500U);
}

TEST(JsonDepthTest, RejectsAMillionOpeningBracketsQuickly) {
  EXPECT_FALSE(parse_json_text(std::string(1'000'000, '[')));
  // Unlike the unclosed runs around it, this text is balanced, so only the depth limit can reject
  // it.
  EXPECT_FALSE(parse_json_text(nested_arrays(1'000'000)));
  EXPECT_FALSE(parse_json_text(std::string(1'000'000, '{')));
  // Objects reach the depth limit through member values, not through '{' alone.
  std::string members;
  for (int level = 0; level < 1'000'000; ++level) {
    members += R"({"a":)";
  }
  const auto value = parse_json_text(members);
  ASSERT_FALSE(value);
  // The text is never closed and would be refused as incomplete anyway, so the message is checked
  // to prove that the depth limit stopped it.
  EXPECT_NE(value.error().find("nesting"), std::string::npos) << value.error();
}

// Writes k0 to k39, then repeats k3 and k39. The count must stay 40, with k3 still fourth and k39
// still last, both holding their new values.
TEST(JsonDuplicateKeyTest, BigObjectsKeepFirstPositionAndLastValue) {
  // Enough members that the reader's hash index is in use.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) {
    text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  }
  text += R"("k3": "last", "k39": true})";
  const auto value = parse_json_text(text);
  ASSERT_TRUE(value) << value.error();
  const auto& members = value->get_ref<const Json::object_t&>();
  ASSERT_EQ(members.size(), 40U);
  EXPECT_EQ((members.begin() + 3)->first, "k3");
  EXPECT_EQ((members.begin() + 3)->second, "last");
  EXPECT_EQ(members.back().first, "k39");
  EXPECT_EQ(members.back().second, true);
}

// ---- Writing rules: a value built in code gives exactly this text.

struct WriteCase {
  const char* name;
  Json value;
  std::string text;
};

class JsonWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(JsonWriteTest, WritesExactText) {
  EXPECT_EQ(write_json_text(GetParam().value), GetParam().text);
}

// Members are added one by one in list order, which the expected texts rely on; a key listed twice
// would keep only its later value.
Json object_of(std::initializer_list<std::pair<std::string, Json>> members) {
  Json out = Json::object();
  for (const auto& [key, value] : members) {
    out[key] = value;
  }
  return out;
}

// The string of control characters is given a length of 5 because it starts with a NUL. The
// invalid UTF-8 literal is split before "b", since b is a hex digit and would otherwise become
// part of the \xFF escape; the stray byte is written as U+FFFD, the bytes EF BF BD. DEL and
// non-ASCII characters pass through unescaped, and infinity, which JSON cannot express, becomes
// null.
const WriteCase kWriteCases[] = {
    {"EmptyObject", Json::object(), "{}"},
    {"EmptyArray", Json::array(), "[]"},
    {"Literals", Json::array({nullptr, true, false}), "[\n  null,\n  true,\n  false\n]"},
    {"EmptyContainersInside", object_of({{"a", Json::object()}, {"b", Json::array()}}),
     "{\n  \"a\": {},\n  \"b\": []\n}"},
    {"IndentationPerLevel",
     object_of({{"a", object_of({{"b", Json::array({1, object_of({{"c", 2}})})}})}}),
     "{\n  \"a\": {\n    \"b\": [\n      1,\n      {\n        \"c\": 2\n      }\n    ]\n  }\n}"},
    {"MembersKeepInsertionOrder", object_of({{"z", 1}, {"a", 2}, {"m", 3}}),
     "{\n  \"z\": 1,\n  \"a\": 2,\n  \"m\": 3\n}"},
    {"NamedEscapes", Json("\"\\\b\t\n\f\r"), R"("\"\\\b\t\n\f\r")"},
    {"OtherControlsAsLowerCaseHex", Json(std::string("\x00\x01\x0b\x1b\x1f", 5)),
     R"("\u0000\u0001\u000b\u001b\u001f")"},
    {"SolidusDelAndNonAsciiAsTheyAre", Json("/\x7F\xC3\xA9\xE2\x82\xAC"),
     "\"/\x7F\xC3\xA9\xE2\x82\xAC\""},
    {"KeysEscapedLikeStrings", object_of({{"a\"\n", 1}}), "{\n  \"a\\\"\\n\": 1\n}"},
    {"InvalidUtf8Replaced",
     Json("a\xFF"
          "b"),
     "\"a\xEF\xBF\xBD"
     "b\""},
    {"IntegerExtremes",
     Json::array({Json(std::numeric_limits<std::int64_t>::min()),
                  Json(std::numeric_limits<std::uint64_t>::max())}),
     "[\n  -9223372036854775808,\n  18446744073709551615\n]"},
    {"Floats", Json::array({0.1, 100.0, 1.5e300}), "[\n  0.1,\n  100.0,\n  1.5e+300\n]"},
    {"NonFiniteAsNull", Json(std::numeric_limits<double>::infinity()), "null"},
};

INSTANTIATE_TEST_SUITE_P(Rules, JsonWriteTest, ::testing::ValuesIn(kWriteCases), test::CaseName());

// Compares values first and then texts. The second check is stricter: numbers compare equal across
// types, so a double that came back as an integer would pass the first check but be written
// without its ".0".
TEST(JsonRoundTripTest, WrittenTextReadsBackAsTheSameValue) {
  const std::string text =
      R"({"a": [1, -2, 3.25, "x\ny", {"b": null, "c": [], "d": {}}], "e": "\u0001/é", )"
      R"("f": 18446744073709551615, "g": -9223372036854775808, "h": 1e-7})";
  const auto value = parse_json_text(text);
  ASSERT_TRUE(value) << value.error();
  const std::string written = write_json_text(*value);
  const auto again = parse_json_text(written);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *value);
  EXPECT_EQ(write_json_text(*again), written);
}

}  // namespace
}  // namespace qel
