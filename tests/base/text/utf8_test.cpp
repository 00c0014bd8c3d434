/*
 * Checks the UTF-8 helpers on literal byte strings: lossy decoding together with validation,
 * reading one character and encoding it back, trimming white space, and quoting with escapes. The
 * first three run over tables of named cases, the last is a list of direct expectations. Bytes
 * outside ASCII are written as hex escapes, which lets a case hold malformed input. Input with a
 * NUL inside passes its length explicitly, because a view made from a plain literal ends at the
 * first NUL.
 */
#include "common/base/text/utf8.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/named_cases.h"
#include "support/unicode.h"

namespace {

using qel::test::kReplacementChar;

// Spells out an expected run of replacement characters; a count of zero gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += s;
  }
  return out;
}

struct DecodeCase {
  const char* name;
  std::string_view bytes;
  // Owns its text, unlike the input, because many cases build it at run time from the replacement
  // character.
  std::string expected;
};

class DecodeUtf8LossyTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUtf8LossyTest, ReplacesEachMaximalSubpart) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(qel::decode_utf8_lossy(c.bytes), c.expected);
  // Validity needs no column of its own: lossy decoding leaves the input unchanged exactly when it
  // is valid.
  EXPECT_EQ(qel::is_valid_utf8(c.bytes), c.expected == c.bytes);
}

// The number of replacements depends on how far a sequence could still have become a character. F0
// 9F 98 is a proper start of four bytes, so it gives one. After ED only 80 to 9F may follow, so in
// ED A0 80 the sequence breaks at once and each byte gives its own, three in all. F4 90 breaks
// likewise, as F4 allows only 80 to 8F.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeUtf8LossyTest,
    ::testing::Values(
        DecodeCase{"Empty", "", ""}, DecodeCase{"Ascii", "main\n", "main\n"},
        DecodeCase{"AllLengths", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                   "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        DecodeCase{"LoneContinuation", "a\x80z", "a" + std::string(kReplacementChar) + "z"},
        DecodeCase{"OverlongTwoByteIsTwo", "\xC0\x80", repeat(kReplacementChar, 2)},
        DecodeCase{"TruncatedFourByteIsOne", "\xF0\x9F\x98", std::string(kReplacementChar)},
        DecodeCase{"TruncatedThenAscii", "\xE2\x82z", std::string(kReplacementChar) + "z"},
        DecodeCase{"EncodedSurrogateIsThree", "\xED\xA0\x80", repeat(kReplacementChar, 3)},
        DecodeCase{"OverlongThreeByte", "\xE0\x80\xAF", repeat(kReplacementChar, 3)},
        DecodeCase{"AboveMaxCodePoint", "\xF4\x90\x80\x80", repeat(kReplacementChar, 4)},
        DecodeCase{"F5AndFF", "\xF5\xFF", repeat(kReplacementChar, 2)},
        DecodeCase{"MaxCodePoint", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        DecodeCase{"BrokenSequenceThenValid", "\xF0\x9F\xC3\xA9",
                   std::string(kReplacementChar) + "\xC3\xA9"},
        DecodeCase{"NulKept", std::string_view("a\0b", 3), std::string("a\0b", 3)}),
    qel::test::CaseName{});

struct CharCase {
  const char* name;
  std::string_view bytes;  // the character read at byte 0
  char32_t code_point;
  // Bytes to step over, also when malformed: F0 9F 98 before "z" gives 3, so reading on from there
  // starts at the "z".
  std::size_t length;
  // The code point cannot tell this, since U+FFFD may also be read from its own well-formed bytes.
  bool well_formed;
};

class DecodeUtf8AtTest : public ::testing::TestWithParam<CharCase> {};

// A well-formed character also encodes back to the bytes it was read from.
TEST_P(DecodeUtf8AtTest, ReadsOneCharacterAndEncodesItBack) {
  const CharCase& c = GetParam();
  const qel::Utf8Char read = qel::decode_utf8_at(c.bytes, 0);
  EXPECT_EQ(static_cast<std::uint32_t>(read.code_point), static_cast<std::uint32_t>(c.code_point));
  EXPECT_EQ(read.length, c.length);
  EXPECT_EQ(read.well_formed, c.well_formed);
  // A malformed read cannot make the round trip: its U+FFFD encodes as EF BF BD, not as the bytes
  // read.
  if (c.well_formed) {
    std::string encoded;
    qel::append_utf8(encoded, c.code_point);
    // Cut to the character read, as the input may go on after it.
    EXPECT_EQ(encoded, c.bytes.substr(0, c.length));
  }
}

// The well-formed cases sit on the edges between lengths: 7FF is the last code point in two bytes,
// FFFF the last in three, 10000 the first in four. For E2 82 AC the payload bits are 2, 02 and 2C,
// which make 0x2000 + 0x80 + 0x2C = 0x20AC.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeUtf8AtTest,
    ::testing::Values(CharCase{"Nul", std::string_view("\0x", 2), 0x0, 1, true},
                      CharCase{"AsciiBeforeMore", "a\xC3\xA9", 0x61, 1, true},
                      CharCase{"TwoBytes", "\xC3\xA9", 0xE9, 2, true},
                      CharCase{"LastTwoByte", "\xDF\xBF", 0x7FF, 2, true},
                      CharCase{"ThreeBytes", "\xE2\x82\xAC", 0x20AC, 3, true},
                      CharCase{"LastThreeByte", "\xEF\xBF\xBF", 0xFFFF, 3, true},
                      CharCase{"FirstFourByte", "\xF0\x90\x80\x80", 0x10000, 4, true},
                      CharCase{"FourBytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
                      CharCase{"MaxCodePoint", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
                      CharCase{"LoneContinuation", "\x80z", 0xFFFD, 1, false},
                      CharCase{"OverlongTwoByte", "\xC0\x80", 0xFFFD, 1, false},
                      CharCase{"TruncatedFourByte", "\xF0\x9F\x98z", 0xFFFD, 3, false},
                      CharCase{"TruncatedAtEnd", "\xE2\x82", 0xFFFD, 2, false},
                      CharCase{"EncodedSurrogate", "\xED\xA0\x80", 0xFFFD, 1, false},
                      CharCase{"AboveMaxCodePoint", "\xF4\x90\x80\x80", 0xFFFD, 1, false}),
    qel::test::CaseName{});

struct TrimCase {
  const char* name;
  std::string_view text;
  std::string_view expected;
};

class TrimUnicodeWhiteSpaceTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimUnicodeWhiteSpaceTest, RemovesOnlyOuterWhiteSpace) {
  EXPECT_EQ(qel::trim_unicode_white_space(GetParam().text), GetParam().expected);
}

// White space has to be recognised by whole characters: U+200A (E2 80 8A) is trimmed and U+200B
// (E2 80 8B) is kept, though they differ only in the last byte.
INSTANTIATE_TEST_SUITE_P(
    Table, TrimUnicodeWhiteSpaceTest,
    ::testing::Values(TrimCase{"Empty", "", ""}, TrimCase{"OnlyWhiteSpace", " \t\r\n\v\f", ""},
                      TrimCase{"TrailingLineFeed", "main\n", "main"},
                      TrimCase{"TrailingCrLf", "main\r\n", "main"},
                      TrimCase{"InnerKept", "  a \n b\t", "a \n b"},
                      TrimCase{"NonAsciiWhiteSpace",
                               "\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A x "
                               "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
                               "x"},
                      // U+200B (zero width space) and U+FEFF are not White_Space.
                      TrimCase{"ZeroWidthSpaceKept", "\xE2\x80\x8Bx\xEF\xBB\xBF",
                               "\xE2\x80\x8Bx\xEF\xBB\xBF"},
                      TrimCase{"ReplacementCharacterKept", "\xEF\xBF\xBD\n", "\xEF\xBF\xBD"}),
    qel::test::CaseName{});

TEST(QuoteEscapedTest, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(qel::quote_escaped(""), "\"\"");
  EXPECT_EQ(qel::quote_escaped("C:\\dir \"x\""), "\"C:\\\\dir \\\"x\\\"\"");
  EXPECT_EQ(qel::quote_escaped("a\tb\nc\rd"), "\"a\\tb\\nc\\rd\"");
  // NUL has a short escape; other controls without one are written as hex without padding.
  EXPECT_EQ(qel::quote_escaped(std::string_view("\0\x1b\x7f", 3)), "\"\\0\\u{1b}\\u{7f}\"");
  // The escape names the decoded character, not its bytes: C2 85 is the single control U+0085.
  EXPECT_EQ(qel::quote_escaped("\xC2\x85"), "\"\\u{85}\"");
  EXPECT_EQ(qel::quote_escaped("caf\xC3\xA9 / \xE2\x82\xAC"), "\"caf\xC3\xA9 / \xE2\x82\xAC\"");
}

}  // namespace
