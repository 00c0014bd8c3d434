// Points the sync library's home directory at a directory the test owns, for as long as the
// guard lives, through the environment variable QEL_HOME; then puts the variable back.
//
// The environment is process-wide and the guard takes no lock: create guards only while holding
// SerialLock("") (support/serial_lock.h), and at most one at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace qel::test {

inline constexpr std::string_view kHomeVariable = "QEL_HOME";

// Neither copyable nor movable: each guard restores the variable exactly once, at the end of the
// scope it was created in, whether the scope ends normally or because the test is failing.
class HomeGuard {
 public:
  // Remembers QEL_HOME (absent when unset or not valid UTF-8; an empty value is kept as the
  // empty text) and sets it to the text of `home`, unchanged: neither made absolute nor checked.
  // Ends the test (fail_test, so inside run_test_body) with a message naming QEL_HOME when the
  // path is not valid Unicode or the environment refuses the change; nothing is changed then.
  explicit HomeGuard(const std::filesystem::path& home,
                     std::source_location where = std::source_location::current());
  HomeGuard(const HomeGuard&) = delete;
  HomeGuard& operator=(const HomeGuard&) = delete;

  // Sets QEL_HOME back to the remembered value, or removes it when there was none (so a value
  // that was not valid UTF-8 is gone afterwards). When the environment refuses, records a fatal
  // failure naming QEL_HOME without throwing.
  ~HomeGuard();

 private:
  std::optional<std::string> previous_;
  std::source_location where_;
};

}  // namespace qel::test
