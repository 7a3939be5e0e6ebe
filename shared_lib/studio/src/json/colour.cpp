#include "shared_lib/studio/studio_state.hpp"

#include <cmath>
#include <limits>

namespace shared_lib::studio {

namespace {

// round(c x 255) in 32-bit float arithmetic, halves away from zero.
float scaled(float c) { return std::round(c * 255.0f); }

}  // namespace

std::int32_t colour_component_i32(float c) {
  const float v = scaled(c);
  if (std::isnan(v)) return 0;
  // 2^31 is exactly representable; every float below it converts without overflow.
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::uint8_t colour_component_u8(float c) {
  const float v = scaled(c);
  if (std::isnan(v) || v <= 0.0f) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

bool is_dark_colour(const Rgb& primary_color) {
  // 64-bit sum: the weighted components of saturated inputs cannot overflow it.
  const std::int64_t luma = 2126 * std::int64_t{colour_component_i32(primary_color[0])} +
                            7152 * std::int64_t{colour_component_i32(primary_color[1])} +
                            722 * std::int64_t{colour_component_i32(primary_color[2])};
  return luma < 1280000;
}

Rgb theme_font_color(const Rgb& primary_color) {
  return is_dark_colour(primary_color) ? Rgb{1.0f, 1.0f, 1.0f} : Rgb{0.0f, 0.0f, 0.0f};
}

}  // namespace shared_lib::studio
