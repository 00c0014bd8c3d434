// Whether a usable git client is on the executable search path, and the one rule of the tests
// that need a real git: without one they are skipped, each with the one line kNoGit.
#pragma once

#include <gtest/gtest.h>

#include <source_location>
#include <string_view>

namespace qel::test {

// Starts "git --version" (search path; standard input inherited, both outputs to the null
// device) and waits for it without a limit. True only when it started and exited with status 0;
// every start error and every other status gives false.
[[nodiscard]] bool git_available();

// The reason a test that needs a real git gives when there is none.
inline constexpr std::string_view kNoGit = "git not on PATH";

// Skips the running test with kNoGit when git_available() is false, and ends the test body as
// fail_test() does: for helpers at any call depth inside run_test_body().
void skip_without_git(std::source_location where = std::source_location::current());

}  // namespace qel::test

// The same in a fixture's SetUp or a test body outside run_test_body(): returns from the calling
// function, as GTEST_SKIP() does.
#define QEL_SKIP_WITHOUT_GIT()           \
  if (!::qel::test::git_available()) {   \
    GTEST_SKIP() << ::qel::test::kNoGit; \
  }                                      \
  static_assert(true, "a semicolon follows")
