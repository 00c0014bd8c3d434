// ScopedEnv: every touched variable gets back its exact earlier value, or is removed when it was
// unset, and a change the environment refuses is reported naming the variable.
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/fixture_test_support.h"
#include "support/serial_lock.h"

namespace qel::test {
namespace {

constexpr std::string_view kFirst = "QEL_SCOPED_ENV_TEST_A";
constexpr std::string_view kSecond = "QEL_SCOPED_ENV_TEST_B";

struct EarlierValue {
  const char* name;
  std::optional<std::string> value;
};

const EarlierValue kEarlierValues[] = {
    {"unset", std::nullopt},
    {"set", "before"},
    {"empty", ""},
#ifndef _WIN32
    {"not_utf8", "bytes \xff\xfe"},  // put back byte for byte
#endif
};

TEST(ScopedEnvTest, PutsBackTheRawEarlierValues) {
  const SerialLock lock("");
  for (const EarlierValue& first : kEarlierValues) {
    for (const EarlierValue& second : kEarlierValues) {
      SCOPED_TRACE(std::string(first.name) + ", " + second.name);
      const ScopedEnv outer_first(kFirst, first.value);
      const ScopedEnv outer_second(kSecond, second.value);
      {
        ScopedEnv env(kFirst, "one");
        env.set(kSecond, std::nullopt);
        env.set(kFirst, std::nullopt);  // a second change keeps the first remembered value
        env.set(kSecond, "two");
        EXPECT_EQ(raw_env(kFirst), std::nullopt);
        EXPECT_EQ(raw_env(kSecond), "two");
      }
      EXPECT_EQ(raw_env(kFirst), first.value);
      EXPECT_EQ(raw_env(kSecond), second.value);
    }
  }
}

TEST(ScopedEnvTest, ReportsARefusedChangeNamingTheVariable) {
  const SerialLock lock("");
  const std::optional<std::string> before = raw_env(kFirst);
  const auto failures = capture_failures([] {
    ScopedEnv env(kFirst, "kept");
    env.set("BAD=NAME", "value");
    EXPECT_EQ(raw_env(kFirst), "kept");
  });
  // The refused set, then the refused removal when the scope ends; neither is fatal.
  ASSERT_EQ(failures.size(), 2U);
  // "Failed" is the line GoogleTest puts before the text of ADD_FAILURE().
  EXPECT_TRUE(failures[0].message.starts_with("Failed\ncannot set BAD=NAME: "))
      << failures[0].message;
  EXPECT_FALSE(failures[0].fatal);
  EXPECT_TRUE(failures[1].message.starts_with("Failed\ncannot remove BAD=NAME: "))
      << failures[1].message;
  EXPECT_FALSE(failures[1].fatal);
  EXPECT_EQ(raw_env(kFirst), before);
}

}  // namespace
}  // namespace qel::test
