/*
 * Turns the bytes of an image file into pixels. decode_image times a call of dispatch, which picks
 * a decoder by the signature that sniff_format finds in the leading bytes, so a file name or MIME
 * type plays no part. allocate gives decoders a zeroed, tightly packed buffer, after within_limit
 * has accepted its size. Pixels keep the layout the decoder chose until to_rgba8 converts them to
 * 8-bit RGBA. A decoder that returns nothing leads to one generic error, with no hint of which
 * check failed.
 */
#include "graphics_engine/assets/decode.hpp"

#include "decoders.hpp"
#include "platform/log/log.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace graphics_engine::assets {

std::size_t bytes_per_pixel(PixelLayout l) {
  switch (l) {
    case PixelLayout::L8: return 1;
    case PixelLayout::La8: return 2;
    case PixelLayout::Rgb8: return 3;
    case PixelLayout::Rgba8: return 4;
    case PixelLayout::L16: return 2;
    case PixelLayout::La16: return 4;
    case PixelLayout::Rgb16: return 6;
    case PixelLayout::Rgba16: return 8;
    case PixelLayout::Rgb32F: return 12;
    case PixelLayout::Rgba32F: return 16;
  }
  return 4;
}

namespace detail {
// Divides rather than multiplies the untrusted sides, so huge values can't wrap 64 bits: once w <=
// limit / bpp holds, w * bpp is itself within the limit and the last line may compute it. A zero
// side passes here because it needs no bytes; allocate is what refuses it.
bool within_limit(std::uint64_t w, std::uint64_t h, std::uint64_t bpp) {
  if (w == 0 || h == 0) return true;
  if (bpp != 0 && w > kMaxImageBytes / bpp) return false;
  return h <= kMaxImageBytes / (w * bpp);
}

// Decoders rely on the zero fill: decode_gif leaves unpainted pixels as transparent black, and
// decode_dds leaves a channel without a mask at 0.
std::optional<DecodedImage> allocate(std::uint64_t w, std::uint64_t h, PixelLayout layout) {
  const auto bpp = bytes_per_pixel(layout);
  if (w == 0 || h == 0 || w > UINT32_MAX || h > UINT32_MAX || !within_limit(w, h, bpp)) return std::nullopt;
  DecodedImage img;
  img.layout = layout;
  img.width = std::uint32_t(w);
  img.height = std::uint32_t(h);
  img.pixels.assign(std::size_t(w * h * bpp), 0);
  return img;
}
}  // namespace detail

ImageFormat sniff_format(std::span<const std::uint8_t> d) {
  // The length test runs first, so input shorter than a signature, even empty input, is a plain
  // mismatch and memcmp never reads past the end.
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return d.size() >= at + magic.size() && std::memcmp(d.data() + at, magic.data(), magic.size()) == 0;
  };
  using namespace std::string_view_literals;
  if (starts("\x89PNG\r\n\x1a\n"sv)) return ImageFormat::Png;
  if (starts("\xff\xd8\xff"sv)) return ImageFormat::Jpeg;
  if (starts("GIF87a") || starts("GIF89a")) return ImageFormat::Gif;
  if (starts("RIFF") && starts("WEBP", 8)) return ImageFormat::WebP;
  // The sv suffix keeps embedded zero bytes in the length. As a plain C string this magic would
  // stop at its NUL, and the ICO one below would be empty and match every input.
  if (starts("II*\0"sv) || starts("MM\0*"sv)) return ImageFormat::Tiff;
  if (starts("BM")) return ImageFormat::Bmp;
  if (starts("\0\0\1\0"sv)) return ImageFormat::Ico;
  if (starts("DDS ")) return ImageFormat::Dds;
  if (starts("#?RADIANCE") || starts("#?RGBE")) return ImageFormat::Hdr;
  if (starts("\x76\x2f\x31\x01"sv)) return ImageFormat::OpenExr;
  if (starts("farbfeld")) return ImageFormat::Farbfeld;
  if (starts("qoif")) return ImageFormat::Qoi;
  if (starts("ftypavif", 4) || starts("ftypavis", 4)) return ImageFormat::Avif;
  if (d.size() >= 2 && d[0] == 'P' && d[1] >= '1' && d[1] <= '7') return ImageFormat::Pnm;
  if (d.size() >= 3 && d[0] == 0x0A && d[1] <= 5 && d[2] == 1) return ImageFormat::Pcx;
  return ImageFormat::Unknown;
}

namespace {
std::optional<DecodedImage> dispatch(std::span<const std::uint8_t> data) {
  using namespace detail;
  switch (sniff_format(data)) {
    case ImageFormat::Png: return decode_png(data);
    case ImageFormat::Jpeg: return decode_jpeg(data);
    case ImageFormat::Gif: return decode_gif(data);
    case ImageFormat::WebP: return decode_webp(data);
    case ImageFormat::Tiff: return decode_tiff(data);
    case ImageFormat::Bmp:
    case ImageFormat::Hdr: return decode_stb(data);
    case ImageFormat::Ico: return decode_ico(data);
    case ImageFormat::Dds: return decode_dds(data);
    case ImageFormat::OpenExr: return decode_exr(data);
    case ImageFormat::Farbfeld: return decode_farbfeld(data);
    case ImageFormat::Qoi: return decode_qoi(data);
    // data[1] can be read here because sniff_format needed two bytes to answer Pnm.
    case ImageFormat::Pnm:
      // stb_image leaves 16-bit binary PNM samples in file (big-endian) order: those are ours.
      return (data[1] == '5' || data[1] == '6') && !pnm_is_wide(data) ? decode_stb(data) : decode_pnm(data);
    // AVIF and PCX are recognised but have no decoder, so they end in the same error as unknown
    // bytes.
    case ImageFormat::Avif:
    case ImageFormat::Pcx:
    case ImageFormat::Unknown: return std::nullopt;
  }
  return std::nullopt;
}
}  // namespace

shared_lib::Result<DecodedImage> decode_image(std::span<const std::uint8_t> data) {
  const auto start = std::chrono::steady_clock::now();
  auto image = dispatch(data);
  if (!image || image->width == 0 || image->height == 0) {
    return shared_lib::errors::ApplicationError::generic(shared_lib::errors::ErrorCode::Error,
                                                         "Failed to read image bytes");
  }
  const auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  platform::log::get("graphics_engine::assets").debug("loaded image from bytes in {:.3}ms", us / 1000);
  return std::move(*image);
}

// Expects pixels to hold width * height * bytes_per_pixel(layout) bytes, as allocate makes it;
// nothing is checked here. Layouts without alpha become opaque.
LoadedImage to_rgba8(const DecodedImage& img) {
  LoadedImage out;
  out.width = img.width;
  out.height = img.height;
  const std::size_t n = std::size_t(img.width) * img.height;
  out.pixels.resize(n * 4);
  const auto* src = img.pixels.data();
  // Reads a host-order sample through memcpy, since the buffer is one of bytes, and rounds to
  // nearest: 128 gives 0, 129 gives 1 and 65535 gives 255.
  auto u16 = [&](std::size_t i) {
    std::uint16_t v;
    std::memcpy(&v, src + i * 2, 2);
    return std::uint8_t((v * 255u + 32767u) / 65535u);
  };
  auto f32 = [&](std::size_t i) {
    float v;
    std::memcpy(&v, src + i * 4, 4);
    // Written as !(v > 0) so that NaN, which fails every comparison, becomes 0 together with the
    // negatives. Values above 1, infinity included, are clamped below to 255; 0.5 gives 127.5,
    // which rounds to 128.
    if (!(v > 0)) return std::uint8_t(0);
    return std::uint8_t(std::lround(std::min(v, 1.0f) * 255.0f));
  };
  for (std::size_t p = 0; p < n; ++p) {
    std::uint8_t* o = &out.pixels[p * 4];
    switch (img.layout) {
      case PixelLayout::L8: o[0] = o[1] = o[2] = src[p]; o[3] = 255; break;
      case PixelLayout::La8: o[0] = o[1] = o[2] = src[p * 2]; o[3] = src[p * 2 + 1]; break;
      case PixelLayout::Rgb8: std::memcpy(o, src + p * 3, 3); o[3] = 255; break;
      case PixelLayout::Rgba8: std::memcpy(o, src + p * 4, 4); break;
      case PixelLayout::L16: o[0] = o[1] = o[2] = u16(p); o[3] = 255; break;
      case PixelLayout::La16: o[0] = o[1] = o[2] = u16(p * 2); o[3] = u16(p * 2 + 1); break;
      case PixelLayout::Rgb16: for (int c = 0; c < 3; ++c) o[c] = u16(p * 3 + c); o[3] = 255; break;
      case PixelLayout::Rgba16: for (int c = 0; c < 4; ++c) o[c] = u16(p * 4 + c); break;
      case PixelLayout::Rgb32F: for (int c = 0; c < 3; ++c) o[c] = f32(p * 3 + c); o[3] = 255; break;
      case PixelLayout::Rgba32F: for (int c = 0; c < 4; ++c) o[c] = f32(p * 4 + c); break;
    }
  }
  return out;
}

}  // namespace graphics_engine::assets
