// Numeric conversions with a defined result for every input: the float-to-integer and
// double-to-float conversions of the records and their writers go through these, never through
// a bare cast (which is undefined behaviour out of range).
#pragma once

#include <cfloat>
#include <cmath>
#include <limits>
#include <type_traits>

namespace platform::json {

// Truncates toward zero, clamping to the integer type's range; NaN gives 0.
template <class I>
constexpr I saturating_cast(double v) noexcept {
  static_assert(std::is_integral_v<I>, "an integer type");
  if (v != v) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  // The maximum may round up to the next power of two as a double; every double at or above
  // that bound clamps.
  constexpr double hi = static_cast<double>(std::numeric_limits<I>::max());
  if (v <= lo) return std::numeric_limits<I>::min();
  if (v >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

// Rounds to the nearest integer, halves away from zero, then saturates as above.
template <class I>
I saturating_round(double v) noexcept {
  return saturating_cast<I>(std::round(v));
}

// Narrows to a 32-bit float: rounded to nearest, finite values beyond the range clamp to
// +-FLT_MAX; infinities and NaN are kept.
inline float saturating_f32(double v) noexcept {
  if (v > static_cast<double>(FLT_MAX) && v != HUGE_VAL) return FLT_MAX;
  if (v < -static_cast<double>(FLT_MAX) && v != -HUGE_VAL) return -FLT_MAX;
  return static_cast<float>(v);
}

}  // namespace platform::json
