#include "qel/git/git_error.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/named_cases.h"

namespace qel {
namespace {

using test::PrintTo;

struct DiagnosticCase {
  std::string name;
  GitError error;
  std::string expected;
};

class GitErrorDiagnosticTest : public ::testing::TestWithParam<DiagnosticCase> {};

TEST_P(GitErrorDiagnosticTest, HasTheDiagnosticTextForm) {
  const DiagnosticCase& c = GetParam();
  EXPECT_EQ(to_diagnostic_string(c.error), c.expected);
  std::ostringstream out;
  out << c.error;
  EXPECT_EQ(out.str(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GitErrorDiagnosticTest,
    ::testing::Values(
        DiagnosticCase{"SpawnFailed", GitError{GitError::SpawnFailed{}}, "SpawnFailed"},
        DiagnosticCase{"Timeout", GitError{GitError::Timeout{}}, "Timeout"},
        DiagnosticCase{"Cancelled", GitError{GitError::Cancelled{}}, "Cancelled"},
        DiagnosticCase{"NonzeroEmpty", GitError{GitError::Nonzero{""}},
                       R"(Nonzero { stderr: "" })"},
        DiagnosticCase{"NonzeroEscapesLineEnds",
                       GitError{GitError::Nonzero{"fatal: 'origin' is not a repo\r\n"}},
                       R"(Nonzero { stderr: "fatal: 'origin' is not a repo\r\n" })"},
        DiagnosticCase{"NonzeroEscapesQuotesBackslashesAndControls",
                       GitError{GitError::Nonzero{"a \"b\" c:\\d\t\x01\x7F\xC2\x9F \xC3\xA9"}},
                       R"(Nonzero { stderr: "a \"b\" c:\\d\t\u{1}\u{7f}\u{9f} )"
                       "\xC3\xA9"
                       R"(" })"},
        DiagnosticCase{"IoGenericError",
                       GitError{GitError::Io{std::make_error_code(std::errc::not_enough_memory)}},
                       R"(Io(generic:12 "Cannot allocate memory"))"}),
    test::CaseName{});

#ifndef _WIN32
// The system category holds errno values here (Win32 error codes on Windows).
TEST(GitErrorDiagnosticTest, IoShowsTheSystemErrorCodeAndMessage) {
  const GitError error{GitError::Io{std::error_code(EPIPE, std::system_category())}};
  EXPECT_EQ(to_diagnostic_string(error), R"(Io(system:32 "Broken pipe"))");
}
#endif

}  // namespace
}  // namespace qel
