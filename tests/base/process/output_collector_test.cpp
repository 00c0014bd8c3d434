/*
 * Drives the collector as a reader of a pipe would: ask for free space, write into it, commit the
 * number of bytes written, and repeat until take() hands over everything. The round trip varies
 * total and read size; a second test reuses one collector after take().
 */
#include "common/base/process/output_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

namespace qel::process::detail {
namespace {

// Feeds `total` bytes through the collector in reads of the sizes `next_read` picks (clipped to
// the free space, as read() would be) and checks that take() gives them back in order.
template <typename NextRead>
void check_round_trip(std::size_t total, NextRead next_read) {
  std::string expected;
  expected.reserve(total);
  for (std::size_t i = 0; i < total; ++i) {
    // The i / 4099 term shifts the 26-letter cycle, so blocks that swap places are more likely to
    // show: byte 4099 is 'q', not 'p'.
    expected += static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  }
  OutputCollector collector;
  std::size_t at = 0;
  while (at < total) {
    const std::span<char> space = collector.free_space();
    ASSERT_FALSE(space.empty());
    // At least 1 as long as next_read() is, so the loop ends.
    const std::size_t n = std::min({next_read(), space.size(), total - at});
    std::memcpy(space.data(), expected.data() + at, n);
    collector.commit(n);
    at += n;
  }
  EXPECT_EQ(collector.size(), total);
  const std::string taken = collector.take();
  EXPECT_EQ(taken.size(), total);
  // Not EXPECT_EQ, which would print megabytes on failure.
  EXPECT_TRUE(taken == expected) << "bytes differ";
  EXPECT_EQ(collector.size(), 0u);
  EXPECT_EQ(collector.take(), "");
}

TEST(OutputCollectorTest, GivesBackEverythingInOrder) {
  const std::size_t first = OutputCollector::kFirstChunk;
  // Totals on both sides of a chunk boundary, and zero, where take() comes before any commit.
  for (const std::size_t total : {std::size_t{0}, std::size_t{1}, first - 1, first, first + 1,
                                  4 * first + 3, std::size_t{3} * 1024 * 1024 + 5}) {
    SCOPED_TRACE(total);
    check_round_trip(total, [] { return std::size_t{1} << 30; });  // whole free space
    check_round_trip(total, [] { return std::size_t{4096}; });     // pipe-page reads
    // Seeded with the total, so a failing sequence of reads repeats.
    std::mt19937 random(static_cast<unsigned>(total));
    check_round_trip(total, [&random] { return std::size_t{1} + random() % 70000; });
  }
}

TEST(OutputCollectorTest, CollectsAgainAfterTake) {
  OutputCollector collector;
  std::span<char> space = collector.free_space();
  space[0] = 'x';
  collector.commit(1);
  EXPECT_EQ(collector.take(), "x");
  space = collector.free_space();
  space[0] = 'y';
  space[1] = 'z';
  collector.commit(2);
  EXPECT_EQ(collector.take(), "yz");
}

}  // namespace
}  // namespace qel::process::detail
