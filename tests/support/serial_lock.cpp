#include "support/serial_lock.h"

#include <map>
#include <memory>
#include <string>

namespace qel::test {
namespace {

// One mutex per key, created on first use and kept for the life of the process so that a
// holder's mutex never moves or disappears.
std::mutex& mutex_for(std::string_view key) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> registry;
  const std::lock_guard guard(registry_mutex);
  auto it = registry.find(key);
  if (it == registry.end()) {
    it = registry.emplace(std::string(key), std::make_unique<std::mutex>()).first;
  }
  return *it->second;
}

}  // namespace

SerialLock::SerialLock(std::string_view key) : lock_(mutex_for(key)) {}

}  // namespace qel::test
