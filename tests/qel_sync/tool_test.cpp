// Runs the built qel-sync as a child process against real repositories in a temporary
// directory. The child inherits the fixture's environment: QEL_HOME points into the temporary
// directory and git reads no configuration but the repositories' own. Remotes that misbehave are
// the fake git, run by git's "ext" transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "cli.h"
#include "cli_failures.h"
#include "cli_help.h"
#include "cli_texts.h"
#include "common/base/process/process.h"
#include "common/sync_settings/json_text.h"
#include "common/sync_settings/sync_settings_json.h"
#include "qel/sync/timestamp.h"
#include "qel/sync/working_copy_records.h"
#include "qel/sync_settings/settings_file.h"
#include "support/git_fixtures.h"
#include "support/git_probe.h"
#include "support/named_cases.h"
#include "support/run_child.h"
#include "support/sync_test_support.h"
#include "support/test_failure.h"

#ifdef _WIN32
#include <windows.h>

#include "common/base/process/console_control_win.h"
#else
#include <signal.h>
#endif

namespace qel::test {
namespace {

using test::PrintTo;

namespace fs = std::filesystem;
using std::chrono::seconds;

#ifdef _WIN32
constexpr const char* kFakeGit = QEL_FAKE_GIT_WIN;
#else
constexpr const char* kFakeGit = QEL_FAKE_GIT;
#endif

using ToolRun = ChildRun;

// Runs qel-sync with `args`, in `cwd` when given, else in this process's directory.
ToolRun run_tool(const std::vector<std::string>& args,
                 const std::optional<fs::path>& cwd = std::nullopt) {
  return run_child(QEL_SYNC, args, cwd);
}

// The words of a command for git's "ext" transport, which splits at blanks and reads "% " as a
// blank and "%%" as a percent sign within a word.
std::string ext_command(const std::vector<std::string>& words) {
  std::string command;
  for (const std::string& word : words) {
    if (!command.empty()) {
      command += ' ';
    }
    for (const char c : word) {
      if (c == ' ' || c == '%') {
        command += '%';
      }
      command += c;
    }
  }
  return command;
}

// The fake git run with the scripted `actions` (see the top of its source).
std::string fake_git_command(const std::vector<std::string>& actions) {
  // An absolute path in the platform's own form, which git starts as it stands.
  std::vector<std::string> words{fs::absolute(kFakeGit).string(), "--fake"};
  words.insert(words.end(), actions.begin(), actions.end());
  return ext_command(words);
}

// Scripts and people rely on this: an error is exactly one line on standard error.
void expect_one_error_line(const ToolRun& run) {
  EXPECT_TRUE(run.err.starts_with("qel-sync: ")) << run.err;
  EXPECT_TRUE(run.err.ends_with('\n')) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A bare remote, clone "a" of it with one commit, and the name of its branch.
class ToolTest : public SyncTest {
 protected:
  [[nodiscard]] fs::path remote() const { return root() / "remote.git"; }
  [[nodiscard]] fs::path clone_a() const { return root() / "a"; }

  void make_remote_and_clone() {
    skip_without_git();
    init_bare_remote(remote());
    clone_repo(remote(), clone_a());
    (void)commit_file(clone_a(), "alpha.txt", "alpha\n", "add alpha");
    branch_ = current_branch(clone_a());
  }

  // The subjects of the remote's commits on `branch`, newest first; empty when it has none.
  [[nodiscard]] std::string remote_log(const std::string& branch) const {
    const GitRun run = git_output(remote(), {"log", "--format=%s", branch, "--"});
    return run.status == 0 ? run.stdout_bytes : std::string();
  }

  [[nodiscard]] fs::path clone(const std::string& name) const {
    const fs::path dir = root() / name;
    clone_repo(remote(), dir);
    return dir;
  }

  // Makes `hook` of working copy `dir` the shell script `body` (hooks are shell scripts: on
  // Windows git would need a shell that runs them).
  void write_hook(const fs::path& dir, const std::string& hook, const std::string& body) const {
    const fs::path hooks = root() / ("hooks-" + dir.filename().string());
    fs::create_directories(hooks);
    write_bytes(hooks / hook, "#!/bin/sh\n" + body);
    fs::permissions(hooks / hook, fs::perms::owner_all, fs::perm_options::add);
    git_ok(dir, {"config", "core.hooksPath", hooks.generic_string()});
  }

  // Clone "b" with one more commit pushed to the remote: what another machine synced.
  void push_from_other_clone(const std::string& file) {
    const fs::path b = root() / "b";
    if (!fs::exists(b)) {
      clone_repo(remote(), b);
    }
    git_ok(b, {"pull", "-q", "origin", branch_});
    (void)commit_file(b, file, file + "\n", "add " + file);
    git_ok(b, {"push", "-q", "origin", branch_});
  }

  // The failure bookkeeping in the working copy `dir`'s own record, which the tool writes.
  [[nodiscard]] static SyncSettings own_record(const fs::path& dir) {
    const auto stored = load_working_copy_record(dir);
    if (!stored || !stored->record) {
      fail_test("no readable record of the working copy " + dir.string());
    }
    return stored->record->sync;
  }

  // Stores `record` as the failure bookkeeping of the working copy `dir`'s own record.
  static void store_own(const fs::path& dir, const SyncSettings& record) {
    const auto stored = update_working_copy_record(dir, dir / ".git",
                                                   [&](WorkingCopyRecord& r) { r.sync = record; });
    if (!stored) {
      fail_test("cannot store the record of " + dir.string() + ": " + stored.error().message());
    }
  }

  // The bytes of the working copy `dir`'s record file, or nothing when there is none.
  [[nodiscard]] static std::optional<std::string> own_record_bytes(const fs::path& dir) {
    const auto stored = load_working_copy_record(dir);
    if (!stored || !fs::exists(stored->file)) {
      return std::nullopt;
    }
    return read_text(stored->file);
  }

  // Whether the tool wrote any working copy's record.
  [[nodiscard]] static bool records_written() {
    const auto all = list_working_copy_records();
    return !all || !all->empty();
  }

  [[nodiscard]] static std::string ref(const fs::path& dir, const std::string& name) {
    return git_stdout(dir, {"rev-parse", name});
  }

  [[nodiscard]] static std::string stash_list(const fs::path& dir) {
    return git_stdout(dir, {"stash", "list", "--format=%gd"});
  }

  // Points origin of clone A at a command run by git's "ext" transport.
  void set_ext_remote(const std::string& command) {
    git_ok(clone_a(), {"config", "protocol.ext.allow", "always"});
    git_ok(clone_a(), {"remote", "set-url", "origin", "ext::" + command});
  }

  std::string branch_;
};

TEST_F(ToolTest, PushAndPullRoundTrip) {
  run_test_body([&] {
    make_remote_and_clone();
    const ToolRun push = run_tool({"-C", clone_a().string(), "push"});
    EXPECT_EQ(push.status, 0) << push.err;
    EXPECT_EQ(push.out, "pushed " + branch_ + " to origin\n");
    EXPECT_EQ(push.err, "");
    EXPECT_EQ(remote_log(branch_), "add alpha\n");

    const fs::path clone_b = root() / "b";
    clone_repo(remote(), clone_b);
    EXPECT_EQ(read_text(clone_b / "alpha.txt"), "alpha\n");
    (void)commit_file(clone_b, "beta.txt", "beta\n", "add beta");
    git_ok(clone_b, {"push", "origin", branch_});

    const ToolRun pull = run_tool({"pull", branch_, "-C", clone_a().string()});
    EXPECT_EQ(pull.status, 0) << pull.err;
    EXPECT_EQ(read_text(clone_a() / "beta.txt"), "beta\n");

    const SyncSettings record = own_record(clone_a());
    EXPECT_EQ(record.consecutive_failures, 0U);
    EXPECT_EQ(record.last_failure_reason, std::nullopt);
    EXPECT_FALSE(path_exists(settings_file())) << "the tool keeps the record of settings.json";
  });
}

// Without -C and a branch, the tool syncs the branch checked out in its working directory.
TEST_F(ToolTest, DefaultsToTheCurrentDirectoryAndItsBranch) {
  run_test_body([&] {
    make_remote_and_clone();
    git_ok(clone_a(), {"switch", "-c", "topic"});
    (void)commit_file(clone_a(), "topic.txt", "topic\n", "add topic");

    const ToolRun push = run_tool({"push"}, clone_a());
    EXPECT_EQ(push.status, 0) << push.err;
    EXPECT_EQ(remote_log("topic"), "add topic\nadd alpha\n");
    EXPECT_EQ(remote_log(branch_), "") << "only the checked-out branch is pushed";

    const ToolRun pull = run_tool({"--if-due", "pull"}, clone_a());
    EXPECT_EQ(pull.status, 0) << pull.err;
    EXPECT_EQ(pull.out, "pulled origin/topic into topic\n");
  });
}

enum class Place { kEmptyDirectory, kMissingDirectory, kBareRepository, kMissingInWorkingCopy };

struct NotACloneCase {
  const char* name;
  Place place;
};

class NotAWorkingCopyTest : public ToolTest, public ::testing::WithParamInterface<NotACloneCase> {};

TEST_P(NotAWorkingCopyTest, SaysSoAndRecordsNothing) {
  run_test_body([&] {
    const fs::path directory = root() / "place";
    fs::path named = directory;
    if (GetParam().place == Place::kBareRepository) {
      skip_without_git();
      init_bare_remote(directory);
    } else if (GetParam().place == Place::kEmptyDirectory) {
      fs::create_directories(directory);
    } else if (GetParam().place == Place::kMissingInWorkingCopy) {
      // A mistyped directory inside a working copy never syncs that working copy.
      skip_without_git();
      git_ok(root(), {"init", "-q", "place"});
      named = directory / "typo";
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"push", "main"}, {"pull", "main"}, {"sync"}, {"status"}}) {
      std::vector<std::string> line{"-C", named.string()};
      line.insert(line.end(), args.begin(), args.end());
      const ToolRun run = run_tool(line);
      const std::string& operation = args.front();
      EXPECT_EQ(run.status, 6) << operation << ": " << run.err;
      EXPECT_TRUE(contains(run.err, "is not a git working copy")) << run.err;
      expect_one_error_line(run);
      EXPECT_EQ(run.out, "");
    }
    EXPECT_FALSE(records_written()) << "a user's mistake is not a sync failure";
  });
}

INSTANTIATE_TEST_SUITE_P(
    Directories, NotAWorkingCopyTest,
    ::testing::Values(NotACloneCase{"EmptyDirectory", Place::kEmptyDirectory},
                      NotACloneCase{"MissingDirectory", Place::kMissingDirectory},
                      NotACloneCase{"BareRepository", Place::kBareRepository},
                      NotACloneCase{"MissingInWorkingCopy", Place::kMissingInWorkingCopy}),
    CaseName{});

TEST_F(ToolTest, DetachedHeadNeedsANamedBranchToPush) {
  run_test_body([&] {
    make_remote_and_clone();
    git_ok(clone_a(), {"switch", "--detach"});
    for (const char* operation : {"push", "pull", "sync"}) {
      const ToolRun run = run_tool({"-C", clone_a().string(), operation});
      EXPECT_EQ(run.status, 6) << operation << ": " << run.err;
      EXPECT_TRUE(contains(run.err, "HEAD is detached")) << run.err;
      expect_one_error_line(run);
    }
    // pull rebases what is checked out, so it refuses a detached HEAD even with a branch.
    const ToolRun pull = run_tool({"-C", clone_a().string(), "pull", branch_});
    EXPECT_EQ(pull.status, 6) << pull.err;
    EXPECT_FALSE(records_written());

    const ToolRun push = run_tool({"-C", clone_a().string(), "push", branch_});
    EXPECT_EQ(push.status, 0) << push.err;
    EXPECT_EQ(remote_log(branch_), "add alpha\n");
  });
}

TEST_F(ToolTest, PullRefusesABranchOtherThanTheCheckedOutOne) {
  run_test_body([&] {
    make_remote_and_clone();
    git_ok(clone_a(), {"push", "origin", branch_});
    git_ok(clone_a(), {"switch", "-c", "topic"});
    (void)commit_file(clone_a(), "topic.txt", "topic\n", "add topic");
    const std::string head_before = git_stdout(clone_a(), {"rev-parse", "HEAD"});

    const ToolRun run = run_tool({"-C", clone_a().string(), "pull", branch_});
    EXPECT_EQ(run.status, 6) << run.err;
    EXPECT_TRUE(contains(run.err, "git switch " + branch_)) << run.err;
    expect_one_error_line(run);
    EXPECT_EQ(git_stdout(clone_a(), {"rev-parse", "HEAD"}), head_before);
    EXPECT_EQ(git_stdout(clone_a(), {"stash", "list"}), "");
  });
}

// The record as `status --json` lists it must be the record file's, value for value.
void expect_json_is_the_stored_record(const fs::path& dir) {
  const ToolRun run = run_tool({"status", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(run.out.ends_with("}\n")) << run.out;
  const auto printed = parse_json_text(run.out);
  ASSERT_TRUE(printed.has_value()) << printed.error() << "\n" << run.out;
  ASSERT_TRUE(printed->is_object());
  const auto& listed = printed->at("working_copies");
  ASSERT_EQ(listed.size(), 1U) << run.out;
  std::vector<std::string> keys;
  for (const auto& member : listed.at(0).at("sync").items()) {
    keys.push_back(member.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "remote_url", "last_prompted_ts",
                                            "remind_after_ts", "acked_ts", "consecutive_failures",
                                            "recovered_aborts", "last_failure_ts",
                                            "last_failure_reason", "next_retry_after_ts"}));
  const auto stored_record = load_working_copy_record(dir);
  ASSERT_TRUE(stored_record.has_value()) << stored_record.error();
  const auto stored = parse_json_text(read_text(stored_record->file));
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(listed.at(0).at("sync"), stored->at("sync"));
}

struct MissingRemoteCase {
  const char* name;
  // The fake git's actions as origin through git's ext transport; none: a path with no repository
  std::vector<std::string> remote_actions;
  std::vector<std::string> status_lines;
};

class MissingRemoteTest : public ToolTest,
                          public ::testing::WithParamInterface<MissingRemoteCase> {};

TEST_P(MissingRemoteTest, FailsWithStatusOneAndStatusShowsIt) {
  run_test_body([&] {
    make_remote_and_clone();
    if (!GetParam().remote_actions.empty()) {
      set_ext_remote(fake_git_command(GetParam().remote_actions));
    } else {
      git_ok(clone_a(), {"remote", "set-url", "origin", (root() / "gone.git").string()});
    }
    const ToolRun push = run_tool({"-C", clone_a().string(), "push"});
    EXPECT_EQ(push.status, 1) << push.err;
    expect_one_error_line(push);

    const ToolRun status = run_tool({"status", "-C", clone_a().string()});
    EXPECT_EQ(status.status, 0) << status.err;
    for (const std::string& line : GetParam().status_lines) {
      EXPECT_TRUE(contains(status.out, "\n" + line + "\n")) << "missing: " << line << "\n"
                                                            << status.out;
    }
    expect_json_is_the_stored_record(clone_a());
  });
}

INSTANTIATE_TEST_SUITE_P(
    Remotes, MissingRemoteTest,
    ::testing::Values(
        // A counted failure: the streak starts and the first retry is a minute away.
        MissingRemoteCase{
            "PathWithoutRepository",
            {},
            {"state: failing", "failures in a row: 1", "interrupted rebases cleared: 0"}},
        // A hosting service's answer for a repository that is gone: the state turns failing.
        MissingRemoteCase{
            "RepositoryNotFound",
            {"print-err", "ERROR: Repository not found.\\n", "exit", "128"},
            {"state: no remote", "failures in a row: 0", "next retry: any time (no back-off)"}}),
    CaseName{});

TEST_F(ToolTest, IfDueWaitsForTheRetryTime) {
  run_test_body([&] {
    make_remote_and_clone();
    git_ok(clone_a(), {"push", "-q", "origin", branch_});
    (void)commit_file(clone_a(), "beta.txt", "beta\n", "add beta");
    SyncSettings record;
    record.consecutive_failures = 3;
    record.last_failure_ts = now_rfc3339();
    record.last_failure_reason = "timeout";
    record.next_retry_after_ts = timestamp_after(*record.last_failure_ts, seconds{3600});
    store_own(clone_a(), record);
    const std::optional<std::string> stored = own_record_bytes(clone_a());

    {
      // Not due: no git runs at all, which a PATH without git would turn into status 4.
      const fs::path no_git = root() / "no-git";
      fs::create_directories(no_git);
      const ScopedEnv path("PATH", no_git.string());
      for (const char* operation : {"push", "pull", "sync"}) {
        const ToolRun run = run_tool({"--if-due", "-C", clone_a().string(), operation});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(contains(run.out, std::string(operation) + " not due")) << run.out;
        EXPECT_TRUE(contains(run.out, *record.next_retry_after_ts)) << run.out;
        EXPECT_EQ(run.err, "");
      }
      EXPECT_EQ(own_record_bytes(clone_a()), stored);
    }
    EXPECT_EQ(remote_log(branch_), "add alpha\n");

    // Past the retry time it runs, and success clears the bookkeeping.
    record.next_retry_after_ts = timestamp_after(now_rfc3339(), seconds{-60});
    store_own(clone_a(), record);
    const ToolRun sync = run_tool({"--if-due", "-C", clone_a().string(), "sync"});
    EXPECT_EQ(sync.status, 0) << sync.err;
    EXPECT_EQ(sync.out, "synced " + branch_ + ": 0 commits in, 1 out\n");
    EXPECT_EQ(remote_log(branch_), "add beta\nadd alpha\n");
    const SyncSettings after = own_record(clone_a());
    EXPECT_EQ(after.consecutive_failures, 0U);
    EXPECT_EQ(after.next_retry_after_ts, std::nullopt);
  });
}

TEST_F(ToolTest, WithoutIfDueTheBackOffIsNotObeyed) {
  run_test_body([&] {
    make_remote_and_clone();
    SyncSettings record;
    record.consecutive_failures = 1;
    record.next_retry_after_ts = timestamp_after(now_rfc3339(), seconds{3600});
    store_own(clone_a(), record);
    const ToolRun push = run_tool({"-C", clone_a().string(), "push"});
    EXPECT_EQ(push.status, 0) << push.err;
    EXPECT_EQ(remote_log(branch_), "add alpha\n");
  });
}

TEST_F(ToolTest, GitThatCannotBeStartedIsStatusFour) {
  run_test_body([&] {
    make_remote_and_clone();
    const fs::path no_git = root() / "no-git";
    fs::create_directories(no_git);
    const ScopedEnv path("PATH", no_git.string());
    const ToolRun run = run_tool({"-C", clone_a().string(), "push", branch_});
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_TRUE(contains(run.err, "git could not be started")) << run.err;
    expect_one_error_line(run);
  });
}

// The real limit of 30 seconds runs out: this test takes that long.
TEST_F(ToolTest, GitPastItsTimeLimitIsStatusThree) {
  run_test_body([&] {
    make_remote_and_clone();
    set_ext_remote(fake_git_command({"sleep", "600000"}));
    const auto start = std::chrono::steady_clock::now();
    const ToolRun run = run_tool({"-C", clone_a().string(), "push"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_TRUE(contains(run.err, "time limit")) << run.err;
    expect_one_error_line(run);
    EXPECT_LT(took, std::chrono::seconds{300}) << "the sleeping remote was not ended";
    EXPECT_EQ(own_record(clone_a()).last_failure_reason, "timeout");
  });
}

// How a person stops the tool: Ctrl+C, delivered on Windows as a console delivers it (a thread
// at CtrlRoutine that runs the console handlers), SIGINT on POSIX.
void interrupt(const process::ChildProcess& tool) {
#ifdef _WIN32
  const HANDLE handle = ::OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION |
                                          PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_VM_READ,
                                      FALSE, tool.id());
  ASSERT_NE(handle, nullptr) << "cannot open the tool's process";
  process::send_ctrl_c(handle);
  ::CloseHandle(handle);
#else
  ASSERT_EQ(::kill(static_cast<pid_t>(tool.id()), SIGINT), 0);
#endif
}

// Stopped while git waits on a remote that does not answer: git is stopped, the tool says so in
// one line and exits with status 130, and nothing is recorded (a push that ran out of time
// would be).
TEST_F(ToolTest, InterruptStopsTheSyncWithStatus130) {
  run_test_body([&] {
    make_remote_and_clone();
    const fs::path started = root() / "remote-started";
    set_ext_remote(fake_git_command({"touch", started.string(), "sleep", "600000"}));
    auto tool = process::spawn({.program = QEL_SYNC, .args = {"-C", clone_a().string(), "push"}});
    ASSERT_TRUE(tool.has_value()) << error_text(tool.error());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    while (!path_exists(started)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the remote was never asked";
      std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    interrupt(*tool);
    const auto output = tool->communicate();
    ASSERT_TRUE(output.has_value()) << error_text(output.error());
    const auto status = tool->wait();
    ASSERT_TRUE(status.has_value()) << error_text(status.error());
    const ToolRun run{*status, fold_line_ends(output->stdout_bytes),
                      fold_line_ends(output->stderr_bytes)};
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(contains(run.err, "push failed: cancelled")) << run.err;
    expect_one_error_line(run);
    EXPECT_FALSE(records_written()) << "a cancelled push recorded something";
  });
}

TEST_F(ToolTest, NoHomeDirectoryIsStatusSeven) {
  run_test_body([&] {
    // A working copy of the test's own: the push must stop at the home, not at the directory.
    make_remote_and_clone();
    const fs::path file = root() / "file";
    write_bytes(file, "not a directory");
    const ScopedEnv home("QEL_HOME", (file / "home").string());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status"},
          std::vector<std::string>{"--if-due", "-C", clone_a().string(), "push"}}) {
      const ToolRun run = run_tool(args);
      EXPECT_EQ(run.status, 7) << run.err;
      EXPECT_TRUE(contains(run.err, "QEL_HOME")) << run.err;
      expect_one_error_line(run);
      EXPECT_EQ(run.out, "");
    }
  });
}

TEST_F(ToolTest, StatusReadsWithoutWriting) {
  run_test_body([&] {
    const ToolRun empty = run_tool({"status"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_TRUE(contains(empty.out, "no working copy")) << empty.out;
    EXPECT_FALSE(records_written());

    // A record file that is not a record is reported, and status leaves it as it is.
    const fs::path broken = home() / "working-copies" / "0123456789abcdef.json";
    fs::create_directories(broken.parent_path());
    write_bytes(broken, "{\"sync\": ");
    const ToolRun words = run_tool({"status"});
    EXPECT_EQ(words.status, 0) << words.err;
    EXPECT_TRUE(contains(words.out, "cannot be read")) << words.out;
    const ToolRun json = run_tool({"status", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(contains(json.out, "\"state\": \"unreadable\"")) << json.out;
    EXPECT_EQ(read_text(broken), "{\"sync\": ");
  });
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
};

class UsageTest : public ToolTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTest, IsStatusTwoWithOneLine) {
  run_test_body([&] {
    const ToolRun run = run_tool(GetParam().args);
    EXPECT_EQ(run.status, 2) << run.err;
    expect_one_error_line(run);
    EXPECT_TRUE(contains(run.err, "qel-sync --help")) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(path_exists(home())) << "bad usage touches nothing";
  });
}

INSTANTIATE_TEST_SUITE_P(CommandLines, UsageTest,
                         ::testing::Values(UsageCase{"NoArguments", {}},
                                           UsageCase{"UnknownCommand", {"frob"}},
                                           UsageCase{"CommitWithPush", {"push", "--commit"}},
                                           UsageCase{"UnknownOption", {"push", "--force"}},
                                           UsageCase{"MissingDirectory", {"push", "-C"}},
                                           UsageCase{"IfDueWithStatus", {"--if-due", "status"}},
                                           UsageCase{"TooManyWords", {"pull", "main", "extra"}}),
                         CaseName{});

TEST_F(ToolTest, HelpAndVersion) {
  run_test_body([&] {
    const ToolRun help = run_tool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, qel::cli::help_text());
    EXPECT_EQ(help.err, "");
    const ToolRun version = run_tool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "qel-sync " + std::string(qel::cli::version()) + "\n");
  });
}

// --- sync, --commit and the stash ---

// The files of a working copy (".git" aside) and their contents, one "path: contents" a line.
std::string tree_of(const fs::path& dir) {
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      files.push_back(fs::relative(it->path(), dir).generic_string() + ": " +
                      read_text(it->path()));
    }
  }
  std::sort(files.begin(), files.end());
  std::string text;
  for (const std::string& file : files) {
    text += file;
  }
  return text;
}

// Two machines that sync the same notes with `sync --commit`, each editing, adding and deleting
// files, at times both before either syncs: every edit reaches both, each as its own commit,
// and nothing is ever stashed.
TEST_F(ToolTest, SyncWithCommitKeepsTwoWorkingCopiesInStep) {
  run_test_body([&] {
    make_remote_and_clone();
    git_ok(clone_a(), {"push", "-q", "origin", branch_});
    const fs::path a = clone_a();
    const fs::path b = clone("b");
    const auto sync = [&](const fs::path& dir, const std::vector<std::string>& extra) {
      std::vector<std::string> args{"-C", dir.string(), "sync", "--commit"};
      args.insert(args.end(), extra.begin(), extra.end());
      const ToolRun run = run_tool(args);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "") << "no stash notice, no error";
      return run.out;
    };
    const std::string committed = " (local changes committed first)\n";
    const std::string synced = "synced " + branch_ + ": ";

    write_bytes(a / "alpha.txt", "alpha\nedited on a\n");
    fs::create_directories(a / "notes");
    write_bytes(a / "notes" / "one.md", "one\n");
    EXPECT_EQ(sync(a, {"--message", "a1"}), synced + "0 commits in, 1 out" + committed);

    write_bytes(b / "beta.txt", "beta\n");
    write_bytes(a / "gamma.txt", "gamma, not synced yet\n");  // a edits meanwhile
    EXPECT_EQ(sync(b, {"--message", "b1"}), synced + "1 commit in, 1 out" + committed);

    fs::remove(a / "notes" / "one.md");
    write_bytes(a / "notes" / "two.md", "two\n");
    EXPECT_EQ(sync(a, {}), synced + "1 commit in, 1 out" + committed);  // the default message

    write_bytes(b / "beta.txt", "beta\nedited on b\n");
    fs::remove(b / "alpha.txt");
    EXPECT_EQ(sync(b, {"--message", "b2"}), synced + "1 commit in, 1 out" + committed);

    EXPECT_EQ(sync(a, {"--message", "nothing"}), synced + "1 commit in, 0 out\n");

    EXPECT_EQ(tree_of(a), tree_of(b));
    EXPECT_EQ(tree_of(a),
              "beta.txt: beta\nedited on b\ngamma.txt: gamma, not synced yet\n"
              "notes/two.md: two\n");
    const std::string subjects = remote_log(branch_);
    const std::size_t first_line = subjects.find('\n');
    ASSERT_NE(first_line, std::string::npos) << subjects;
    EXPECT_EQ(subjects.substr(0, first_line), "b2");
    // "<host>: sync <time>"
    const std::string rest = subjects.substr(first_line + 1);
    const std::string default_subject = rest.substr(0, rest.find('\n'));
    EXPECT_TRUE(contains(default_subject, ": sync ")) << default_subject;
    EXPECT_TRUE(parse_timestamp(default_subject.substr(default_subject.rfind(' ') + 1)))
        << default_subject;
    EXPECT_EQ(rest.substr(rest.find('\n') + 1), "b1\na1\nadd alpha\n");
    EXPECT_EQ(ref(a, "HEAD"), ref(b, "HEAD"));
    EXPECT_EQ(stash_list(a), "");
    EXPECT_EQ(stash_list(b), "");
  });
}

TEST_F(ToolTest, CommitWithNothingToCommitMakesNoCommit) {
  run_test_body([&] {
    make_remote_and_clone();
    git_ok(clone_a(), {"push", "-q", "origin", branch_});
    // A clone made without git's templates (the Windows kit's) has no .git/info yet.
    fs::create_directories(clone_a() / ".git" / "info");
    write_bytes(clone_a() / ".git" / "info" / "exclude", "*.log\n");
    write_bytes(clone_a() / "debug.log", "ignored\n");
    const std::string head = ref(clone_a(), "HEAD");
    const ToolRun sync = run_tool({"-C", clone_a().string(), "sync", "--commit"});
    EXPECT_EQ(sync.status, 0) << sync.err;
    EXPECT_EQ(sync.out, "synced " + branch_ + ": 0 commits in, 0 out\n");
    const ToolRun pulled = run_tool({"-C", clone_a().string(), "pull", "--commit"});
    EXPECT_EQ(pulled.status, 0) << pulled.err;
    EXPECT_EQ(pulled.out, "pulled origin/" + branch_ + " into " + branch_ + "\n");
    EXPECT_EQ(ref(clone_a(), "HEAD"), head);
    EXPECT_EQ(stash_list(clone_a()), "");
    EXPECT_EQ(read_text(clone_a() / "debug.log"), "ignored\n");
  });
}

// How origin moves between the pull and the push of a sync: clone "c" pushes a commit from a
// hook of clone A, the first time it runs or every time.
struct RaceCase {
  const char* name;
  const char* hook;
  // A shell condition on the hook's arguments and input; then "c" pushes.
  const char* when;
  bool every_time;
};

class SyncRaceTest : public ToolTest, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(SyncRaceTest, PullsAndPushesOnceMore) {
#ifdef _WIN32
  GTEST_SKIP() << "the hooks that move origin are shell scripts, which the Windows git kit's sh "
                  "cannot run";
#endif
  run_test_body([&] {
    make_remote_and_clone();
    git_ok(clone_a(), {"push", "-q", "origin", branch_});
    push_from_other_clone("from-b.txt");  // so that the first pull fetches something
    const fs::path c = clone("c");
    const fs::path attempts = root() / "attempts";
    const std::string quoted_c = "'" + c.generic_string() + "'";
    write_hook(clone_a(), GetParam().hook,
               std::string(GetParam().when) + " || exit 0\n" +
                   "unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE\n"
                   "echo moved >> '" +
                   attempts.generic_string() + "'\n" + "n=$(wc -l < '" + attempts.generic_string() +
                   "')\n" + (GetParam().every_time ? "" : "[ \"$n\" -eq 1 ] || exit 0\n") +
                   "git -C " + quoted_c + " commit -q --allow-empty -m \"from c $n\" &&\n" +
                   "git -C " + quoted_c + " push -q origin HEAD:refs/heads/" + branch_ + "\n");
    write_bytes(clone_a() / "alpha.txt", "alpha\nedited\n");

    const ToolRun run = run_tool({"-C", clone_a().string(), "sync", "--commit", "--message", "a"});
    if (GetParam().every_time) {
      EXPECT_EQ(run.status, 1) << run.err;
      expect_one_error_line(run);
      EXPECT_TRUE(contains(run.err, "push failed")) << run.err;
      EXPECT_EQ(read_text(attempts), "moved\nmoved\n") << "two pushes, not more";
      EXPECT_EQ(remote_log(branch_), "from c 2\nfrom c 1\nadd from-b.txt\nadd alpha\n");
      EXPECT_EQ(own_record(clone_a()).consecutive_failures, 1U);
      return;
    }
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              "synced " + branch_ + ": 2 commits in, 1 out (local changes committed first)\n");
    EXPECT_EQ(remote_log(branch_), "a\nfrom c 1\nadd from-b.txt\nadd alpha\n");
    EXPECT_EQ(own_record(clone_a()).consecutive_failures, 0U);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Hooks, SyncRaceTest,
    ::testing::Values(
        // After the advertisement of the refs: the remote refuses to update the moved ref.
        RaceCase{"PrePush", "pre-push", "true", false},
        // Right after the pull's fetch: the push finds origin ahead ("[rejected]").
        RaceCase{"AfterTheFetch", "reference-transaction",
                 "[ \"$1\" = committed ] && grep -q ' refs/remotes/origin/'", false},
        RaceCase{"EveryPush", "pre-push", "true", true}),
    CaseName{});

TEST_F(ToolTest, RefusingCommitHookStopsBeforeThePull) {
#ifdef _WIN32
  GTEST_SKIP() << "commit hooks are shell scripts, which the Windows git kit's sh cannot run";
#endif
  run_test_body([&] {
    make_remote_and_clone();
    git_ok(clone_a(), {"push", "-q", "origin", branch_});
    push_from_other_clone("from-b.txt");
    write_hook(clone_a(), "pre-commit", "echo 'hook says no: fix the notes' >&2\nexit 1\n");
    write_bytes(clone_a() / "alpha.txt", "edited\n");
    const std::string tracking = ref(clone_a(), "refs/remotes/origin/" + branch_);

    for (const char* operation : {"sync", "pull"}) {
      const ToolRun run = run_tool({"-C", clone_a().string(), operation, "--commit"});
      EXPECT_EQ(run.status, 9) << run.err;
      expect_one_error_line(run);
      EXPECT_TRUE(contains(run.err, "hook says no: fix the notes")) << run.err;
      EXPECT_TRUE(contains(run.err, "commit hook")) << run.err;
      EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(ref(clone_a(), "refs/remotes/origin/" + branch_), tracking) << "no pull ran";
    EXPECT_EQ(read_text(clone_a() / "alpha.txt"), "edited\n");
    EXPECT_EQ(stash_list(clone_a()), "");
    EXPECT_FALSE(records_written()) << "nothing recorded";
  });
}

TEST_F(ToolTest, NoCommitterIdentityStopsBeforeThePull) {
  run_test_body([&] {
    make_remote_and_clone();
    git_ok(clone_a(), {"push", "-q", "origin", branch_});
    push_from_other_clone("from-b.txt");
    git_ok(clone_a(), {"config", "--unset", "user.name"});
    git_ok(clone_a(), {"config", "--unset", "user.email"});
    // Without this git may make up an identity from the host and user names.
    git_ok(clone_a(), {"config", "user.useConfigOnly", "true"});
    ScopedEnv identity;
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME",
                             "GIT_COMMITTER_EMAIL", "EMAIL"}) {
      identity.set(name, std::nullopt);
    }
    write_bytes(clone_a() / "new.txt", "new\n");
    const std::string tracking = ref(clone_a(), "refs/remotes/origin/" + branch_);

    const ToolRun run = run_tool({"-C", clone_a().string(), "sync", "--commit"});
    EXPECT_EQ(run.status, 9) << run.err;
    expect_one_error_line(run);
    EXPECT_TRUE(contains(run.err, "git config user.email")) << run.err;
    EXPECT_EQ(ref(clone_a(), "refs/remotes/origin/" + branch_), tracking) << "no pull ran";
    EXPECT_EQ(git_stdout(clone_a(), {"status", "--porcelain"}), "?? new.txt");
    EXPECT_FALSE(records_written()) << "nothing recorded";
  });
}

// Without --commit the pull stashes, and says so every time it does.
// Without --commit, what is not committed stays in its file: nothing goes into git's stash.
// Where origin changed a path that holds such a change, the sync changes nothing, says which
// file and how to go on, and records nothing; --commit then settles it.
TEST_F(ToolTest, PullAndSyncLeaveUncommittedChangesInTheirFiles) {
  run_test_body([&] {
    make_remote_and_clone();
    git_ok(clone_a(), {"push", "-q", "origin", branch_});
    push_from_other_clone("from-b.txt");

    write_bytes(clone_a() / "alpha.txt", "edited\n");
    write_bytes(clone_a() / "untracked.txt", "new\n");
    const ToolRun pull = run_tool({"-C", clone_a().string(), "pull"});
    EXPECT_EQ(pull.status, 0) << pull.err;
    EXPECT_EQ(pull.out, "pulled origin/" + branch_ + " into " + branch_ + "\n");
    EXPECT_EQ(pull.err, "");
    EXPECT_EQ(stash_list(clone_a()), "");
    EXPECT_EQ(read_text(clone_a() / "from-b.txt"), "from-b.txt\n");
    EXPECT_EQ(read_text(clone_a() / "alpha.txt"), "edited\n");
    EXPECT_EQ(read_text(clone_a() / "untracked.txt"), "new\n");

    // Origin changes the file that holds the uncommitted edit.
    const fs::path b = root() / "b";
    git_ok(b, {"pull", "-q", "origin", branch_});
    (void)commit_file(b, "alpha.txt", "from b\n", "b edits alpha");
    git_ok(b, {"push", "-q", "origin", branch_});
    const std::string head = git_stdout(clone_a(), {"rev-parse", "HEAD"});
    const std::optional<std::string> record_before = settings_bytes();
    const ToolRun refused = run_tool({"-C", clone_a().string(), "sync"});
    EXPECT_EQ(refused.status, 10) << refused.err;
    EXPECT_TRUE(contains(refused.err, "\"alpha.txt\"") && contains(refused.err, "--commit"))
        << refused.err;
    EXPECT_EQ(read_text(clone_a() / "alpha.txt"), "edited\n");
    EXPECT_EQ(git_stdout(clone_a(), {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(git_stdout(clone_a(), {"status", "--porcelain"}), "M alpha.txt\n?? untracked.txt");
    EXPECT_EQ(settings_bytes(), record_before);
    EXPECT_EQ(own_record(clone_a()).consecutive_failures, 0U);

    const ToolRun committed = run_tool({"-C", clone_a().string(), "sync", "--commit"});
    EXPECT_EQ(committed.status, 0) << committed.err;
    EXPECT_EQ(read_text(clone_a() / "alpha.txt"), "edited\n");
    EXPECT_EQ(stash_list(clone_a()), "");
    EXPECT_EQ(git_stdout(clone_a(), {"status", "--porcelain"}), "");
  });
}

TEST_F(ToolTest, StatusOfAWorkingCopyShowsAheadBehindAndStash) {
  run_test_body([&] {
    make_remote_and_clone();
    git_ok(clone_a(), {"push", "-q", "origin", branch_});
    push_from_other_clone("b1.txt");
    push_from_other_clone("b2.txt");
    git_ok(clone_a(), {"fetch", "-q", "origin"});
    (void)commit_file(clone_a(), "local.txt", "local\n", "local");
    for (const char* text : {"one\n", "two\n"}) {
      write_bytes(clone_a() / "alpha.txt", text);
      git_ok(clone_a(), {"stash", "-q"});
    }
    fs::create_directories(clone_a() / "sub");
    const std::optional<std::string> before = settings_bytes();

    const ToolRun run = run_tool({"status", "-C", (clone_a() / "sub").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(contains(run.out, "\nrecord: none yet")) << run.out;
    const std::size_t at = run.out.find("\nworking copy: ");
    ASSERT_NE(at, std::string::npos) << run.out;
    const std::string shown = run.out.substr(at + 15, run.out.find('\n', at + 1) - at - 15);
    EXPECT_TRUE(fs::equivalent(fs::path(shown), clone_a())) << shown;
    EXPECT_TRUE(run.out.ends_with("\nbranch: " + branch_ + "\norigin/" + branch_ +
                                  ": 1 commit ahead, 2 behind (as of the last fetch)\n"
                                  "stash entries: 2 ('git stash list' shows them, 'git stash "
                                  "pop' brings back the newest)\nconflict copies: 0\n"))
        << run.out;
    EXPECT_EQ(settings_bytes(), before) << "status writes nothing";
    EXPECT_FALSE(records_written()) << "status writes nothing";
  });
}

// Like git, the tool syncs the working copy that holds the directory it is given or runs in.
TEST_F(ToolTest, WorksFromASubdirectory) {
  run_test_body([&] {
    make_remote_and_clone();
    git_ok(clone_a(), {"push", "-q", "origin", branch_});
    const fs::path deep = clone_a() / "journal" / "2026";
    fs::create_directories(deep);
    push_from_other_clone("b1.txt");

    const ToolRun pull = run_tool({"pull"}, deep);
    EXPECT_EQ(pull.status, 0) << pull.err;
    EXPECT_EQ(read_text(clone_a() / "b1.txt"), "b1.txt\n");

    (void)commit_file(clone_a(), "a1.txt", "a1\n", "add a1");
    const ToolRun push = run_tool({"push"}, deep);
    EXPECT_EQ(push.status, 0) << push.err;
    EXPECT_EQ(remote_log(branch_), "add a1\nadd b1.txt\nadd alpha\n");

    push_from_other_clone("b2.txt");
    write_bytes(deep / "today.md", "today\n");
    const ToolRun sync = run_tool({"sync", "--commit", "--message", "journal"}, deep);
    EXPECT_EQ(sync.status, 0) << sync.err;
    EXPECT_EQ(sync.out,
              "synced " + branch_ + ": 1 commit in, 1 out (local changes committed first)\n");

    push_from_other_clone("b3.txt");
    const ToolRun named = run_tool({"-C", (clone_a() / "journal").string(), "sync"});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out, "synced " + branch_ + ": 1 commit in, 0 out\n");
    EXPECT_EQ(remote_log(branch_),
              "add b3.txt\njournal\nadd b2.txt\nadd a1\nadd b1.txt\nadd alpha\n");
  });
}

// Each working copy keeps its own record: one whose remote fails backs off alone, another one's
// --if-due sync still runs, and status tells them apart, as a list and one by one.
TEST_F(ToolTest, WorkingCopiesKeepTheirOwnRecordsAndBackOffs) {
  run_test_body([&] {
    make_remote_and_clone();
    git_ok(clone_a(), {"push", "-q", "origin", branch_});
    const fs::path b = clone("b");
    // A's pushes fail, as to a protected branch: counted failures with a back-off.
    git_ok(clone_a(), {"remote", "set-url", "--push", "origin", (root() / "gone.git").string()});
    write_bytes(clone_a() / "a.md", "a\n");
    write_bytes(b / "b.md", "b\n");

    const ToolRun failed = run_tool({"-C", clone_a().string(), "--if-due", "sync", "--commit"});
    EXPECT_EQ(failed.status, 1) << failed.err;
    const ToolRun other = run_tool({"-C", b.string(), "--if-due", "sync", "--commit"});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_TRUE(other.out.starts_with("synced ")) << other.out;
    EXPECT_EQ(git_stdout(remote(), {"show", branch_ + ":b.md"}), "b");
    const ToolRun waits = run_tool({"-C", clone_a().string(), "--if-due", "sync", "--commit"});
    EXPECT_EQ(waits.status, 0) << waits.err;
    EXPECT_TRUE(contains(waits.out, "sync not due")) << waits.out;

    EXPECT_EQ(own_record(clone_a()).consecutive_failures, 1U);
    EXPECT_EQ(own_record(b).consecutive_failures, 0U);
    const ToolRun detail = run_tool({"status", "-C", b.string()});
    EXPECT_EQ(detail.status, 0) << detail.err;
    EXPECT_TRUE(contains(detail.out, "\nfailures in a row: 0\n")) << detail.out;
    EXPECT_TRUE(contains(detail.out, "\nlast failure: none\n")) << detail.out;

    const ToolRun list = run_tool({"status"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 3) << list.out;
    EXPECT_TRUE(contains(list.out, " failing ")) << list.out;
    EXPECT_TRUE(contains(list.out, " ok ")) << list.out;

    // Both tried within the hour; then A's first attempt is moved two hours back, and A has never
    // synced successfully since.
    const ToolRun recent = run_tool({"status", "--stale-after", "1h"});
    EXPECT_EQ(recent.status, 0) << recent.err;
    ASSERT_TRUE(update_working_copy_record(clone_a(), clone_a() / ".git", [](WorkingCopyRecord& r) {
      r.first_attempt_ts = timestamp_after(now_rfc3339(), seconds{-7200});
    }));
    const ToolRun stale = run_tool({"status", "--stale-after", "1h"});
    EXPECT_EQ(stale.status, 11) << stale.err;
    expect_one_error_line(stale);
    EXPECT_TRUE(contains(stale.err, "has never synced successfully")) << stale.err;
    const ToolRun fresh = run_tool({"status", "-C", b.string(), "--stale-after", "1h"});
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(fresh.err, "");
    const ToolRun bad = run_tool({"status", "--stale-after", "soon"});
    EXPECT_EQ(bad.status, 2) << bad.err;
  });
}

// Two machines on their timers: one deletes a note the other edits. The edit's sync settles the
// conflict (a change beats a deletion) and says so in one line; both copies then meet.
TEST_F(ToolTest, DeleteEditConflictSettlesAndTwoCopiesConverge) {
  run_test_body([&] {
    make_remote_and_clone();
    git_ok(clone_a(), {"push", "-q", "origin", branch_});
    const fs::path b = clone("b");
    fs::remove(clone_a() / "alpha.txt");
    write_bytes(b / "alpha.txt", "alpha\nedited on b\n");

    const ToolRun deleted = run_tool({"-C", clone_a().string(), "sync", "--commit"});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    const ToolRun edited = run_tool({"-C", b.string(), "sync", "--commit"});
    EXPECT_EQ(edited.status, 0) << edited.err;
    EXPECT_TRUE(edited.err.starts_with("qel-sync: settled 'alpha.txt' (")) << edited.err;
    EXPECT_EQ(std::count(edited.err.begin(), edited.err.end(), '\n'), 1) << edited.err;
    EXPECT_FALSE(path_exists(b / ".git" / "rebase-merge"));

    for (int round = 0; round < 2; ++round) {
      for (const fs::path& copy : {clone_a(), b}) {
        const ToolRun run = run_tool({"-C", copy.string(), "sync", "--commit"});
        EXPECT_EQ(run.status, 0) << run.err;
      }
    }
    EXPECT_EQ(ref(clone_a(), "HEAD"), ref(b, "HEAD"));
    EXPECT_EQ(read_text(clone_a() / "alpha.txt"), "alpha\nedited on b\n");
    EXPECT_EQ(own_record(b).consecutive_failures, 0U);
  });
}

// A fresh clone of an empty remote: the first sync publishes the branch, as a timer set up on
// it expects. A branch origin had and deleted is not brought back unasked.
TEST_F(ToolTest, FirstSyncPublishesAndADeletedBranchIsNotRevived) {
  run_test_body([&] {
    skip_without_git();
    init_bare_remote(remote());
    clone_repo(remote(), clone_a());
    write_bytes(clone_a() / "note.md", "first note\n");
    const ToolRun first =
        run_tool({"-C", clone_a().string(), "sync", "--commit", "--message", "n1"});
    ASSERT_EQ(first.status, 0) << first.err;
    branch_ = current_branch(clone_a());
    EXPECT_EQ(first.out, "synced " + branch_ +
                             ": 0 commits in, 1 out (local changes committed first) (published "
                             "on origin)\n");
    EXPECT_EQ(remote_log(branch_), "n1\n");

    const ToolRun again = run_tool({"-C", clone_a().string(), "sync"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "synced " + branch_ + ": 0 commits in, 0 out\n");

    git_ok(remote(), {"branch", "-q", "-m", branch_, "renamed"});
    write_bytes(clone_a() / "note.md", "second note\n");
    const ToolRun gone =
        run_tool({"-C", clone_a().string(), "sync", "--commit", "--message", "n2"});
    EXPECT_EQ(gone.status, 10) << gone.err;
    expect_one_error_line(gone);
    EXPECT_TRUE(contains(gone.err, "was deleted on origin")) << gone.err;
    EXPECT_EQ(remote_log(branch_), "");
  });
}

// What the library refuses reaches the person as its own exit status, never as git's failure.
TEST_F(ToolTest, RefusalsHaveExitStatusesOfTheirOwn) {
  run_test_body([&] {
    make_remote_and_clone();
    git_ok(clone_a(), {"push", "-q", "origin", branch_});
    git_ok(clone_a(), {"switch", "-q", "-c", "side"});
    (void)commit_file(clone_a(), "alpha.txt", "side\n", "side edit");
    git_ok(clone_a(), {"switch", "-q", branch_});
    (void)commit_file(clone_a(), "alpha.txt", "main\n", "main edit");
    ASSERT_NE(git_output(clone_a(), {"merge", "-q", "side"}).status, 0) << "the merge must stop";

    for (const char* operation : {"sync", "pull"}) {
      const ToolRun run = run_tool({"-C", clone_a().string(), operation, "--commit"});
      EXPECT_EQ(run.status, 10) << operation << ": " << run.err;
      expect_one_error_line(run);
      EXPECT_TRUE(contains(run.err, "git merge --abort")) << run.err;
    }
    EXPECT_TRUE(path_exists(clone_a() / ".git" / "MERGE_HEAD")) << "the merge is the person's";
    const ToolRun invalid = run_tool({"-C", clone_a().string(), "push", "bad..name"});
    EXPECT_EQ(invalid.status, 2) << invalid.err;
    EXPECT_FALSE(records_written()) << "refusals record nothing";
  });
}

}  // namespace
}  // namespace qel::test
