/*
 * Checks for FatalError, lists directories and, on POSIX, owns a child process and the two ends of
 * a pipe. In those two classes -1 marks a process id or descriptor as not held. The destructors'
 * cleanup tests for it, so it does nothing after an explicit wait() or close, or after a failed
 * fork or pipe2.
 */
#include "support/settings_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>

#include "qel/sync_settings/settings_file.h"
#include "qel/sync_settings/sync_settings.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#endif

namespace qel::test {

void expect_fatal_error(const std::function<void()>& call, std::string_view prefix) {
  try {
    call();
    // Records a failure without throwing; an exception of another type leaves this function.
    ADD_FAILURE() << "no FatalError";
  } catch (const FatalError& error) {
    EXPECT_TRUE(std::string_view(error.what()).starts_with(prefix)) << error.what();
  }
}

void expect_every_home_use_fatal(std::string_view prefix) {
  const std::pair<const char*, std::function<void()>> uses[] = {
      {"load_sync_settings", [] { static_cast<void>(load_sync_settings()); }},
      {"save_sync_settings", [] { static_cast<void>(save_sync_settings(SyncSettings{})); }},
      {"default_home_dir", [] { static_cast<void>(default_home_dir()); }},
  };
  for (const auto& [name, use] : uses) {
    SCOPED_TRACE(name);
    expect_fatal_error(use, prefix);
  }
}

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order, so sorting allows comparison with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> saved_home_entries() {
  return {"settings.json", "settings.json.lock"};
}

#ifndef _WIN32
ForkedChild::~ForkedChild() {
  // Without this test, kill() could pass -1, which signals every process the caller may signal.
  if (pid_ > 0) {
    kill();
    static_cast<void>(wait());
  }
}

void ForkedChild::kill() const {
  ::kill(pid_, SIGKILL);
}

int ForkedChild::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

Pipe::Pipe() {
  int ends[2];
  // The flag closes both ends in a program started with exec; a plain forked child keeps its
  // copies.
  if (::pipe2(ends, O_CLOEXEC) == 0) {
    read_ = ends[0];
    write_ = ends[1];
  }
}

Pipe::~Pipe() {
  close_read();
  close_write();
}

bool Pipe::send(char byte) const {
  while (true) {
    const ssize_t written = ::write(write_, &byte, 1);
    if (written == 1) {
      return true;
    }
    if (written < 0 && errno != EINTR) {
      return false;
    }
  }
}

std::optional<char> Pipe::receive() const {
  char byte = 0;
  while (true) {
    const ssize_t got = ::read(read_, &byte, 1);
    if (got == 1) {
      return byte;
    }
    // Zero means end of file. A reader that still holds its own copy of the write end must call
    // close_write() first, or it blocks instead.
    if (got == 0 || errno != EINTR) {
      return std::nullopt;
    }
  }
}

void Pipe::close_read() {
  if (read_ >= 0) {
    ::close(read_);
    read_ = -1;
  }
}

void Pipe::close_write() {
  if (write_ >= 0) {
    ::close(write_);
    write_ = -1;
  }
}
#endif

}  // namespace qel::test
