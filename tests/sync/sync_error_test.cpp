// The diagnostic text of a sync operation's error, and the git run's error inside it.
#include "qel/sync/sync_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <variant>

#include "support/named_cases.h"

namespace qel {
namespace {

using test::PrintTo;

// One table serves both tests below: expected is the text to compare, and git says whether a git
// error is inside.
struct SyncErrorCase {
  std::string name;
  SyncError error;
  std::string expected;
  // The git run's error git_error() finds, or nothing for Busy and Refused.
  std::optional<GitError> git;
};

// The error goes in twice, once wrapped as a SyncError and once as the GitError to find in it. It
// is copied and not moved, because the second use needs it intact.
SyncErrorCase git_case(std::string name, GitError error, std::string expected) {
  return SyncErrorCase{std::move(name), error, std::move(expected), error};
}

class SyncErrorTest : public ::testing::TestWithParam<SyncErrorCase> {};

// The function and the stream operator must give the same text, so a log line and a test message
// never differ for one error.
TEST_P(SyncErrorTest, HasTheDiagnosticTextForm) {
  const SyncErrorCase& c = GetParam();
  EXPECT_EQ(to_diagnostic_string(c.error), c.expected);
  std::ostringstream out;
  out << c.error;
  EXPECT_EQ(out.str(), c.expected);
}

TEST_P(SyncErrorTest, GitErrorIsTheOneInside) {
  const SyncErrorCase& c = GetParam();
  // The pointer leads into c.error, so it is valid only as long as that error lives.
  const GitError* git = git_error(c.error);
  if (!c.git) {
    EXPECT_EQ(git, nullptr);
    return;
  }
  ASSERT_NE(git, nullptr);
  EXPECT_EQ(*git, *c.git);
  // Not a copy: the error held in the SyncError itself.
  EXPECT_EQ(git, std::get_if<GitError>(&c.error.kind));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SyncErrorTest,
    ::testing::Values(
        git_case("SpawnFailed", GitError{GitError::SpawnFailed{}}, "SpawnFailed"),
        git_case("Timeout", GitError{GitError::Timeout{}}, "Timeout"),
        git_case("Cancelled", GitError{GitError::Cancelled{}}, "Cancelled"),
        git_case("NonzeroAsGitShowsIt",
                 GitError{GitError::Nonzero{"fatal: 'origin' is not a repo\r\n"}},
                 R"(Nonzero { stderr: "fatal: 'origin' is not a repo\r\n" })"),
        git_case("IoAsGitShowsIt",
                 GitError{GitError::Io{std::make_error_code(std::errc::not_enough_memory)}},
                 R"(Io(generic:12 "Cannot allocate memory"))"),
        SyncErrorCase{"Busy", SyncError::Busy{}, "Busy", std::nullopt},
        SyncErrorCase{"RefusedEmpty", SyncError::Refused{SyncError::Refusal::kBeingEdited, ""},
                      R"(Refused { "" })", std::nullopt},
        SyncErrorCase{"RefusedEscapesQuotesLineEndsAndControls",
                      SyncError::Refused{SyncError::Refusal::kNotCheckedOut,
                                         "branch \"main\" is not\tchecked out\r\n\x01 \xC3\xA9"},
                      R"(Refused { "branch \"main\" is not\tchecked out\r\n\u{1} )"
                      "\xC3\xA9"
                      R"(" })",
                      std::nullopt}),
    test::CaseName{});

}  // namespace
}  // namespace qel
