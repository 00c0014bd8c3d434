// The lock between processes on its own: a second holder, in another thread or another process,
// is kept out while the first holds it and gets it once the first lets go, on every path that
// lets go (destruction, move assignment, the holder's death); a moved-from lock and an acquire
// that gave up hold nothing.
#include "common/base/files/file_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "support/temp_dir.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/base/files/unique_fd.h"
#endif

namespace qel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Far beyond any machine's speed: the waits below end when the lock is freed, never by this.
constexpr milliseconds kPatient = std::chrono::minutes(5);

class FileLockTest : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path lock_file(const char* name = "a.lock") const { return dir_.path() / name; }

  // Whether another holder could take the lock on `path` right now; the probe lets go at once.
  [[nodiscard]] static bool is_free(const fs::path& path) {
    const auto probe = FileLock::acquire(path, milliseconds(0));
    if (!probe && probe.error() != std::errc::timed_out) {
      ADD_FAILURE() << "cannot probe " << path.string() << ": " << probe.error().message();
    }
    return probe.has_value();
  }

  // The lock on `path`, taken at once; nothing (and a failure) when that fails.
  [[nodiscard]] static std::optional<FileLock> take(const fs::path& path) {
    auto taken = FileLock::acquire(path, milliseconds(0));
    if (!taken) {
      ADD_FAILURE() << "cannot lock " << path.string() << ": " << taken.error().message();
      return std::nullopt;
    }
    return std::move(*taken);
  }

  test::TempDir dir_;
};

TEST_F(FileLockTest, SecondHolderInAnotherThreadWaitsUntilTheFirstLetsGo) {
  std::optional<FileLock> first = take(lock_file());
  ASSERT_TRUE(first);

  std::promise<bool> kept_out;
  std::promise<void> released;
  std::future<void> released_seen = released.get_future();
  std::future<bool> kept_out_seen = kept_out.get_future();
  std::future<std::expected<FileLock, std::error_code>> second =
      std::async(std::launch::async, [&] {
        const auto refused = FileLock::acquire(lock_file(), milliseconds(0));
        kept_out.set_value(!refused && refused.error() == std::errc::timed_out);
        released_seen.wait();
        return FileLock::acquire(lock_file(), kPatient);
      });

  EXPECT_TRUE(kept_out_seen.get()) << "a second holder got in while the first held the lock";
  first.reset();
  released.set_value();
  const auto got = second.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(is_free(lock_file())) << "the second holder does not hold the lock";
}

TEST_F(FileLockTest, EveryWayOfLettingGoFreesTheLock) {
  {
    const std::optional<FileLock> held = take(lock_file());
    ASSERT_TRUE(held);
    EXPECT_FALSE(is_free(lock_file()));
  }
  EXPECT_TRUE(is_free(lock_file())) << "destruction kept the lock";

  std::optional<FileLock> a = take(lock_file("a.lock"));
  std::optional<FileLock> b = take(lock_file("b.lock"));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  {
    // Moving hands the lock over: the moved-from lock lets nothing go when it ends.
    FileLock moved = std::move(*b);
    EXPECT_FALSE(is_free(lock_file("b.lock")));
    *a = std::move(moved);
  }
  EXPECT_TRUE(is_free(lock_file("a.lock"))) << "move assignment kept the lock it replaced";
  EXPECT_FALSE(is_free(lock_file("b.lock"))) << "a moved-from lock let go of what it handed over";
  a.reset();
  b.reset();
  EXPECT_TRUE(is_free(lock_file("b.lock")));
}

TEST_F(FileLockTest, AcquireThatGivesUpHoldsNothing) {
  std::optional<FileLock> first = take(lock_file());
  ASSERT_TRUE(first);
  const auto gave_up = FileLock::acquire(lock_file(), milliseconds(20));
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error(), std::errc::timed_out);
  first.reset();
  EXPECT_TRUE(is_free(lock_file())) << "an acquire that gave up left a holder behind";

  const auto on_directory = FileLock::acquire(dir_.path(), milliseconds(0));
  ASSERT_FALSE(on_directory);
  EXPECT_TRUE(is_free(lock_file()));
}

#ifndef _WIN32
// A holder in another process: it keeps this process out while it lives, and the system lets
// go of its lock when it is killed.
TEST_F(FileLockTest, HolderInAnotherProcessKeepsItUntilItDies) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd ready_read(fds[0]);
  UniqueFd ready_write(fds[1]);
  const fs::path path = lock_file();

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ready_read.reset();
    auto held = FileLock::acquire(path, milliseconds(0));
    const char word = held ? 'y' : 'n';
    static_cast<void>(::write(ready_write.get(), &word, 1));
    ::pause();  // holds the lock until killed
    ::_exit(0);
  }
  ready_write.reset();
  char word = 0;
  const bool told = ::read(ready_read.get(), &word, 1) == 1;
  const bool held_there = told && word == 'y';
  const bool kept_out = held_there && !is_free(path);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  ASSERT_TRUE(held_there) << "the child could not take the lock";
  EXPECT_TRUE(kept_out) << "this process got the lock while the child held it";
  EXPECT_TRUE(is_free(path)) << "the lock of a killed holder stayed taken";
}
#endif

}  // namespace
}  // namespace qel
