// The git repository fixtures against real git: their results, the command lines they issue and
// the exact messages with which they end a test.
#include "support/git_fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/system/environment.h"
#include "common/base/text/utf8.h"
#include "support/fixture_test_support.h"
#include "support/git_probe.h"
#include "support/scoped_env.h"
#include "support/serial_lock.h"
#include "support/temp_dir.h"
#include "support/test_failure.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

// The quoted form of a path in failure messages.
std::string quoted(const fs::path& path) {
  return quote_escaped(path_to_text_lossy(path));
}

// Gives each test a directory of its own under a lock, and a way to run the fixtures inside
// run_test_body(), which they need in order to end a test.
class GitFixturesTest : public ::testing::Test {
 protected:
  void SetUp() override { QEL_SKIP_WITHOUT_GIT(); }

  // Runs `body` as a test body: a fixture failure inside fails this test with its message.
  static void run(const std::function<void()>& body) { run_test_body(body); }

  // Makes a remote and a clone of it; returns the clone.
  fs::path make_clone() {
    const fs::path clone = dir() / "clone";
    // When a fixture fails in here, only this body ends and the path is still returned. Callers
    // therefore check HasFatalFailure() before they use the clone.
    run([&] {
      init_bare_remote(dir() / "remote.git");
      clone_repo(dir() / "remote.git", clone);
    });
    return clone;
  }

  [[nodiscard]] const fs::path& dir() const { return tmp_.path(); }

  // Declared before the directory: members are destroyed in reverse order, so the directory goes
  // first, while the lock is still held.
  const SerialLock lock_{""};
  const TempDir tmp_;
};

TEST_F(GitFixturesTest, CloneHasTheTestIdentityAndMainBranch) {
  const fs::path clone = make_clone();
  ASSERT_FALSE(HasFatalFailure());
  run([&] {
    EXPECT_EQ(current_branch(clone), "main");
    // Asked of the remote itself and without --short, so the full ref name shows that the bare
    // repository's HEAD was set, not just the clone's.
    EXPECT_EQ(git_stdout(dir() / "remote.git", {"symbolic-ref", "HEAD"}), "refs/heads/main");
    // --local limits the lookup to the clone's own configuration; an identity in the user's global
    // settings cannot make this pass.
    EXPECT_EQ(git_stdout(clone, {"config", "--local", "user.email"}), kTestEmail);
    EXPECT_EQ(git_stdout(clone, {"config", "--local", "user.name"}), kTestUserName);
  });
}

TEST_F(GitFixturesTest, GitStdoutTrimsWhiteSpaceAndDecodesLeniently) {
  const fs::path clone = make_clone();
  ASSERT_FALSE(HasFatalFailure());
  // Written into the configuration file itself: a command line cannot carry invalid UTF-8 on
  // Windows. The quotes keep the white space at both ends.
  {
    // Opened for appending, because the identity entries that clone_repo() stored in this file are
    // read by the first two cases below.
    std::ofstream config(clone / ".git" / "config", std::ios::binary | std::ios::app);
    // The value starts with a space, a tab and a space, has the invalid byte FF after the "a", and
    // ends with a space, a tab and U+3000. The trim has to remove the ideographic space too, and
    // the invalid byte becomes U+FFFD, which leaves "a", U+FFFD, a space and "b".
    config << "[test]\n\tpadded = \" \t a\xff b \t\xe3\x80\x80\"\n";
    ASSERT_TRUE(config.good()) << "cannot write " << quoted(clone / ".git" / "config");
  }
  const struct {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"config", "--get", "user.name"}, "qel-test"},
      {{"config", "--get", "user.email"}, "qel-test@example.invalid"},
      {{"status", "--porcelain"}, ""},
      {{"config", "--get", "test.padded"}, "a\xef\xbf\xbd b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    run([&] { EXPECT_EQ(git_stdout(clone, c.args), c.expected); });
  }
}

TEST_F(GitFixturesTest, CommitFileWritesBytesUnchangedAndCommitsWithTheTestIdentity) {
  const fs::path clone = make_clone();
  ASSERT_FALSE(HasFatalFailure());
  run([&] {
    // The content has a CRLF and no final line feed, so a text-mode write or an added line end
    // would change the bytes compared below.
    const std::string id = commit_file(clone, "a.txt", "one\r\ntwo", "add a");
    EXPECT_EQ(read_bytes(clone / "a.txt"), "one\r\ntwo");
    // The id returned by commit_file() has to match the abbreviated hash in the log, which ties
    // the result to the commit just made.
    EXPECT_EQ(git_stdout(clone, {"log", "-1", "--format=%h %s %an <%ae>"}),
              id + " add a qel-test <qel-test@example.invalid>");
  });
}

TEST_F(GitFixturesTest, CommitOfUnchangedContentEndsTheTest) {
  const fs::path clone = make_clone();
  ASSERT_FALSE(HasFatalFailure());
  // The first commit runs outside the capture, so a failure there fails this test instead of being
  // counted as the expected one.
  run([&] { (void)commit_file(clone, "a.txt", "same\n", "first"); });

  // Stays false only if the fixture leaves the body at the failure; a recorded failure alone would
  // not prove that.
  bool went_on = false;
  const auto failures = capture_failures([&] {
    (void)commit_file(clone, "a.txt", "same\n", "again");
    went_on = true;
  });
  EXPECT_FALSE(went_on);
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_TRUE(failures[0].fatal);
  // "nothing to commit" goes to git's standard output, so the standard error part is empty.
  EXPECT_EQ(failures[0].message, "git commit failed in " + quoted(clone) + ": ");
}

#ifdef _WIN32
// Windows allows no quotes in file names: the backslash before the name shows the escaping.
constexpr std::string_view kNotARepo = "not a rep\u00f6";
// As text this is two backslashes, the name, the closing quote, a colon and a space: the one
// separator before the name appears doubled.
constexpr std::string_view kNotARepoQuotedEnd = "\\\\not a rep\u00f6\": ";
#else
constexpr std::string_view kNotARepo = "not a \"repo\"";
// As text the name's own quotes each have a backslash in front, and the last quote, without one,
// closes the path.
constexpr std::string_view kNotARepoQuotedEnd = "/not a \\\"repo\\\"\": ";
#endif

TEST_F(GitFixturesTest, FailedGitNamesItsArgumentsAndDirectoryQuoted) {
  // The name needs escaping, so the test can tell a quoted path from a raw one. Git also looks for
  // a repository in parent directories, so the temporary directory must not lie inside one.
  const fs::path not_a_repo = dir() / path_from_text(kNotARepo);
  fs::create_directory(not_a_repo);
  int line = 0;
  const auto failures = capture_failures([&] {
    // Holds the line of the git_ok() call, so that call has to stay directly below this statement;
    // a line put between them breaks the check at the end.
    line = __LINE__ + 1;
    git_ok(not_a_repo, {"log", "tab\there", "back\\slash"});
  });
  ASSERT_EQ(failures.size(), 1U);
  // The tab in the second argument has to appear as a backslash and a "t", and the single
  // backslash in the third as two.
  const std::string expected_start = "git [\"log\", \"tab\\there\", \"back\\\\slash\"] failed in " +
                                     quoted(not_a_repo) + ": fatal: not a git repository";
  // Only the start is compared, because git's own wording goes on after this text.
  EXPECT_EQ(failures[0].message.substr(0, expected_start.size()), expected_start)
      << failures[0].message;
  EXPECT_NE(failures[0].message.find(kNotARepoQuotedEnd), std::string::npos);
  // git's standard error comes whole, its final line feed included.
  EXPECT_TRUE(failures[0].message.ends_with("\n")) << failures[0].message;
  // The failure points at the caller's line, not into the fixtures.
  EXPECT_EQ(failures[0].file, "git_fixtures_test.cpp");
  EXPECT_EQ(failures[0].line, line);
}

TEST_F(GitFixturesTest, GitStdoutFailsLikeGitOk) {
  bool went_on = false;
  const auto failures = capture_failures([&] {
    (void)git_stdout(dir(), {"rev-parse", "HEAD"});
    went_on = true;
  });
  EXPECT_FALSE(went_on);
  ASSERT_EQ(failures.size(), 1U);
  const std::string expected_start =
      "git [\"rev-parse\", \"HEAD\"] failed in " + quoted(dir()) + ": fatal: ";
  EXPECT_EQ(failures[0].message.substr(0, expected_start.size()), expected_start)
      << failures[0].message;
}

TEST_F(GitFixturesTest, PathThatIsNotUnicodeEndsTheTestWithoutRunningGit) {
#ifdef _WIN32
  const fs::path bad = dir() / std::wstring(L"bad\xD800");  // an unpaired surrogate
  const std::string separator = "\\\\";                     // escaped in the quoted form
#else
  const fs::path bad = dir() / "bad\xff";
  const std::string separator = "/";
#endif
  // The remote does not exist either. Had git been started, its clone error would be reported
  // instead of the path message.
  const auto failures = capture_failures([&] { clone_repo(dir() / "remote.git", bad); });
  ASSERT_EQ(failures.size(), 1U);
  const std::string quoted_dir = quoted(dir());
  // The closing quote is cut from the quoted directory so that the rest of the path can follow:
  // "/t" in quotes becomes "/t/bad, then U+FFFD and the quote. The bad byte shows as U+FFFD
  // because the message uses the lossy text.
  EXPECT_EQ(failures[0].message,
            "path is not valid Unicode: " + quoted_dir.substr(0, quoted_dir.size() - 1) +
                separator + "bad\xef\xbf\xbd\"");
  EXPECT_FALSE(fs::exists(bad));
}

#ifndef _WIN32

// Fake "git" programs on the search path, in front of the real one.
class FakeGitTest : public GitFixturesTest {
 protected:
  // Creates the directory for the fake but leaves PATH alone. Each test first writes its script,
  // if it needs one, and only then changes PATH.
  void SetUp() override {
    GitFixturesTest::SetUp();
    fs::create_directory(bin());
    log_ = dir() / "calls.log";
  }

  // A fake that logs its arguments, then runs `body`.
  void install(const std::string& body) {
    // "$*" joins the arguments with spaces, giving one log line per run, and >> keeps the lines of
    // earlier runs. The log path stands in single quotes in the script, so it must not contain one
    // itself.
    write_fake_git(bin(), "printf '%s\\n' \"$*\" >> '" + log_.string() + "'\n" + body);
  }

  [[nodiscard]] fs::path bin() const { return dir() / "bin"; }
  [[nodiscard]] std::string calls() const { return read_bytes(log_); }

  fs::path log_;
};

TEST_F(FakeGitTest, IssuesExactlyTheseCommandLines) {
  // One line per run, each argument in brackets so that the boundaries between them show.
  write_fake_git(bin(), "printf '[%s]' \"$@\" >> '" + log_.string() + "'\necho >> '" +
                            log_.string() + "'\nexec \"$REAL_GIT\" \"$@\"");
  // Follows the script on purpose: REAL_GIT already holds the real program's path, so the exec in
  // the fake does not call the fake again.
  const ScopedEnv path("PATH", path_with_first(bin()));
  const fs::path remote = dir() / "remote.git";
  const fs::path clone = dir() / "clone";
  run([&] {
    init_bare_remote(remote);
    clone_repo(remote, clone);
    const std::string branch = current_branch(clone);
    (void)commit_file(clone, "a.txt", "a\n", "add a file");
    git_ok(clone, {"push", "origin", branch});
  });
  const std::string r = remote.string();
  const std::string c = "[-C][" + clone.string() + "]";
  // The order is part of the check. clone_repo() accounts for the clone and two config runs,
  // commit_file() for add, commit and rev-parse. Init and clone have no -C, since they name their
  // paths directly.
  const std::vector<std::string> expected = {
      "[init][--bare][--initial-branch=main][" + r + "]",
      "[clone][" + r + "][" + clone.string() + "]",
      c + "[config][user.email][qel-test@example.invalid]",
      c + "[config][user.name][qel-test]",
      c + "[symbolic-ref][--short][HEAD]",
      c + "[add][a.txt]",
      c + "[-c][user.email=qel-test@example.invalid][-c][user.name=qel-test]"
          "[commit][-m][add a file]",
      c + "[rev-parse][--short][HEAD]",
      c + "[push][origin][main]",
  };
  std::vector<std::string> lines;
  std::istringstream log(calls());
  for (std::string line; std::getline(log, line);) {
    lines.push_back(line);
  }
  EXPECT_EQ(lines, expected);
}

TEST_F(FakeGitTest, InitFallsBackToGitsDefaultBranchWhenTheOptionIsRejected) {
  // The first init matches the pattern and exits with 129; the second has no such option and
  // reaches the real git. Setting the default branch to trunk there makes the result independent
  // of the machine's git settings and distinct from main.
  install(
      "case \"$*\" in *--initial-branch*) echo \"error: unknown option\" >&2; exit 129;; esac\n"
      "exec \"$REAL_GIT\" -c init.defaultBranch=trunk \"$@\"");
  const ScopedEnv path("PATH", path_with_first(bin()));
  const fs::path remote = dir() / "remote.git";
  run([&] {
    init_bare_remote(remote);
    clone_repo(remote, dir() / "clone");
    EXPECT_EQ(current_branch(dir() / "clone"), "trunk");
  });
  const std::string remote_text = remote.string();
  // Cut at the clone run, the log holds just the init runs: one with the option, then one without
  // it.
  EXPECT_EQ(
      calls().substr(0, calls().find("clone ")),
      "init --bare --initial-branch=main " + remote_text + "\ninit --bare " + remote_text + "\n");
}

TEST_F(FakeGitTest, InitReportsTheSecondRunsErrorOnly) {
  // In the first run the third argument is the option, so "first" is printed; in the second run it
  // is the path, so the script falls through to "second refused".
  install(
      "if [ \"$3\" = --initial-branch=main ]; then echo first >&2; exit 129; fi\n"
      "echo second refused >&2; exit 1");
  const ScopedEnv path("PATH", path_with_first(bin()));
  const auto failures = capture_failures([&] { init_bare_remote(dir() / "remote.git"); });
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0].message, "git init --bare failed: second refused\n");
}

TEST_F(FakeGitTest, InitReportsASecondRunThatCannotStart) {
  // The fake removes itself, so the second start finds no git at all.
  install("/bin/rm -f \"$0\"; exit 129");
  // PATH holds the fake's directory alone, so no other git can step in once the script is gone.
  // That is also why the script calls rm by its full path.
  const ScopedEnv path("PATH", bin().string());
  const auto failures = capture_failures([&] { init_bare_remote(dir() / "remote.git"); });
  ASSERT_EQ(failures.size(), 1U);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // error text after it is left open.
  EXPECT_EQ(failures[0].message.rfind("git init --bare (no flag) spawn failed: ", 0), 0U)
      << failures[0].message;
}

TEST_F(FakeGitTest, CloneReportsGitsError) {
  install("echo \"fatal: no such remote\" >&2; exit 128");
  const ScopedEnv path("PATH", path_with_first(bin()));
  const auto failures = capture_failures([&] { clone_repo(dir() / "x", dir() / "y"); });
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0].message, "git clone failed: fatal: no such remote\n");
  // A single log line shows that the config runs do not follow a failed clone.
  EXPECT_EQ(calls(), "clone " + (dir() / "x").string() + " " + (dir() / "y").string() + "\n");
}

TEST_F(FakeGitTest, StartFailuresNameTheCommand) {
  // No git on the search path at all.
  const ScopedEnv path("PATH", bin().string());
  // The bin directory is empty here, so each body fails at its first start of git, and the prefix
  // tells which command that was.
  const struct {
    const char* name;
    std::function<void()> body;
    std::string prefix;
  } cases[] = {
      {"git_output", [&] { (void)git_output(dir(), {"status"}); }, "git spawn failed: "},
      {"init_bare_remote", [&] { init_bare_remote(dir() / "r"); },
       "git init --bare spawn failed: "},
      {"clone_repo", [&] { clone_repo(dir() / "r", dir() / "c"); }, "git clone spawn failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failures = capture_failures(c.body);
    ASSERT_EQ(failures.size(), 1U);
    const std::string message = failures[0].message;
    EXPECT_EQ(message.rfind(c.prefix, 0), 0U) << message;
    // This is the system's text for ENOENT, which shows that the cause of the failed start reaches
    // the message.
    EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
  }
}
#endif

TEST(ReadTextTest, NormalisesLineEndsAndReadsWhatItCannotReadAsEmpty) {
  const TempDir tmp;
  const struct {
    const char* name;
    // Keeps a missing file apart from an empty one, as both are expected to read as "".
    std::optional<std::string> bytes;  // nothing: the file does not exist
    // Only a carriage return directly before a line feed is dropped: "a\r\r\nb" loses one of its
    // two and becomes "a\r\nb". One invalid byte makes the whole result empty instead of being
    // replaced.
    std::string expected;
  } cases[] = {
      {"missing", std::nullopt, ""},
      {"empty", "", ""},
      {"crlf", "from A\r\n", "from A\n"},
      {"lone carriage returns stay", "a\r\r\nb\rc\r", "a\r\nb\rc\r"},
      {"lf", "x\ny\n", "x\ny\n"},
      {"not utf-8", "from A\xff\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is also the file name, so names have to be unique and valid on each platform.
    const fs::path file = tmp.path() / c.name;
    if (c.bytes) {
      write_bytes(file, *c.bytes);
    }
    EXPECT_EQ(read_text(file), c.expected);
  }
  // Opens, but cannot be read.
  EXPECT_EQ(read_text(tmp.path()), "") << "a directory";
}

TEST(PathExistsTest, FollowsLinksAndIsFalseOnAnyError) {
  const TempDir tmp;
  const fs::path file = tmp.path() / "file";
  write_bytes(file, "x");
  EXPECT_TRUE(path_exists(file));
  EXPECT_TRUE(path_exists(tmp.path()));
  EXPECT_FALSE(path_exists(tmp.path() / "missing"));
  // Here a parent in the path is a regular file, which is a different error from a missing entry
  // but gives the same answer.
  EXPECT_FALSE(path_exists(file / "below a file"));
#ifndef _WIN32
  // The link itself exists while its target does not, so false shows that the target is what
  // counts.
  fs::create_symlink(tmp.path() / "missing", tmp.path() / "dangling");
  EXPECT_FALSE(path_exists(tmp.path() / "dangling"));
#endif
}

}  // namespace
}  // namespace qel::test
