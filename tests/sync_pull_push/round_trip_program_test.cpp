// The round-trip program run as a child process with a fake "git" in front of the real one:
// a scenario whose step fails reports the step's message and still puts QEL_HOME back and
// deletes its temporary root; a git without "--initial-branch" or with line-ending conversion
// still passes. Each run repeats the test, so the second run's git probe shows the environment
// that the first run left behind. The fake is a shell script on POSIX and the Windows fake git
// (tests/support/fake_git/fake_git_win.cpp), set up through its environment, on Windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/system/environment.h"
#include "qel/git/git_error.h"
#include "support/fixture_test_support.h"
#include "support/git_probe.h"
#include "support/named_cases.h"
#include "support/run_child.h"
#include "support/scoped_env.h"
#include "support/serial_lock.h"
#include "support/temp_dir.h"

namespace qel::test {
namespace {

using test::PrintTo;

namespace fs = std::filesystem;

constexpr char kPreviousHome[] = "/home set before the test";

#ifdef _WIN32
// A path's separator as the quoted form in failure messages shows it.
constexpr std::string_view kQuotedSeparator = "\\\\";
#else
constexpr std::string_view kQuotedSeparator = "/";
#endif

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// What the Windows fake git does after it logged its call (see fake_git_win.cpp): a call with
// an argument that begins with `refuse` writes `stderr_text` and exits with `status`; every other
// call runs the real git with `real_args` in front of its own arguments.
struct WindowsFake {
  const char* refuse = nullptr;
  const char* stderr_text = "";
  const char* status = "0";
  const char* real_args = "";
};

struct ScenarioCase {
  const char* name;
  // Shell code run by the fake git after it logged its call; "$REAL_GIT" is the real one.
  const char* fake;
  // The same, for the Windows fake git.
  WindowsFake windows_fake;
  // Empty: the program passes. Otherwise texts that its report must hold.
  std::vector<std::string> failure;
  // A call that the fake git must have seen (its arguments).
  std::string expected_call;
};

class RoundTripProgramTest : public ::testing::TestWithParam<ScenarioCase> {
 protected:
  void SetUp() override {
    QEL_SKIP_WITHOUT_GIT();
    fs::create_directory(bin());
    fs::create_directory(temp());
  }

  [[nodiscard]] fs::path bin() const { return dir_.path() / "bin"; }
  [[nodiscard]] fs::path temp() const { return dir_.path() / "tmp"; }
  [[nodiscard]] fs::path log() const { return dir_.path() / "calls.log"; }

  // Puts the fake git of `c`, which logs every call to log(), first on the search path, and
  // the temporary directory at temp(), for as long as the test runs.
  void install_fake(const ScenarioCase& c) {
#ifdef _WIN32
    fs::copy_file(QEL_FAKE_GIT_WIN, bin() / "git.exe");
    const WindowsFake& fake = c.windows_fake;
    env_.set("FAKE_GIT_REAL", path_to_text_lossy(find_real_git()));
    env_.set("FAKE_GIT_LOG", path_to_text_lossy(log()));
    env_.set("FAKE_GIT_REFUSE",
             fake.refuse == nullptr ? std::nullopt : std::optional<std::string_view>(fake.refuse));
    env_.set("FAKE_GIT_STDERR", fake.stderr_text);
    env_.set("FAKE_GIT_EXIT", fake.status);
    env_.set("FAKE_GIT_REAL_ARGS", fake.real_args);
    env_.set("TMP", path_to_text_lossy(temp()));
    env_.set("TEMP", path_to_text_lossy(temp()));
#else
    write_fake_git(bin(), "printf '%s\\n' \"QEL_HOME=${QEL_HOME-(unset)} $*\" >> '" +
                              log().string() + "'\n" + c.fake);
    env_.set("TMPDIR", temp().string());
#endif
    env_.set("PATH", path_with_first(bin()));
  }

  const SerialLock lock_{""};
  const TempDir dir_;
  ScopedEnv env_;
};

TEST_P(RoundTripProgramTest, ReportsTheStepAndCleansUp) {
  const ScenarioCase& c = GetParam();
  install_fake(c);
  const ScopedEnv home("QEL_HOME", kPreviousHome);

  const ChildRun child = run_child(QEL_SYNC_PULL_PUSH, {"--gtest_repeat=2"});
  const std::string out = child.out + child.err;

  if (c.failure.empty()) {
    EXPECT_EQ(child.status, 0) << out;
  } else {
    EXPECT_EQ(child.status, 1) << out;
    for (const std::string& part : c.failure) {
      EXPECT_NE(out.find(part), std::string::npos) << part << "\nnot in:\n" << out;
    }
  }

  // Probes run before the guard exists and after the previous run's guard was released: they
  // see the previous value. Every other git ran inside the run's temporary root.
  const std::vector<std::string> calls = lines_of(log());
  int probes = 0;
  bool scenario_ran_before_a_probe = false;
  bool saw_expected_call = false;
  const std::string home_in_tmp = "QEL_HOME=" + path_to_text_lossy(temp() / "qel-");
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i]);
    if (calls[i].ends_with(" --version")) {
      ++probes;
      EXPECT_EQ(calls[i], std::string("QEL_HOME=") + kPreviousHome + " --version");
      scenario_ran_before_a_probe = scenario_ran_before_a_probe || i > 1;
    } else {
      EXPECT_TRUE(starts_with(calls[i], home_in_tmp));
      saw_expected_call = saw_expected_call || calls[i].ends_with(" " + c.expected_call);
    }
  }
  EXPECT_EQ(probes, 2);
  EXPECT_TRUE(scenario_ran_before_a_probe);
  EXPECT_TRUE(saw_expected_call) << c.expected_call;
  // Both runs' temporary roots are gone.
  EXPECT_TRUE(fs::is_empty(temp()));
}

std::string push_rejected_message() {
  return "push_branch from clone A must succeed: " +
         to_diagnostic_string(GitError{GitError::Nonzero{"remote: rejected by the test\n"}});
}

const ScenarioCase kScenarioCases[] = {
    {"push_rejected",
     "for a; do [ \"$a\" = push ] && { echo 'remote: rejected by the test' >&2; exit 1; }; done\n"
     "exec \"$REAL_GIT\" \"$@\"",
     {.refuse = "push", .stderr_text = "remote: rejected by the test\\n", .status = "1"},
     {push_rejected_message() + "\n"},
     "push origin refs/heads/main:refs/heads/main"},
    {"push_does_nothing",
     "for a; do [ \"$a\" = push ] && exit 0; done\n"
     "exec \"$REAL_GIT\" \"$@\"",
     {.refuse = "push"},
     {"git [\"log\", \"main\", \"--oneline\"] failed in \"",
      std::string(kQuotedSeparator) + "fake-remote.git\": fatal: "},
     "log main --oneline"},
    {"init_without_initial_branch",
     "case \"$*\" in *--initial-branch*) echo 'error: unknown option' >&2; exit 129;; esac\n"
     "exec \"$REAL_GIT\" -c init.defaultBranch=trunk \"$@\"",
     {.refuse = "--initial-branch",
      .stderr_text = "error: unknown option\\n",
      .status = "129",
      .real_args = "-c init.defaultBranch=trunk"},
     {},
     "push origin refs/heads/trunk:refs/heads/trunk"},
    {"crlf_checkout",
     "exec \"$REAL_GIT\" -c core.autocrlf=true \"$@\"",
     {.real_args = "-c core.autocrlf=true"},
     {},
     "rebase -X theirs --fork-point refs/remotes/origin/main"},
};

INSTANTIATE_TEST_SUITE_P(Fake, RoundTripProgramTest, ::testing::ValuesIn(kScenarioCases),
                         CaseName{});

}  // namespace
}  // namespace qel::test
