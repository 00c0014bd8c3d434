// The pure rules of outcome recording: missing-remote markers, back-off, failure reasons and
// how one outcome changes the record.
#include "qel/sync/outcome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <system_error>

#include "qel/sync/timestamp.h"
#include "qel/sync_settings/settings_file.h"
#include "support/named_cases.h"
#include "support/sync_test_support.h"

namespace qel {
namespace {

using std::chrono::seconds;

// Builds the error of a git run that failed with this text, the one kind whose reason and effect
// depend on what the text says.
GitError nonzero(std::string text) {
  return GitError{GitError::Nonzero{std::move(text)}};
}

struct MarkerCase {
  const char* name;
  const char* stderr_text;
  bool missing_remote;
};

void PrintTo(const MarkerCase& c, std::ostream* os) {
  *os << c.stderr_text;
}

class IsRemote404Test : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(IsRemote404Test, FindsMarkers) {
  EXPECT_EQ(is_remote_404(GetParam().stderr_text), GetParam().missing_remote);
}

// Markers are matched by case and anywhere in the text, even inside a word as in "xxRepository not
// foundxx". "remote: Repository" is a marker by itself, whatever follows, while "remote:
// repository moved" is none. A line feed in the middle breaks a marker, and "Not Found" needs its
// 404. The lower-case "repository 'x' not found" stays an ordinary failure, which apply_outcome
// counts.
INSTANTIATE_TEST_SUITE_P(
    Markers, IsRemote404Test,
    ::testing::Values(MarkerCase{"RepositoryNotFound", "ERROR: Repository not found.\n", true},
                      MarkerCase{"RemoteRepository", "remote: Repository gone\n", true},
                      MarkerCase{"Http404",
                                 "fatal: unable to access: The requested URL returned error: "
                                 "HTTP 404\n",
                                 true},
                      MarkerCase{"NotFound404", "error: 404 Not Found\n", true},
                      MarkerCase{"MarkerMidLine", "xxRepository not foundxx", true},
                      MarkerCase{"LowerCaseRepository", "fatal: repository 'x' not found\n", false},
                      MarkerCase{"LowerCaseRemoteRepository", "remote: repository moved\n", false},
                      MarkerCase{"NotFoundWithout404", "Not Found\n", false},
                      MarkerCase{"Http404LowerCase", "http 404", false},
                      MarkerCase{"Http404NoSpace", "HTTP404", false},
                      MarkerCase{"SplitAcrossLines", "Repository\nnot found", false},
                      MarkerCase{"Empty", "", false},
                      MarkerCase{"Conflict", "CONFLICT (modify/delete): a.txt deleted in HEAD\n",
                                 false}),
    test::CaseName{});

// A push refused because origin moved since the fetch, which another pull and push can settle.
struct RaceCase {
  const char* name;
  const char* stderr_text;
  bool race;
};

// No PrintTo is given for this parameter type, so a failure is best traced by the case's name.
class PushRaceTest : public ::testing::TestWithParam<RaceCase> {};

TEST_P(PushRaceTest, OnlyAMovedBranchIsARace) {
  EXPECT_EQ(is_push_rejected_as_stale(GetParam().stderr_text), GetParam().race);
}

// The marker "[rejected]" is enough whatever reason stands in the parentheses, which git may
// translate. "[remote rejected]" is not enough: it appears both for a ref that moved during the
// update, which is a race, and for a hook that declined, which another pull and push would not
// change.
INSTANTIATE_TEST_SUITE_P(
    PushErrors, PushRaceTest,
    ::testing::Values(
        RaceCase{"FetchFirst",
                 "To /r.git\n ! [rejected]        main -> main (fetch first)\nerror: failed to "
                 "push some refs to '/r.git'\n",
                 true},
        RaceCase{"NonFastForward", " ! [rejected]        main -> main (non-fast-forward)\n", true},
        // A translated git keeps the marker.
        RaceCase{"Translated", " ! [rejected]        main -> main (zuerst holen)\n", true},
        RaceCase{"MovedWhileUpdating",
                 "remote: error: cannot lock ref 'refs/heads/main': is at 63b1 but expected "
                 "9442\n ! [remote rejected] main -> main (failed to update ref)\n",
                 true},
        RaceCase{"HookDeclined", " ! [remote rejected] main -> main (pre-receive hook declined)\n",
                 false},
        RaceCase{"NoAccess", "fatal: Could not read from remote repository.\n", false},
        RaceCase{"Empty", "", false}),
    test::CaseName{});

TEST(RetryDelay, FollowsTableAtEveryIndex) {
  // In order: one minute, five minutes, a quarter of an hour, one hour, six hours. The index
  // counts from 0, so the first failure waits for entry 0.
  const std::int64_t table[] = {60, 300, 900, 3600, 21600};
  for (std::uint32_t index = 0; index < 5; ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(retry_delay(index), seconds{table[index]});
  }
  // Past the table the delay stays at one day. The large values guard the index against narrowing:
  // 65536 cut to 16 bits would be 0 and give 60 seconds, and 2147483648 read as a signed 32-bit
  // number would be negative and pass a plain "less than 5" test.
  for (const std::uint32_t index :
       {5U, 6U, 7U, 100U, 65536U, 2147483648U, 4294967294U, 4294967295U}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(retry_delay(index), seconds{86400});
  }
}

struct ReasonCase {
  const char* name;
  // Holds either a wrapped GitError or one of SyncError's own kinds, Busy and Refused.
  SyncError error;
  std::string reason;
};

void PrintTo(const ReasonCase& c, std::ostream* os) {
  *os << c.error;
}

class FailureReasonTest : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(FailureReasonTest, NamesTheError) {
  EXPECT_EQ(failure_reason(GetParam().error), GetParam().reason);
}

// A refusal keeps its text to the last blank, while the text of a failed git run is trimmed at
// both ends: "\n  \n  fatal: bad thing  \n\n" becomes "nonzero: fatal: bad thing". Lines inside
// are kept, and the prefix with its blank stays even when nothing is left. An invalid byte is
// replaced, so the reason is valid UTF-8. A missing-remote marker replaces the text altogether
// with "remote-404". The Io case asks the library for its message, since the wording differs
// between platforms.
INSTANTIATE_TEST_SUITE_P(
    Reasons, FailureReasonTest,
    ::testing::Values(
        ReasonCase{"SpawnFailed", GitError{GitError::SpawnFailed{}}, "spawn-failed"},
        ReasonCase{"Timeout", GitError{GitError::Timeout{}}, "timeout"},
        ReasonCase{"Cancelled", GitError{GitError::Cancelled{}}, "cancelled"},
        ReasonCase{"Busy", SyncError::Busy{}, "busy"},
        ReasonCase{"RefusedKeepsItsText",
                   SyncError::Refused{SyncError::Refusal::kUnsettledConflict,
                                      " conflict in \"a.md\":\nsettle it \n"},
                   "refused:  conflict in \"a.md\":\nsettle it \n"},
        ReasonCase{"NonzeroEmpty", nonzero(""), "nonzero: "},
        ReasonCase{"NonzeroBlanksOnly", nonzero(" \n\t\r\n"), "nonzero: "},
        ReasonCase{"NonzeroLineBetweenBlankLines", nonzero("\n  \n  fatal: bad thing  \n\n"),
                   "nonzero: fatal: bad thing"},
        ReasonCase{"NonzeroInnerLinesKept", nonzero("error: one\nhint: two\r\n"),
                   "nonzero: error: one\nhint: two"},
        ReasonCase{"NonzeroUnicodeWhiteSpaceTrimmed", nonzero("\u3000\u00a0oops\u2028"),
                   "nonzero: oops"},
        ReasonCase{"NonzeroInvalidUtf8Replaced", nonzero("bad \xff byte\n"),
                   "nonzero: bad \ufffd byte"},
        ReasonCase{"NonzeroLowerCaseRepository", nonzero("fatal: repository 'x' not found\n"),
                   "nonzero: fatal: repository 'x' not found"},
        ReasonCase{"MissingRemote", nonzero("remote: Repository not found.\n"), "remote-404"},
        ReasonCase{"Io", GitError{GitError::Io{std::make_error_code(std::errc::broken_pipe)}},
                   "io: " + std::make_error_code(std::errc::broken_pipe).message()}),
    test::CaseName{});

// There is no length limit: the line feed at the end is all that is taken away.
TEST(FailureReason, KeepsLongTextWhole) {
  const std::string text(100000, 'x');
  EXPECT_EQ(failure_reason(nonzero(text + "\n")), "nonzero: " + text);
}

// The time handed to each call as the present; the expected retry times are this plus the delay,
// so 60 seconds give 09:27:53 and a day gives the same time on 2025-03-15.
constexpr char kNow[] = "2025-03-14T09:26:53Z";
// The largest 32-bit unsigned value, where both counters have to stop instead of wrapping to 0.
constexpr std::uint32_t kMax = 4294967295U;

// Fills fields that lie outside the failure streak with values other than their defaults, so that
// a lost or reset one shows in a comparison. "not a timestamp" has to come through unchanged as
// well, which it would not if outcomes parsed and rewrote that field. The streak's four fields
// stay at their defaults.
SyncSettings with_untouched_fields() {
  SyncSettings record;
  record.state = SyncState::kEnabled;
  record.remote_url = "https://example.invalid/r.git";
  record.last_prompted_ts = "2020-01-01T00:00:00Z";
  record.remind_after_ts = "not a timestamp";
  record.acked_ts = "2021-01-01T00:00:00Z";
  record.recovered_aborts = 7;
  return record;
}

// The counted-failure streak: n failures in a row give count n and the table's delay for n - 1.
TEST(ApplyOutcome, CountsStreakWithBackOff) {
  SyncSettings record = with_untouched_fields();
  // Entry n - 1 belongs to the nth failure in a row. The last two are equal because the sixth and
  // seventh both lie past the table.
  const seconds delays[] = {seconds{60},    seconds{300},   seconds{900},  seconds{3600},
                            seconds{21600}, seconds{86400}, seconds{86400}};
  for (std::uint32_t n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    // Each result is the input of the next round, which is what makes the streak grow. The time
    // stays the same, so the retry time changes by the delay alone.
    record = apply_outcome(record, std::unexpected(GitError{GitError::SpawnFailed{}}), kNow);
    EXPECT_EQ(record.consecutive_failures, n);
    EXPECT_EQ(record.last_failure_reason, "spawn-failed");
    EXPECT_EQ(record.last_failure_ts, kNow);
    // For the third failure this is 900 seconds after the present, 09:41:53.
    EXPECT_EQ(record.next_retry_after_ts, timestamp_after(kNow, delays[n - 1]));
  }
  // Written out as a literal, because the check in the loop uses timestamp_after for the expected
  // value and would not notice an error in it.
  EXPECT_EQ(record.next_retry_after_ts, "2025-03-15T09:26:53Z");
  // The four streak fields, checked above, are copied onto a fresh record. Comparing whole records
  // then proves that none of the others moved, the state included: counted failures leave it at
  // kEnabled.
  SyncSettings untouched = with_untouched_fields();
  untouched.consecutive_failures = record.consecutive_failures;
  untouched.last_failure_reason = record.last_failure_reason;
  untouched.last_failure_ts = record.last_failure_ts;
  untouched.next_retry_after_ts = record.next_retry_after_ts;
  EXPECT_EQ(record, untouched);
}

TEST(ApplyOutcome, FirstTimeoutOnClearRecord) {
  // Starting from a default record, the whole result is compared, so a field set by mistake would
  // fail here too.
  const SyncSettings record =
      apply_outcome(SyncSettings{}, std::unexpected(GitError{GitError::Timeout{}}), kNow);
  SyncSettings expected;
  expected.consecutive_failures = 1;
  expected.last_failure_ts = kNow;
  expected.last_failure_reason = "timeout";
  expected.next_retry_after_ts = "2025-03-14T09:27:53Z";
  EXPECT_EQ(record, expected);
}

// One more failure at the limit must not wrap the count to 0, which would turn a long streak back
// into a short one. The reason and the times are still updated, and the delay remains a day.
TEST(ApplyOutcome, CounterSaturates) {
  SyncSettings record;
  record.consecutive_failures = kMax;
  record = apply_outcome(record, std::unexpected(nonzero("boom\n")), kNow);
  EXPECT_EQ(record.consecutive_failures, kMax);
  EXPECT_EQ(record.last_failure_reason, "nonzero: boom");
  EXPECT_EQ(record.next_retry_after_ts, "2025-03-15T09:26:53Z");
}

TEST(ApplyOutcome, MissingRemoteMarksFailingWithoutCounting) {
  SyncSettings record = with_untouched_fields();
  // A streak already under way, with a retry time well before the present, so that keeping these
  // values can be told from computing new ones.
  record.consecutive_failures = 3;
  record.last_failure_ts = "2025-01-01T00:00:00Z";
  record.last_failure_reason = "timeout";
  record.next_retry_after_ts = "2025-01-01T00:15:00Z";

  // Three fields change: state, reason and time of failure. The count stays at 3 and the retry
  // time stays where it was, though it is long past.
  SyncSettings expected = record;
  expected.state = SyncState::kFailing;
  expected.last_failure_reason = "remote-404";
  expected.last_failure_ts = kNow;
  EXPECT_EQ(apply_outcome(record, std::unexpected(nonzero("ERROR: Repository not found.\n")), kNow),
            expected);

  // On a clear record the retry time stays absent.
  const SyncSettings clear =
      apply_outcome(SyncSettings{}, std::unexpected(nonzero("HTTP 404")), kNow);
  // The failure shows in the state and not in the count, so code that looks at the count alone
  // would miss it.
  EXPECT_EQ(clear.consecutive_failures, 0U);
  EXPECT_FALSE(clear.next_retry_after_ts.has_value());
  EXPECT_EQ(clear.state, SyncState::kFailing);
}

// Success clears the bookkeeping but does not move state away from failing.
TEST(ApplyOutcome, SuccessClearsStreakAndKeepsState) {
  SyncSettings record = with_untouched_fields();
  // Three timeouts bring the count to 3; the missing remote that follows moves the state to
  // kFailing and leaves the count as it is.
  for (int i = 0; i < 3; ++i) {
    record = apply_outcome(record, std::unexpected(GitError{GitError::Timeout{}}), kNow);
  }
  record = apply_outcome(record, std::unexpected(nonzero("remote: Repository")), kNow);
  // Without these two the comparison below could pass on a record that had neither a streak to
  // clear nor a state to keep.
  ASSERT_EQ(record.state, SyncState::kFailing);
  ASSERT_EQ(record.consecutive_failures, 3U);

  // The string is the success value of the outcome; its content appears nowhere in the record.
  record = apply_outcome(record, std::string("ignored output"), kNow);
  // The streak fields of this record are at their defaults, so equality means that count, reason
  // and both times were all cleared.
  SyncSettings expected = with_untouched_fields();
  expected.state = SyncState::kFailing;
  EXPECT_EQ(record, expected);

  // With nothing to clear, success changes nothing, whether or not there was output.
  EXPECT_EQ(apply_outcome(SyncSettings{}, std::string(), kNow), SyncSettings{});
}

// A pull that undid its rebase on a conflict it will not settle failed: counted, with the text.
TEST(ApplyOutcome, RefusalIsCountedWithItsText) {
  // Unlike a missing remote, a refusal counts and gets the first delay of 60 seconds. The kind of
  // refusal does not appear in the reason, just the text after "refused: ".
  const SyncSettings record = apply_outcome(
      SyncSettings{},
      std::unexpected(SyncError::Refused{SyncError::Refusal::kCannotKeepChanges, "kept nothing"}),
      kNow);
  EXPECT_EQ(record.consecutive_failures, 1U);
  EXPECT_EQ(record.last_failure_reason, "refused: kept nothing");
  EXPECT_EQ(record.next_retry_after_ts, "2025-03-14T09:27:53Z");
}

TEST(ApplyOutcome, IoErrorIsCounted) {
  // Kept in a variable so that the expected message comes from the same error code as the recorded
  // one.
  const auto error = std::make_error_code(std::errc::io_error);
  const SyncSettings record =
      apply_outcome(SyncSettings{}, std::unexpected(GitError{GitError::Io{error}}), kNow);
  EXPECT_EQ(record.consecutive_failures, 1U);
  EXPECT_EQ(record.last_failure_reason, "io: " + error.message());
}

// The writers against the settings file in a home directory of the test's own.
class RecordWriterTest : public test::SyncTest {};

// The abort count grows by one a call, saturates, and nothing else in the record moves.
TEST_F(RecordWriterTest, RecoveredAbortsCountUpAndSaturate) {
  // The copy in memory is what the file has to match. It is changed by hand in step with the call,
  // so comparing the loaded record with it covers the fields that must not move as well as the
  // count.
  SyncSettings record = failing_streak_record();
  store(record);
  record_recovered_abort();
  record.recovered_aborts += 1;
  EXPECT_EQ(load_sync_settings(), record);

  // At the limit the expected record is left as stored: one more call has to change nothing.
  record.recovered_aborts = kMax;
  store(record);
  record_recovered_abort();
  EXPECT_EQ(load_sync_settings(), record);
}

}  // namespace
}  // namespace qel
