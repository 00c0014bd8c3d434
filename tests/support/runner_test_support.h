// Support for the tests of the process seam and the git runner: counting what a test's own
// process holds (threads, descriptors, children) to show that runs leave nothing behind, and a
// scratch directory for files that the fake git writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace qel::test {

// Threads of this process (entries of /proc/self/task).
[[nodiscard]] std::size_t count_threads();

// Open descriptors of this process (entries of /proc/self/fd, without the one used to list).
[[nodiscard]] std::size_t count_descriptors();

// Describes any child of this process, running or a zombie; empty when there is none. Reaps a
// zombie that it finds, so a failure does not spill into later tests.
[[nodiscard]] std::string describe_children();

// True when process `pid` has gone (no such process, or only its zombie is left).
[[nodiscard]] bool process_gone(int pid);

// Snapshot of the counts above, taken at construction; check() reports what differs.
class ResourceSnapshot {
 public:
  ResourceSnapshot();
  // Empty when threads and descriptors are as at construction and no child exists. A thread
  // that has been joined may still show for a moment, so threads are given a few seconds.
  [[nodiscard]] std::string check() const;

 private:
  std::size_t threads_;
  std::size_t descriptors_;
};

// Reads the process id that the fake git's `grandchild` or `pid-file` action writes to `file`,
// waiting up to `limit` for it to appear. Returns 0 when it does not.
[[nodiscard]] int wait_for_pid_file(const std::filesystem::path& file,
                                    std::chrono::seconds limit = std::chrono::seconds(5));

}  // namespace qel::test
