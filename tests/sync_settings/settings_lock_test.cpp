// The settings lock: writers in several processes and threads lose no update, a held lock makes
// writers wait and give up at their bound, never readers, and a dead holder's lock is free.
// The cases with processes fork, so they are POSIX only; the thread and FileLock cases run on
// Windows too.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/files/file_lock.h"
#include "common/sync_settings/json_text.h"
#include "common/sync_settings/settings_file_testing.h"
#include "qel/sync_settings/settings_file.h"
#include "support/serial_lock.h"
#include "support/settings_test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#endif

namespace qel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::read_bytes;
using test::write_bytes;

class SettingsLockTest : public test::SettingsHomeTest {};

// Sets the bound of the settings lock for one scope. The lock is not fair: under writers that
// loop without pause a waiter may wait for many holders in turn. The counting tests show that
// nothing is lost, not how long a turn takes, so they give the waiters a bound far beyond any
// machine's speed (forked children inherit it).
class ScopedLockWait {
 public:
  explicit ScopedLockWait(milliseconds wait)
      : previous_(test_hooks::set_settings_lock_wait(wait)) {}
  ScopedLockWait(const ScopedLockWait&) = delete;
  ScopedLockWait& operator=(const ScopedLockWait&) = delete;
  ~ScopedLockWait() { static_cast<void>(test_hooks::set_settings_lock_wait(previous_)); }

 private:
  milliseconds previous_;
};

constexpr milliseconds kPatient = std::chrono::hours(1);

TEST_F(SettingsLockTest, WritersInThreadsLoseNoUpdate) {
  constexpr int kThreads = 4;
  constexpr int kUpdates = 50;
  const ScopedLockWait patient(kPatient);
  std::vector<int> failures(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&failures, t] {
        for (int i = 0; i < kUpdates; ++i) {
          if (!update_sync_settings([](SyncSettings& record) { ++record.recovered_aborts; })) {
            ++failures[static_cast<std::size_t>(t)];
          }
        }
      });
    }
  }
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_EQ(load_sync_settings().recovered_aborts, std::uint32_t{kThreads * kUpdates});
}

// Each acquire opens the lock file anew, so a second acquire excludes the first even in the
// same thread; the bound is kept.
TEST_F(SettingsLockTest, FileLockExcludesASecondHolderInTheSameProcessUntilReleased) {
  const fs::path path = home() / "some.lock";
  auto first = FileLock::acquire(path, milliseconds(0));
  ASSERT_TRUE(first) << first.error().message();
  const auto second = FileLock::acquire(path, milliseconds(20));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::timed_out);
  {
    const FileLock released = std::move(*first);
  }
  EXPECT_TRUE(FileLock::acquire(path, milliseconds(0)));
  EXPECT_TRUE(fs::is_regular_file(path)) << "lock files are never deleted";
}

#ifndef _WIN32
// Adds the member `key` with `value` to the settings text, as another part of the tool would.
std::expected<std::string, std::error_code> add_member(const std::optional<std::string>& text,
                                                       const std::string& key, int value) {
  Json root = Json::object();
  if (text) {
    auto parsed = parse_json_text(*text);
    if (!parsed) {
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    root = std::move(*parsed);
  }
  root[key] = value;
  return write_json_text(root);
}

TEST_F(SettingsLockTest, FileLockRefusesALinkOrAFifoAtThePath) {
  write_bytes(home() / "elsewhere", "");
  fs::create_symlink(home() / "elsewhere", home() / "link.lock");
  const auto link = FileLock::acquire(home() / "link.lock", milliseconds(0));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), std::errc::too_many_symbolic_link_levels) << link.error().message();

  ASSERT_EQ(::mkfifo((home() / "fifo.lock").c_str(), 0600), 0);
  const auto fifo = FileLock::acquire(home() / "fifo.lock", milliseconds(0));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), std::errc::invalid_argument) << fifo.error().message();
}

using test::ForkedChild;
using test::Pipe;

// N processes each count M updates of the record through the library while another process
// adds members of its own through update_settings_file: every count and every member stays.
TEST_F(SettingsLockTest, WritersInProcessesLoseNoUpdateOfTheRecordOrOfOtherMembers) {
  constexpr int kProcesses = 4;
  constexpr int kUpdates = 100;
  constexpr int kMembers = 50;
  const ScopedLockWait patient(kPatient);
  write_bytes(file(), R"({"first": 0})");
  Pipe go;
  ASSERT_TRUE(go.valid());
  std::vector<std::unique_ptr<ForkedChild>> children;
  for (int p = 0; p <= kProcesses; ++p) {
    const bool host = p == kProcesses;
    children.push_back(std::make_unique<ForkedChild>([&] {
      go.close_write();
      static_cast<void>(go.receive());  // all start together, when the test closes its end
      int failures = 0;
      for (int i = 0; i < (host ? kMembers : kUpdates); ++i) {
        const auto updated =
            host ? update_settings_file([i](std::optional<std::string> text) {
              return add_member(text, "member-" + std::to_string(i), i);
            })
                 : update_sync_settings([](SyncSettings& record) { ++record.recovered_aborts; });
        failures += updated ? 0 : 1;
      }
      return std::min(failures, 255);
    }));
    ASSERT_TRUE(children.back()->started());
  }
  go.close_write();
  for (auto& child : children) {
    const int status = child->wait();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "updates that failed";
  }

  EXPECT_EQ(load_sync_settings().recovered_aborts, std::uint32_t{kProcesses * kUpdates});
  const auto root = parse_json_text(read_bytes(file()));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->at("first"), 0);
  for (int i = 0; i < kMembers; ++i) {
    EXPECT_EQ(root->value("member-" + std::to_string(i), -1), i) << i;
  }
  std::cout << kProcesses << " processes x " << kUpdates
            << " updates: " << load_sync_settings().recovered_aborts << " counted; " << kMembers
            << " members of another writer\n";
}

// A child that holds the settings lock inside update_settings_file until the test lets it go;
// it then adds the member "holder" to the file.
class LockHolder {
 public:
  LockHolder()
      : child_([this] {
          holding_.close_read();
          release_.close_write();
          const auto updated = update_settings_file([this](std::optional<std::string> text) {
            holding_.send();
            static_cast<void>(release_.receive());
            return add_member(text, "holder", 1);
          });
          return updated ? 0 : 1;
        }) {
    holding_.close_write();
    release_.close_read();
  }

  [[nodiscard]] bool holds() const { return child_.started() && holding_.receive().has_value(); }
  void release() { release_.close_write(); }
  ForkedChild& child() { return child_; }

 private:
  Pipe holding_;
  Pipe release_;
  ForkedChild child_;
};

TEST_F(SettingsLockTest, HeldLockMakesWritersGiveUpAtTheirBoundButNeverReaders) {
  SyncSettings stored;
  stored.state = SyncState::kEnabled;
  ASSERT_TRUE(save_sync_settings(stored));
  const std::string before = read_bytes(file());
  LockHolder holder;
  ASSERT_TRUE(holder.holds());

  SyncSettings failing;
  failing.state = SyncState::kFailing;
  std::optional<ScopedLockWait> impatient(std::in_place, milliseconds(50));
  const auto saved = save_sync_settings(failing);
  bool changed = false;
  const auto updated = update_sync_settings([&](SyncSettings&) { changed = true; });
  // A reader that waited for the lock would give up too and see the default record.
  const SyncSettings loaded = load_sync_settings();
  impatient.reset();

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), std::errc::timed_out) << saved.error().message();
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), std::errc::timed_out);
  EXPECT_FALSE(changed);
  EXPECT_EQ(loaded, stored);
  EXPECT_EQ(read_bytes(file()), before);

  holder.release();
  const int status = holder.child().wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ASSERT_TRUE(save_sync_settings(failing));
  EXPECT_EQ(load_sync_settings(), failing);
  EXPECT_NE(read_bytes(file()).find("\"holder\": 1"), std::string::npos);
}

// The system releases the lock of a holder that dies; a save after the kill would otherwise
// wait the full bound and fail.
TEST_F(SettingsLockTest, LockOfAKilledHolderIsFree) {
  LockHolder holder;
  ASSERT_TRUE(holder.holds());
  holder.child().kill();
  static_cast<void>(holder.child().wait());
  EXPECT_TRUE(save_sync_settings(SyncSettings{}));
}
#endif

}  // namespace
}  // namespace qel
