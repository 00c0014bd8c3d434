// Conflict copies as the built qel-sync shows them, in real repositories whose copies the test
// writes by hand (the sync makes them when both sides changed what cannot be merged; here only
// what the tool finds in the tree counts), and --notify's program: run by the tool after a sync
// that failed, and run_notify itself with programs that read, fail and hang (shell scripts, so
// POSIX only).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "notify.h"
#include "qel/sync/working_copy_records.h"
#include "support/git_fixtures.h"
#include "support/run_child.h"
#include "support/sync_test_support.h"
#include "support/test_failure.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kNoteCopy = "notes/todo (conflict laptop 2027-01-04 101530).md";
constexpr std::string_view kFileCopy = "settings.json.conflict-laptop-20270104-101530";

ChildRun run_tool(const std::vector<std::string>& args) {
  return run_child(QEL_SYNC, args);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The lines of `text`.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

class ConflictsToolTest : public RemoteGitTest {
 protected:
  // Writes a file at `path` (relative to `dir`), with its directories.
  static void put(const fs::path& dir, std::string_view path) {
    const fs::path file = dir / fs::path(std::string(path));
    fs::create_directories(file.parent_path());
    write_bytes(file, "the other side's text\n");
  }

  // The row of the working copy in `dir` in the status list: the line that starts with its path.
  static std::string row_of(const std::string& list, const fs::path& dir) {
    for (const std::string& line : lines_of(list)) {
      if (line.starts_with(fs::canonical(dir).string() + " ")) {
        return line;
      }
    }
    return "(no row for " + dir.string() + " in:\n" + list + ")";
  }
};

TEST_F(ConflictsToolTest, StatusOfAWorkingCopyListsItsCopiesUntilTheyAreDeleted) {
  run_test_body([&] {
    const fs::path a = clone("a");
    put(a, kNoteCopy);
    put(a, kFileCopy);
    put(a, "notes/todo.md");
    // What git keeps is no copy a person has to deal with.
    put(a, ".git/x.conflict-laptop-20270104-101530");

    const ChildRun shown = run_tool({"status", "-C", a.string()});
    EXPECT_EQ(shown.status, 0) << shown.err;
    const std::string listed = "\nconflict copies: 2\n  " + std::string(kNoteCopy) + "\n  " +
                               std::string(kFileCopy) + "\n";
    EXPECT_TRUE(shown.out.ends_with(listed)) << shown.out;

    const ChildRun open = run_tool({"status", "-C", a.string(), "--conflicts"});
    EXPECT_EQ(open.status, 12) << open.err;
    EXPECT_EQ(open.out, shown.out);
    EXPECT_EQ(open.err, "");

    const ChildRun json = run_tool({"status", "-C", a.string(), "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    const Json parsed = Json::parse(json.out);
    EXPECT_EQ(parsed.at("working_copy").at("conflict_copies"),
              Json::array({std::string(kNoteCopy), std::string(kFileCopy)}));
    EXPECT_EQ(parsed.at("working_copy").at("branch"), branch_);
    EXPECT_EQ(parsed.at("record").at("conflict_copies"), 2);

    // Deleting the copies closes them.
    fs::remove(a / fs::path(std::string(kNoteCopy)));
    fs::remove(a / fs::path(std::string(kFileCopy)));
    const ChildRun closed = run_tool({"--conflicts", "status", "-C", a.string()});
    EXPECT_EQ(closed.status, 0) << closed.err;
    EXPECT_TRUE(closed.out.ends_with("\nconflict copies: 0\n")) << closed.out;
  });
}

TEST_F(ConflictsToolTest, StatusListCountsTheCopiesOfEachWorkingCopy) {
  run_test_body([&] {
    const fs::path a = clone("a");
    const fs::path b = clone("b");
    for (const fs::path& dir : {a, b}) {
      const ChildRun synced = run_tool({"-C", dir.string(), "sync"});
      ASSERT_EQ(synced.status, 0) << synced.err;
    }
    put(b, kNoteCopy);

    const ChildRun list = run_tool({"status"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_TRUE(lines_of(list.out).front().ends_with("  conflict copies")) << list.out;
    EXPECT_TRUE(row_of(list.out, a).ends_with("  0")) << row_of(list.out, a);
    EXPECT_TRUE(row_of(list.out, b).ends_with("  1")) << row_of(list.out, b);

    const ChildRun json = run_tool({"status", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    std::vector<int> counts;
    const Json listed = Json::parse(json.out);
    for (const Json& entry : listed.at("working_copies")) {
      counts.push_back(entry.at("conflict_copies").get<int>());
    }
    std::ranges::sort(counts);
    EXPECT_EQ(counts, (std::vector<int>{0, 1}));

    const ChildRun open = run_tool({"status", "--conflicts"});
    EXPECT_EQ(open.status, 12) << open.err;
    EXPECT_TRUE(open.out.ends_with(fs::canonical(b).string() + ": conflict copies: 1\n  " +
                                   std::string(kNoteCopy) + "\n"))
        << open.out;

    // A working copy that has not synced for too long is what --stale-after exists for: its 11
    // comes before the copies' 12.
    const auto aged = update_working_copy_record(
        a, a / ".git", [](WorkingCopyRecord& r) { r.last_success_ts = "2020-01-01T00:00:00Z"; });
    ASSERT_TRUE(aged.has_value()) << aged.error().message();
    const ChildRun stale = run_tool({"status", "--conflicts", "--stale-after", "1d"});
    EXPECT_EQ(stale.status, 11) << stale.err;
    EXPECT_TRUE(contains(stale.err, "has not synced successfully")) << stale.err;

    fs::remove(b / fs::path(std::string(kNoteCopy)));
    const ChildRun closed = run_tool({"status", "--conflicts"});
    EXPECT_EQ(closed.status, 0) << closed.err;
    EXPECT_TRUE(row_of(closed.out, b).ends_with("  0")) << closed.out;
  });
}

#ifndef _WIN32
// A shell script `name` in the test's directory with `body`, executable.
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path file = dir / name;
  write_bytes(file, "#!/bin/sh\n" + body);
  fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
  return file;
}

TEST_F(ConflictsToolTest, NotifyRunsAfterAFailedSyncAndLeavesItsStatusAlone) {
  run_test_body([&] {
    const fs::path a = clone("a");
    const fs::path got = root() / "got.json";
    const fs::path reader = script(root(), "reader", "cat > '" + got.string() + "'\n");

    const ChildRun fine = run_tool({"-C", a.string(), "sync", "--notify", reader.string()});
    EXPECT_EQ(fine.status, 0) << fine.err;
    EXPECT_FALSE(path_exists(got)) << "a sync that made no copy and did not fail says nothing";

    git_ok(a, {"remote", "set-url", "origin", (root() / "gone.git").string()});
    const ChildRun failed = run_tool({"-C", a.string(), "--notify", reader.string(), "sync"});
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;
    ASSERT_TRUE(path_exists(got));
    const Json report = Json::parse(read_text(got));
    EXPECT_EQ(report.at("working_copy"), fs::canonical(a).string());
    EXPECT_EQ(report.at("branch"), branch_);
    EXPECT_EQ(report.at("ok"), false);
    // The error is the line the tool printed, without its prefix.
    EXPECT_EQ("qel-sync: " + report.at("error").get<std::string>() + "\n", failed.err);
    EXPECT_EQ(report.at("settlements"), Json::array());

    const fs::path failing = script(root(), "failing", "echo nope >&2\nexit 3\n");
    const ChildRun told = run_tool({"-C", a.string(), "sync", "--notify", failing.string()});
    EXPECT_EQ(told.status, 1) << told.err;
    EXPECT_TRUE(told.err.ends_with("qel-sync: the notify program '" + failing.string() +
                                   "' failed with exit status 3 (nope)\n"))
        << told.err;

    const ChildRun missing = run_tool({"-C", a.string(), "sync", "--notify", "qel-no-such-tool"});
    EXPECT_EQ(missing.status, 1) << missing.err;
    EXPECT_TRUE(contains(missing.err,
                         "qel-sync: the notify program 'qel-no-such-tool' could not "
                         "be started ("))
        << missing.err;
  });
}

TEST_F(ConflictsToolTest, RunNotifyGivesTheReportAndStopsAProgramThatHangs) {
  run_test_body([&] {
    const fs::path got = root() / "got.txt";
    const fs::path reader = script(root(), "reader", "cat > '" + got.string() + "'\n");
    EXPECT_EQ(cli::run_notify(reader.string(), "{\"ok\": true}\n", cli::kNotifyTimeLimit),
              std::nullopt);
    EXPECT_EQ(read_text(got), "{\"ok\": true}\n");

    // It reads what it is given, so the stop below is the limit's, not a broken pipe's; the
    // sleep is a child of the script, which the stop ends with it.
    const fs::path hanging = script(root(), "hanging", "cat > /dev/null\nsleep 600\n");
    const auto started = std::chrono::steady_clock::now();
    const auto stopped = cli::run_notify(hanging.string(), "{}\n", std::chrono::milliseconds{300});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(stopped, "the notify program '" + hanging.string() +
                           "' did not finish within 300 ms; it was stopped");
    EXPECT_LT(took, std::chrono::seconds{60}) << "the program was not stopped";
  });
}
#endif

}  // namespace
}  // namespace qel::test
