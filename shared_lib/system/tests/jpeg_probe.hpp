// Reading thumbnails back: the data URL's Base64, the JPEG decoded to RGB.
#pragma once

#include <gtest/gtest.h>

#include <jpeglib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace shared_lib::system::capture {

// Turns a thumbnail's data URL back into pixels: jpeg_of checks the prefix and cuts it off,
// decode_base64 makes bytes of the rest, and decode expands those bytes to RGB rows packed without
// gaps.
inline std::vector<std::uint8_t> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    // The '=' padding maps to -1 like any other foreign character, so decoding ends there and
    // leftover bits short of a byte are dropped.
    if (v < 0) break;
    acc = (acc << 6) | v;
    bits += 6;
    // For "TW", 19 and 22 give 12 bits: the top eight are 77 ('M') and four wait for the next
    // character.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

inline Decoded decode(const std::vector<std::uint8_t>& jpeg) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), jpeg.size());
  jpeg_read_header(&info, TRUE);
  // Set between reading the header, which picks a default, and the start, which fixes the output.
  // The buffer's three bytes per pixel depend on it.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  Decoded d{info.output_width, info.output_height, std::vector<std::uint8_t>(std::size_t{info.output_width} * info.output_height * 3)};
  while (info.output_scanline < info.output_height) {
    // output_scanline advances with the rows read, so the pointer is worked out anew for each
    // call.
    JSAMPROW row = d.rgb.data() + std::size_t{info.output_scanline} * d.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return d;
}

inline std::vector<std::uint8_t> jpeg_of(const std::string& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_EQ(url.rfind(prefix, 0), 0u);
  return decode_base64(std::string_view(url).substr(prefix.size()));
}

}  // namespace shared_lib::system::capture
