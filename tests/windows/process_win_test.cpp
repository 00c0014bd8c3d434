// The Windows process seam, driven with the Windows fake git: the command-line quoting, the
// program lookup, the standard streams, exit codes, termination of a child and of what it
// started, and the handles a child inherits.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/base/process/process.h"
#include "common/base/system/environment.h"
#include "support/named_cases.h"
#include "support/scoped_env.h"
#include "support/serial_lock.h"
#include "support/temp_dir.h"
#include "support/windows_test_support.h"

namespace qel::test {
namespace {

using process::ChildProcess;
using process::OutputMode;
using process::SpawnOptions;
using process::StdinMode;

// Sets only the program and its arguments; everything else keeps the defaults of SpawnOptions, and
// tests override single fields on the result. The words after "--fake" are steps the fake program
// carries out in order.
SpawnOptions fake(std::vector<std::string> args) {
  SpawnOptions options;
  options.program = fake_git_text();
  options.args = std::move(args);
  return options;
}

struct QuotingCase {
  const char* name;
  std::vector<std::string> args;
};

class ArgumentQuotingTest : public ::testing::TestWithParam<QuotingCase> {};

TEST_P(ArgumentQuotingTest, EachArgumentArrivesUnchanged) {
  std::vector<std::string> args{"--echo-args"};
  std::string expected;
  for (const std::string& arg : GetParam().args) {
    args.push_back(arg);
    expected += arg;
    // The child ends each argument with a NUL, which no argument can contain, so the boundaries
    // are unambiguous: {"a", "", "", "b"} must come back as a, NUL, NUL, NUL, b, NUL.
    expected += '\0';
  }
  const auto finished = process::run(fake(args));
  ASSERT_TRUE(finished.has_value()) << finished.error();
  EXPECT_EQ(finished->status, 0);
  EXPECT_EQ(finished->output.stdout_bytes, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, ArgumentQuotingTest,
    ::testing::Values(
        QuotingCase{"Plain", {"plain", "-C", "--format=%H"}}, QuotingCase{"Empty", {""}},
        QuotingCase{"EmptyBetweenOthers", {"a", "", "", "b"}},
        QuotingCase{"Spaces", {"two words", " leading", "trailing ", " "}},
        QuotingCase{"TabsAndLineBreaks", {"tab\there", "line\nbreak", "v\vtab", "cr\r\n"}},
        QuotingCase{"Quotes", {"\"", "say \"hi\"", "\"\"", "a\"b"}},
        QuotingCase{"InnerBackslashes", {"C:\\dir\\file", "\\\\server\\share", "a\\\\b"}},
        QuotingCase{"TrailingBackslashes", {"dir\\", "dir\\\\", "my dir\\", "my dir\\\\", "\\"}},
        QuotingCase{"BackslashesBeforeQuotes", {"a\\\"b", "a\\\\\"b", "\\\"", "x \\\" y"}},
        QuotingCase{"NonAscii", {"grüße", "日本語 テキスト", "😀", "ünï\\", "«\"»"}},
        QuotingCase{"GitLike", {"-C", "C:\\Program Files\\repo\\", "log", "--format=%H %s"}}),
    CaseName{});

TEST(ProcessWinTest, UnknownProgramFailsToStart) {
  SpawnOptions options;
  options.program = "qel-no-such-program-4711";
  const auto child = process::spawn(options);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);

  // This is a full path, so no lookup by name is involved. Only the failure is checked here, not
  // its code.
  options.program = path_to_text_lossy(TempDir().path() / "missing.exe");
  EXPECT_FALSE(process::spawn(options).has_value());
}

TEST(ProcessWinTest, BareNameIsLookedUpOnPathWithExeAppended) {
  const SerialLock lock("");
  const TempDir dir;
  const std::filesystem::path bin = dir.path() / L"bin dïr";
  std::filesystem::create_directory(bin);
  // The copy has the .exe ending while the program is asked for without it, so the lookup must add
  // the ending.
  std::filesystem::copy_file(fake_git_path(), bin / "qel-fake.exe");
  // A missing directory, an empty entry and a quoted entry on the way.
  const ScopedEnv path(L"PATH", L"C:\\qel-missing-dir;;\"" + bin.wstring() + L"\"");
  SpawnOptions options;
  options.program = "qel-fake";
  options.args = {"--fake", "print-out", "found"};
  const auto by_name = process::run(options);
  ASSERT_TRUE(by_name.has_value()) << by_name.error();
  EXPECT_EQ(by_name->output.stdout_bytes, "found");
}

TEST(ProcessWinTest, StandardInputKinds) {
  SpawnOptions null_stdin = fake({"--fake", "stdin-kind", "echo-stdin"});
  const auto from_null = process::run(null_stdin);
  ASSERT_TRUE(from_null.has_value()) << from_null.error();
  // The second step, echo-stdin, adds nothing after "null", so reading the default standard input
  // ends at once.
  EXPECT_EQ(from_null->output.stdout_bytes, "null");

  SpawnOptions piped = null_stdin;
  piped.stdin_mode = StdinMode::kPipe;
  const auto without_input = process::run(piped);
  ASSERT_TRUE(without_input.has_value()) << without_input.error();
  // With a pipe but no input, the writing end must still be closed, or echo-stdin would wait for
  // more and the run would not finish.
  EXPECT_EQ(without_input->output.stdout_bytes, "pipe");
  const auto with_input = process::run(piped, "some input\n");
  ASSERT_TRUE(with_input.has_value()) << with_input.error();
  EXPECT_EQ(with_input->output.stdout_bytes, "pipesome input\n");

  // An inherited standard input is whatever this process has.
  SpawnOptions inherited = fake({"--fake", "stdin-kind"});
  inherited.stdin_mode = StdinMode::kInherit;
  const auto from_ours = process::run(inherited);
  ASSERT_TRUE(from_ours.has_value()) << from_ours.error();
  // The expected word is worked out from this process's own handle, because the test may be
  // started with a pipe, a console or a file as its input.
  const DWORD type = ::GetFileType(::GetStdHandle(STD_INPUT_HANDLE));
  const char* expected = type == FILE_TYPE_PIPE   ? "pipe"
                         : type == FILE_TYPE_CHAR ? "null"
                                                  : "other";
  // A process without a standard input handle gets its own case, since GetFileType cannot classify
  // a null handle and the choice above would give "other".
  if (::GetStdHandle(STD_INPUT_HANDLE) == nullptr) {
    expected = "null";
  }
  EXPECT_EQ(from_ours->output.stdout_bytes, expected);
}

TEST(ProcessWinTest, LargeInputAndOutputOnBothStreamsDoNotDeadlock) {
  std::string input;
  // Makes a little over 3 MiB of numbered lines, so that a lost or swapped block shows up in the
  // comparison.
  for (int i = 0; input.size() < 3 * 1024 * 1024; ++i) {
    input += "line " + std::to_string(i) + "\n";
  }
  SpawnOptions options = fake({"--fake", "echo-stdin", "both", "2097152"});
  options.stdin_mode = StdinMode::kPipe;
  // The child echoes while input is still arriving, then writes 2097152 bytes to both streams.
  // Pipes hold far less than that, so input and both outputs must be served together; finishing
  // one before starting the next would leave both processes waiting.
  const auto finished = process::run(options, input);
  ASSERT_TRUE(finished.has_value()) << finished.error();
  EXPECT_EQ(finished->status, 0);
  // Asserted because the last check calls substr with this offset, which throws when the output is
  // shorter than the input.
  ASSERT_EQ(finished->output.stdout_bytes.size(), input.size() + 2097152);
  EXPECT_EQ(finished->output.stdout_bytes.substr(0, input.size()), input);
  EXPECT_EQ(finished->output.stderr_bytes.size(), 2097152u);
  EXPECT_EQ(finished->output.stderr_bytes, finished->output.stdout_bytes.substr(input.size()));
}

TEST(ProcessWinTest, InputTheChildDoesNotReadIsDropped) {
  SpawnOptions options = fake({"--fake", "print-out", "done"});
  options.stdin_mode = StdinMode::kPipe;
  // 1 MiB is more than the pipe takes in, so the write breaks off when the child exits unread.
  // That must not turn the run into an error.
  const auto finished = process::run(options, std::string(1024 * 1024, 'x'));
  ASSERT_TRUE(finished.has_value()) << finished.error();
  EXPECT_EQ(finished->output.stdout_bytes, "done");
}

TEST(ProcessWinTest, NullOutputIsDiscarded) {
  SpawnOptions options = fake({"--fake", "both", "1000000", "exit", "3"});
  options.output_mode = OutputMode::kNull;
  const auto finished = process::run(options);
  ASSERT_TRUE(finished.has_value()) << finished.error();
  // Dropping the output must not lose the exit status.
  EXPECT_EQ(finished->status, 3);
  EXPECT_EQ(finished->output.stdout_bytes, "");
  EXPECT_EQ(finished->output.stderr_bytes, "");
}

TEST(ProcessWinTest, ExitCodesKeepAll32Bits) {
  // Codes above 255 show that nothing is cut to a byte: 256 would become 0 and 300 would become
  // 44. The last one exceeds the int range and is expected as the negative int with the same bits,
  // -1073741819.
  for (const unsigned long code : {0ul, 1ul, 255ul, 256ul, 300ul, 0xC0000005ul}) {
    SCOPED_TRACE(code);
    const auto finished = process::run(fake({"--fake", "exit", std::to_string(code)}));
    ASSERT_TRUE(finished.has_value()) << finished.error();
    EXPECT_EQ(finished->status, static_cast<int>(code));
  }
}

TEST(ProcessWinTest, IdIsTheChildsProcessId) {
  auto child = process::spawn(fake({"--fake", "pid"}));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const auto output = child->communicate();
  ASSERT_TRUE(output.has_value()) << output.error().message();
  // The id is read after communicate() and must still be the one the child printed.
  EXPECT_EQ(output->stdout_bytes, std::to_string(child->id()));
}

TEST(ProcessWinTest, TerminateEndsARunningChildWithStatusOne) {
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "attached");
    // The sleep of 60 seconds is far longer than the 20 allowed below, so a child that merely ran
    // to its end would fail the test.
    SpawnOptions options = fake({"--fake", "sleep", "60000"});
    options.detached = detached;
    auto child = process::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    const auto start = std::chrono::steady_clock::now();
    child->terminate();
    const auto output = child->communicate();
    ASSERT_TRUE(output.has_value()) << output.error().message();
    // The status 1 comes from the termination; waiting after communicate() still returns it.
    EXPECT_EQ(child->wait(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

TEST(ProcessWinTest, TerminateAfterExitKeepsTheStatusAndAfterReapDoesNothing) {
  auto child = process::spawn(fake({"--fake", "exit", "7"}));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  ASSERT_EQ(child->wait(), 7);
  // The child has already exited, so its 7 must not be replaced by the 1 that terminate() gives a
  // running child.
  child->terminate();
  EXPECT_EQ(child->wait(), 7);
  child->reap();
  child->terminate();
  // After reap() there is no status left, so wait() reports an error.
  EXPECT_FALSE(child->wait().has_value());
}

TEST(ProcessWinTest, TerminateOfADetachedChildEndsWhatItStarted) {
  const TempDir dir;
  const std::filesystem::path pid_file = dir.path() / "grandchild.pid";
  SpawnOptions options = fake({"--fake", "grandchild", "60000", path_to_text_lossy(pid_file)});
  options.detached = true;
  auto child = process::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  // The child exits at once; the grandchild holds its output pipes open.
  ASSERT_EQ(child->wait(), 0);
  DWORD grandchild_id = 0;
  // The file is read only after the child has exited with 0. If the read fails the id stays 0,
  // which the next check catches.
  std::ifstream(pid_file) >> grandchild_id;
  ASSERT_NE(grandchild_id, 0u);
  // Opened while the grandchild still runs: the handle keeps the process object alive, so the wait
  // at the end cannot meet another process with a reused id.
  const HANDLE grandchild = ::OpenProcess(SYNCHRONIZE, FALSE, grandchild_id);
  ASSERT_NE(grandchild, nullptr);

  const auto start = std::chrono::steady_clock::now();
  child->terminate();
  // Collecting output ends only when the last holder of the pipes is gone. If the grandchild
  // survived, this call would last for its 60 seconds and miss the limit below.
  const auto output = child->communicate();
  EXPECT_TRUE(output.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(::WaitForSingleObject(grandchild, 10000), WAIT_OBJECT_0);
  ::CloseHandle(grandchild);
}

TEST(ProcessWinTest, DestroyingAnUnreapedChildEndsIt) {
  // Lives outside the block, so the process can still be observed after the child object is
  // destroyed.
  HANDLE watch = nullptr;
  {
    auto child = process::spawn(fake({"--fake", "sleep", "60000"}));
    ASSERT_TRUE(child.has_value()) << child.error().message();
    // The child's own handle keeps the id valid, so this opens the child and nothing else.
    watch = ::OpenProcess(SYNCHRONIZE, FALSE, child->id());
    ASSERT_NE(watch, nullptr);
  }
  // The zero timeout means the process must already be over: the destructor has to wait for the
  // end, not just ask for it.
  EXPECT_EQ(::WaitForSingleObject(watch, 0), WAIT_OBJECT_0);
  ::CloseHandle(watch);
}

TEST(ProcessWinTest, OnlyTheChildsOwnHandlesAreInherited) {
  // Marks both pipe ends inheritable, so a child started with plain handle inheritance would
  // receive copies of them.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_NE(::CreatePipe(&read_end, &write_end, &inheritable, 0), 0);
  // The long sleep keeps the child alive during the check; once it had exited, any copy it held
  // would be closed too.
  auto child = process::spawn(fake({"--fake", "sleep", "60000"}));
  ASSERT_TRUE(child.has_value()) << child.error().message();

  // With our write end closed, the pipe is broken unless the child holds a copy of it.
  ::CloseHandle(write_end);
  DWORD available = 0;
  // Peeking returns at once in either case, whereas a read would block if a copy of the write end
  // were still open.
  const BOOL peeked = ::PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr);
  // Saved before the next CloseHandle, which may overwrite the thread's last error.
  const DWORD error = ::GetLastError();
  ::CloseHandle(read_end);
  EXPECT_EQ(peeked, FALSE);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  child->terminate();
}

TEST(ProcessWinTest, ChildSeesTheEnvironmentAsUtf16) {
  const SerialLock lock("");
  const ScopedEnv variable(L"QEL_WIN_TEST_VALUE", L"gr\u00FC\u00DFe \U0001F600");
  const auto finished = process::run(fake({"--fake", "env", "QEL_WIN_TEST_VALUE"}));
  ASSERT_TRUE(finished.has_value()) << finished.error();
  // The fake prints each UTF-16 unit in hex: ü is fc, ß is df, the space is 20, and the emoji is
  // the pair d83d de00.
  EXPECT_EQ(finished->output.stdout_bytes, "67 72 fc df 65 20 d83d de00");
}

// Entries on top of our environment: one whose name differs from an inherited one only in case
// replaces it, as Windows compares names; a new one arrives as UTF-16; the rest passes on, and
// ours stays as it was.
TEST(ProcessWinTest, EnvironmentEntriesAddToOursAndReplaceRegardlessOfCase) {
  const SerialLock lock("");
  ScopedEnv env(L"QEL_WIN_TEST_INHERITED", L"kept");
  env.set(L"QEL_WIN_TEST_REPLACED", L"ours");
  env.set(L"QEL_WIN_TEST_ADDED", std::nullopt);
  // Prints the three variables in one run with "|" between them, so each value can be told apart
  // in the output.
  SpawnOptions options =
      fake({"--fake", "env", "QEL_WIN_TEST_INHERITED", "print-out", "|", "env",
            "QEL_WIN_TEST_REPLACED", "print-out", "|", "env", "QEL_WIN_TEST_ADDED"});
  // The second entry is split after \x9F because the following "e" is a hex digit and would join
  // the escape.
  options.environment = {"qel_win_test_replaced=new",
                         "QEL_WIN_TEST_ADDED=gr\xC3\xBC\xC3\x9F"
                         "e \xF0\x9F\x98\x80"};
  const auto added = process::run(options);
  ASSERT_TRUE(added.has_value()) << added.error();
  // 6b 65 70 74 is "kept" and 6e 65 77 is "new".
  EXPECT_EQ(added->output.stdout_bytes, "6b 65 70 74|6e 65 77|67 72 fc df 65 20 d83d de00");
  EXPECT_EQ(raw_env(L"QEL_WIN_TEST_REPLACED"), L"ours");
  EXPECT_EQ(raw_env(L"QEL_WIN_TEST_ADDED"), std::nullopt);

  // The same command without entries shows 6f 75 72 73, which is "ours", and "unset", so both
  // earlier values came from the entries alone.
  options.environment.clear();
  const auto inherited = process::run(options);
  ASSERT_TRUE(inherited.has_value()) << inherited.error();
  EXPECT_EQ(inherited->output.stdout_bytes, "6b 65 70 74|6f 75 72 73|unset");
}

// An entry that names no variable, holds a NUL or is not UTF-8 is refused before anything
// starts.
TEST(ProcessWinTest, InvalidEnvironmentEntriesStartNothing) {
  const TempDir dir;
  const std::filesystem::path trace = dir.path() / "started";
  // The explicit length 5 keeps the NUL and the "c" after it; the bare literal would end at "A=b",
  // a valid entry.
  for (const std::string& entry : {std::string("QEL_WIN_TEST_NAME"), std::string("=value"),
                                   std::string("A=b\0c", 5), std::string("A=\xFF")}) {
    SCOPED_TRACE(entry);
    // The touch step would create the trace file, so its absence shows that no program ran.
    SpawnOptions options = fake({"--fake", "touch", path_to_text_lossy(trace)});
    // The valid entry comes first, so checking only the first entry would not be enough to pass.
    options.environment = {"QEL_WIN_TEST_GOOD=1", entry};
    const auto child = process::spawn(options);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), std::errc::invalid_argument);
    EXPECT_FALSE(std::filesystem::exists(trace)) << "a program was started";
  }
}

}  // namespace
}  // namespace qel::test
