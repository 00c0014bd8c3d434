// Saves that fail or are killed part-way, in forked children. POSIX only: Windows has no fork,
// no signals of this kind and no file-size limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "common/sync_settings/json_text.h"
#include "common/sync_settings/settings_file_testing.h"
#include "common/sync_settings/sync_settings_json.h"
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
using test::Pipe;
using test::read_bytes;
using test::saved_home_entries;
using test::write_bytes;

class SaveFaultTest : public test::SettingsHomeTest {};

// ---- A file-size limit (ulimit -f) that the save crosses: the save fails with
// file_too_large, removes its temporary file, and leaves the process's signal state as it was.

enum class Sigxfsz { kDefault, kIgnored, kPendingBefore };

struct SizeLimitCase {
  const char* name;
  Sigxfsz sigxfsz;
};

class FileSizeLimitTest : public SaveFaultTest,
                          public ::testing::WithParamInterface<SizeLimitCase> {};

// Exit codes of the child, one bit per fault.
constexpr int kSetUpFailed = 1;
constexpr int kWrongResult = 2;
constexpr int kDispositionChanged = 4;
constexpr int kMaskChanged = 8;
constexpr int kPendingChanged = 16;

TEST_P(FileSizeLimitTest, SaveFailsWithFileTooLargeAndLeavesTheOldFileAndNoTemporaryFile) {
  const Sigxfsz sigxfsz = GetParam().sigxfsz;
  const std::string old_text = R"({"a": [1, 2, 3], "sync": {"state": "enabled"}, "b": "x"})";
  write_bytes(file(), old_text);
  SyncSettings record;
  // The new text is far above the file-size limit, so its write fails part-way.
  record.remote_url = std::string(std::size_t{64} * 1024, 'u');

  ForkedChild child([&] {
    const rlimit limit{4096, 4096};
    if (::signal(SIGXFSZ, sigxfsz == Sigxfsz::kIgnored ? SIG_IGN : SIG_DFL) == SIG_ERR ||
        ::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      return kSetUpFailed;
    }
    if (sigxfsz == Sigxfsz::kPendingBefore) {
      // Someone else's SIGXFSZ, blocked and pending: it must still be pending afterwards.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGXFSZ);
      if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0 || ::raise(SIGXFSZ) != 0) {
        return kSetUpFailed;
      }
    }
    struct sigaction before{};
    sigset_t mask_before;
    sigset_t pending_before;
    ::sigaction(SIGXFSZ, nullptr, &before);
    ::sigprocmask(SIG_SETMASK, nullptr, &mask_before);
    ::sigpending(&pending_before);

    const auto saved = save_sync_settings(record);

    struct sigaction after{};
    sigset_t mask_after;
    sigset_t pending_after;
    ::sigaction(SIGXFSZ, nullptr, &after);
    ::sigprocmask(SIG_SETMASK, nullptr, &mask_after);
    ::sigpending(&pending_after);
    int faults = 0;
    if (saved || saved.error() != std::errc::file_too_large) {
      faults |= kWrongResult;
    }
    if (after.sa_handler != before.sa_handler) {
      faults |= kDispositionChanged;
    }
    if (sigismember(&mask_after, SIGXFSZ) != sigismember(&mask_before, SIGXFSZ)) {
      faults |= kMaskChanged;
    }
    if (sigismember(&pending_after, SIGXFSZ) != sigismember(&pending_before, SIGXFSZ)) {
      faults |= kPendingChanged;
    }
    return faults;
  });
  ASSERT_TRUE(child.started());
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "bits: 1 set-up failed, 2 not file_too_large, 4 disposition, 8 mask, 16 pending changed";
  EXPECT_EQ(read_bytes(file()), old_text);
  EXPECT_EQ(entries(home()), saved_home_entries());
}

const SizeLimitCase kSizeLimitCases[] = {
    {"SigxfszAtItsDefault", Sigxfsz::kDefault},
    {"SigxfszIgnored", Sigxfsz::kIgnored},
    {"SigxfszPendingBefore", Sigxfsz::kPendingBefore},
};

INSTANTIATE_TEST_SUITE_P(Signal, FileSizeLimitTest, ::testing::ValuesIn(kSizeLimitCases),
                         test::CaseName());

// ---- Kills at random moments of a process that saves in a loop.

struct KillCase {
  const char* name;
  bool unnamed_temp_files;
};

class KillDuringSavesTest : public SaveFaultTest, public ::testing::WithParamInterface<KillCase> {
 protected:
  void SetUp() override {
    previous_ = test_hooks::set_unnamed_temp_files(GetParam().unnamed_temp_files);
  }
  void TearDown() override { static_cast<void>(test_hooks::set_unnamed_temp_files(previous_)); }

 private:
  bool previous_ = true;
};

// Every kill leaves a whole settings file that the store reads; at most the temporary file of
// the save that was killed lies beside it (the next save removes it), so nothing accumulates.
TEST_P(KillDuringSavesTest, NeverLeavesABrokenFileAndStraysDoNotAccumulate) {
  Json root = Json::object();
  root["a"] = std::string(std::size_t{8} * 1024, 'a');
  root["sync"] = sync_settings_to_json(SyncSettings{});
  root["b"] = Json::array({1, "two", Json::object({{"three", 3}})});
  write_bytes(file(), write_json_text(root));

  // Only the spread of the kill moments comes from this timing; they all fall after the child
  // has reported its first completed save, and the verdict depends on neither.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
  }
  const auto save_us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count() /
                       3;
  constexpr int kKills = 300;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> delay_us(0, save_us * 3 / 2 + 200);
  const pid_t parent = ::getpid();
  int kills_leaving_a_stray = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE(kill);
    Pipe saves;
    ASSERT_TRUE(saves.valid());
    ForkedChild child([&] {
      saves.close_read();
      SyncSettings record;
      for (std::uint32_t count = 1; ::getppid() == parent; ++count) {
        record.consecutive_failures = count;
        if (save_sync_settings(record)) {
          saves.send();
        }
      }
      return 0;
    });
    ASSERT_TRUE(child.started());
    saves.close_write();
    ASSERT_TRUE(saves.receive()) << "the child completed no save";
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    child.kill();
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    const auto value = parse_json_text(read_bytes(file()));
    ASSERT_TRUE(value) << value.error();
    ASSERT_TRUE(value->is_object());
    ASSERT_EQ(value->size(), 3U);
    EXPECT_EQ(value->at("a"), root["a"]);
    EXPECT_EQ(value->at("b"), root["b"]);
    const auto record = sync_settings_from_json(value->at("sync"));
    ASSERT_TRUE(record) << record.error();
    EXPECT_GT(record->consecutive_failures, 0U);

    const std::size_t strays = entries(home()).size() - saved_home_entries().size();
    ASSERT_LE(strays, 1U) << "temporary files accumulate";
    kills_leaving_a_stray += static_cast<int>(strays);
  }
  ASSERT_TRUE(save_sync_settings(SyncSettings{}));
  EXPECT_EQ(entries(home()), saved_home_entries());
  std::cout << "kills that left a temporary file behind: " << kills_leaving_a_stray << " of "
            << kKills << "; after the next save: " << entries(home()).size() - 2 << "\n";
  RecordProperty("kills_leaving_a_stray", kills_leaving_a_stray);
}

const KillCase kKillCases[] = {
    {"UnnamedTemporaryFiles", true},
    {"NamedTemporaryFiles", false},
};

INSTANTIATE_TEST_SUITE_P(TempFiles, KillDuringSavesTest, ::testing::ValuesIn(kKillCases),
                         test::CaseName());

}  // namespace
}  // namespace qel
