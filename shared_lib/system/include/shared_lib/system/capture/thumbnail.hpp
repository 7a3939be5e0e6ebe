// Capture thumbnails: an RGBA picture made 200 pixels wide (pictures larger than 1920 x 1080 are
// first shrunk by nearest sampling), encoded as a baseline JPEG of quality 70 and written as a
// "data:image/jpeg;base64," URL. Pure functions; callable from any thread.
#pragma once

#include "shared_lib/errors/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shared_lib::system::capture {

inline constexpr std::string_view kLogTarget = "shared_lib::system::windows";

// 8-bit RGBA, rows top to bottom, 4 x width bytes a row.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// (w, h) fitted into (max_w, max_h) keeping the aspect: each side rounded, at least 1.
std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t w, std::uint32_t h, std::uint32_t max_w,
                                                 std::uint32_t max_h);
RgbaImage resize_nearest(const RgbaImage& image, std::uint32_t width, std::uint32_t height);
// Separable triangle (linear) filter, widened by the scale when shrinking.
RgbaImage resize_triangle(const RgbaImage& image, std::uint32_t width, std::uint32_t height);
// RGB (alpha dropped, not blended) as a baseline JPEG; an error text on failure.
Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, int quality);
// RFC 4648 with "=" padding.
std::string base64(const std::vector<std::uint8_t>& bytes);

Result<std::string> generate_thumbnail(const RgbaImage& image);

}  // namespace shared_lib::system::capture
