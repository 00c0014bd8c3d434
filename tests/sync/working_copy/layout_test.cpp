// Reading what a working copy has checked out from its files, without git: HEAD's text, the
// bounded read of the small git files, and the way to the git directory.
#include "common/sync/working_copy/layout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>

#include "common/base/system/environment.h"
#include "support/named_cases.h"
#include "support/sync_test_support.h"
#include "support/temp_dir.h"
#include "support/test_failure.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Both object id lengths are covered: 40 hex digits for SHA-1 and 64 for SHA-256. The long one
// mixes digits with capital F, so a parser that took only lower-case hex would fail on it.
const std::string kId40(40, 'a');
const std::string kId64 = std::string(32, '0') + std::string(32, 'F');

// An empty `head` means that the text must be refused.
struct HeadCase {
  const char* name;
  std::string text;
  std::optional<Head> head;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HeadCase. PrintToString quotes the text and escapes its control characters, which keeps a "\r\n"
// visible in a failure.
void PrintTo(const HeadCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.text);
}

class ParseHeadTest : public ::testing::TestWithParam<HeadCase> {};

// The ASSERT comes first because the parameter's head is dereferenced below: past it, both sides
// hold a value or neither does.
TEST_P(ParseHeadTest, ReadsAsGitDoes) {
  const std::optional<Head> head = parse_head(GetParam().text);
  ASSERT_EQ(head.has_value(), GetParam().head.has_value());
  if (head) {
    EXPECT_EQ(head->kind, GetParam().head->kind);
    EXPECT_EQ(head->name, GetParam().head->name);
  }
}

Head ref(std::string name) {
  return Head{Head::Kind::kRef, std::move(name)};
}
Head detached(std::string id) {
  return Head{Head::Kind::kDetached, std::move(id)};
}

// Blanks and tabs after "ref:" are skipped and the line end is dropped, but a blank inside the
// name stays: "ref:\t refs/heads/a b\r\n" gives "refs/heads/a b". ShortId fails on its length of
// 39, while NotHex has the right length of 40 and fails on its last character alone.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseHeadTest,
    ::testing::Values(HeadCase{"Ref", "ref: refs/heads/main\n", ref("refs/heads/main")},
                      HeadCase{"RefWithoutBlank", "ref:refs/heads/main", ref("refs/heads/main")},
                      HeadCase{"RefCrLfAndTabs", "ref:\t refs/heads/a b\r\n",
                               ref("refs/heads/a b")},
                      HeadCase{"Detached", kId40 + "\n", detached(kId40)},
                      HeadCase{"DetachedSha256", kId64, detached(kId64)},
                      HeadCase{"EmptyRef", "ref: \n", std::nullopt},
                      HeadCase{"Empty", "", std::nullopt},
                      HeadCase{"ShortId", std::string(39, 'a'), std::nullopt},
                      HeadCase{"NotHex", std::string(39, 'a') + "g", std::nullopt},
                      HeadCase{"CapitalRef", "REF: refs/heads/main", std::nullopt},
                      HeadCase{"LeadingBlank", " ref: refs/heads/main", std::nullopt},
                      HeadCase{"Garbage", "gitdir: /x\n", std::nullopt}),
    test::CaseName{});

// What HEAD of the working copy `repo` names, through its layout.
std::expected<Head, std::string> head_of(const fs::path& repo) {
  // A layout error is passed on as it is, so a test can compare one text whichever of the two
  // reads failed.
  const auto layout = read_layout(repo);
  if (!layout) {
    return std::unexpected(layout.error());
  }
  const SyncOptions options;
  return read_head(*layout, Steps(options, repo));
}

class WorkingCopyTest : public test::WorkDirTest {
 protected:
  // Makes a directory that holds nothing but HEAD. `name` may have several parts, since missing
  // parents are created too; pointing repo_ at the result is left to the caller.
  fs::path git_dir(const std::string& name, const std::string& head_text) {
    const fs::path dir = temp_->path() / name;
    fs::create_directories(dir);
    test::write_bytes(dir / "HEAD", head_text);
    return dir;
  }
};

// The bound is inclusive: exactly kMaxGitFileBytes come back whole, and one byte more gives
// nothing rather than a cut-off text.
TEST_F(WorkingCopyTest, ReadsAtMostTheBound) {
  const fs::path file = temp_->path() / "file";
  const std::string full(kMaxGitFileBytes, 'x');
  test::write_bytes(file, full);
  EXPECT_EQ(read_git_file(file), full);
  test::write_bytes(file, full + "x");
  EXPECT_EQ(read_git_file(file), std::nullopt);
}

// An empty file reads as an empty string, which stays distinct from the nullopt of a missing file
// or a directory.
TEST_F(WorkingCopyTest, OnlyRegularFilesAreRead) {
  EXPECT_EQ(read_git_file(temp_->path() / "missing"), std::nullopt);
  EXPECT_EQ(read_git_file(temp_->path()), std::nullopt);
  test::write_bytes(temp_->path() / "empty", "");
  EXPECT_EQ(read_git_file(temp_->path() / "empty"), "");
}

// A large ".git" file names nothing, whatever its first line says.
TEST_F(WorkingCopyTest, LargeGitFileNamesNothing) {
  const fs::path stopped = git_dir("stopped", "ref: refs/heads/main\n");
  fs::create_directory(stopped / "rebase-merge");
  const std::string line = "gitdir: " + path_to_text_lossy(stopped) + "\n";
  // The padding fills the file up to exactly kMaxGitFileBytes, the largest size still read. The
  // write further down pads by the full bound, so that file is too large by the length of `line`.
  test::write_bytes(repo_ / ".git", line + std::string(kMaxGitFileBytes - line.size(), '\n'));
  // Without a "commondir" file the git directory is its own common directory, so both fields are
  // the same path.
  EXPECT_EQ(read_layout(repo_), (WorkingCopyLayout{stopped, stopped}));
  EXPECT_EQ(head_of(repo_), ref("refs/heads/main"));

  test::write_bytes(repo_ / ".git", line + std::string(kMaxGitFileBytes, '\n'));
  const auto head = head_of(repo_);
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error(), "the \".git\" file cannot be read or is larger than 65536 bytes");
}

TEST_F(WorkingCopyTest, FindsHeadOfOwnOrNamedGitDir) {
  fs::create_directory(repo_ / ".git");
  test::write_bytes(repo_ / ".git" / "HEAD", "ref: refs/heads/own\n");
  EXPECT_EQ(head_of(repo_), ref("refs/heads/own"));
  // The directory has to go first, because ".git" is written as a plain file next.
  fs::remove_all(repo_ / ".git");

  // The first "gitdir:" line counts; a relative path is taken from the working copy, as git
  // takes it.
  const fs::path first = git_dir("work/modules/first", kId40 + "\n");
  const fs::path second = git_dir("second", "ref: refs/heads/second\n");
  // Both lines name a directory with a valid HEAD, so taking the wrong one would show up as
  // refs/heads/second instead of the detached id.
  test::write_bytes(repo_ / ".git",
                    "gitdir: modules/first\ngitdir: " + path_to_text_lossy(second) + "\n");
  EXPECT_EQ(head_of(repo_), detached(kId40));

  test::write_bytes(repo_ / ".git", "gitdir: " + path_to_text_lossy(second) + "\r\n");
  EXPECT_EQ(head_of(repo_), ref("refs/heads/second"));
}

// A linked working copy's git directory names the shared one in "commondir", relative to itself.
TEST_F(WorkingCopyTest, LinkedWorkingCopyNamesItsCommonDir) {
  const fs::path common = temp_->path() / "main" / ".git";
  const fs::path linked = git_dir("main/.git/worktrees/w", "ref: refs/heads/w\n");
  test::write_bytes(linked / "commondir", "../..\n");
  test::write_bytes(repo_ / ".git", "gitdir: " + path_to_text_lossy(linked) + "\n");
  // Paths compare by their elements, without resolving "..", so this also pins that the common
  // directory is joined on unnormalised.
  EXPECT_EQ(read_layout(repo_), (WorkingCopyLayout{linked, linked / "../.."}));
  test::write_bytes(linked / "commondir", path_to_text_lossy(common) + "\r\n");
  EXPECT_EQ(read_layout(repo_), (WorkingCopyLayout{linked, common}));
}

TEST_F(WorkingCopyTest, SymbolicLinkHeadNamesItsTarget) {
  const fs::path dir = repo_ / ".git";
  fs::create_directories(dir / "refs" / "heads");
  std::error_code error;
  // Nothing exists at refs/heads/main, so the link dangles: the ref's name must come from the
  // link's own text, not from following it.
  fs::create_symlink("refs/heads/main", dir / "HEAD", error);
  if (error) {
    GTEST_SKIP() << "cannot make a symbolic link here: " << error.message();
  }
  EXPECT_EQ(head_of(repo_), ref("refs/heads/main"));
  fs::remove(dir / "HEAD");
  fs::create_symlink("../elsewhere", dir / "HEAD");
  EXPECT_EQ(head_of(repo_),
            std::unexpected(std::string("HEAD is a symbolic link that names no ref")));
}

// Each arrangement gets past the check that stopped the one before and fails at the next: no
// ".git", no "gitdir:" line, no such directory, no HEAD, unreadable HEAD text.
TEST_F(WorkingCopyTest, SaysWhyNothingIsCheckedOut) {
  const auto why = [&] {
    // An unexpected success turns into a text as well, so the failed comparison shows which name
    // was read.
    const auto head = head_of(repo_);
    return head ? std::string("read ") + head->name : head.error();
  };
  EXPECT_EQ(why(), "no \".git\" in the working copy");

  test::write_bytes(repo_ / ".git", "ref: refs/heads/main\n");
  EXPECT_EQ(why(), "the \".git\" file names no git directory");

  test::write_bytes(repo_ / ".git", "gitdir: " + path_to_text_lossy(temp_->path() / "none"));
  EXPECT_EQ(why(), "the git directory that the \".git\" file names is not a directory");

  const fs::path headless = git_dir("headless", "");
  // git_dir() writes a HEAD every time, so it is removed again to leave a directory without one.
  fs::remove(headless / "HEAD");
  test::write_bytes(repo_ / ".git", "gitdir: " + path_to_text_lossy(headless));
  EXPECT_EQ(why(), "HEAD of the git directory cannot be read");

  const fs::path garbled = git_dir("garbled", "not a head\n");
  test::write_bytes(repo_ / ".git", "gitdir: " + path_to_text_lossy(garbled));
  EXPECT_EQ(why(), "HEAD names neither a ref nor a commit");
}

}  // namespace
}  // namespace qel
