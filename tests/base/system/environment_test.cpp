#include "common/base/system/environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/serial_lock.h"

namespace {

TEST(EnvironmentTest, InvalidUtf8ValueCountsAsUnset) {
  const qel::test::SerialLock lock("");
  constexpr const char* kName = "QEL_BASE_TEST_VARIABLE";
  ASSERT_TRUE(qel::set_env(kName, "").has_value());
  EXPECT_EQ(qel::get_env_text(kName), std::optional<std::string>(""));
#ifndef _WIN32
  // POSIX values are bytes; a Windows value cannot hold invalid UTF-8 and has its own test.
  ASSERT_TRUE(qel::set_env(kName, "bad\xFF").has_value());
  EXPECT_EQ(qel::get_env_text(kName), std::nullopt);
#endif
  ASSERT_TRUE(qel::unset_env(kName).has_value());
  EXPECT_EQ(qel::get_env_text(kName), std::nullopt);
  EXPECT_FALSE(qel::set_env("A=B", "x").has_value());
}

}  // namespace
