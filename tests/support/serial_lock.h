// A process-wide keyed lock for tests: tests that take the same key run one at a time, in this
// process. Tests that change process-wide state (the environment) hold it while they do.
#pragma once

#include <mutex>
#include <string_view>

namespace qel::test {

// Holds the lock for `key` from construction until destruction; waits while another holder of
// the same key runs. Keys are independent of each other. Not reentrant.
class SerialLock {
 public:
  explicit SerialLock(std::string_view key);
  SerialLock(const SerialLock&) = delete;
  SerialLock& operator=(const SerialLock&) = delete;
  ~SerialLock() = default;

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace qel::test
