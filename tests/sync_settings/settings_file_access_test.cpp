// Saves in a hostile home directory: the file swapped between the read and the replacement,
// and files or directories that the saving user may not write. POSIX only: Windows has no
// fork and no setuid, and its links need privileges the tests do not have.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qel/sync_settings/settings_file.h"
#include "support/named_cases.h"
#include "support/serial_lock.h"
#include "support/settings_test_support.h"

namespace qel {
namespace {

using test::PrintTo;

namespace fs = std::filesystem;
using test::entries;
using test::ForkedChild;
using test::read_bytes;
using test::saved_home_entries;
using test::write_bytes;

class AccessTest : public test::SettingsHomeTest {};

// ---- The file swapped between the read and the replacement, from update_settings_file's
// change, which runs between the two. settings.json is a link to "real.json"; a file that
// the saving process may write but must not (a root-only file that is no JSON) lies beside.

enum class Swap { kRepointLink, kReplaceFile, kTurnFileIntoLink, kRemoveFile, kCreateFile };

struct SwapCase {
  const char* name;
  Swap swap;
  bool replaced_file_read;  // false: the save fails with operation_canceled, nothing written
};

class SwapTest : public AccessTest, public ::testing::WithParamInterface<SwapCase> {
 protected:
  [[nodiscard]] fs::path real() const { return home() / "real.json"; }
  [[nodiscard]] fs::path secret() const { return temp_.path() / "secret" / "secret.txt"; }
};

constexpr std::string_view kSecret = "root:only:not JSON\n";
constexpr std::string_view kReal = R"({"user": 1})";
constexpr std::string_view kOther = R"({"other": 2})";
constexpr std::string_view kNew = R"({"new": 3})";

TEST_P(SwapTest, SaveReplacesOnlyTheFileItRead) {
  const SwapCase& c = GetParam();
  fs::create_directory(secret().parent_path());
  write_bytes(secret(), kSecret);
  fs::permissions(secret(), fs::perms::owner_read | fs::perms::owner_write);
  if (c.swap != Swap::kCreateFile) {
    write_bytes(real(), kReal);
  }
  fs::create_symlink("real.json", file());

  const auto saved = update_settings_file([&](std::optional<std::string> text) {
    EXPECT_EQ(text.has_value(), c.swap != Swap::kCreateFile);
    switch (c.swap) {
      case Swap::kRepointLink:
        fs::remove(file());
        fs::create_symlink(secret(), file());
        break;
      case Swap::kReplaceFile:
        write_bytes(home() / "other.json", kOther);
        fs::rename(home() / "other.json", real());
        break;
      case Swap::kTurnFileIntoLink:
        fs::remove(real());
        fs::create_symlink(secret(), real());
        break;
      case Swap::kRemoveFile:
        fs::remove(real());
        break;
      case Swap::kCreateFile:
        write_bytes(real(), kOther);
        break;
    }
    return std::string(kNew);
  });

  EXPECT_EQ(read_bytes(secret()), kSecret);
  EXPECT_EQ(fs::status(secret()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  if (c.replaced_file_read) {
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(read_bytes(real()), kNew);
  } else {
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), std::errc::operation_canceled) << saved.error().message();
    if (c.swap == Swap::kReplaceFile || c.swap == Swap::kCreateFile) {
      EXPECT_EQ(read_bytes(real()), kOther);
    }
  }
  std::vector<std::string> expected = {"real.json", "settings.json", "settings.json.lock"};
  if (c.swap == Swap::kRemoveFile) {
    expected.erase(expected.begin());
  }
  EXPECT_EQ(entries(home()), expected) << "no temporary file left";
}

const SwapCase kSwapCases[] = {
    // The link now leads elsewhere, but the file read is still there: that one is replaced.
    {"LinkRepointedToAnotherFile", Swap::kRepointLink, true},
    {"FileReadReplacedByAnother", Swap::kReplaceFile, false},
    {"FileReadTurnedIntoALink", Swap::kTurnFileIntoLink, false},
    {"FileReadRemoved", Swap::kRemoveFile, false},
    {"FileCreatedWhereNoneWasRead", Swap::kCreateFile, false},
};

INSTANTIATE_TEST_SUITE_P(Swaps, SwapTest, ::testing::ValuesIn(kSwapCases), test::CaseName());

// ---- Saves by an unprivileged user (nobody) in a home directory and of a settings file that
// belong to it or to root. The test runs as root, sets the files up and drops privileges in a
// forked child for the save.

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
constexpr uid_t kRoot = 0;

struct PermissionCase {
  const char* name;
  uid_t home_owner;
  std::optional<uid_t> file_owner;  // nothing: there is no settings file
  gid_t file_group;
  mode_t file_mode;
  bool saved;  // else permission_denied, nothing changed
};

class PermissionTest : public AccessTest, public ::testing::WithParamInterface<PermissionCase> {};

constexpr int kSaved = 0;
constexpr int kCannotDropPrivileges = 1;
constexpr int kPermissionDenied = 2;
constexpr int kOtherError = 3;

TEST_P(PermissionTest, SaveWritesOnlyWhereAnInPlaceWriteWouldAndKeepsOwnerAndMode) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to make files of another user and to drop privileges";
  }
  const PermissionCase& c = GetParam();
  // The temporary directory is the owner's only; nobody must reach the home inside it.
  ASSERT_EQ(::chmod(temp_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chown(home().c_str(), c.home_owner, c.home_owner == kRoot ? 0 : kNoGroup), 0);
  ASSERT_EQ(::chmod(home().c_str(), 0755), 0);
  const std::string old_text = R"({"mine": true, "sync": {"state": "enabled"}})";
  if (c.file_owner) {
    write_bytes(file(), old_text);
    ASSERT_EQ(::chown(file().c_str(), *c.file_owner, c.file_group), 0);
    ASSERT_EQ(::chmod(file().c_str(), c.file_mode), 0);
  }
  SyncSettings record;
  record.state = SyncState::kFailing;
  record.recovered_aborts = 7;

  ForkedChild child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0 ||
        ::geteuid() != kNobody) {
      return kCannotDropPrivileges;
    }
    const auto saved = save_sync_settings(record);
    if (saved) {
      return kSaved;
    }
    return saved.error() == std::errc::permission_denied ? kPermissionDenied : kOtherError;
  });
  ASSERT_TRUE(child.started());
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  ASSERT_NE(WEXITSTATUS(status), kCannotDropPrivileges);
  EXPECT_EQ(WEXITSTATUS(status), c.saved ? kSaved : kPermissionDenied)
      << "0 saved, 2 permission_denied, 3 another error";

  if (c.file_owner) {
    if (c.saved) {
      EXPECT_EQ(load_sync_settings(), record);
      EXPECT_TRUE(read_bytes(file()).starts_with("{\n  \"mine\": true,")) << read_bytes(file());
    } else {
      EXPECT_EQ(read_bytes(file()), old_text);
    }
    struct stat info{};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, *c.file_owner);
    EXPECT_EQ(info.st_gid, c.file_group);
    EXPECT_EQ(info.st_mode & 07777, c.file_mode);
  }
  // A home that nobody may write gets no lock file and no temporary file.
  std::vector<std::string> expected = saved_home_entries();
  if (c.home_owner == kRoot) {
    expected.pop_back();
  }
  if (!c.file_owner) {
    expected.erase(expected.begin());
  }
  EXPECT_EQ(entries(home()), expected);
}

const PermissionCase kPermissionCases[] = {
    {"OwnFile", kNobody, kNobody, kNoGroup, 0640, true},
    {"OwnFileMadeReadOnly", kNobody, kNobody, kNoGroup, 0444, false},
    {"RootFileInOwnHome", kNobody, kRoot, 0, 0644, false},
    // Writable in place, but a new file could not be root's: rewritten in place.
    {"RootFileWritableByAll", kNobody, kRoot, 0, 0666, true},
    {"OwnFileOfAGroupNotOurs", kNobody, kNobody, 0, 0664, true},
    // The home refuses a new file, the file itself is writable: rewritten in place.
    {"OwnFileInRootHome", kRoot, kNobody, kNoGroup, 0644, true},
    {"OwnReadOnlyFileInRootHome", kRoot, kNobody, kNoGroup, 0444, false},
    {"NoFileInRootHome", kRoot, std::nullopt, 0, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Owners, PermissionTest, ::testing::ValuesIn(kPermissionCases),
                         test::CaseName());

}  // namespace
}  // namespace qel
