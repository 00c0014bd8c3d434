/*
 * Checks two lookups of a program name in a search path. The POSIX lookup returns the ordered list
 * of paths to try, while the Windows one returns the first candidate that a predicate accepts, or
 * a kind of failure. Each runs over a table of named cases, whose fields are the arguments and the
 * expected result. The Windows cases bring their own list of existing files and answer the
 * predicate from it, so no file has to be created.
 */
#include "common/base/process/program_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <string>
#include <vector>

#include "support/named_cases.h"

namespace qel::process {
namespace {

using test::PrintTo;

struct PosixSearchCase {
  std::string name;
  std::string program;
  // Split at colons, and an empty piece counts as an entry: ":/bin::/usr/bin:" has four colons and
  // so five entries.
  std::string path;
  // Compared in order and with repeats, since "git" appears once for each empty entry. An empty
  // list is a success without candidates, not an error.
  std::vector<std::string> expected;
};

class PosixExecCandidatesTest : public ::testing::TestWithParam<PosixSearchCase> {};

TEST_P(PosixExecCandidatesTest, ListsWhatExecvpTries) {
  const PosixSearchCase& c = GetParam();
  const auto candidates = posix_exec_candidates(c.program, c.path);
  // Has to be an ASSERT: the next line dereferences the result, which is only defined when it
  // holds a value.
  ASSERT_TRUE(candidates.has_value()) << candidates.error().message();
  EXPECT_EQ(*candidates, c.expected);
}

// An entry is joined to the name with one slash even if it ends in one, so "/opt/git/" gives
// "/opt/git//git". An empty entry adds no slash and leaves the bare name.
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
  // The limit counts the name alone: with "/usr/bin/" in front the candidate has 264 characters
  // and is still accepted.
  EXPECT_TRUE(posix_exec_candidates(std::string(255, 'g'), "/usr/bin").has_value());
  // A path is not looked up, so the name's length is the system's business.
  EXPECT_TRUE(posix_exec_candidates("/" + std::string(300, 'g'), "/usr/bin").has_value());
}

struct WindowsSearchCase {
  std::string name;
  std::wstring program;
  std::wstring path;
  std::vector<std::wstring> files;  // what exists
  std::expected<std::wstring, ProgramSearchFailure> expected;
};

class WindowsFindProgramTest : public ::testing::TestWithParam<WindowsSearchCase> {};

TEST_P(WindowsFindProgramTest, FindsTheFileToStart) {
  const WindowsSearchCase& c = GetParam();
  const auto is_file = [&c](const std::wstring& candidate) {
    // The whole string must match, so a doubled separator shows up as a failure: "D:/b//git.exe"
    // would not be found in a list holding "D:/b/git.exe".
    return std::ranges::find(c.files, candidate) != c.files.end();
  };
  // Two expected objects are equal only if both hold equal values or both hold equal errors, so
  // this also tells the two kinds of failure apart.
  EXPECT_EQ(windows_find_program(c.program, c.path, is_file), c.expected);
}

// Being std::unexpected, these convert to the table's expected field, where a bare enumerator
// would not.
const std::unexpected<ProgramSearchFailure> kNotFound(ProgramSearchFailure::kNotFound);
const std::unexpected<ProgramSearchFailure> kInvalid(ProgramSearchFailure::kInvalidName);

// A separator or a drive colon makes the name a path, and the search path is then ignored. ".exe"
// is added unless the last component has a dot: "git.cmd" stays, "C:\my.tools\git" gets it. The
// files listed in the kNotFound cases are the wrong answers a mistake would give, such as
// "\git.exe" from joining an empty directory.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowsFindProgramTest,
    ::testing::Values(
        WindowsSearchCase{"FirstDirectoryThatHasIt",
                          L"git",
                          L"C:\\a;C:\\b",
                          {L"C:\\a\\git.exe", L"C:\\b\\git.exe"},
                          L"C:\\a\\git.exe"},
        WindowsSearchCase{"PastDirectoriesWithout",
                          L"git",
                          L"C:\\a;C:\\b",
                          {L"C:\\b\\git.exe"},
                          L"C:\\b\\git.exe"},
        WindowsSearchCase{"QuotedAndEmptyEntries",
                          L"git",
                          L";\"C:\\Program Files\\Git\\cmd\";;",
                          {L"C:\\Program Files\\Git\\cmd\\git.exe"},
                          L"C:\\Program Files\\Git\\cmd\\git.exe"},
        WindowsSearchCase{"EntryEndingInASeparatorGetsNoOther",
                          L"git",
                          L"C:\\a\\;D:/b/",
                          {L"D:/b/git.exe"},
                          L"D:/b/git.exe"},
        WindowsSearchCase{
            "AnExtensionIsKept", L"git.cmd", L"C:\\a", {L"C:\\a\\git.cmd"}, L"C:\\a\\git.cmd"},
        // Never the current directory, which CreateProcessW would search first.
        WindowsSearchCase{"NotTheCurrentDirectory", L"git", L"C:\\a", {L"git.exe"}, kNotFound},
        WindowsSearchCase{"EmptyPathFindsNothing", L"git", L"", {L"\\git.exe"}, kNotFound},
        WindowsSearchCase{"APathIsNotLookedUp",
                          L"C:\\tools\\git",
                          L"C:\\a",
                          {L"C:\\tools\\git.exe", L"C:\\a\\git.exe"},
                          L"C:\\tools\\git.exe"},
        WindowsSearchCase{
            "APathToNothing", L"C:\\tools\\git", L"C:\\a", {L"C:\\a\\git.exe"}, kNotFound},
        WindowsSearchCase{"ADotInADirectoryIsNoExtension",
                          L"C:\\my.tools\\git",
                          L"",
                          {L"C:\\my.tools\\git.exe"},
                          L"C:\\my.tools\\git.exe"},
        WindowsSearchCase{"ADriveIsAPath", L"D:git", L"C:\\a", {L"D:git.exe"}, L"D:git.exe"},
        WindowsSearchCase{"EmptyNameIsInvalid", L"", L"C:\\a", {}, kInvalid},
        WindowsSearchCase{"NulIsInvalid", std::wstring(L"git\0x", 5), L"C:\\a", {}, kInvalid}),
    test::CaseName{});

}  // namespace
}  // namespace qel::process
