// IEEE binary16 conversions, shared by the engine and its build-time model converter.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace gpu_inference {

// Round to nearest even.
inline uint16_t float_to_half(float value) {
  uint32_t bits = std::bit_cast<uint32_t>(value);
  uint32_t sign = (bits >> 16) & 0x8000u;
  uint32_t exponent = (bits >> 23) & 0xffu;
  uint32_t mantissa = bits & 0x7fffffu;
  // A NaN becomes a quiet NaN without its payload; infinity keeps a zero mantissa.
  if (exponent == 0xff) return static_cast<uint16_t>(sign | 0x7c00u | (mantissa ? 0x200u : 0));
  int e = static_cast<int>(exponent) - 127 + 15;
  if (e >= 31) return static_cast<uint16_t>(sign | 0x7c00u);
  if (e <= 0) {
    // Below 2^-25, half the smallest subnormal, everything rounds to a signed zero.
    if (e < -10) return static_cast<uint16_t>(sign);
    mantissa |= 0x800000u;
    // Drops 13 bits plus 1 - e more for the subnormal scale: 2^-24 has e = -9, so a shift of 23
    // leaves 1.
    uint32_t shift = static_cast<uint32_t>(14 - e);
    uint32_t half = mantissa >> shift;
    uint32_t rest = mantissa & ((1u << shift) - 1), halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  // Rounding 65520 up carries 0x7bff to 0x7c00, which is infinity.
  uint32_t half = (static_cast<uint32_t>(e) << 10) | (mantissa >> 13);
  uint32_t rest = mantissa & 0x1fffu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // may carry into the exponent
  return static_cast<uint16_t>(sign | half);
}

inline float half_to_float(uint16_t half) {
  uint32_t sign = (half & 0x8000u) << 16;
  uint32_t exponent = (half >> 10) & 0x1fu;
  uint32_t mantissa = half & 0x3ffu;
  if (exponent == 0) {
    // Zero and subnormals are mantissa * 2^-24, with no implicit leading bit.
    float v = std::ldexp(static_cast<float>(mantissa), -24);
    return sign ? -v : v;
  }
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
  // 112 is the difference of the exponent biases, 127 - 15: 0x3c00 has exponent 15, giving 127,
  // which is 1.0.
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

}  // namespace gpu_inference
