// Finding the marks of a rebase in progress without running git: the reading of a ".git" file
// and the look into the git directories it names.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "common/base/system/environment.h"
#include "common/sync/rebase_recovery.h"
#include "common/sync_fixtures/named_cases.h"
#include "common/sync_fixtures/temp_dir.h"
#include "common/sync_fixtures/test_failure.h"
#include "sync_test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// One text for gitdir_paths and the whole result expected from it. An empty paths vector means
// that the text must yield no path at all.
struct GitdirCase {
  const char* name;
  std::string text;
  std::vector<std::string> paths;
};

// googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the struct. PrintToString escapes control characters, which keeps a stray carriage return
// visible in a failure message.
void PrintTo(const GitdirCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.text);
}

class GitdirPathsTest : public ::testing::TestWithParam<GitdirCase> {};

// The vectors are compared whole, so a missing, extra or reordered path fails the case.
TEST_P(GitdirPathsTest, ReadsGitdirLines) {
  EXPECT_EQ(gitdir_paths(GetParam().text), GetParam().paths);
}

using Paths = std::vector<std::string>;

// Only a line feed ends a line: in "/a\rgitdir: /b" the carriage return stays inside a single
// path, while the one before a line feed is dropped. The word must be lower case, come first after
// blanks and touch its colon. Blanks inside a path are kept, as in "/a b". One invalid byte voids
// the whole text: InvalidUtf8 expects no path, although its first line is well formed.
INSTANTIATE_TEST_SUITE_P(
    Lines, GitdirPathsTest,
    ::testing::Values(
        GitdirCase{"Plain", "gitdir: /r/.git/worktrees/w\n", Paths{"/r/.git/worktrees/w"}},
        GitdirCase{"NoFinalLineFeed", "gitdir: /a", Paths{"/a"}},
        GitdirCase{"NoBlankAfterColon", "gitdir:/a\n", Paths{"/a"}},
        GitdirCase{"BlanksAround", " \t gitdir: \t /a b \t \n", Paths{"/a b"}},
        GitdirCase{"CrLf", "gitdir: /a\r\ngitdir: /b\r\n", Paths{"/a", "/b"}},
        GitdirCase{"LoneCarriageReturnIsNoLineEnd", "gitdir: /a\rgitdir: /b\n",
                   Paths{"/a\rgitdir: /b"}},
        GitdirCase{"SeveralLinesInOrder", "gitdir: /first\nother\n\ngitdir: /second\n",
                   Paths{"/first", "/second"}},
        GitdirCase{"RelativePathAsWritten", "gitdir: ../x/.git\n", Paths{"../x/.git"}},
        GitdirCase{"UnicodeBlanksTrimmed", "\u00a0gitdir:\u3000/a\u2003\n", Paths{"/a"}},
        GitdirCase{"Capitals", "GITDIR: /a\nGitdir: /b\n", Paths{}},
        GitdirCase{"BlankBeforeColon", "gitdir : /a\n", Paths{}},
        GitdirCase{"BlankInsideWord", "git dir: /a\n", Paths{}},
        GitdirCase{"WordLater", "# gitdir: /a\n", Paths{}},
        GitdirCase{"EmptyPath", "gitdir:   \n", Paths{}},
        GitdirCase{"NoGitdirLine", "ref: refs/heads/main\n", Paths{}},
        GitdirCase{"Empty", "", Paths{}},
        GitdirCase{"InvalidUtf8", "gitdir: /a\ngitdir: /\xff\n", Paths{}}),
    test::CaseName{});

// A working copy whose ".git" is whatever the test makes it, and git directories beside it.
class LinkedGitdirTest : public test::WorkDirTest {
 protected:
  // A git directory with the given entries made as directories.
  fs::path git_dir(const std::string& name, const std::vector<std::string>& marks) {
    const fs::path dir = temp_->path() / name;
    fs::create_directories(dir);
    for (const auto& mark : marks) {
      fs::create_directory(dir / mark);
    }
    return dir;
  }

  std::string line_for(const fs::path& dir) { return "gitdir: " + path_to_text_lossy(dir); }
};

TEST_F(LinkedGitdirTest, FindsMarkInNamedDirectory) {
  for (const char* mark : {"rebase-merge", "rebase-apply"}) {
    SCOPED_TRACE(mark);
    const fs::path dir = git_dir(std::string("g-") + mark, {mark});
    test::write_bytes(repo_ / ".git", line_for(dir) + "\n");
    EXPECT_TRUE(linked_gitdir_rebase_in_progress(repo_));
  }
}

TEST_F(LinkedGitdirTest, PlainFileAndLinkCountAsMarks) {
  const fs::path with_file = git_dir("with-file", {});
  test::write_bytes(with_file / "rebase-apply", "");
  test::write_bytes(repo_ / ".git", line_for(with_file));
  EXPECT_TRUE(linked_gitdir_rebase_in_progress(repo_));

  // A link counts by what it points to: a dangling one cannot report metadata.
  const fs::path with_link = git_dir("with-link", {});
  std::error_code error;
  fs::create_symlink(temp_->path() / "missing", with_link / "rebase-merge", error);
  if (error) {
    GTEST_SKIP() << "cannot make a symbolic link here: " << error.message();
  }
  test::write_bytes(repo_ / ".git", line_for(with_link));
  EXPECT_FALSE(linked_gitdir_rebase_in_progress(repo_));
  fs::create_directory(temp_->path() / "missing");
  EXPECT_TRUE(linked_gitdir_rebase_in_progress(repo_));
}

TEST_F(LinkedGitdirTest, LooksThroughEveryLine) {
  const fs::path clean = git_dir("clean", {"rebase-other"});
  const fs::path stopped = git_dir("stopped", {"rebase-merge"});
  test::write_bytes(repo_ / ".git", line_for(clean) + "\r\n  " + line_for(stopped) + "  \r\n");
  EXPECT_TRUE(linked_gitdir_rebase_in_progress(repo_));

  test::write_bytes(repo_ / ".git", line_for(clean) + "\n");
  EXPECT_FALSE(linked_gitdir_rebase_in_progress(repo_));

  test::write_bytes(repo_ / ".git", "GITDIR: " + path_to_text_lossy(stopped) + "\n");
  EXPECT_FALSE(linked_gitdir_rebase_in_progress(repo_));
}

TEST_F(LinkedGitdirTest, FalseWithoutReadableGitFile) {
  const fs::path stopped = git_dir("stopped", {"rebase-merge"});
  EXPECT_FALSE(linked_gitdir_rebase_in_progress(repo_)) << "no .git";

  test::write_bytes(repo_ / ".git", line_for(stopped) + "\n\xff\n");
  EXPECT_FALSE(linked_gitdir_rebase_in_progress(repo_)) << "not UTF-8";

  fs::remove(repo_ / ".git");
  fs::create_directories(repo_ / ".git" / "rebase-merge");
  EXPECT_FALSE(linked_gitdir_rebase_in_progress(repo_)) << ".git is a directory";
}

// A relative path in the file is used as written: not resolved against the working copy, so
// it is taken from the current directory like any relative path.
TEST_F(LinkedGitdirTest, RelativePathIsNotResolvedAgainstRepo) {
  const fs::path inner = git_dir("work/inner", {"rebase-merge"});
  test::write_bytes(repo_ / ".git", "gitdir: inner\n");
  EXPECT_FALSE(linked_gitdir_rebase_in_progress(repo_));

  std::error_code error;
  const fs::path from_current = fs::relative(inner, fs::current_path(), error);
  if (error || from_current.empty() || from_current.is_absolute()) {
    GTEST_SKIP() << "no relative path leads from the current directory to the temporary one";
  }
  test::write_bytes(repo_ / ".git", "gitdir: " + path_to_text_lossy(from_current) + "\n");
  EXPECT_TRUE(linked_gitdir_rebase_in_progress(repo_)) << path_to_text_lossy(from_current);
}

// A ".git" file that cannot be read names nothing, and the read error does not escape. Reading
// /proc/self/mem at its start fails with an I/O error although it is a regular file.
TEST_F(LinkedGitdirTest, ReadErrorNamesNothing) {
  const fs::path unreadable = "/proc/self/mem";
  std::error_code error;
  if (!fs::is_regular_file(unreadable, error)) {
    GTEST_SKIP() << "no /proc/self/mem here";
  }
  fs::create_symlink(unreadable, repo_ / ".git", error);
  if (error) {
    GTEST_SKIP() << "cannot make a symbolic link here: " << error.message();
  }
  EXPECT_FALSE(linked_gitdir_rebase_in_progress(repo_));
}

}  // namespace
}  // namespace qel
