// Helpers for the tests of the test fixtures: capturing the failures a fixture records, and fake
// "git" programs that wrap the real one.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::test {

// One failure recorded by GoogleTest.
struct Failure {
  std::string message;
  bool fatal = false;
  std::string file;  // file name only
  int line = 0;
};

// Runs `body` inside run_test_body() with GoogleTest's reporting redirected, and returns the
// failures it recorded (which therefore do not fail the calling test).
[[nodiscard]] std::vector<Failure> capture_failures(const std::function<void()>& body);

// The absolute path of the first "git" ("git.exe" on Windows) on the search path, or an empty
// path.
[[nodiscard]] std::filesystem::path find_real_git();

// Writes an executable POSIX shell script `dir`/git with `body` after the "#!/bin/sh" line. In
// `body`, "$REAL_GIT" names the real git (find_real_git()).
void write_fake_git(const std::filesystem::path& dir, std::string_view body);

// PATH with `dir` in front of the current search path.
[[nodiscard]] std::string path_with_first(const std::filesystem::path& dir);

}  // namespace qel::test
