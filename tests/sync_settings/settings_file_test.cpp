/*
 * Runs the load, save and update calls for the sync record against real files in a temporary home
 * named by QEL_HOME, and checks raw bytes and directory listings as well as return values. The
 * fixture supplies the paths, while kExampleText and failing_record() give a default and a clearly
 * non-default state to tell apart. A load falls back to the default record when it can read none
 * from the file, whereas a save or update returns an error and leaves the file as it was. A home
 * that cannot be created throws FatalError instead. Cases about POSIX modes, links, FIFOs and the
 * HOME rules are compiled out on Windows.
 */
#include "qel/sync_settings/settings_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sync_settings/json_text.h"
#include "qel/sync_settings/settings_error.h"
#include "support/named_cases.h"
#include "support/serial_lock.h"
#include "support/settings_test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace qel {
namespace {

using test::PrintTo;

using test::entries;
using test::read_bytes;
using test::saved_home_entries;
using test::ScopedEnv;
using test::write_bytes;
namespace fs = std::filesystem;

// The exact bytes of a saved default record: fields without a value are written as null instead of
// being left out, the indent is two spaces, and no newline follows the last brace. A change to the
// field order or layout of the writer shows up here.
constexpr std::string_view kExampleText =
    "{\n"
    "  \"sync\": {\n"
    "    \"state\": \"unset\",\n"
    "    \"remote_url\": null,\n"
    "    \"last_prompted_ts\": null,\n"
    "    \"remind_after_ts\": null,\n"
    "    \"acked_ts\": null,\n"
    "    \"consecutive_failures\": 0,\n"
    "    \"recovered_aborts\": 0,\n"
    "    \"last_failure_ts\": null,\n"
    "    \"last_failure_reason\": null,\n"
    "    \"next_retry_after_ts\": null\n"
    "  }\n"
    "}";

// Differs from the default in three fields, so a load that silently fell back to the default can't
// be mistaken for one that read this record.
SyncSettings failing_record() {
  SyncSettings record;
  record.state = SyncState::kFailing;
  record.consecutive_failures = 3;
  record.last_failure_reason = "remote-404";
  return record;
}

class SettingsFileTest : public test::SettingsHomeTest {};

TEST_F(SettingsFileTest, EmptyHomeLoadsDefaultCreatingNothingThenSaveWritesTheExample) {
  EXPECT_EQ(settings_path(), file());
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  // A load must leave no file of any kind behind, so this check has to come before the first save.
  EXPECT_TRUE(fs::is_empty(home()));

  ASSERT_TRUE(save_sync_settings(SyncSettings{}));
  EXPECT_EQ(read_bytes(file()), kExampleText);
  EXPECT_EQ(entries(home()), saved_home_entries());
}

TEST_F(SettingsFileTest, SavedRecordLoadsBackAndSavingTwiceGivesTheSameBytes) {
  SyncSettings record = failing_record();
  record.remote_url = "";
  // A raw line break is not allowed inside a JSON string, so this value survives only if the
  // writer escapes it and the reader undoes that.
  record.acked_ts = "line\nbreak";
  ASSERT_TRUE(save_sync_settings(record));
  const std::string first = read_bytes(file());
  EXPECT_EQ(load_sync_settings(), record);
  ASSERT_TRUE(save_sync_settings(record));
  EXPECT_EQ(read_bytes(file()), first);
  EXPECT_TRUE(first.ends_with("\n}")) << first;
}

TEST_F(SettingsFileTest, OtherMembersKeepTheirValuesAndOrder) {
  // 18446744073709551615 is 2^64 - 1, which fits neither a signed 64-bit integer nor a double
  // exactly, so passing other members through either type would change it. "sync" stands between
  // two members to show that it is replaced in place.
  write_bytes(file(),
              R"({"a": {"n": 18446744073709551615, "list": [1, "x"]}, "sync": {}, "b": -5})");
  ASSERT_TRUE(save_sync_settings(failing_record()));
  const auto saved = parse_json_text(read_bytes(file()));
  ASSERT_TRUE(saved) << saved.error();
  std::vector<std::string> keys;
  for (const auto& member : saved->items()) {
    keys.push_back(member.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "sync", "b"}));
  EXPECT_EQ(write_json_text(saved->at("a")),
            "{\n  \"n\": 18446744073709551615,\n  \"list\": [\n    1,\n    \"x\"\n  ]\n}");
  EXPECT_EQ(saved->at("b"), -5);
  EXPECT_EQ(load_sync_settings(), failing_record());
}

TEST_F(SettingsFileTest, SyncIsAddedAfterTheOtherMembers) {
  // "sync-like" starts with the name of the real member; it must be kept as an ordinary member and
  // not be taken for the record.
  write_bytes(file(), R"({"a": 1, "b": [], "sync-like": null})");
  ASSERT_TRUE(save_sync_settings(SyncSettings{}));
  const std::string text = read_bytes(file());
  EXPECT_TRUE(
      text.starts_with("{\n  \"a\": 1,\n  \"b\": [],\n  \"sync-like\": null,\n  \"sync\": {"))
      << text;
}

// Members beside "sync" are carried over, but the "sync" object itself is written anew from the
// record, which has no place for unknown names. Loading ignores such a name instead of rejecting
// the record.
TEST_F(SettingsFileTest, UnknownMemberInsideSyncIsGoneAfterASave) {
  write_bytes(file(), R"({"sync": {"recovered_aborts": 2, "legacy": [1]}})");
  SyncSettings record = load_sync_settings();
  EXPECT_EQ(record.recovered_aborts, 2U);
  ASSERT_TRUE(save_sync_settings(record));
  EXPECT_EQ(read_bytes(file()).find("legacy"), std::string::npos);
}

TEST_F(SettingsFileTest, DuplicateSyncMemberCountsOnce) {
  // The later value wins, so the state is declined and not enabled, but the member keeps the place
  // of its first appearance. The save therefore writes "sync" before "x", and once only.
  write_bytes(file(), R"({"sync": {"state": "enabled"}, "x": 1, "sync": {"state": "declined"}})");
  EXPECT_EQ(load_sync_settings().state, SyncState::kDeclined);
  ASSERT_TRUE(save_sync_settings(SyncSettings{}));
  const std::string text = read_bytes(file());
  EXPECT_TRUE(text.starts_with("{\n  \"sync\": {")) << text;
  EXPECT_TRUE(text.ends_with("  },\n  \"x\": 1\n}")) << text;
}

// ---- Writers under the settings lock.

TEST_F(SettingsFileTest, UpdateSyncSettingsChangesTheStoredRecordAndKeepsOtherMembers) {
  write_bytes(file(), R"({"a": [1], "sync": {"state": "enabled", "recovered_aborts": 4}})");
  // The callback edits the record as it is stored, not a default one: recovered_aborts goes from 4
  // to 5 and the state it never touches stays enabled.
  ASSERT_TRUE(update_sync_settings([](SyncSettings& record) {
    EXPECT_EQ(record.state, SyncState::kEnabled);
    ++record.recovered_aborts;
  }));
  SyncSettings expected;
  expected.state = SyncState::kEnabled;
  expected.recovered_aborts = 5;
  EXPECT_EQ(load_sync_settings(), expected);
  EXPECT_TRUE(read_bytes(file()).starts_with("{\n  \"a\": [\n    1\n  ],\n  \"sync\": {"));
}

TEST_F(SettingsFileTest, UpdateSettingsFileHandsOverTheWholeTextAndWritesWhatComesBack) {
  // Starts with a value so that the nullopt expected below can come only from the callback having
  // run.
  std::optional<std::string> seen = "not called";
  ASSERT_TRUE(update_settings_file([&](std::optional<std::string> text) {
    seen = std::move(text);
    return std::string(R"({"editor": {"theme": "dark"}})");
  }));
  EXPECT_EQ(seen, std::nullopt) << "there was no file yet";
  ASSERT_TRUE(save_sync_settings(failing_record()));

  // The returned text is stored byte for byte, so the added newline stays, whereas
  // save_sync_settings lays the text out anew. Dereferencing the optional is valid here because
  // the save just above created the file.
  ASSERT_TRUE(update_settings_file([&](std::optional<std::string> text) {
    seen = text;
    return *text + "\n";
  }));
  EXPECT_EQ(read_bytes(file()), *seen + "\n");
  EXPECT_EQ(load_sync_settings(), failing_record());
  // The text handed over came from the save in between, so this also shows that the save kept the
  // "editor" member.
  EXPECT_NE(seen->find("\"editor\""), std::string::npos) << *seen;
}

TEST_F(SettingsFileTest, UpdateSettingsFileWritesNothingForAnErrorOrATextThatIsNoObject) {
  ASSERT_TRUE(save_sync_settings(failing_record()));
  const std::string before = read_bytes(file());
  // A callback can call off the update by returning an error, which reaches the caller unchanged.
  const auto refused = update_settings_file([](std::optional<std::string>) {
    return std::expected<std::string, std::error_code>(
        std::unexpected(std::make_error_code(std::errc::operation_not_supported)));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::operation_not_supported);

  // The returned text is checked before anything is written. These three fail at different points:
  // valid JSON that is not an object, an object that breaks off, and a byte, 0xFF, that can't
  // occur in UTF-8.
  const std::pair<std::string, SettingsFileErrc> bad_texts[] = {
      {"[1, 2]", SettingsFileErrc::kNotObject},
      {R"({"sync": )", SettingsFileErrc::kMalformed},
      {"{\"a\": \"\xFF\"}", SettingsFileErrc::kNotUtf8},
  };
  for (const auto& [text, error] : bad_texts) {
    SCOPED_TRACE(text);
    const auto saved =
        update_settings_file([&](std::optional<std::string>) -> std::string { return text; });
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), make_error_code(error)) << saved.error().message();
  }
  EXPECT_EQ(read_bytes(file()), before);
  EXPECT_EQ(entries(home()), saved_home_entries());
}

// A writer inside another's change would wait for a lock its own thread holds.
TEST_F(SettingsFileTest, WriterInsideAChangeFailsAtOnceAndTheOuterUpdateGoesOn) {
  // A default-constructed expected<void> holds success, so the ASSERT_FALSE checks below fail if
  // the nested calls never ran.
  std::expected<void, std::error_code> nested_save;
  std::expected<void, std::error_code> nested_update;
  ASSERT_TRUE(update_settings_file([&](std::optional<std::string>) {
    nested_save = save_sync_settings(failing_record());
    nested_update = update_sync_settings([](SyncSettings&) {});
    return std::string(R"({"outer": true})");
  }));
  ASSERT_FALSE(nested_save);
  EXPECT_EQ(nested_save.error(), std::errc::resource_deadlock_would_occur);
  ASSERT_FALSE(nested_update);
  EXPECT_EQ(nested_update.error(), std::errc::resource_deadlock_would_occur);
  // Only the outer text is in the file; nothing of failing_record() got in through the nested
  // save.
  EXPECT_EQ(read_bytes(file()), "{\"outer\": true}");
  // The lock was released with the outer update.
  EXPECT_TRUE(save_sync_settings(failing_record()));
}

// Temporary files of killed saves are removed by the next save; nothing else is.
TEST_F(SettingsFileTest, SaveRemovesStrayTemporaryFilesOnly) {
  const std::vector<std::string> strays = {".settings.json.tmp-1234-99-0", ".settings.json.tmp-x"};
  // Each name misses the pattern of a stray in one way: another base name, no dash and suffix
  // after "tmp", or no leading dot.
  const std::vector<std::string> kept = {".other.json.tmp-1-2-3", ".settings.json.tmp",
                                         "settings.json.bak", "settings.json.tmp-1-2-3"};
  for (const auto& name : strays) {
    write_bytes(home() / name, "{\"sync\": {}}");
  }
  for (const auto& name : kept) {
    write_bytes(home() / name, "keep");
  }
  // The name matches the pattern of a stray, but a directory must be left in place.
  fs::create_directory(home() / ".settings.json.tmp-dir");
  ASSERT_TRUE(save_sync_settings(failing_record()));

  std::vector<std::string> expected = kept;
  expected.push_back(".settings.json.tmp-dir");
  for (const auto& name : saved_home_entries()) {
    expected.push_back(name);
  }
  // The comparison is element by element, so the merged names have to be in the sorted order of
  // the listing.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(home()), expected);
}

// ---- Files that do not hold a readable record: load gives the default, save keeps them.

struct UnreadableCase {
  const char* name;
  std::string contents;
  // Only the save reports why the contents were refused; the load shows the same default record
  // for every case.
  std::error_code save_error;
};

class UnreadableFileTest : public SettingsFileTest,
                           public ::testing::WithParamInterface<UnreadableCase> {};

// Writing over contents that can't be understood would destroy whatever the user had in them, so
// the save refuses. The listing equals that after a successful save, which means the refusal
// leaves no temporary file.
TEST_P(UnreadableFileTest, LoadGivesDefaultAndSaveLeavesTheFileAlone) {
  const UnreadableCase& c = GetParam();
  write_bytes(file(), c.contents);
  EXPECT_EQ(load_sync_settings(), SyncSettings{});

  const auto saved = save_sync_settings(failing_record());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), c.save_error) << saved.error().message();
  EXPECT_EQ(read_bytes(file()), c.contents);
  EXPECT_EQ(entries(home()), saved_home_entries());
}

// The cases go from syntax through encoding and top-level type to the contents of "sync".
// ByteOrderMark holds an otherwise good record, so the mark alone causes the refusal. In NotUtf8
// the bad byte sits outside "sync", which shows that the whole text is checked. In UnknownState
// one bad field is enough to refuse the save, although "a" is fine.
const UnreadableCase kUnreadableCases[] = {
    {"NotJson", "sync = 1", make_error_code(SettingsFileErrc::kMalformed)},
    {"Empty", "", make_error_code(SettingsFileErrc::kMalformed)},
    {"TrailingComma", R"({"sync": {},})", make_error_code(SettingsFileErrc::kMalformed)},
    {"ByteOrderMark", "\xEF\xBB\xBF{\"sync\": {\"state\": \"enabled\"}}",
     make_error_code(SettingsFileErrc::kMalformed)},
    {"NotUtf8", "{\"other\": \"\xFF\"}", make_error_code(SettingsFileErrc::kNotUtf8)},
    {"TopLevelArray", R"([{"sync": {}}])", make_error_code(SettingsFileErrc::kNotObject)},
    {"TopLevelString", R"("sync")", make_error_code(SettingsFileErrc::kNotObject)},
    {"UnknownState", R"({"a": 1, "sync": {"state": "paused"}})",
     make_error_code(SettingsFileErrc::kSyncRejected)},
    {"SyncNull", R"({"sync": null})", make_error_code(SettingsFileErrc::kSyncRejected)},
    {"NegativeCounter", R"({"sync": {"consecutive_failures": -1}})",
     make_error_code(SettingsFileErrc::kSyncRejected)},
};

INSTANTIATE_TEST_SUITE_P(Contents, UnreadableFileTest, ::testing::ValuesIn(kUnreadableCases),
                         test::CaseName());

// Comparing an error_code with std::errc goes through the mapping of its category, so callers can
// test for portable conditions without knowing SettingsFileErrc. Three codes share
// invalid_argument; telling them apart takes a comparison with the exact code.
TEST(SettingsFileErrcTest, CodesCompareEqualToPortableConditions) {
  EXPECT_EQ(make_error_code(SettingsFileErrc::kNotUtf8), std::errc::illegal_byte_sequence);
  for (auto errc : {SettingsFileErrc::kMalformed, SettingsFileErrc::kNotObject,
                    SettingsFileErrc::kSyncRejected}) {
    EXPECT_EQ(make_error_code(errc), std::errc::invalid_argument);
    EXPECT_NE(make_error_code(errc).message(),
              make_error_code(SettingsFileErrc::kNotUtf8).message());
  }
}

TEST_F(SettingsFileTest, NoSyncMemberLoadsDefault) {
  // The "state" here belongs to another member, so it must not be picked up as the sync state.
  write_bytes(file(), R"({"other": {"state": "enabled"}})");
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
}

TEST_F(SettingsFileTest, SettingsPathThatIsADirectoryIsAnError) {
  fs::create_directory(file());
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  const auto saved = save_sync_settings(SyncSettings{});
  ASSERT_FALSE(saved);
#ifndef _WIN32
  EXPECT_EQ(saved.error(), std::errc::is_a_directory) << saved.error().message();
#endif
  EXPECT_TRUE(fs::is_empty(file()));
}

// ---- The home directory.

TEST_F(SettingsFileTest, LoadCreatesAMissingHomeWithItsParents) {
  // None of the three levels exists yet. A load creates the directories but still no file in them.
  const fs::path deep = temp_.path() / "a" / "b" / "c";
  qel_home_.set("QEL_HOME", deep.string());
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(fs::is_empty(deep));
}

// A path that exists is accepted as home without a check that it is a directory. The failure then
// comes out of the save as an ordinary error, not as the FatalError of a home that can't be
// created.
TEST_F(SettingsFileTest, HomeThatIsARegularFileIsUsedButNothingIsWritten) {
  const fs::path plain = temp_.path() / "plain-file";
  write_bytes(plain, "not a directory");
  qel_home_.set("QEL_HOME", plain.string());
  EXPECT_EQ(home_dir(), plain);
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  const auto saved = save_sync_settings(SyncSettings{});
  ASSERT_FALSE(saved);
#ifndef _WIN32
  EXPECT_EQ(saved.error(), std::errc::not_a_directory) << saved.error().message();
#endif
  EXPECT_EQ(read_bytes(plain), "not a directory");
}

// The home is looked up on each call; a path cached by the first load would return the failing
// record for the second home too.
TEST_F(SettingsFileTest, ChangingQelHomeBetweenLoadsReadsTheNewFile) {
  ASSERT_TRUE(save_sync_settings(failing_record()));
  EXPECT_EQ(load_sync_settings(), failing_record());
  qel_home_.set("QEL_HOME", (temp_.path() / "other").string());
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  qel_home_.set("QEL_HOME", home().string());
  EXPECT_EQ(load_sync_settings(), failing_record());
}

TEST_F(SettingsFileTest, MissingQelHomeThatCannotBeCreatedIsFatal) {
  const fs::path plain = temp_.path() / "plain-file";
  write_bytes(plain, "");
  // No directory can be made below a regular file, which makes creation fail whatever rights the
  // test runs with.
  qel_home_.set("QEL_HOME", (plain / "sub").string());
  // Caught by hand because EXPECT_THROW would check the type but not the start of the message.
  try {
    static_cast<void>(load_sync_settings());
    FAIL() << "no FatalError";
  } catch (const FatalError& error) {
    EXPECT_TRUE(std::string_view(error.what()).starts_with("Failed to create QEL_HOME directory: "))
        << error.what();
  }
  EXPECT_THROW(static_cast<void>(save_sync_settings(SyncSettings{})), FatalError);
}

#ifndef _WIN32
// Without QEL_HOME the XDG rule applies; these change HOME and XDG_DATA_HOME as well.
class DefaultHomeTest : public SettingsFileTest {
 protected:
  // Both variables start out unset, so values from the environment of whoever runs the tests can't
  // decide the home, and each test sets just what it needs.
  ScopedEnv xdg_{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv home_{"HOME", std::nullopt};
};

TEST_F(DefaultHomeTest, EmptyQelHomeCountsAsUnset) {
  qel_home_.set("QEL_HOME", "");
  xdg_.set("XDG_DATA_HOME", (temp_.path() / "data").string());
  EXPECT_EQ(home_dir(), temp_.path() / "data" / "qel");
  EXPECT_TRUE(fs::is_directory(temp_.path() / "data" / "qel"));
}

TEST_F(DefaultHomeTest, QelHomeThatIsNotUtf8CountsAsUnset) {
  // These bytes are not valid UTF-8. With XDG_DATA_HOME unset as well, the lookup goes on to HOME
  // and adds .local/share/qel.
  qel_home_.set("QEL_HOME", "\xFF\xFE");
  home_.set("HOME", (temp_.path() / "me").string());
  ASSERT_TRUE(save_sync_settings(SyncSettings{}));
  EXPECT_EQ(read_bytes(temp_.path() / "me" / ".local" / "share" / "qel" / "settings.json"),
            kExampleText);
}

TEST_F(DefaultHomeTest, DefaultHomeThatCannotBeCreatedIsFatal) {
  qel_home_.set("QEL_HOME", std::nullopt);
  const fs::path plain = temp_.path() / "plain-file";
  write_bytes(plain, "");
  // The "qel" directory would have to go below a regular file. The message differs from the one
  // for a QEL_HOME that can't be created, so the user can tell which setting to look at.
  xdg_.set("XDG_DATA_HOME", plain.string());
  test::expect_fatal_error([] { static_cast<void>(home_dir()); },
                           "Failed to create qel home directory: ");
}

TEST_F(DefaultHomeTest, NoVariablesIsFatalForLoadAndSave) {
  // The fixture has already unset the other two variables, so this takes away the last source for
  // a home.
  qel_home_.set("QEL_HOME", std::nullopt);
  test::expect_every_home_use_fatal("XDG_DATA_HOME or HOME must be set: ");
}

// ---- POSIX file details: permission bits and symbolic links.

mode_t permission_bits(const fs::path& path) {
  // Zero-initialized so that a failed stat gives 0 besides the recorded test failure. stat follows
  // links, so for a link these are the bits of its target.
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  // The mask also keeps the setuid, setgid and sticky bits, so a save that added one of them would
  // be noticed.
  return info.st_mode & 07777;
}

// Sets the umask for one scope.
class ScopedUmask {
 public:
  // umask() returns the old mask only while setting a new one, so one call does both. The mask
  // belongs to the whole process and would reach later tests if it weren't put back.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  // A copy would restore the mask a second time, possibly in the middle of another scope.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST_F(SettingsFileTest, SaveKeepsPermissionBitsOfTheExistingFile) {
  write_bytes(file(), "{}");
  // 0444 has no write bit, yet the save must succeed and leave the file read-only; 0604 gives
  // others more than the group, which no usual default would produce by chance.
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0444}, mode_t{0604}}) {
    // The trace prints the mode in decimal, so 0640 appears as 416.
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(file().c_str(), mode), 0);
    ASSERT_TRUE(save_sync_settings(failing_record()));
    EXPECT_EQ(permission_bits(file()), mode);
  }
}

TEST_F(SettingsFileTest, NewFileGetsTheUmaskedDefault) {
  // 0666 without the bits of 027 is 0640. A new file left at the private 0600 often given to
  // temporary files would fail here.
  const ScopedUmask umask(027);
  ASSERT_TRUE(save_sync_settings(SyncSettings{}));
  EXPECT_EQ(permission_bits(file()), 0640U);
}

TEST_F(SettingsFileTest, SymbolicLinkIsKeptAndItsTargetReplaced) {
  const fs::path real_dir = temp_.path() / "real";
  fs::create_directory(real_dir);
  write_bytes(real_dir / "target.json", R"({"keep": true})");
  ASSERT_EQ(::chmod((real_dir / "target.json").c_str(), 0640), 0);
  // A relative link is resolved from the directory that holds it, so the target must be found from
  // home() and not from the working directory.
  fs::create_symlink(fs::path("..") / "real" / "target.json", file());

  ASSERT_TRUE(save_sync_settings(failing_record()));
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(fs::read_symlink(file()), fs::path("..") / "real" / "target.json");
  EXPECT_EQ(load_sync_settings(), failing_record());
  EXPECT_TRUE(read_bytes(real_dir / "target.json").starts_with("{\n  \"keep\": true,\n"));
  EXPECT_EQ(permission_bits(real_dir / "target.json"), 0640U);
  // Replacing the target must not leave a temporary file beside it either.
  EXPECT_EQ(entries(real_dir), std::vector<std::string>{"target.json"});
}

// Opening a FIFO for reading blocks until a writer comes; neither load nor save may wait.
TEST_F(SettingsFileTest, FifoAtTheFilePathIsNeitherReadNorReplaced) {
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  // The check below compares with a full error_code on purpose: kMalformed also equals the
  // condition std::errc::invalid_argument, so the bare errc could not tell the two apart.
  const auto saved = save_sync_settings(failing_record());
  ASSERT_FALSE(saved);
  // The error of a refused entry, not kMalformed for the empty text a FIFO would give.
  EXPECT_EQ(saved.error(), std::make_error_code(std::errc::invalid_argument))
      << saved.error().message();
  EXPECT_TRUE(fs::is_fifo(file()));
  EXPECT_EQ(entries(home()), saved_home_entries());
}

// To a load, a link without a target is the same as no file. A save creates the file the link
// points to and keeps the link, instead of putting a regular file in its place.
TEST_F(SettingsFileTest, DanglingSymbolicLinkGetsItsTargetCreated) {
  fs::create_symlink(temp_.path() / "elsewhere.json", file());
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  ASSERT_TRUE(save_sync_settings(SyncSettings{}));
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(read_bytes(temp_.path() / "elsewhere.json"), kExampleText);
}
#endif

}  // namespace
}  // namespace qel
