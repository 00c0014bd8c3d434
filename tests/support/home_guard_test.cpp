// HomeGuard: QEL_HOME while the guard lives and after its release, for every starting state.
#include "support/home_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/fixture_test_support.h"
#include "support/named_cases.h"
#include "support/scoped_env.h"
#include "support/serial_lock.h"
#include "support/test_failure.h"

namespace qel::test {
namespace {

using test::PrintTo;

// A text that the guard must set unchanged: relative, with a space, not made absolute.
constexpr char kGuardPath[] = "relative/qel home";

struct HomeCase {
  const char* name;
  std::optional<std::string> before;  // raw value; nothing: unset
  std::optional<std::string> after;
};

class HomeGuardTest : public ::testing::TestWithParam<HomeCase> {
 protected:
  const SerialLock lock_{""};
};

TEST_P(HomeGuardTest, SetsThePathAndPutsBackWhatCanBePutBack) {
  const HomeCase& c = GetParam();
  const ScopedEnv before("QEL_HOME", c.before);
  run_test_body([] {
    const HomeGuard guard(kGuardPath);
    EXPECT_EQ(raw_env("QEL_HOME"), kGuardPath);
  });
  EXPECT_EQ(raw_env("QEL_HOME"), c.after);
}

TEST_P(HomeGuardTest, PutsBackWhenTheTestEndsWhileItLives) {
  const HomeCase& c = GetParam();
  const ScopedEnv before("QEL_HOME", c.before);
  bool went_on = false;
  const auto failures = capture_failures([&] {
    const HomeGuard guard(kGuardPath);
    fail_test("the test ends here");
    went_on = true;
  });
  EXPECT_FALSE(went_on);
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0].message, "the test ends here");
  EXPECT_EQ(raw_env("QEL_HOME"), c.after);
}

const HomeCase kHomeCases[] = {
    {"unset", std::nullopt, std::nullopt},
    {"set", "/previous/home", "/previous/home"},
    {"empty", "", ""},  // restored as empty, not removed
#ifndef _WIN32
    {"not_utf8", "/home/\xff\xfe", std::nullopt},  // cannot be restored as text: removed
#endif
};

INSTANTIATE_TEST_SUITE_P(Previous, HomeGuardTest, ::testing::ValuesIn(kHomeCases), CaseName{});

#ifndef _WIN32
TEST(HomeGuardFailureTest, PathThatIsNotUnicodeEndsTheTestAndChangesNothing) {
  const SerialLock lock("");
  const ScopedEnv before("QEL_HOME", "/previous/home");
  const auto failures = capture_failures([] { const HomeGuard guard("bad\xff"); });
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0].message,
            "cannot set QEL_HOME: the path is not valid Unicode: \"bad\xef\xbf\xbd\"");
  EXPECT_EQ(raw_env("QEL_HOME"), "/previous/home");
}
#endif

}  // namespace
}  // namespace qel::test
