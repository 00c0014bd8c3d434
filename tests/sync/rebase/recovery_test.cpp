// What a working copy's git directory says is in progress, without running git: the reading of
// a ".git" file, the operations of git's in progress, the state of a rebase, and the mark that
// tells the pull's own rebase from a person's.
#include "common/sync/rebase/recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/base/system/environment.h"
#include "common/sync/working_copy/layout.h"
#include "support/named_cases.h"
#include "support/sync_test_support.h"
#include "support/temp_dir.h"
#include "support/test_failure.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// An empty `paths` is an expectation of its own: the text is read and names no directory.
struct GitdirCase {
  const char* name;
  std::string text;
  std::vector<std::string> paths;
};

// GoogleTest finds this overload by the argument's namespace. Going through PrintToString puts
// quotes around the text and escapes its control characters, so a failing case shows its "\r" and
// "\t" instead of sending them to the terminal.
void PrintTo(const GitdirCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.text);
}

class GitdirPathsTest : public ::testing::TestWithParam<GitdirCase> {};

// Whole lists are compared, so a path too many, a path missing or two paths swapped all fail.
TEST_P(GitdirPathsTest, ReadsGitdirLines) {
  EXPECT_EQ(gitdir_paths(GetParam().text), GetParam().paths);
}

using Paths = std::vector<std::string>;

// Blanks are cut around the word and around the path but kept inside the path: " \t gitdir: \t /a
// b \t \n" gives "/a b". A carriage return goes away just before a line feed; alone it stays part
// of the path. A line that does not match is skipped and reading goes on, whereas one invalid byte
// voids the whole text: in InvalidUtf8 the good "/a" of the first line is lost too.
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

// Which operation of git's is in progress, from the entries of a git directory.
struct OperationsCase {
  const char* name;
  std::vector<std::string> directories;
  std::vector<std::pair<std::string, std::string>> files;  // name, content
  // The order counts, since the vectors are compared as they are: a rebase stopped on a merge is
  // expected as kRebase first, then kMerge.
  std::vector<Operation> operations;
};

void PrintTo(const OperationsCase& c, std::ostream* os) {
  *os << c.name;
}

// TestWithParam brings a testing::Test base of its own, which would be a second one beside that of
// the fixture. WithParamInterface adds just the parameter.
class OperationsInProgressTest : public test::WorkDirTest,
                                 public ::testing::WithParamInterface<OperationsCase> {};

// Here `repo_` is handed over as the git directory itself, so the entries lie directly in it with
// no ".git" between.
TEST_P(OperationsInProgressTest, ReadsGitsOwnEntries) {
  const OperationsCase& c = GetParam();
  for (const std::string& dir : c.directories) {
    fs::create_directories(repo_ / dir);
  }
  for (const auto& [name, content] : c.files) {
    test::write_bytes(repo_ / name, content);
  }
  EXPECT_EQ(operations_in_progress(repo_), c.operations);
}

using Ops = std::vector<Operation>;
using Files = std::vector<std::pair<std::string, std::string>>;

INSTANTIATE_TEST_SUITE_P(
    Entries, OperationsInProgressTest,
    ::testing::Values(
        OperationsCase{"Nothing", {"refs", "rebase-other"}, {{"ORIG_HEAD", "x"}}, Ops{}},
        OperationsCase{"RebaseMerge", {"rebase-merge"}, {}, Ops{Operation::kRebase}},
        OperationsCase{"RebaseApply", {"rebase-apply"}, {}, Ops{Operation::kRebase}},
        OperationsCase{"RebaseMarkAsFile", {}, {{"rebase-merge", ""}}, Ops{Operation::kRebase}},
        OperationsCase{
            "Am", {"rebase-apply"}, {{"rebase-apply/applying", ""}}, Ops{Operation::kAm}},
        OperationsCase{"Merge", {}, {{"MERGE_HEAD", "x"}}, Ops{Operation::kMerge}},
        OperationsCase{"CherryPick", {}, {{"CHERRY_PICK_HEAD", "x"}}, Ops{Operation::kCherryPick}},
        OperationsCase{"Revert", {}, {{"REVERT_HEAD", "x"}}, Ops{Operation::kRevert}},
        OperationsCase{"PickSequence",
                       {"sequencer"},
                       {{"sequencer/todo", "pick 1234 a\n"}},
                       Ops{Operation::kCherryPick}},
        OperationsCase{"RevertSequence",
                       {"sequencer"},
                       {{"sequencer/todo", "revert 1234 a\n"}},
                       Ops{Operation::kRevert}},
        OperationsCase{"Bisect", {}, {{"BISECT_LOG", ""}}, Ops{Operation::kBisect}},
        OperationsCase{"RebaseStoppedOnMerge",
                       {"rebase-merge"},
                       {{"MERGE_HEAD", "x"}},
                       Ops{Operation::kRebase, Operation::kMerge}}),
    test::CaseName{});

class GitDirStateTest : public test::WorkDirTest {};

// The steps build on one directory and none cleans up after itself, so their order matters: no
// rebase, then a readable one, then the same directory turned into a git am, then a second
// directory beside it.
TEST_F(GitDirStateTest, RebaseStateIsReadFromEitherBackend) {
  EXPECT_EQ(read_rebase_state(repo_), std::nullopt);
  fs::create_directories(repo_ / "rebase-apply");
  test::write_bytes(repo_ / "rebase-apply" / "head-name", "refs/heads/topic\n");
  // The line end is not part of the value, in either form: "abc\r\n" is read as "abc", just as the
  // "\n" after the branch name is dropped.
  test::write_bytes(repo_ / "rebase-apply" / "orig-head", "abc\r\n");
  EXPECT_EQ(read_rebase_state(repo_), (RebaseState{"refs/heads/topic", "abc"}));
  // "head-name" and "orig-head" are still there and readable; the added marker alone takes the
  // state away.
  test::write_bytes(repo_ / "rebase-apply" / "applying", "");
  EXPECT_EQ(read_rebase_state(repo_), std::nullopt) << "git am is no rebase";

  // A rebase whose state cannot be read is still a rebase, and matches no mark.
  fs::create_directories(repo_ / "rebase-merge");
  // The git am directory from above still stands and does not hide the new one. The result is a
  // state with two empty fields, not nullopt, so a caller can tell "a rebase of unknown origin"
  // from "no rebase".
  EXPECT_EQ(read_rebase_state(repo_), (RebaseState{"", ""}));
}

// A `mark` of nullopt means that the text must be refused as a whole, not read in part.
struct MarkCase {
  const char* name;
  std::string text;
  std::optional<OwnRebaseMark> mark;
};

void PrintTo(const MarkCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.text);
}

class OwnRebaseMarkTest : public ::testing::TestWithParam<MarkCase> {};

TEST_P(OwnRebaseMarkTest, ReadsBackOnlyWhatWasWritten) {
  EXPECT_EQ(parse_own_rebase_mark(GetParam().text), GetParam().mark);
}

// An empty token stands for a mark not yet claimed. Its text has two lines, branch and start; a
// claimed mark has the token as a third.
const OwnRebaseMark kPending{{"refs/heads/main", "abc"}, ""};
const OwnRebaseMark kClaimed{{"refs/heads/main", "abc"}, "0123abcd"};

// A mark is two or three lines, none empty, each ended by "\n" or "\r\n". The closing line feed is
// required, so a text cut short, such as "refs/heads/main\nabc", does not pass for a full one. In
// ControlCharacter one "\r" belongs to the line end and the other is left in the branch name,
// which is refused. NulByte gives its length, 19, because a string built from the bare literal
// would end at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    Texts, OwnRebaseMarkTest,
    ::testing::Values(MarkCase{"Written", own_rebase_mark_text(kPending), kPending},
                      MarkCase{"WrittenWithToken", own_rebase_mark_text(kClaimed), kClaimed},
                      MarkCase{"CrLf", "refs/heads/main\r\nabc\r\n", kPending},
                      MarkCase{"TokenCrLf", "refs/heads/main\r\nabc\r\n0123abcd\r\n", kClaimed},
                      MarkCase{"NoFinalLineFeed", "refs/heads/main\nabc", std::nullopt},
                      MarkCase{"TokenWithoutLineFeed", "refs/heads/main\nabc\n0123", std::nullopt},
                      MarkCase{"OneLine", "refs/heads/main\n", std::nullopt},
                      MarkCase{"EmptyLine", "\nabc\n", std::nullopt},
                      MarkCase{"EmptyToken", "refs/heads/main\nabc\n\n", std::nullopt},
                      MarkCase{"MoreAfter", "refs/heads/main\nabc\n0123\nmore\n", std::nullopt},
                      MarkCase{"ControlCharacter", "refs/heads/main\r\r\nabc\n", std::nullopt},
                      MarkCase{"NulByte", std::string("refs/heads/m\0n\nabc\n", 19), std::nullopt},
                      MarkCase{"Empty", "", std::nullopt}),
    test::CaseName{});

// The pull's own rebase is the one its mark names: before the pull claimed it, a rebase that
// records the mark's branch and start and the strategy option "--theirs"; once claimed, only
// the rebase whose state directory holds the mark's token. A mark that cannot be written makes
// the rebase a person's; a mark that names no rebase in progress is removed.
TEST_F(GitDirStateTest, OwnRebaseIsTheOneTheMarkNames) {
  const RebaseState own{"refs/heads/main", std::string(40, 'a')};
  const fs::path state = repo_ / "rebase-merge";
  // The directory is removed and made anew, which also drops any token a claim left in it; the
  // later steps rely on this to imitate another rebase. Branch and start are not written here: the
  // test passes them to is_own_rebase in the RebaseState.
  const auto start_rebase = [&](std::string_view options) {
    fs::remove_all(state);
    fs::create_directories(state);
    test::write_bytes(state / "strategy_opts", options);
  };
  start_rebase(" --theirs\n");
  EXPECT_FALSE(is_own_rebase(repo_, own)) << "no mark";
  ASSERT_TRUE(write_own_rebase_mark(repo_, own));
  EXPECT_TRUE(is_own_rebase(repo_, own));
  // Each of the next two differs from the mark in one field, so both the branch and the start have
  // to match.
  EXPECT_FALSE(is_own_rebase(repo_, RebaseState{"refs/heads/topic", own.orig_head}));
  EXPECT_FALSE(is_own_rebase(repo_, RebaseState{own.head_name, std::string(40, 'b')}));
  EXPECT_FALSE(is_own_rebase(repo_, RebaseState{"", ""}));
  start_rebase("");
  EXPECT_FALSE(is_own_rebase(repo_, own)) << "a rebase without -X theirs is no pull's";
  start_rebase("'--theirs'\n");  // as later gits quote it
  EXPECT_TRUE(is_own_rebase(repo_, own));
  start_rebase("\"theirs\"\n");  // as git 2.55 writes it, without the dashes
  EXPECT_TRUE(is_own_rebase(repo_, own));
  // The value of the option decides, not the mere presence of the file.
  start_rebase("\"ours\"\n");
  EXPECT_FALSE(is_own_rebase(repo_, own));

  // The directory still says "ours" from the step above, so neither the claim nor the check after
  // it goes by the option. From here on the token decides.
  ASSERT_TRUE(claim_own_rebase(repo_));
  EXPECT_TRUE(is_own_rebase(repo_, own));
  EXPECT_FALSE(claim_own_rebase(repo_)) << "claimed twice";
  // A person's rebase that records the same, in a directory of its own: not the pull's.
  start_rebase(" --theirs\n");
  // Branch, start and option all match again; what is missing is the token, gone with the old
  // directory.
  EXPECT_FALSE(is_own_rebase(repo_, own));
  // is_own_rebase merely answers and leaves the mark alone. own_rebase_in_progress also removes a
  // mark that does not fit, so asking it has an effect on disk.
  EXPECT_TRUE(test::path_exists(repo_ / kOwnRebaseMark));
  EXPECT_FALSE(own_rebase_in_progress(repo_, own));
  EXPECT_FALSE(test::path_exists(repo_ / kOwnRebaseMark)) << "a mark of no rebase stayed";

  // A newly written mark is unclaimed again, so the branch, the start and the " --theirs" still in
  // the directory are enough for a match.
  ASSERT_TRUE(write_own_rebase_mark(repo_, own));
  EXPECT_TRUE(own_rebase_in_progress(repo_, own));
  // With nullopt for the state there is no rebase at all, and the mark goes even though the
  // directory and its options would fit.
  EXPECT_FALSE(own_rebase_in_progress(repo_, std::nullopt));
  EXPECT_FALSE(test::path_exists(repo_ / kOwnRebaseMark));
  remove_own_rebase_mark(repo_);  // none left: nothing happens

  fs::remove_all(state);
  // The failure to write comes back as false and not as an exception.
  EXPECT_FALSE(write_own_rebase_mark(repo_ / "missing", own));
  ASSERT_TRUE(write_own_rebase_mark(repo_, own));
  // The mark itself was just written and is valid; without a state directory there is nowhere for
  // the token to go.
  EXPECT_FALSE(claim_own_rebase(repo_)) << "no rebase to claim";
}

}  // namespace
}  // namespace qel
