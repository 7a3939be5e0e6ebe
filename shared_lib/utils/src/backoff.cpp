#include "shared_lib/utils/backoff.hpp"

#include <cmath>
#include <limits>
#include <random>

#include "shared_lib/utils/random.hpp"

namespace shared_lib::utils {

namespace {
// A uniform draw from [0, 1], both ends included, from the kernel's generator.
double unit_draw() {
  std::uint64_t bits = 0;
  random_bytes(&bits, sizeof bits);
  bits >>= 11;  // 53 bits: every value is exact in a double
  return static_cast<double>(bits) / static_cast<double>((std::uint64_t{1} << 53) - 1);
}
}  // namespace

std::uint64_t backoff_delay(std::uint32_t base, std::uint32_t max, std::uint32_t attempt) {
  if (attempt >= 32) return max;
  const std::uint64_t product = std::uint64_t{base} << attempt;
  if (product > std::numeric_limits<std::uint32_t>::max()) return max;
  const std::uint64_t d = std::min<std::uint64_t>(max, product);
  const double jitter = std::floor(unit_draw() * 0.2 * static_cast<double>(d));
  return d + static_cast<std::uint64_t>(jitter);
}

}  // namespace shared_lib::utils
