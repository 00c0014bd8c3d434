// The names of conflict copies from tables: the name a copy gets, the shapes that make a name a
// copy, who the other side is, and the walk that finds copies in a plain directory tree.
#include "common/sync/settlement/conflict_copies.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "qel/sync/status.h"
#include "support/named_cases.h"
#include "support/sync_test_support.h"
#include "support/test_files.h"

namespace qel {
namespace {

using test::PrintTo;

constexpr std::int64_t kMonday = 1799057730;  // 2027-01-04T10:15:30Z

// The side is a std::string because one case builds it from a byte count and others repeat a
// character; the time is in seconds since 1970, and copy is the whole expected path.
struct NameCase {
  const char* name;
  const char* path;
  std::string side;
  std::int64_t at;
  const char* copy;
};

class ConflictCopyNameTest : public ::testing::TestWithParam<NameCase> {};

// Ties the two functions together: a name that conflict_copy_name makes must be recognised by
// is_conflict_copy, or the walk would miss it, while the path it was made from must not be.
TEST_P(ConflictCopyNameTest, BesideThePathAndFoundAgainAsACopy) {
  const std::string copy = conflict_copy_name(GetParam().path, GetParam().side, GetParam().at);
  EXPECT_EQ(copy, GetParam().copy);
  EXPECT_TRUE(is_conflict_copy(copy)) << copy;
  EXPECT_FALSE(is_conflict_copy(GetParam().path)) << GetParam().path;
}

// A file with a note extension gets " (conflict side date time)" before that extension, so it
// still opens as a note. Any other file gets ".conflict-side-date-time" at its very end. Only the
// last extension decides: "notes.md.gz" takes the second form, and so does ".md", which has no
// stem. Times are in UTC, so 0 becomes "1970-01-01 000000". In the side, each unsafe or control
// character and each leading dot turns into one dash, an empty side becomes "unknown", and at most
// 40 bytes are kept without splitting a character: 39 bytes plus a two-byte one would be 41, so 39
// remain.
INSTANTIATE_TEST_SUITE_P(
    Paths, ConflictCopyNameTest,
    ::testing::Values(
        NameCase{"NoteInADirectory", "notes/todo.md", "laptop", kMonday,
                 "notes/todo (conflict laptop 2027-01-04 101530).md"},
        NameCase{"NoteAtTheTop", "todo.txt", "laptop", kMonday,
                 "todo (conflict laptop 2027-01-04 101530).txt"},
        NameCase{"NoteExtensionInAnyCaseKeptAsItIs", "a/b/Plan.MarkDown", "desk", kMonday,
                 "a/b/Plan (conflict desk 2027-01-04 101530).MarkDown"},
        NameCase{"NoteWithDotsInItsStem", "v1.2 notes.org", "desk", kMonday,
                 "v1.2 notes (conflict desk 2027-01-04 101530).org"},
        NameCase{"EveryNoteExtension", "x.wiki", "h", 0, "x (conflict h 1970-01-01 000000).wiki"},
        NameCase{"StructuredFile", "settings.json", "laptop", kMonday,
                 "settings.json.conflict-laptop-20270104-101530"},
        NameCase{"OnlyTheLastExtensionCounts", "d/notes.md.gz", "laptop", kMonday,
                 "d/notes.md.gz.conflict-laptop-20270104-101530"},
        NameCase{"DotFileNamedLikeAnExtension", ".md", "laptop", kMonday,
                 ".md.conflict-laptop-20270104-101530"},
        NameCase{"NoExtension", "bin/Makefile", "laptop", 946684799,
                 "bin/Makefile.conflict-laptop-19991231-235959"},
        NameCase{"UnsafeCharactersOfTheSide", "a.md", "x/y\\z:*?\"<>|w", kMonday,
                 "a (conflict x-y-z-------w 2027-01-04 101530).md"},
        NameCase{"ControlCharactersOfTheSide", "a.bin", std::string("tab\there\x7f\n", 10), kMonday,
                 "a.bin.conflict-tab-here---20270104-101530"},
        NameCase{"LeadingDotsOfTheSideOnly", "a.md", "..my.host.", kMonday,
                 "a (conflict --my.host. 2027-01-04 101530).md"},
        NameCase{"EmptySide", "a.md", "", kMonday, "a (conflict unknown 2027-01-04 101530).md"},
        NameCase{"SideOfFortyBytesKept", "a.bin", std::string(40, 'h'), kMonday,
                 "a.bin.conflict-hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh-20270104-101530"},
        // 39 bytes and a two-byte character: the character does not fit and goes whole.
        NameCase{"LongSideCutAtACharacter", "a.bin", std::string(39, 'h') + "\xC3\xA9xyz", kMonday,
                 "a.bin.conflict-hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh-20270104-101530"},
        NameCase{"SideThatIsNotUtf8", "a.md", "pc\xff", kMonday,
                 "a (conflict pc\xEF\xBF\xBD 2027-01-04 101530).md"}),
    test::CaseName{});

struct ShapeCase {
  const char* name;
  const char* path;
  bool copy;
};

class IsConflictCopyTest : public ::testing::TestWithParam<ShapeCase> {};

// The answer comes from the text alone; none of these paths exists on disk.
TEST_P(IsConflictCopyTest, ByTheShapeOfTheLastPart) {
  EXPECT_EQ(is_conflict_copy(GetParam().path), GetParam().copy) << GetParam().path;
}

// The true cases show how loose the side is: it may hold blanks, parentheses or dashes, so the
// date and time have to be matched from the end of the name. The false cases each break one part:
// a missing stem or side, a digit too many or too few, the letter O in place of a zero, or text
// after the time. The parenthesised form also needs a note extension, so the same name ending in
// ".json" is no copy.
INSTANTIATE_TEST_SUITE_P(
    Names, IsConflictCopyTest,
    ::testing::Values(
        ShapeCase{"Note", "todo (conflict laptop 2027-01-04 101530).md", true},
        ShapeCase{"NoteUpperCaseExtension", "d/todo (conflict laptop 2027-01-04 101530).TXT", true},
        ShapeCase{"NoteSideWithBlanksAndParentheses",
                  "t (conflict my (old) pc 2027-01-04 101530).rst", true},
        ShapeCase{"NoteCopyOfACopy",
                  "t (conflict a 2027-01-04 101530) (conflict b 2027-01-05 101530).md", true},
        ShapeCase{"Other", "settings.json.conflict-laptop-20270104-101530", true},
        ShapeCase{"OtherSideWithDashes", "d/e/x.conflict-my-host-20270104-101530", true},
        ShapeCase{"NoteShapeWithAnotherExtension", "data (conflict a 2027-01-04 101530).json",
                  false},
        ShapeCase{"NoteWithoutStem", " (conflict laptop 2027-01-04 101530).md", false},
        ShapeCase{"NoteWithoutSide", "todo (conflict  2027-01-04 101530).md", false},
        ShapeCase{"NoteTimeTooShort", "todo (conflict laptop 2027-01-04 10153).md", false},
        ShapeCase{"NoteDateTooLong", "todo (conflict laptop 02027-01-04 101530).md", false},
        ShapeCase{"NoteLetterForADigit", "todo (conflict laptop 2027-01-O4 101530).md", false},
        ShapeCase{"NoteWithoutParenthesis", "todo (conflict laptop 2027-01-04 101530.md", false},
        ShapeCase{"OtherWithoutName", ".conflict-laptop-20270104-101530", false},
        ShapeCase{"OtherWithoutSide", "a.json.conflict--20270104-101530", false},
        ShapeCase{"OtherDateTooShort", "a.json.conflict-laptop-2027014-101530", false},
        ShapeCase{"OtherTimeTooLong", "a.json.conflict-laptop-20270104-1015301", false},
        ShapeCase{"OtherWithAnExtensionAfter", "a.json.conflict-laptop-20270104-101530.bak", false},
        ShapeCase{"OnlyADirectoryLooksLikeACopy", "a.conflict-x-20270104-101530/notes.md", false},
        ShapeCase{"PlainNote", "notes/todo.md", false}, ShapeCase{"Empty", "", false}),
    test::CaseName{});

// subject and author are those of the commit on the other side; side is the name expected for it.
struct SideCase {
  const char* name;
  const char* subject;
  const char* author;
  const char* side;
};

class OtherSideOfTest : public ::testing::TestWithParam<SideCase> {};

TEST_P(OtherSideOfTest, HostOfASyncCommitElseItsAuthor) {
  EXPECT_EQ(other_side_of(GetParam().subject, GetParam().author), GetParam().side);
}

// The mark is ": sync " with its closing blank, and the first one in the subject's first line
// splits it: "a: sync b: sync c" gives "a". Without a mark, or with nothing before it, the author
// is used instead. Both are trimmed, so "  desk pc " gives "desk pc". When nothing is known the
// result is empty, which conflict_copy_name then writes as "unknown".
INSTANTIATE_TEST_SUITE_P(
    Commits, OtherSideOfTest,
    ::testing::Values(
        SideCase{"SyncCommit", "laptop: sync 2027-01-04T10:15:30Z", "Ann", "laptop"},
        SideCase{"HostTrimmed", "  desk pc : sync 2027-01-04T10:15:30Z", "Ann", "desk pc"},
        SideCase{"FirstMarkCounts", "a: sync b: sync c", "Ann", "a"},
        SideCase{"CommitOfAPerson", "fix the shopping list", "Ann Author ", "Ann Author"},
        SideCase{"NoHostBeforeTheMark", ": sync 2027-01-04T10:15:30Z", "Ann", "Ann"},
        SideCase{"MarkWithoutItsBlank", "laptop: sync", "Ann", "Ann"},
        SideCase{"OnlyTheFirstLine", "notes\nlaptop: sync 2027-01-04T10:15:30Z", "Ann", "Ann"},
        SideCase{"NothingKnown", "", "", ""}),
    test::CaseName{});

// A working tree of plain files: copies at the top and deeper, in a directory named like a
// copy, a git directory (the top's and a nested one) whose files are never counted.
class FindConflictCopiesTest : public test::WorkDirTest {
 protected:
  // Makes the parent directories first, since writing a file does not create them. The content is
  // the same everywhere because the name alone makes a copy.
  void add(const std::string& path) const {
    std::filesystem::create_directories((repo_ / path).parent_path());
    test::write_bytes(repo_ / path, "x\n");
  }
};

TEST_F(FindConflictCopiesTest, ListsTheCopiesOfTheTreeSorted) {
  for (const char* path :
       {"notes/todo.md", "notes/todo (conflict laptop 2027-01-04 101530).md", "settings.json",
        "settings.json.conflict-laptop-20270104-101530", "b (conflict x 2027-01-04 101530).txt",
        "d.conflict-x-20270104-101530/inner.conflict-y-20270104-101530",
        ".git/objects/x.conflict-a-20270104-101530",
        "vendor/lib/.git/y (conflict a 2027-01-04 101530).md",
        "vendor/lib/z.conflict-a-20270104-101530"}) {
    add(path);
  }
  std::filesystem::create_directories(repo_ / "empty (conflict a 2027-01-04 101530).md");
  // Paths come back relative to the tree, with forward slashes and sorted, so the whole list can
  // be compared at once. Both names under a ".git" directory are absent, at the top and in
  // vendor/lib, while the copy beside the nested ".git" is still found: only the git directory is
  // skipped, not the repository around it.
  EXPECT_EQ(find_conflict_copies(repo_),
            (std::vector<std::string>{"b (conflict x 2027-01-04 101530).txt",
                                      "d.conflict-x-20270104-101530",
                                      "notes/todo (conflict laptop 2027-01-04 101530).md",
                                      "settings.json.conflict-laptop-20270104-101530",
                                      "vendor/lib/z.conflict-a-20270104-101530"}));
}

TEST_F(FindConflictCopiesTest, NothingInATreeWithoutCopiesOrWithoutTree) {
  add("notes/todo.md");
  EXPECT_EQ(find_conflict_copies(repo_), std::vector<std::string>{});
  // A directory that does not exist gives an empty list, not an error, so callers need not check
  // for it first.
  EXPECT_EQ(find_conflict_copies(repo_ / "missing"), std::vector<std::string>{});
}

#ifndef _WIN32
// A symbolic link is a file of the tree: one named like a copy counts, one to a directory is not
// followed (here it would find the same copy twice).
TEST_F(FindConflictCopiesTest, FollowsNoSymbolicLink) {
  add("real/a.conflict-x-20270104-101530");
  std::filesystem::create_directory_symlink(repo_ / "real", repo_ / "link");
  // The relative target is resolved from the link's own directory, so this link leads to the
  // directory "real". It is listed all the same, because its own name has the shape of a copy.
  // Walking into "link" would add a third entry, "link/a.conflict-x-20270104-101530".
  std::filesystem::create_symlink("real", repo_ / "l.conflict-x-20270104-101530");
  EXPECT_EQ(find_conflict_copies(repo_),
            (std::vector<std::string>{"l.conflict-x-20270104-101530",
                                      "real/a.conflict-x-20270104-101530"}));
}
#endif

}  // namespace
}  // namespace qel
