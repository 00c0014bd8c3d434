// Helpers for the settings store's tests: directory listings,
// test-case names and (POSIX) forked children with pipes to talk to them. Temporary directories
// and environment changes come from the shared test support (support/temp_dir.h,
// scoped_env.h).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/named_cases.h"
#include "support/scoped_env.h"
#include "support/serial_lock.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

#ifndef _WIN32
#include <sys/types.h>
#include <unistd.h>
#endif

namespace qel::test {

// The store's fixture: under the serial test lock, QEL_HOME points at an empty "home" directory
// in a fresh temporary directory; file() is the settings file there.
class SettingsHomeTest : public ::testing::Test {
 protected:
  SettingsHomeTest() { std::filesystem::create_directory(home()); }

  [[nodiscard]] std::filesystem::path home() const { return temp_.path() / "home"; }
  [[nodiscard]] std::filesystem::path file() const { return home() / "settings.json"; }

  SerialLock lock_{""};
  TempDir temp_;
  ScopedEnv qel_home_{"QEL_HOME", home().string()};
};

// Expects `call` to throw FatalError with a message that starts with `prefix`.
void expect_fatal_error(const std::function<void()>& call, std::string_view prefix);

// Expects loading, saving and default_home_dir() each to throw FatalError with a message that
// starts with `prefix`: what the store does without any variable that names a home directory.
void expect_every_home_use_fatal(std::string_view prefix);

// Every entry of `dir` by name, sorted; shows stray temporary files.
[[nodiscard]] std::vector<std::string> entries(const std::filesystem::path& dir);

// What a home directory holds after a save: the settings file and the lock file.
[[nodiscard]] std::vector<std::string> saved_home_entries();

#ifndef _WIN32
// A forked child, killed and reaped on destruction if the test has not reaped it. The child
// reports through its exit status (and pipes); test assertions mean nothing in it.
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
  ~ForkedChild();

  [[nodiscard]] bool started() const { return pid_ > 0; }
  void kill() const;

  // Waits for the child and returns its wait status.
  int wait();

 private:
  pid_t pid_ = -1;
};

// A pipe for one-byte messages between a test and its forked children. Both ends close on
// destruction (in each process that has them).
class Pipe {
 public:
  Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();

  [[nodiscard]] bool valid() const { return read_ >= 0 && write_ >= 0; }
  // Writes one byte; false when it cannot.
  bool send(char byte = '.') const;
  // Blocks for one byte; nothing when every write end is closed.
  [[nodiscard]] std::optional<char> receive() const;
  void close_read();
  void close_write();

 private:
  int read_ = -1;
  int write_ = -1;
};
#endif

}  // namespace qel::test
