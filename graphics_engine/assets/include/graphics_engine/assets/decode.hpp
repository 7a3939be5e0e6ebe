// Image decoding: one entry point that recognises the format from the leading bytes and decodes
// it without converting the pixel layout. The bytes come from peers: every decoder is bounded
// by `kMaxImageBytes`, checked from the header before anything is allocated for the pixels.
// Thread-safety: pure functions; callable from any thread (the blocking pool, in practice).
#pragma once

#include "shared_lib/errors/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace graphics_engine::assets {

inline constexpr std::uint64_t kMaxImageBytes = 512ull << 20;

// The layout as stored in the source; 16-bit channels are native-endian, floats are f32.
enum class PixelLayout : std::uint8_t { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16, Rgb32F, Rgba32F };
std::size_t bytes_per_pixel(PixelLayout layout);

struct DecodedImage {
  PixelLayout layout = PixelLayout::Rgba8;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // rows from the top, channels interleaved
};

enum class ImageFormat : std::uint8_t {
  Png, Jpeg, Gif, WebP, Tiff, Bmp, Ico, Dds, Hdr, OpenExr, Pnm, Farbfeld, Qoi, Avif, Pcx, Unknown
};
ImageFormat sniff_format(std::span<const std::uint8_t> data);

// Decodes PNG, JPEG, GIF (first frame), WebP, TIFF, BMP, ICO, uncompressed DDS, Radiance HDR,
// OpenEXR, PNM (P1–P7), farbfeld and QOI. Anything else, damaged data, or an image needing more
// than `kMaxImageBytes`: "Failed to read image bytes".
shared_lib::Result<DecodedImage> decode_image(std::span<const std::uint8_t> data);

// The same image as 8-bit RGBA: grey copied to red, green and blue, alpha 255 where there is
// none, 16-bit and float channels scaled to 0 … 255 (floats clamped to 0 … 1 first).
struct LoadedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};
LoadedImage to_rgba8(const DecodedImage& image);

namespace detail {
// Whether width × height × bytes_per_pixel stays within the limit (no overflow).
bool within_limit(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel);
}  // namespace detail

}  // namespace graphics_engine::assets
