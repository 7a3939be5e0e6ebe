/*
 * Checks random_string by drawing 2000 ids and testing their length, alphabet, uniqueness and
 * letter frequencies.
 */
#include "shared_lib/utils/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string_view>

namespace shared_lib::utils {
namespace {

TEST(RandomString, LengthAlphabetAndSpread) {
  EXPECT_EQ(random_string(0), "");
  std::set<std::string> ids;
  std::array<int, 128> counts{};
  for (int i = 0; i < 2000; ++i) {
    auto id = random_string(24);
    ASSERT_EQ(id.size(), 24u);
    for (char c : id) {
      // Must stop the test before the character is used as an index into the 128 counters.
      ASSERT_NE(std::string_view(kIdAlphabet).find(c), std::string_view::npos);
      ++counts[static_cast<unsigned char>(c)];
    }
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 2000u);
  // 48 000 draws over 62 letters: about 774 each; a biased draw would starve the last letters.
  for (char c : std::string_view(kIdAlphabet)) {
    // With a standard deviation near 28, both bounds lie about eight deviations from 774, so
    // chance failures are negligible.
    EXPECT_GT(counts[static_cast<unsigned char>(c)], 550) << c;
    EXPECT_LT(counts[static_cast<unsigned char>(c)], 1000) << c;
  }
}

}  // namespace
}  // namespace shared_lib::utils
