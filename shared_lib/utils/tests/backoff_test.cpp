// The back-off's bounds: jitter range, the exact cap once the product overflows, base 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "shared_lib/utils/backoff.hpp"

using shared_lib::utils::backoff_delay;

TEST(BackoffDelay, JitterStaysWithinAFifthAboveTheCappedDelay) {
  struct Case {
    std::uint32_t base, max, attempt;
    std::uint64_t low, high;
  };
  // low is min(max, base * 2^attempt) and high adds a fifth: 500 * 2^5 = 16000 allows up to 19200,
  // while 500 * 2^6 = 32000 is capped at 30000 before the jitter is added.
  const Case cases[] = {
      {500, 30000, 0, 500, 600},     {500, 30000, 1, 1000, 1200},   {500, 30000, 5, 16000, 19200},
      {500, 30000, 6, 30000, 36000}, {500, 30000, 23, 30000, 36000}, {500, 1500, 2, 1500, 1800},
      {1, 0xFFFFFFFFu, 31, 0x80000000u, 0x80000000u + 0x80000000u / 5},
  };
  for (const auto& c : cases) {
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 200; ++i) {
      const auto d = backoff_delay(c.base, c.max, c.attempt);
      EXPECT_GE(d, c.low) << c.base << "/" << c.max << "/" << c.attempt;
      EXPECT_LE(d, c.high) << c.base << "/" << c.max << "/" << c.attempt;
      seen.insert(d);
    }
    // Even the narrowest row spans about a hundred values, so 200 equal draws mean that the jitter
    // is gone.
    EXPECT_GT(seen.size(), 1u) << "no jitter for attempt " << c.attempt;
  }
}

TEST(BackoffDelay, OverflowingProductGivesExactlyTheCap) {
  // 500 * 2^23 still fits in 32 bits; 500 * 2^24 does not.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(backoff_delay(500, 30000, 24), 30000u);
  EXPECT_EQ(backoff_delay(500, 1500, 40), 1500u);
  EXPECT_EQ(backoff_delay(1, 7, 32), 7u);
  // The attempt check comes before the product, so from attempt 32 on even base 0 gives the cap.
  EXPECT_EQ(backoff_delay(0, 7, 32), 7u);
  EXPECT_EQ(backoff_delay(1, 7, 0xFFFFFFFFu), 7u);
}

TEST(BackoffDelay, BaseZeroGivesZero) {
  for (std::uint32_t attempt : {0u, 1u, 31u}) EXPECT_EQ(backoff_delay(0, 30000, attempt), 0u);
}
