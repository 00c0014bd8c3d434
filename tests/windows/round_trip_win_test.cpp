// The round-trip program against the real git where Windows differs: a temporary directory on
// the build tree's drive (Z: under wine, while the system's temporary directory is on C:) whose
// path holds spaces and non-ASCII letters, and a git that converts line ends on checkout. The
// program runs as a child with TMP and TEMP pointing where the case says; afterwards its
// temporary root, read-only git objects included, must be gone.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/base/process/process.h"
#include "common/base/system/environment.h"
#include "qel/git/run_git.h"
#include "support/git_probe.h"
#include "support/named_cases.h"
#include "support/scoped_env.h"
#include "support/serial_lock.h"
#include "support/temp_dir.h"
#include "support/windows_test_support.h"

namespace qel::test {
namespace {

using test::PrintTo;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RoundTripCase {
  const char* name;
  bool on_build_drive;  // the temporary root below the test program's own directory
  bool convert_line_ends;
};

// The directory of this test program, on the drive of the build tree.
fs::path program_dir() {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return fs::path(self).parent_path();
}

class RoundTripWinTest : public ::testing::TestWithParam<RoundTripCase> {
 protected:
  void SetUp() override { QEL_SKIP_WITHOUT_GIT(); }

  SerialLock lock_{""};
};

TEST_P(RoundTripWinTest, ScenarioPassesAndLeavesNothingBehind) {
  const RoundTripCase& c = GetParam();
  // The base for TempDir, which takes the system's temporary directory from TMP.
  const fs::path base = c.on_build_drive ? program_dir() / L"round trip t\u00e9mp \u65e5\u672c"
                                         : fs::temp_directory_path();
  fs::create_directories(base);
  std::optional<TempDir> tmp;
  {
    const ScopedEnv tmp_var(L"TMP", base.wstring());
    tmp.emplace();
  }
  const ScopedEnv tmp_var(L"TMP", tmp->path().wstring());
  const ScopedEnv temp_var(L"TEMP", tmp->path().wstring());
  // Configuration from the environment reaches every git the program starts.
  std::optional<ScopedEnv> count;
  std::optional<ScopedEnv> key;
  std::optional<ScopedEnv> value;
  if (c.convert_line_ends) {
    count.emplace(L"GIT_CONFIG_COUNT", L"1");
    key.emplace(L"GIT_CONFIG_KEY_0", L"core.autocrlf");
    value.emplace(L"GIT_CONFIG_VALUE_0", L"true");
    const std::vector<std::string> args{"config", "--get", "core.autocrlf"};
    ASSERT_EQ(run_git(args, std::nullopt, 60s), GitResult("true"));
  }

  auto child = process::spawn({.program = QEL_SYNC_PULL_PUSH, .args = {}});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const auto output = child->communicate();
  ASSERT_TRUE(output.has_value()) << output.error().message();
  const std::string report = output->stdout_bytes + output->stderr_bytes;
  EXPECT_EQ(child->wait(), 0) << report;
  EXPECT_NE(report.find("[       OK ] sync_pull_push.sync_pull_push_round_trip"), std::string::npos)
      << report;
  EXPECT_EQ(report.find("skip sync_pull_push_round_trip"), std::string::npos) << report;
  std::error_code error;
  EXPECT_TRUE(fs::is_empty(tmp->path(), error)) << path_to_text_lossy(tmp->path());

  tmp.reset();
  if (c.on_build_drive) {
    fs::remove(base, error);  // only when empty: another run may be using it
  }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, RoundTripWinTest,
    ::testing::Values(RoundTripCase{"BuildDriveSpacesAndNonAscii", true, false},
                      RoundTripCase{"LineEndsConvertedOnCheckout", false, true}),
    CaseName{});

}  // namespace
}  // namespace qel::test
