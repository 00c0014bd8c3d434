// Conflicts through pull_branch and sync_branch's local-wins settlement against real git: every
// kind git reports is settled, by both engines alike (the tree after the pull and the report's
// settlements, from one table); text typed while a rebase that an earlier pull left waits is
// kept before that rebase is undone; and a person's rebase after they undid the pull's is never
// taken for the pull's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/base/system/environment.h"
#include "common/sync/rebase/recovery.h"
#include "qel/sync/push_pull.h"
#include "qel/sync/status.h"
#include "qel/sync/sync.h"
#include "qel/sync_settings/settings_file.h"
#include "support/git_fixtures.h"
#include "support/left_rebase.h"
#include "support/named_cases.h"
#include "support/sync_test_support.h"
#include "support/test_failure.h"
#include "support/tree_ops.h"

namespace qel {
namespace {

using test::PrintTo;

namespace fs = std::filesystem;
using test::commit;
using test::commit_file;
using test::delete_path;
using test::git_ok;
using test::git_output;
using test::git_stdout;
using test::Op;
using test::path_exists;
using test::put_file;
using test::read_text;
using test::rename_path;
using test::run_test_body;
#ifndef _WIN32
using test::symlink_to;
#endif
using test::Tree;
using test::tree_of;

// A settlement the report must hold. Without `other_path` the report names no other commit;
// with it, `git show <other commit>:<shown>` (shown: other_path unless given) prints
// `other_text`.
struct Expected {
  std::string path;
  std::string kind;
  SettledSide kept;
  std::string other_path{};
  std::string other_text{};
  std::string shown{};
};

struct ConflictCase {
  const char* name;
  std::vector<Op> base;                // committed and pushed before the clone
  std::vector<Op> remote;              // one commit, pushed by another machine
  std::vector<std::vector<Op>> local;  // the clone's commits
  Tree tree;                           // after the pull
  std::vector<Expected> report;
};

// The case arranged and pulled by `pull` (the engine under test), then checked against the
// case's tree and report.
class ConflictKindsTest : public test::RemoteGitTest,
                          public ::testing::WithParamInterface<ConflictCase> {
 protected:
  template <typename Pull>
  void settles_and_reports(const Pull& pull) {
    const ConflictCase& c = GetParam();
    run_test_body([&] {
      if (!c.base.empty()) {
        commit(seed_, c.base, "base files");
        git_ok(seed_, {"push", "-q", "origin", branch_});
      }
      const fs::path a = clone("a");
      commit(seed_, c.remote, "remote change");
      git_ok(seed_, {"push", "-q", "origin", branch_});
      for (std::size_t i = 0; i < c.local.size(); ++i) {
        commit(a, c.local[i], "local change " + std::to_string(i + 1));
      }

      SyncReport report;
      const auto pulled = pull(a, report);
      ASSERT_TRUE(pulled.has_value()) << pulled.error();

      EXPECT_EQ(tree_of(a), c.tree);
      EXPECT_EQ(git_stdout(a, {"status", "--porcelain", "--untracked-files=all"}), "");
      EXPECT_EQ(test::current_branch(a), branch_);
      EXPECT_FALSE(path_exists(a / ".git" / "rebase-merge"));
      EXPECT_FALSE(path_exists(a / ".git" / kOwnRebaseMark));
      EXPECT_EQ(
          git_output(a, {"merge-base", "--is-ancestor", "refs/remotes/origin/" + branch_, "HEAD"})
              .status,
          0)
          << "the remote's commit is not in the branch";
      EXPECT_EQ(load_sync_settings().consecutive_failures, 0U);

      ASSERT_EQ(report.settlements.size(), c.report.size());
      for (std::size_t i = 0; i < c.report.size(); ++i) {
        const Settlement& got = report.settlements[i];
        const Expected& want = c.report[i];
        SCOPED_TRACE(want.path);
        EXPECT_EQ(got.path, want.path);
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.kept, want.kept) << to_string(got.kept);
        EXPECT_EQ(got.other_path, want.other_path);
        EXPECT_EQ(got.other_commit.empty(), want.other_path.empty()) << got.other_commit;
        if (!got.other_commit.empty()) {
          const std::string shown = want.shown.empty() ? want.other_path : want.shown;
          EXPECT_EQ(git_output(a, {"show", got.other_commit + ":" + shown}).stdout_bytes,
                    want.other_text);
        }
      }
    });
  }
};

TEST_P(ConflictKindsTest, PullSettlesAndReports) {
  settles_and_reports([&](const fs::path& a, SyncReport& report) {
    return pull_branch(branch_, a, {.report = &report});
  });
}

// The sync computes the new branch in git's object store: every kind settles to the same tree
// and the same report as the pull's rebase gives, and no rebase or stash is left.
TEST_P(ConflictKindsTest, SyncSettlesAsThePullDoes) {
  settles_and_reports([&](const fs::path& a, SyncReport& report) {
    const auto synced = sync_branch(a, {.mode = SyncMode::kPull},
                                    {.conflicts = ConflictRules::kLocalWins, .report = &report});
    EXPECT_EQ(git_output(a, {"stash", "list"}).stdout_bytes, "");
    return synced;
  });
}

constexpr SettledSide kLocal = SettledSide::kLocal;
constexpr SettledSide kRemote = SettledSide::kRemote;
constexpr SettledSide kBoth = SettledSide::kBoth;
const std::string kSix = "1\n2\n3\n4\n5\n6\n";

std::vector<ConflictCase> conflict_cases() {
  std::vector<ConflictCase> cases = {
      // -X theirs settles the hunks both sides changed; the remote's version stays in its tip.
      ConflictCase{"SameLine",
                   {put_file("f.txt", "1\n2\n3\n")},
                   {put_file("f.txt", "1\nR\n3\n")},
                   {{put_file("f.txt", "1\nL\n3\n")}},
                   {{"f.txt", "1\nL\n3\n"}},
                   {{"f.txt", "content", kLocal, "f.txt", "1\nR\n3\n"}}},
      ConflictCase{"AddAdd",
                   {},
                   {put_file("n.txt", "remote\n")},
                   {{put_file("n.txt", "local\n")}},
                   {{"n.txt", "local\n"}},
                   {{"n.txt", "add/add", kLocal, "n.txt", "remote\n"}}},
      ConflictCase{"Binary",
                   {put_file("b.bin", std::string("a\0b", 3))},
                   {put_file("b.bin", std::string("R\0b", 3))},
                   {{put_file("b.bin", std::string("L\0b", 3))}},
                   {{"b.bin", std::string("L\0b", 3)}},
                   {{"b.bin", "binary", kLocal, "b.bin", std::string("R\0b", 3)}}},
      // A change beats a deletion, whichever side made either.
      ConflictCase{"ModifyDelete",
                   {put_file("f.txt", "1\n2\n3\n")},
                   {delete_path("f.txt")},
                   {{put_file("f.txt", "1\nL\n3\n")}},
                   {{"f.txt", "1\nL\n3\n"}},
                   {{"f.txt", "modify/delete", kLocal}}},
      ConflictCase{"DeleteModify",
                   {put_file("f.txt", "1\n2\n3\n")},
                   {put_file("f.txt", "1\nR\n3\n")},
                   {{delete_path("f.txt")}},
                   {{"f.txt", "1\nR\n3\n"}},
                   {{"f.txt", "delete/modify", kRemote}}},
      ConflictCase{"RenameDelete",
                   {put_file("f.txt", kSix)},
                   {rename_path("f.txt", "g.txt")},
                   {{delete_path("f.txt")}},
                   {{"g.txt", kSix}},
                   {{"g.txt", "delete/modify", kRemote}}},
      ConflictCase{"DeleteRename",
                   {put_file("f.txt", kSix)},
                   {delete_path("f.txt")},
                   {{rename_path("f.txt", "g.txt")}},
                   {{"g.txt", kSix}},
                   {{"g.txt", "modify/delete", kLocal}}},
      // git follows the rename itself: nothing to settle.
      ConflictCase{"RenameModify",
                   {put_file("f.txt", kSix)},
                   {rename_path("f.txt", "g.txt")},
                   {{put_file("f.txt", "1\nL\n3\n4\n5\n6\n")}},
                   {{"g.txt", "1\nL\n3\n4\n5\n6\n"}},
                   {}},
      // Both names stay.
      ConflictCase{"RenameRename",
                   {put_file("f.txt", kSix)},
                   {rename_path("f.txt", "g.txt")},
                   {{rename_path("f.txt", "h.txt")}},
                   {{"g.txt", kSix}, {"h.txt", kSix}},
                   {{"g.txt", "rename/rename", kBoth}, {"h.txt", "rename/rename", kBoth}}},
      // A file added into a directory the other side renamed goes where git suggests.
      ConflictCase{"FileLocation",
                   {put_file("a/one", "1\n")},
                   {rename_path("a", "b")},
                   {{put_file("a/new", "new\n")}},
                   {{"b/new", "new\n"}, {"b/one", "1\n"}},
                   {{"b/new", "file location", kLocal}}},
      // The local one stays at the path; the remote's is in the commit the rebase stood on.
      ConflictCase{"FileDirectory",
                   {},
                   {put_file("d", "remote\n")},
                   {{put_file("d/x", "local\n")}},
                   {{"d/x", "local\n"}},
                   {{"d", "file/directory", kLocal, "d", "remote\n"}}},
      ConflictCase{"DirectoryFile",
                   {},
                   {put_file("d/f", "remote\n")},
                   {{put_file("d", "local\n")}},
                   {{"d", "local\n"}},
                   {{"d", "file/directory", kLocal, "d", "remote\n", "d/f"}}},
      // Two local commits stop the rebase twice; hunks come first in the report.
      ConflictCase{
          "TwoStopsAndHunks",
          {put_file("f.txt", "1\n2\n3\n"), put_file("g.txt", "g\n"), put_file("h.txt", "h\n")},
          {delete_path("f.txt"), put_file("g.txt", "remote g\n"), put_file("h.txt", "remote h\n")},
          {{put_file("f.txt", "1\nL\n3\n"), put_file("h.txt", "local h\n")},
           {delete_path("g.txt")}},
          {{"f.txt", "1\nL\n3\n"}, {"g.txt", "remote g\n"}, {"h.txt", "local h\n"}},
          {{"h.txt", "content", kLocal, "h.txt", "remote h\n"},
           {"f.txt", "modify/delete", kLocal},
           {"g.txt", "delete/modify", kRemote}}}};
#ifndef _WIN32
  // (The Windows git kit makes no symbolic links.)
  cases.insert(cases.end(), {ConflictCase{"FileLink",
                                          {},
                                          {put_file("d", "remote\n")},
                                          {{symlink_to("d", "base.txt")}},
                                          {{"d", "-> base.txt"}},
                                          {{"d", "distinct types", kLocal, "d", "remote\n"}}},
                             ConflictCase{"LinkFile",
                                          {},
                                          {symlink_to("d", "base.txt")},
                                          {{put_file("d", "local\n")}},
                                          {{"d", "local\n"}},
                                          {{"d", "distinct types", kLocal, "d", "base.txt"}}}});
#endif
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConflictKindsTest, ::testing::ValuesIn(conflict_cases()),
                         test::CaseName{});

// A remote with notes.md beside base.txt, and clones that pull "remote removes base.txt" onto
// "local edits base.txt".
class LeftRebaseTest : public test::RemoteGitTest {
 protected:
  // A fresh remote `name` and a clone whose pull's rebase was left stopped at that conflict,
  // as a host that died right after the stop leaves it. Returns the clone.
  fs::path clone_with_left_rebase(const std::string& name) {
    new_remote(name);
    static_cast<void>(commit_file(seed_, "notes.md", "notes\n", "notes"));
    git_ok(seed_, {"push", "-q", "origin", branch_});
    const fs::path dir = clone(name + "-copy");
    make_pull_rebase_stop(dir);
    git_dir_ = test::leave_pull_rebase_stopped(dir, branch_);
    return dir;
  }

  fs::path git_dir_;
};

// The pull's rebase was left stopped (a host that died right after the stop, or while it
// settled the conflict: then the mark holds the token, and the index may be resolved already).
// A person kept working meanwhile. The next pull keeps their changes in a stash entry that the
// report names, then undoes the rebase, settles the conflict itself and completes.
TEST_F(LeftRebaseTest, TextTypedWhileTheRebaseWaitedIsKept) {
  struct Variant {
    const char* name;
    bool claimed;
    bool resolved;
  };
  for (const Variant v :
       {Variant{"died-after-stop", false, false}, Variant{"died-while-settling", true, false},
        Variant{"died-after-resolving", true, true}}) {
    SCOPED_TRACE(v.name);
    run_test_body([&] {
      const fs::path a = clone_with_left_rebase(v.name);
      if (v.claimed) {
        ASSERT_TRUE(claim_own_rebase(git_dir_));
      }
      if (v.resolved) {
        git_ok(a, {"add", "base.txt"});
      }
      test::write_bytes(a / "notes.md", "notes\ntyped while the rebase waited\n");
      test::write_bytes(a / "idea.txt", "a new file\n");
      store(SyncSettings{});

      SyncReport report;
      const auto pulled = pull_branch(branch_, a, {.report = &report});
      ASSERT_TRUE(pulled.has_value()) << pulled.error();

      ASSERT_TRUE(report.kept_before_undo.has_value());
      const std::string& kept = *report.kept_before_undo;
      EXPECT_EQ(git_stdout(a, {"stash", "list", "--format=%H"}), kept);
      EXPECT_EQ(git_output(a, {"show", kept + ":notes.md"}).stdout_bytes,
                "notes\ntyped while the rebase waited\n");
      // git stashes unmerged entries only once they are staged: idea.txt is staged with them.
      const std::string idea = v.resolved ? kept + "^3:idea.txt" : kept + ":idea.txt";
      EXPECT_EQ(git_output(a, {"show", idea}).stdout_bytes, "a new file\n");

      EXPECT_EQ(read_text(a / "base.txt"), "one\nlocal\nthree\n") << "the conflict was settled";
      EXPECT_EQ(read_text(a / "notes.md"), "notes\n");
      EXPECT_EQ(git_stdout(a, {"log", "--format=%s", "-2"}), "local edit\nremove base");
      EXPECT_FALSE(path_exists(git_dir_ / "rebase-merge"));
      EXPECT_FALSE(path_exists(git_dir_ / kOwnRebaseMark));
      const SyncSettings record = load_sync_settings();
      EXPECT_EQ(record.recovered_aborts, 1U);
      EXPECT_EQ(record.consecutive_failures, 0U);
    });
    if (HasFatalFailure()) {
      return;
    }
  }
}

// The pull's rebase was left stopped; a person undoes it (`git rebase --abort`) and starts a
// rebase of their own on the same branch, which stops with their work in it. The next pull
// refuses to touch it, and drops the mark, whose rebase is gone. Even the pull's own command
// line, run by the person, is theirs once the pull had claimed its rebase.
TEST_F(LeftRebaseTest, PersonsRebaseAfterUndoingThePullsIsNeverTaken) {
  struct Variant {
    const char* name;
    bool claimed;
    std::vector<std::string> rebase;
  };
  const std::string tracking = "refs/remotes/origin/" + branch_;
  std::vector<Variant> variants = {
      {"interactive-onto-origin", false, {"-c", "sequence.editor=:", "rebase", "-i", tracking}},
      {"same-command-line", true, {"rebase", "-X", "theirs", "--fork-point", tracking}},
  };
#ifndef _WIN32
  // The person's rebase of the issue: `rebase -i HEAD~1`, the commit marked "edit". (The
  // sequence editor is sed, which the Windows git kit lacks.)
  for (const bool claimed : {false, true}) {
    variants.push_back(
        Variant{claimed ? "edit-claimed" : "edit",
                claimed,
                {"-c", "sequence.editor=sed -i -e 1s/^pick/edit/", "rebase", "-i", "HEAD~1"}});
  }
#endif
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    run_test_body([&] {
      const fs::path a = clone_with_left_rebase(v.name);
      if (v.claimed) {
        ASSERT_TRUE(claim_own_rebase(git_dir_));
      }
      git_ok(a, {"rebase", "--abort"});
      static_cast<void>(git_output(a, v.rebase));
      ASSERT_TRUE(path_exists(git_dir_ / "rebase-merge")) << "the person's rebase was to stop";
      test::write_bytes(a / "base.txt", "one\nby hand\nthree\n");
      const std::string head = git_stdout(a, {"rev-parse", "HEAD"});
      store(SyncSettings{});

      const auto pulled = pull_branch(branch_, a);
      ASSERT_FALSE(pulled.has_value()) << "the pull went on";
      const std::string text = to_diagnostic_string(pulled.error());
      EXPECT_NE(text.find("a rebase started outside the sync is in progress"), std::string::npos)
          << text;
      EXPECT_TRUE(path_exists(git_dir_ / "rebase-merge"));
      EXPECT_EQ(read_text(a / "base.txt"), "one\nby hand\nthree\n");
      EXPECT_EQ(git_stdout(a, {"rev-parse", "HEAD"}), head);
      EXPECT_EQ(git_stdout(a, {"stash", "list"}), "");
      EXPECT_FALSE(path_exists(git_dir_ / kOwnRebaseMark)) << "the stale mark stayed";
      EXPECT_EQ(load_sync_settings().recovered_aborts, 0U);
    });
    if (HasFatalFailure()) {
      return;
    }
  }
}

}  // namespace
}  // namespace qel
