// sync_branch's default settlement against real git: both sides' text stays in view. Each case
// states the tree after the sync (the file and any conflict copy beside it, by name and
// content), the report's settlements and what status finds.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "qel/sync/status.h"
#include "qel/sync/sync.h"
#include "support/git_fixtures.h"
#include "support/named_cases.h"
#include "support/sync_test_support.h"
#include "support/test_failure.h"
#include "support/tree_ops.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::commit;
using test::delete_path;
using test::git_ok;
using test::git_stdout;
using test::Op;
using test::put_file;
using test::run_test_body;
#ifndef _WIN32
using test::symlink_to;
#endif
using test::Tree;
using test::tree_of;

// What the other machine is called in a copy's name: the host its sync commit names, and the
// time of that commit.
constexpr const char* kRemoteSubject = "laptop: sync 2027-01-04T10:15:30Z";
constexpr const char* kRemoteDate = "@1799057730 +0100";

struct KeepBothCase {
  const char* name;
  std::vector<Op> base;
  std::vector<Op> remote;
  std::vector<Op> local;
  Tree tree;  // after the sync: the file and any copy beside it
  // The settlements reported: path, kind, side kept, copy ("" for none).
  std::vector<std::array<std::string, 4>> report;
};

class KeepBothTest : public test::RemoteGitTest,
                     public ::testing::WithParamInterface<KeepBothCase> {};

TEST_P(KeepBothTest, BothSidesStayInView) {
  const KeepBothCase& c = GetParam();
  run_test_body([&] {
    if (!c.base.empty()) {
      commit(seed_, c.base, "base files");
      git_ok(seed_, {"push", "-q", "origin", branch_});
    }
    const fs::path a = clone("a");
    commit(seed_, c.remote, kRemoteSubject, kRemoteDate);
    git_ok(seed_, {"push", "-q", "origin", branch_});
    commit(a, c.local, "desk: sync 2027-01-04T10:16:00Z");

    SyncReport report;
    const auto synced = sync_branch(a, {}, {.report = &report});
    ASSERT_TRUE(synced.has_value()) << synced.error();
    EXPECT_EQ(tree_of(a), c.tree);
    EXPECT_EQ(git_stdout(a, {"status", "--porcelain", "--untracked-files=all"}), "");
    // The copy went to origin in the same sync.
    EXPECT_EQ(git_stdout(remote_, {"rev-parse", branch_ + "^{tree}"}),
              git_stdout(a, {"rev-parse", "HEAD^{tree}"}));
    // What status shows: the copies found in the tree, the new one among them.
    std::vector<std::string> copies;
    for (const auto& [path, content] : c.tree) {
      if (path.find("conflict") != std::string::npos) {
        copies.push_back(path.substr(0, path.find("/")));
      }
    }
    EXPECT_EQ(find_conflict_copies(a), copies);
    ASSERT_EQ(report.settlements.size(), c.report.size());
    for (std::size_t i = 0; i < c.report.size(); ++i) {
      const Settlement& got = report.settlements[i];
      SCOPED_TRACE(got.path);
      EXPECT_EQ(got.path, c.report[i][0]);
      EXPECT_EQ(got.kind, c.report[i][1]);
      EXPECT_EQ(to_string(got.kept), c.report[i][2]);
      EXPECT_EQ(got.copy, c.report[i][3]);
      EXPECT_EQ(got.other_side, got.copy.empty() ? "" : "laptop");
    }
  });
}

const std::string kJsonBase = "{\n  \"a\": 1\n}\n";
const std::string kJsonRemote = "{\n  \"b\": 2,\n  \"a\": 1\n}\n";
const std::string kJsonLocal = "{\n  \"a\": 1,\n  \"c\": 3\n}\n";

std::vector<KeepBothCase> keep_both_cases() {
  std::vector<KeepBothCase> cases = {
      // Lines added at the end on both sides: origin's first, then the local ones.
      KeepBothCase{"AppendedOnBothSides",
                   {put_file("log.md", "# log\n")},
                   {put_file("log.md", "# log\nfrom laptop\n")},
                   {put_file("log.md", "# log\nfrom desk\n")},
                   {{"log.md", "# log\nfrom laptop\nfrom desk\n"}},
                   {{"log.md", "insertions", "both", ""}}},
      KeepBothCase{"InsertedAtOnePlaceInTheMiddle",
                   {put_file("n.md", "# a\n\n# b\n")},
                   {put_file("n.md", "# a\nr1\nr2\n\n# b\n")},
                   {put_file("n.md", "# a\nl1\n\n# b\n")},
                   {{"n.md", "# a\nr1\nr2\nl1\n\n# b\n"}},
                   {{"n.md", "insertions", "both", ""}}},
      // The same line changed on both sides: the local line in the file, origin's in a copy
      // that differs only there (the change elsewhere is in both).
      KeepBothCase{"SameLineChanged",
                   {put_file("f.md", "1\n2\n3\n4\n5\n")},
                   {put_file("f.md", "1\nR\n3\n4\nR5\n")},
                   {put_file("f.md", "1\nL\n3\n4\n5\n")},
                   {{"f (conflict laptop 2027-01-04 101530).md", "1\nR\n3\n4\nR5\n"},
                    {"f.md", "1\nL\n3\n4\nR5\n"}},
                   {{"f.md", "content", "local", "f (conflict laptop 2027-01-04 101530).md"}}},
      // The same line inserted on both sides is kept once: nothing to settle.
      KeepBothCase{"SameLineInserted",
                   {put_file("n.md", "a\nb\n")},
                   {put_file("n.md", "a\nsame\nb\n")},
                   {put_file("n.md", "a\nsame\nb\n"), put_file("own.md", "own\n")},
                   {{"n.md", "a\nsame\nb\n"}, {"own.md", "own\n"}},
                   {}},
      // Structured files are never merged by lines, even where the lines would not overlap.
      KeepBothCase{
          "JsonKeysAddedOnBothSides",
          {put_file("s.json", kJsonBase)},
          {put_file("s.json", kJsonRemote)},
          {put_file("s.json", kJsonLocal)},
          {{"s.json", kJsonLocal}, {"s.json.conflict-laptop-20270104-101530", kJsonRemote}},
          {{"s.json", "structured", "local", "s.json.conflict-laptop-20270104-101530"}}},
      KeepBothCase{
          "YamlListAppendedOnBothSides",
          {put_file("c.yaml", "- a\n")},
          {put_file("c.yaml", "- a\n- r\n")},
          {put_file("c.yaml", "- a\n- l\n")},
          {{"c.yaml", "- a\n- l\n"}, {"c.yaml.conflict-laptop-20270104-101530", "- a\n- r\n"}},
          {{"c.yaml", "structured", "local", "c.yaml.conflict-laptop-20270104-101530"}}},
      KeepBothCase{"BinaryChangedOnBothSides",
                   {put_file("p.png", std::string("a\0b", 3))},
                   {put_file("p.png", std::string("R\0b", 3))},
                   {put_file("p.png", std::string("L\0b", 3))},
                   {{"p.png", std::string("L\0b", 3)},
                    {"p.png.conflict-laptop-20270104-101530", std::string("R\0b", 3)}},
                   {{"p.png", "binary", "local", "p.png.conflict-laptop-20270104-101530"}}},
      KeepBothCase{
          "AddedOnBothSides",
          {},
          {put_file("n.txt", "remote\n")},
          {put_file("n.txt", "local\n")},
          {{"n (conflict laptop 2027-01-04 101530).txt", "remote\n"}, {"n.txt", "local\n"}},
          {{"n.txt", "add/add", "local", "n (conflict laptop 2027-01-04 101530).txt"}}},
      // A conflict in a conflict copy: the local one stays, and no copy of a copy is made.
      KeepBothCase{"ConflictInAConflictCopy",
                   {put_file("f (conflict desk 2027-01-01 090000).md", "1\n2\n3\n")},
                   {put_file("f (conflict desk 2027-01-01 090000).md", "1\nR\n3\n")},
                   {put_file("f (conflict desk 2027-01-01 090000).md", "1\nL\n3\n")},
                   {{"f (conflict desk 2027-01-01 090000).md", "1\nL\n3\n"}},
                   {{"f (conflict desk 2027-01-01 090000).md", "content", "local", ""}}},
      // Never a copy identical to one already there.
      KeepBothCase{
          "CopyLikeOneAlreadyThere",
          {put_file("f.md", "1\n2\n3\n"),
           put_file("f (conflict laptop 2027-01-01 090000).md", "1\nR\n3\n")},
          {put_file("f.md", "1\nR\n3\n")},
          {put_file("f.md", "1\nL\n3\n")},
          {{"f (conflict laptop 2027-01-01 090000).md", "1\nR\n3\n"}, {"f.md", "1\nL\n3\n"}},
          {{"f.md", "content", "local", ""}}},
      // A copy of another version already holds the name the new one would get (the same side,
      // the same second): the new one gets a number, and neither is written over.
      KeepBothCase{"NameOfTheCopyTaken",
                   {put_file("f.md", "1\n2\n3\n"),
                    put_file("f (conflict laptop 2027-01-04 101530).md", "other\n")},
                   {put_file("f.md", "1\nR\n3\n")},
                   {put_file("f.md", "1\nL\n3\n")},
                   {{"f (conflict laptop 2027-01-04 101530).md", "other\n"},
                    {"f (conflict laptop-2 2027-01-04 101530).md", "1\nR\n3\n"},
                    {"f.md", "1\nL\n3\n"}},
                   {{"f.md", "content", "local", "f (conflict laptop-2 2027-01-04 101530).md"}}},
      // A directory against a file: the local file at the path, origin's directory beside it.
      KeepBothCase{"DirectoryAgainstAFile",
                   {},
                   {put_file("d/f", "remote\n")},
                   {put_file("d", "local\n")},
                   {{"d", "local\n"}, {"d.conflict-laptop-20270104-101530/f", "remote\n"}},
                   {{"d", "file/directory", "local", "d.conflict-laptop-20270104-101530"}}},
      // A change against a deletion: the change stays, and there is nothing to copy.
      KeepBothCase{"ChangeAgainstDeletion",
                   {put_file("f.md", "1\n2\n")},
                   {delete_path("f.md")},
                   {put_file("f.md", "1\nL\n")},
                   {{"f.md", "1\nL\n"}},
                   {{"f.md", "modify/delete", "local", ""}}},
      // A merge driver the repository sets is honoured as git honours it.
      KeepBothCase{"UnionAttributeOfTheRepository",
                   {put_file(".gitattributes", "*.log merge=union\n"), put_file("x.log", "1\n2\n")},
                   {put_file("x.log", "1\nR\n")},
                   {put_file("x.log", "1\nL\n")},
                   {{".gitattributes", "*.log merge=union\n"}, {"x.log", "1\nR\nL\n"}},
                   {}}};
#ifndef _WIN32
  cases.push_back(
      KeepBothCase{"FileAgainstASymbolicLink",
                   {},
                   {put_file("d", "remote\n")},
                   {symlink_to("d", "base.txt")},
                   {{"d", "-> base.txt"}, {"d.conflict-laptop-20270104-101530", "remote\n"}},
                   {{"d", "distinct types", "local", "d.conflict-laptop-20270104-101530"}}});
#endif
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, KeepBothTest, ::testing::ValuesIn(keep_both_cases()),
                         test::CaseName{});

}  // namespace
}  // namespace qel
