// sync_branch's pull against real git, as a person editing the working copy sees it: a file
// origin did not change is not written at all; what is not committed stays in its file (or the
// sync refuses, touching nothing); a commit made while the sync runs survives; a writer who
// keeps typing never makes a sync fail or a stash entry appear; an idle sync runs only the look
// and the fetch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "qel/sync/sync.h"
#include "qel/sync_settings/settings_file.h"
#include "support/git_fixtures.h"
#include "support/sync_test_support.h"
#include "support/test_failure.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::commit_file;
using test::git_ok;
using test::git_output;
using test::git_stdout;
using test::read_text;
using test::run_test_body;
using test::write_bytes;

// What identifies a file's one version on disk: a rewrite, a rename over it or a delete and
// create changes at least one of these (the change time is the kernel's, which no write can
// keep).
struct FileIdentity {
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identity_of(const fs::path& path) {
#ifndef _WIN32
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    test::fail_test("cannot stat " + path.string());
  }
  return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
#else
  return {0, fs::last_write_time(path).time_since_epoch().count(), 0};
#endif
}

std::string steps_of(const std::vector<std::string>& steps) {
  std::string text;
  for (const std::string& step : steps) {
    text += (text.empty() ? "" : " ") + step;
  }
  return text;
}

class InPlaceSyncTest : public test::RemoteGitTest {
 protected:
  // Another machine commits `file` with `text` and pushes it.
  void push_from_seed(const std::string& file, const std::string& text) const {
    git_ok(seed_, {"pull", "-q", "origin", branch_});
    static_cast<void>(commit_file(seed_, file, text, "seed: " + file));
    git_ok(seed_, {"push", "-q", "origin", branch_});
  }
};

// The local commit changed note.md; origin changed another file. The replay rewrites the local
// commit, yet note.md is never written: the move writes only what differs between the branch's
// old and new commit.
TEST_F(InPlaceSyncTest, FileChangedOnlyHereIsNotWritten) {
  run_test_body([&] {
    const fs::path a = clone("a");
    static_cast<void>(commit_file(a, "note.md", "typed here\n", "note"));
    push_from_seed("other.md", "from elsewhere\n");
    const FileIdentity before = identity_of(a / "note.md");
    const FileIdentity base_before = identity_of(a / "base.txt");

    SyncReport report;
    const auto synced = sync_branch(a, {}, {.report = &report});
    ASSERT_TRUE(synced.has_value()) << synced.error();
    EXPECT_EQ(report.commits_in, 1U);
    EXPECT_EQ(report.commits_out, 1U);
    EXPECT_EQ(read_text(a / "other.md"), "from elsewhere\n");
    EXPECT_EQ(identity_of(a / "note.md"), before) << "note.md was written";
    EXPECT_EQ(identity_of(a / "base.txt"), base_before) << "base.txt was written";
    EXPECT_EQ(git_stdout(a, {"status", "--porcelain", "--untracked-files=all"}), "");
    EXPECT_EQ(git_stdout(remote_, {"log", "--format=%s", branch_}), "note\nseed: other.md\nbase");
    // The replayed commit keeps its author and dates.
    EXPECT_EQ(git_stdout(a, {"log", "-1", "--format=%an %ae %ad"}),
              git_stdout(a, {"log", "-1", "--format=%an %ae %ad", "HEAD@{1}"}));
  });
}

// Without a commit message uncommitted changes stay in their files; where origin changed such a
// path the sync refuses, naming it, and changes nothing: no ref, no file, no record.
TEST_F(InPlaceSyncTest, UncommittedChangeInAPathOriginChangedIsRefused) {
  run_test_body([&] {
    const fs::path a = clone("a");
    push_from_seed("base.txt", "origin's base\n");
    write_bytes(a / "base.txt", "typed here\n");
    write_bytes(a / "new.md", "untracked\n");
    const std::string head = git_stdout(a, {"rev-parse", "HEAD"});
    const FileIdentity before = identity_of(a / "base.txt");

    const auto synced = sync_branch(a);
    ASSERT_FALSE(synced.has_value());
    const auto* refused = std::get_if<SyncError::Refused>(&synced.error().kind);
    ASSERT_NE(refused, nullptr) << synced.error();
    EXPECT_EQ(refused->reason, SyncError::Refusal::kLocalChangesInTheWay);
    EXPECT_NE(refused->text.find("\"base.txt\""), std::string::npos) << refused->text;
    EXPECT_NE(refused->text.find("--commit"), std::string::npos) << refused->text;
    EXPECT_EQ(git_stdout(a, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(read_text(a / "base.txt"), "typed here\n");
    EXPECT_EQ(identity_of(a / "base.txt"), before);
    EXPECT_EQ(git_stdout(a, {"status", "--porcelain"}), "M base.txt\n?? new.md");
    EXPECT_EQ(git_stdout(a, {"stash", "list"}), "");
    EXPECT_FALSE(test::path_exists(settings_file())) << "a refusal was recorded";

    // With a commit message the same sync commits the edit and settles it for the local side.
    const auto committed = sync_branch(a, {.commit_message = "a: sync"});
    ASSERT_TRUE(committed.has_value()) << committed.error();
    EXPECT_EQ(read_text(a / "base.txt"), "typed here\n");
    EXPECT_EQ(git_stdout(remote_, {"show", branch_ + ":new.md"}), "untracked");
  });
}

// A commit made on the branch after the sync computed its new commit, before it moved the
// branch, is not dropped: the branch moves only from the commit the sync started from, so it
// puts the working tree back and computes again from the new commit.
TEST_F(InPlaceSyncTest, CommitMadeWhileTheSyncComputesSurvives) {
  run_test_body([&] {
    const fs::path a = clone("a");
    static_cast<void>(commit_file(a, "first.md", "first\n", "first"));
    push_from_seed("other.md", "other\n");
    bool committed = false;
    const GitRunObserver observer = [&](const GitRunReport& run) {
      // Right after the replay wrote the new commit (commit-tree reading its message).
      const bool wrote_commit = std::ranges::find(run.args, "commit-tree") != run.args.end() &&
                                std::ranges::find(run.args, "-F") != run.args.end();
      if (wrote_commit && !committed) {
        committed = true;
        static_cast<void>(commit_file(a, "meanwhile.md", "meanwhile\n", "meanwhile"));
      }
    };
    const auto synced = sync_branch(a, {}, {.observer = observer});
    ASSERT_TRUE(synced.has_value()) << synced.error();
    ASSERT_TRUE(committed);
    EXPECT_EQ(git_stdout(remote_, {"log", "--format=%s", branch_}),
              "meanwhile\nfirst\nseed: other.md\nbase");
    EXPECT_EQ(git_stdout(a, {"status", "--porcelain", "--untracked-files=all"}), "");
    EXPECT_EQ(read_text(a / "meanwhile.md"), "meanwhile\n");
    EXPECT_EQ(read_text(a / "other.md"), "other\n");
  });
}

// A person keeps appending to a note while syncs in commit mode run one after another and
// origin keeps moving: no sync fails or is recorded as failed, no stash entry appears, and once
// the typing stops, every line is on origin.
TEST_F(InPlaceSyncTest, WriterTypingWhileSyncsRunIsNeverInTheWay) {
  run_test_body([&] {
    const fs::path a = clone("a");
    std::atomic<bool> stop{false};
    std::atomic<int> lines{0};
    std::thread writer([&] {
      std::string text;
      while (!stop.load()) {
        text += "line " + std::to_string(lines.load()) + "\n";
        // As an editor saves: the whole file again. Windows refuses the open while git reads
        // the file; the editor then saves again, and so does this.
        bool saved = false;
        while (!saved && !stop.load()) {
          std::ofstream out(a / "typed.md", std::ios::binary | std::ios::trunc);
          out << text;
          out.close();
          saved = static_cast<bool>(out);
          if (!saved) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
        if (saved) {
          lines.fetch_add(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    struct Join {
      std::thread& thread;
      std::atomic<bool>& stop;
      ~Join() {
        stop.store(true);
        if (thread.joinable()) {
          thread.join();
        }
      }
    } join{writer, stop};
    int edited = 0;
#ifdef _WIN32
    constexpr int kRounds = 3;  // each git run costs a tenth of a second or more under wine
#else
    constexpr int kRounds = 8;
#endif
    for (int round = 0; round < kRounds; ++round) {
      push_from_seed("origin-" + std::to_string(round) + ".md", "round\n");
      std::string failed_runs;
      const GitRunObserver observer = [&](const GitRunReport& run) {
        if (run.end != GitRunEnd::kExited || run.exit_status != 0) {
          failed_runs += std::string(run.step) + ":";
          for (const std::string& arg : run.args) {
            failed_runs += " " + arg;
          }
          failed_runs +=
              " -> " + std::to_string(run.exit_status) + " " + std::string(run.stderr_tail) + "\n";
        }
      };
      const auto synced = sync_branch(a, {.commit_message = "a: sync"}, {.observer = observer});
      SCOPED_TRACE(failed_runs);
      if (!synced) {
        const auto* refused = std::get_if<SyncError::Refused>(&synced.error().kind);
        ASSERT_NE(refused, nullptr) << synced.error();
        ASSERT_EQ(refused->reason, SyncError::Refusal::kBeingEdited) << synced.error();
        ++edited;
      }
      EXPECT_EQ(git_stdout(a, {"stash", "list"}), "");
    }
    stop.store(true);
    writer.join();
    const auto last = sync_branch(a, {.commit_message = "a: sync"});
    ASSERT_TRUE(last.has_value()) << last.error();
    EXPECT_EQ(load_sync_settings().consecutive_failures, 0U);
    const std::string on_origin = git_output(remote_, {"show", branch_ + ":typed.md"}).stdout_bytes;
    EXPECT_EQ(on_origin, read_text(a / "typed.md"));
    EXPECT_NE(on_origin.find("line " + std::to_string(lines.load() - 1) + "\n"), std::string::npos);
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_EQ(read_text(a / ("origin-" + std::to_string(round) + ".md")), "round\n");
    }
    EXPECT_EQ(git_stdout(a, {"status", "--porcelain", "--untracked-files=all"}), "");
    RecordProperty("being_edited", edited);
  });
}

// Nothing committed or saved here and nothing new on origin: the look at the working copy and
// the fetch, nothing else; with commits of its own, the push too, and no move.
TEST_F(InPlaceSyncTest, IdleSyncRunsTheLookAndTheFetchOnly) {
  run_test_body([&] {
    const fs::path a = clone("a");
    std::vector<std::string> steps;
    const GitRunObserver observer = [&](const GitRunReport& run) { steps.emplace_back(run.step); };
    ASSERT_TRUE(sync_branch(a, {.commit_message = "a: sync"}, {.observer = observer}));
    EXPECT_EQ(steps_of(steps), "status fetch");

    steps.clear();
    static_cast<void>(commit_file(a, "mine.md", "mine\n", "mine"));
    ASSERT_TRUE(sync_branch(a, {.commit_message = "a: sync"}, {.observer = observer}));
    EXPECT_EQ(steps_of(steps), "status fetch replay push count");
    EXPECT_EQ(git_stdout(remote_, {"log", "-1", "--format=%s", branch_}), "mine");
  });
}

}  // namespace
}  // namespace qel
