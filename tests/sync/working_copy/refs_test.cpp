// How a count that git printed is read: decimal digits and nothing else, within 64 bits.
#include "common/sync/working_copy/refs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace qel {
namespace {

TEST(ParseCount, DigitsOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> count;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"18446744073709551615", UINT64_MAX},
      {"", std::nullopt},
      {"18446744073709551616", std::nullopt},  // one past the largest
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1\n", std::nullopt},  // run_git trims; anything left is not a count
      {"3\t4", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_count(c.text), c.count) << c.text;
  }
}

}  // namespace
}  // namespace qel
