#include "common/git/run_classification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/text/utf8.h"
#include "common/sync_fixtures/named_cases.h"

namespace qel::detail {
namespace {

using test::PrintTo;

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

GitError nonzero(std::string text) {
  return GitError{GitError::Nonzero{std::move(text)}};
}

struct ClassifyCase {
  std::string name;
  std::expected<FinishedRun, std::error_code> collected;
  bool timed_out;
  GitResult expected;
};

class ClassifyRunTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyRunTest, GivesTheResultOfTheRun) {
  const ClassifyCase& c = GetParam();
  EXPECT_EQ(classify_run(c.collected, c.timed_out), c.expected);
}

const std::error_code kBrokenPipe = std::make_error_code(std::errc::broken_pipe);

INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyRunTest,
    ::testing::Values(
        ClassifyCase{"SuccessIsTrimmedStdoutAndDropsStderr",
                     FinishedRun{" main\r\n", "warning: x\n", 0}, false, "main"},
        ClassifyCase{"SuccessWithNoOutputIsEmpty", FinishedRun{"", "noise", 0}, false, ""},
        ClassifyCase{"NonzeroKeepsStderrUntrimmed", FinishedRun{"out", " fatal: no\r\n", 128},
                     false, std::unexpected(nonzero(" fatal: no\r\n"))},
        ClassifyCase{"NonzeroWithOnlyStdoutHasEmptyText", FinishedRun{"only out\n", "", 1}, false,
                     std::unexpected(nonzero(""))},
        ClassifyCase{"NonzeroDecodesInvalidUtf8", FinishedRun{"", "a\xFF\n", 2}, false,
                     std::unexpected(nonzero(std::string("a") + std::string(kFffd) + "\n"))},
        // Ended by a signal that the watchdog did not send: an ordinary failure.
        ClassifyCase{"KilledWithoutFlagIsNonzero", FinishedRun{"", "", 137}, false,
                     std::unexpected(nonzero(""))},
        ClassifyCase{"FlagWinsOverExitZero", FinishedRun{"done\n", "", 0}, true,
                     std::unexpected(GitError{GitError::Timeout{}})},
        ClassifyCase{"FlagWinsOverExitOne", FinishedRun{"", "fatal\n", 1}, true,
                     std::unexpected(GitError{GitError::Timeout{}})},
        ClassifyCase{"IoWinsOverFlag", std::unexpected(kBrokenPipe), true,
                     std::unexpected(GitError{GitError::Io{kBrokenPipe}})},
        ClassifyCase{"IoWithoutFlag", std::unexpected(kBrokenPipe), false,
                     std::unexpected(GitError{GitError::Io{kBrokenPipe}})}),
    test::CaseName{});

// decode_lossy skips a leading ASCII run eight bytes at a time before validating the rest;
// an ill-formed or multi-byte sequence at every offset around those words must still be seen.
TEST(DecodeLossyTest, MatchesTheFullDecoderAtEveryOffset) {
  const std::vector<std::string> inserts = {
      "\xFF", "\xC3\xA9", "\xE2\x82", "\xF0\x9F\x98\x80", "\xED\xA0\x80", std::string(1, '\0')};
  for (std::size_t offset = 0; offset <= 20; ++offset) {
    for (const std::string& insert : inserts) {
      const std::string bytes = std::string(offset, 'a') + insert + "tail-text";
      SCOPED_TRACE(::testing::Message() << "offset " << offset << ", insert " << insert.size());
      EXPECT_EQ(decode_lossy(bytes), decode_utf8_lossy(bytes));
    }
  }
}

struct TrimCase {
  std::string name;
  std::string bytes;
  std::string expected;
};

class DecodeAndTrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(DecodeAndTrimTest, DecodesThenTrimsOuterWhiteSpaceOnly) {
  EXPECT_EQ(decode_and_trim(GetParam().bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeAndTrimTest,
    ::testing::Values(
        TrimCase{"Empty", "", ""}, TrimCase{"OnlyWhiteSpace", "\r\n \t\xC2\xA0\xE3\x80\x80", ""},
        TrimCase{"LineFeed", "abc\n", "abc"}, TrimCase{"CrLf", "abc\r\n", "abc"},
        TrimCase{"InnerLinesKept", "\n one\r\ntwo \n", "one\r\ntwo"},
        TrimCase{"UnicodeWhiteSpaceBothEnds", "\xE2\x80\xA8\xC2\x85x y\xE2\x80\x80\xE2\x80\xAF",
                 "x y"},
        // U+FFFD from a bad byte is not white space, so it stops the trimming.
        TrimCase{"ReplacementAtEndsKept", " \xFF x \xC0\x80 ",
                 std::string(kFffd) + " x " + std::string(kFffd) + std::string(kFffd)},
        TrimCase{"TruncatedFourByteIsOneReplacement", "\xF0\x9F\x98\n", std::string(kFffd)}),
    test::CaseName{});

}  // namespace
}  // namespace qel::detail
