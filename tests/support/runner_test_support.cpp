#include "support/runner_test_support.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qel::test {
namespace {

std::size_t count_entries(const char* directory) {
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

}  // namespace

std::size_t count_threads() {
  return count_entries("/proc/self/task");
}

std::size_t count_descriptors() {
  // The iterator holds one descriptor of its own while it lists.
  return count_entries("/proc/self/fd") - 1;
}

std::string describe_children() {
  int status = 0;
  const pid_t pid = ::waitpid(-1, &status, WNOHANG);
  if (pid < 0 && errno == ECHILD) {
    return {};
  }
  if (pid == 0) {
    return "a child process is still running";
  }
  if (pid > 0) {
    return "a zombie child was left (pid " + std::to_string(pid) + ")";
  }
  return "waitpid failed: " + std::to_string(errno);
}

bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) {
    return true;
  }
  std::string line;
  std::getline(stat, line);
  // The state follows the command name, which is in parentheses.
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

namespace {

// Some runtimes start a helper thread along with the first thread of a program (the thread
// sanitizer does); one thread started and joined first puts it into the baseline. A joined
// thread can still be listed in /proc for a moment after join() returns, so the count is taken
// once its entry has gone (bounded, in case the system keeps it).
std::size_t baseline_threads() {
  pid_t helper = 0;
  std::thread([&helper] { helper = ::gettid(); }).join();
  const std::filesystem::path entry = "/proc/self/task/" + std::to_string(helper);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::error_code error;
  while (std::filesystem::exists(entry, error) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return count_threads();
}

}  // namespace

ResourceSnapshot::ResourceSnapshot()
    : threads_(baseline_threads()), descriptors_(count_descriptors()) {}

std::string ResourceSnapshot::check() const {
  std::string problems = describe_children();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::size_t threads = count_threads();
  while (threads > threads_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    threads = count_threads();
  }
  if (threads != threads_) {
    problems +=
        " threads: " + std::to_string(threads_) + " before, " + std::to_string(threads) + " after;";
  }
  const std::size_t descriptors = count_descriptors();
  if (descriptors != descriptors_) {
    problems += " descriptors: " + std::to_string(descriptors_) + " before, " +
                std::to_string(descriptors) + " after;";
  }
  return problems;
}

int wait_for_pid_file(const std::filesystem::path& file, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    std::string line;
    // The fake ends the line once the number is complete.
    if (std::getline(in, line) && !in.eof() && !line.empty()) {
      return std::stoi(line);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

}  // namespace qel::test
