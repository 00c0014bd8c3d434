// Saves that fail or are killed part-way, in forked children; POSIX only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "common/sync_fixtures/serial_lock.h"
#include "common/sync_settings/json_text.h"
#include "common/sync_settings/sync_settings_json.h"
#include "qel/sync_settings/settings_file.h"
#include "settings_test_support.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

// A forked child, killed and reaped on destruction if the test has not reaped it.
class ForkedChild {
 public:
  // Runs `body` in a child process that ends with _exit(body()); the parent goes on.
  template <typename Body>
  explicit ForkedChild(Body body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::_exit(body());
    }
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  ~ForkedChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      static_cast<void>(wait());
    }
  }

  [[nodiscard]] bool started() const { return pid_ > 0; }
  void kill() const { ::kill(pid_, SIGKILL); }

  // Waits for the child and returns its wait status.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class SaveFaultTest : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path home() const { return temp_.path(); }
  [[nodiscard]] fs::path file() const { return home() / "settings.json"; }

  testing::SerialLock lock_{""};
  testing::TempDir temp_;
  testing::ScopedEnv qel_home_{"QEL_HOME", home().string()};
};

TEST_F(SaveFaultTest, WriteFailingPartWayLeavesTheOldFileAndNoTemporaryFile) {
  const std::string old_text = R"({"a": [1, 2, 3], "sync": {"state": "enabled"}, "b": "x"})";
  write_bytes(file(), old_text);
  SyncSettings record;
  // The new text is far above the file-size limit, so its write fails part-way.
  record.remote_url = std::string(std::size_t{64} * 1024, 'u');

  constexpr int kWrongError = 2;
  constexpr int kSucceeded = 3;
  constexpr int kNoLimit = 4;
  ForkedChild child([&] {
    const rlimit limit{4096, 4096};
    if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      return kNoLimit;
    }
    const auto saved = save_sync_settings(record);
    if (saved) {
      return kSucceeded;
    }
    return saved.error() == std::errc::file_too_large ? 0 : kWrongError;
  });
  ASSERT_TRUE(child.started());
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: another error, 3: the save succeeded, 4: no limit set";
  EXPECT_EQ(read_bytes(file()), old_text);
  EXPECT_EQ(entries(home()), std::vector<std::string>{"settings.json"});
}

TEST_F(SaveFaultTest, KillDuringSavesNeverLeavesABrokenFile) {
  Json root = Json::object();
  root["a"] = std::string(std::size_t{8} * 1024, 'a');
  root["sync"] = sync_settings_to_json(SyncSettings{});
  root["b"] = Json::array({1, "two", Json::object({{"three", 3}})});
  write_bytes(file(), write_json_text(root));

  // Kill moments spread over the length of one save (fork included), so kills land in
  // every phase: reading, writing, flushing, renaming, and between saves.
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
  std::uniform_int_distribution<std::int64_t> delay_us(0, save_us * 3 / 2 + 500);
  const pid_t parent = ::getpid();
  std::uint32_t highest_counter = 0;
  int stray_temporary_files = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE(kill);
    ForkedChild child([&] {
      SyncSettings record;
      for (std::uint32_t count = 1; ::getppid() == parent; ++count) {
        record.consecutive_failures = count;
        static_cast<void>(save_sync_settings(record));
      }
      return 0;
    });
    ASSERT_TRUE(child.started());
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
    highest_counter = std::max(highest_counter, record->consecutive_failures);

    for (const auto& name : entries(home())) {
      if (name != "settings.json") {
        ++stray_temporary_files;
        fs::remove(home() / name);
      }
    }
  }
  EXPECT_GT(highest_counter, 0U) << "no save completed before a kill";
  std::cout << "kills that left a temporary file behind: " << stray_temporary_files << " of "
            << kKills << "\n";
}

}  // namespace
}  // namespace qel
