#include "common/git/run_classification.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/base/text/utf8.h"
#include "support/named_cases.h"
#include "support/unicode.h"

namespace qel::detail {
namespace {

using test::PrintTo;

using test::kReplacementChar;

GitError nonzero(std::string text) {
  return GitError{GitError::Nonzero{std::move(text)}};
}

struct ClassifyCase {
  std::string name;
  std::expected<FinishedRun, std::error_code> collected;
  WatchdogVerdict verdict;
  GitResult expected;
  GitRunEnd end;
  // What classify_run_bytes gives: the run itself where classify_run decodes it.
  std::optional<GitError> bytes_error = std::nullopt;
};

class ClassifyRunTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyRunTest, GivesTheResultOfTheRunAndItsEnd) {
  const ClassifyCase& c = GetParam();
  EXPECT_EQ(classify_run(c.collected, c.verdict), c.expected);
  EXPECT_EQ(run_end(c.collected, c.verdict), c.end);
  const auto bytes = classify_run_bytes(c.collected, c.verdict);
  if (c.bytes_error) {
    EXPECT_EQ(bytes, std::unexpected(*c.bytes_error));
  } else {
    ASSERT_TRUE(c.collected.has_value());
    EXPECT_EQ(bytes, *c.collected);
  }
}

constexpr auto kNone = WatchdogVerdict::kNone;
constexpr auto kTimedOut = WatchdogVerdict::kTimedOut;
constexpr auto kCancelled = WatchdogVerdict::kCancelled;
const GitResult kTimeout = std::unexpected(GitError{GitError::Timeout{}});
const GitResult kCancel = std::unexpected(GitError{GitError::Cancelled{}});

const std::error_code kBrokenPipe = std::make_error_code(std::errc::broken_pipe);

INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyRunTest,
    ::testing::Values(
        ClassifyCase{"SuccessIsTrimmedStdoutAndDropsStderr",
                     FinishedRun{" main\r\n", "warning: x\n", 0}, kNone, "main",
                     GitRunEnd::kExited},
        ClassifyCase{"SuccessWithNoOutputIsEmpty", FinishedRun{"", "noise", 0}, kNone, "",
                     GitRunEnd::kExited},
        ClassifyCase{"NonzeroKeepsStderrUntrimmed", FinishedRun{"out", " fatal: no\r\n", 128},
                     kNone, std::unexpected(nonzero(" fatal: no\r\n")), GitRunEnd::kExited},
        ClassifyCase{"NonzeroWithOnlyStdoutHasEmptyText", FinishedRun{"only out\n", "", 1}, kNone,
                     std::unexpected(nonzero("")), GitRunEnd::kExited},
        ClassifyCase{
            "NonzeroDecodesInvalidUtf8", FinishedRun{"", "a\xFF\n", 2}, kNone,
            std::unexpected(nonzero(std::string("a") + std::string(kReplacementChar) + "\n")),
            GitRunEnd::kExited},
        // Ended by a signal that the watchdog did not send: an ordinary failure.
        ClassifyCase{"KilledWithoutVerdictIsNonzero", FinishedRun{"", "", 137}, kNone,
                     std::unexpected(nonzero("")), GitRunEnd::kExited},
        ClassifyCase{"TimeoutWinsOverExitZero", FinishedRun{"done\n", "", 0}, kTimedOut, kTimeout,
                     GitRunEnd::kTimedOut, kTimeout.error()},
        ClassifyCase{"TimeoutWinsOverExitOne", FinishedRun{"", "fatal\n", 1}, kTimedOut, kTimeout,
                     GitRunEnd::kTimedOut, kTimeout.error()},
        ClassifyCase{"CancelWinsOverExitZero", FinishedRun{"done\n", "", 0}, kCancelled, kCancel,
                     GitRunEnd::kCancelled, kCancel.error()},
        ClassifyCase{"CancelWinsOverStopSignal", FinishedRun{"", "", 143}, kCancelled, kCancel,
                     GitRunEnd::kCancelled, kCancel.error()},
        ClassifyCase{"IoWinsOverTimeout", std::unexpected(kBrokenPipe), kTimedOut,
                     std::unexpected(GitError{GitError::Io{kBrokenPipe}}), GitRunEnd::kIoFailed,
                     GitError{GitError::Io{kBrokenPipe}}},
        ClassifyCase{"IoWinsOverCancel", std::unexpected(kBrokenPipe), kCancelled,
                     std::unexpected(GitError{GitError::Io{kBrokenPipe}}), GitRunEnd::kIoFailed,
                     GitError{GitError::Io{kBrokenPipe}}},
        ClassifyCase{"IoWithoutVerdict", std::unexpected(kBrokenPipe), kNone,
                     std::unexpected(GitError{GitError::Io{kBrokenPipe}}), GitRunEnd::kIoFailed,
                     GitError{GitError::Io{kBrokenPipe}}}),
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
    ::testing::Values(TrimCase{"Empty", "", ""},
                      TrimCase{"OnlyWhiteSpace", "\r\n \t\xC2\xA0\xE3\x80\x80", ""},
                      TrimCase{"LineFeed", "abc\n", "abc"}, TrimCase{"CrLf", "abc\r\n", "abc"},
                      TrimCase{"InnerLinesKept", "\n one\r\ntwo \n", "one\r\ntwo"},
                      TrimCase{"UnicodeWhiteSpaceBothEnds",
                               "\xE2\x80\xA8\xC2\x85x y\xE2\x80\x80\xE2\x80\xAF", "x y"},
                      // U+FFFD from a bad byte is not white space, so it stops the trimming.
                      TrimCase{"ReplacementAtEndsKept", " \xFF x \xC0\x80 ",
                               std::string(kReplacementChar) + " x " +
                                   std::string(kReplacementChar) + std::string(kReplacementChar)},
                      TrimCase{"TruncatedFourByteIsOneReplacement", "\xF0\x9F\x98\n",
                               std::string(kReplacementChar)}),
    test::CaseName{});

struct TailCase {
  std::string name;
  std::string stderr_bytes;
  std::size_t limit;
  std::string expected;
};

class StderrTailTest : public ::testing::TestWithParam<TailCase> {};

TEST_P(StderrTailTest, KeepsTheEndWithoutPasswordsOrBrokenText) {
  const TailCase& c = GetParam();
  const std::string tail = stderr_tail(c.stderr_bytes, c.limit);
  EXPECT_EQ(tail, c.expected);
  EXPECT_LE(tail.size(), c.limit);
  EXPECT_TRUE(is_valid_utf8(tail));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StderrTailTest,
    ::testing::Values(
        TailCase{"Empty", "", 16, ""}, TailCase{"FitsWhole", "fatal: no\n", 16, "fatal: no\n"},
        TailCase{"FitsExactly", "0123456789abcdef", 16, "0123456789abcdef"},
        TailCase{"WindowAtALineStartIsKept", "first\nsecond line\n", 12, "second line\n"},
        TailCase{"StartsAtTheNextLine", "one\ntwo\nthree\n", 9, "three\n"},
        TailCase{"LongLastLineStartsAfterABlank", "x\nfatal: unable to access it", 16,
                 "to access it"},
        TailCase{"NoPlaceToStartIsEmpty", std::string(40, 'z'), 16, ""},
        // The window holds the end of a password whose URL began before it: never shown in part.
        TailCase{"UrlCutByTheWindowIsDropped", "see https://me:hunter2hunter2@example.org/repo.git",
                 30, ""},
        TailCase{"UrlInsideTheWindowLosesItsPassword", "noise\nfatal: 'https://me:pw@host/r.git'\n",
                 36, "fatal: 'https://me@host/r.git'\n"},
        TailCase{"InvalidBytesAreReplaced", "ok \xFF\n", 16, "ok \xEF\xBF\xBD\n"},
        // Three bad bytes grow to nine: cut again, at the line start.
        TailCase{"GrowthByDecodingIsCutAgain", "a\xFF\xFF\xFF\nbc", 8, "bc"}),
    test::CaseName{});

}  // namespace
}  // namespace qel::detail
