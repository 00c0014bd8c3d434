#include "common/base/process/program_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sync_fixtures/named_cases.h"

namespace qel::process {
namespace {

using test::PrintTo;

struct PosixSearchCase {
  std::string name;
  std::string program;
  std::string path;
  std::vector<std::string> expected;
};

class PosixExecCandidatesTest : public ::testing::TestWithParam<PosixSearchCase> {};

TEST_P(PosixExecCandidatesTest, ListsWhatExecvpTries) {
  const PosixSearchCase& c = GetParam();
  const auto candidates = posix_exec_candidates(c.program, c.path);
  ASSERT_TRUE(candidates.has_value()) << candidates.error().message();
  EXPECT_EQ(*candidates, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PosixExecCandidatesTest,
    ::testing::Values(
        PosixSearchCase{"EachDirectoryInOrder",
                        "git",
                        "/usr/local/bin:/usr/bin",
                        {"/usr/local/bin/git", "/usr/bin/git"}},
        PosixSearchCase{"EmptyEntriesAreTheCurrentDirectory",
                        "git",
                        ":/bin::/usr/bin:",
                        {"git", "/bin/git", "git", "/usr/bin/git", "git"}},
        PosixSearchCase{"EmptyPathIsTheCurrentDirectory", "git", "", {"git"}},
        PosixSearchCase{"TrailingSlashKept", "git", "/opt/git/", {"/opt/git//git"}},
        PosixSearchCase{"ANameWithASlashIsItself", "./bin/git", "/usr/bin", {"./bin/git"}},
        PosixSearchCase{"AnAbsoluteNameIsItself", "/usr/bin/git", "/bin", {"/usr/bin/git"}},
        PosixSearchCase{"AnEmptyNameHasNone", "", "/usr/bin", {}}),
    test::CaseName{});

TEST(PosixExecCandidatesTest, ANameLongerThanTheLimitIsRefused) {
  EXPECT_EQ(posix_exec_candidates(std::string(256, 'g'), "/usr/bin").error(),
            std::errc::filename_too_long);
  EXPECT_TRUE(posix_exec_candidates(std::string(255, 'g'), "/usr/bin").has_value());
  // A path is not looked up, so the name's length is the system's business.
  EXPECT_TRUE(posix_exec_candidates("/" + std::string(300, 'g'), "/usr/bin").has_value());
}

}  // namespace
}  // namespace qel::process
