// The Windows home-directory rule in force through the real environment, and the settings file
// kept in a home whose path is not ASCII, replaced on Windows' terms.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "qel/sync_settings/settings_file.h"
#include "support/scoped_env.h"
#include "support/serial_lock.h"
#include "support/settings_test_support.h"
#include "support/temp_dir.h"
#include "support/windows_test_support.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

// Gives bare file names, sorted because directory_iterator promises no order, so a test can
// compare the whole content of a directory at once.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// QEL_HOME, LOCALAPPDATA and USERPROFILE under the test's control, in a fresh directory whose
// name is not ASCII.
class WindowsHomeTest : public ::testing::Test {
 protected:
  // The name holds both a single UTF-16 unit beyond ASCII and a character that needs a surrogate
  // pair.
  [[nodiscard]] fs::path dir() const { return temp_.path() / L"d\u00EFr \U0001F600"; }

  void SetUp() override { fs::create_directory(dir()); }

  // Members are destroyed in reverse order: the variables are put back first, then the directory
  // goes, and the lock is released last.
  SerialLock lock_{""};
  TempDir temp_;
  ScopedEnv qel_home_{L"QEL_HOME", std::nullopt};
  ScopedEnv local_app_data_{L"LOCALAPPDATA", std::nullopt};
  ScopedEnv user_profile_{L"USERPROFILE", std::nullopt};
};

TEST_F(WindowsHomeTest, LocalAppDataComesFirstAndIsCreated) {
  set_raw_env(L"LOCALAPPDATA", dir().wstring());
  // This path must lose to LOCALAPPDATA; if the precedence changed, it would show up in the
  // results below.
  set_raw_env(L"USERPROFILE", L"C:\\qel-not-used");
  // Unset, empty and not valid Unicode all count as no QEL_HOME.
  for (const std::optional<std::wstring>& qel_home :
       {std::optional<std::wstring>(), std::optional<std::wstring>(L""),
        std::optional<std::wstring>(L"C:\\bad\xD800")}) {
    SCOPED_TRACE(qel_home ? ::testing::PrintToString(*qel_home) : "unset");
    set_raw_env(L"QEL_HOME", qel_home);
    EXPECT_EQ(default_home_dir(), dir() / "qel");
    EXPECT_EQ(home_dir(), dir() / "qel");
    // The first pass needs the directory to be created; later passes find it in place.
    EXPECT_TRUE(fs::is_directory(dir() / "qel"));
  }
}

TEST_F(WindowsHomeTest, UserProfileServesWhenLocalAppDataGivesNothing) {
  set_raw_env(L"USERPROFILE", dir().wstring());
  for (const std::optional<std::wstring>& local :
       {std::optional<std::wstring>(), std::optional<std::wstring>(L""),
        std::optional<std::wstring>(L"C:\\bad\xDC00")}) {
    SCOPED_TRACE(local ? ::testing::PrintToString(*local) : "unset");
    set_raw_env(L"LOCALAPPDATA", local);
    EXPECT_EQ(default_home_dir(), dir() / "AppData" / "Local" / "qel");
  }
  // Only dir() exists when the test starts, so three nested directories must have been made by the
  // time the file is there.
  ASSERT_TRUE(save_sync_settings(SyncSettings{}).has_value());
  EXPECT_TRUE(fs::is_regular_file(dir() / "AppData" / "Local" / "qel" / "settings.json"));

  // An empty USERPROFILE is still used, unlike an empty LOCALAPPDATA: joined to the rest it gives
  // the relative path AppData\Local\qel.
  set_raw_env(L"USERPROFILE", L"");
  EXPECT_EQ(default_home_dir(), fs::path("AppData") / "Local" / "qel");
}

TEST_F(WindowsHomeTest, NeitherVariableIsFatal) {
  // The fixture has already unset LOCALAPPDATA, so this leaves no usable variable.
  set_raw_env(L"USERPROFILE", L"C:\\bad\xD800");  // not valid Unicode counts as missing
  test::expect_every_home_use_fatal("LOCALAPPDATA or USERPROFILE must be set on Windows: ");
}

TEST_F(WindowsHomeTest, DefaultHomeThatCannotBeCreatedIsFatal) {
  // The unnamed stream closes at the end of the statement. A regular file now stands where a
  // parent directory is needed, so "qel" cannot be created beneath it.
  std::ofstream(dir() / "plain-file") << "x";
  set_raw_env(L"LOCALAPPDATA", (dir() / "plain-file").wstring());
  test::expect_fatal_error([] { static_cast<void>(home_dir()); },
                           "Failed to create qel home directory: ");
}

TEST_F(WindowsHomeTest, SettingsRoundTripInANonAsciiHomeAndReplaceTheFile) {
  // Nothing creates this directory beforehand, so the first save has to.
  set_raw_env(L"QEL_HOME", (dir() / L"h\u00F6me").wstring());
  SyncSettings record;
  record.state = SyncState::kFailing;
  record.consecutive_failures = 2;
  record.last_failure_reason = "nonzero: fatal: \u00E9chec";
  ASSERT_TRUE(save_sync_settings(record).has_value());
  EXPECT_EQ(load_sync_settings(), record);

  // The second save replaces an existing file.
  record.consecutive_failures = 3;
  ASSERT_TRUE(save_sync_settings(record).has_value());
  EXPECT_EQ(load_sync_settings(), record);
  // The lock file stays beside the settings after a save, and no third file may be left over.
  EXPECT_EQ(entries(dir() / L"h\u00F6me"),
            (std::vector<fs::path>{"settings.json", "settings.json.lock"}));
}

TEST_F(WindowsHomeTest, HomeWithATrailingSeparatorIsTheSameDirectory) {
  // The C runtime's stat fails on a directory path that ends in a separator.
  for (const wchar_t* separator : {L"\\", L"/"}) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(separator)));
    // The separator is appended to the string, so the variable ends in exactly the character under
    // test.
    set_raw_env(L"QEL_HOME", dir().wstring() + separator);
    ASSERT_TRUE(save_sync_settings(SyncSettings{}).has_value());
    EXPECT_TRUE(fs::is_regular_file(dir() / "settings.json"));
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
  }
}

TEST_F(WindowsHomeTest, ReplacedFileKeepsItsAttributes) {
  set_raw_env(L"QEL_HOME", dir().wstring());
  const fs::path file = dir() / "settings.json";
  ASSERT_TRUE(save_sync_settings(SyncSettings{}).has_value());
  constexpr DWORD kMarks = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
  // Windows refuses to open a read-only file for writing, so the save has to get past the mark and
  // still leave it on the file.
  ASSERT_NE(::SetFileAttributesW(file.c_str(), kMarks), 0);

  SyncSettings changed;
  changed.state = SyncState::kEnabled;
  // A failed expectation lets the test run on to its last line, which clears the read-only mark.
  // With an assertion here, a failure would leave a file that blocks the removal of the directory.
  EXPECT_TRUE(save_sync_settings(changed).has_value());
  EXPECT_EQ(load_sync_settings(), changed);
  // The mask ignores attributes the test did not set, such as the archive bit.
  EXPECT_EQ(::GetFileAttributesW(file.c_str()) & kMarks, kMarks);
  EXPECT_EQ(entries(dir()), (std::vector<fs::path>{"settings.json", "settings.json.lock"}))
      << "no temporary file left";
  ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);  // so the directory can go
}

}  // namespace
}  // namespace qel::test
