/*
 * Writes one-colour pictures by filling a single row of pixels and handing it to the encoder once
 * for every line of the picture. Both writers follow the same path: open the file, set up the
 * library, write the rows, finish the stream, then close the file. The assertions return only from
 * the writer itself, so a calling test goes on after a failure unless it checks for one.
 */
#include "image_files.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

namespace graphics_engine::testing {

void write_png(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The cast widens the product, so the byte count is not computed in 32 bits.
  std::vector<std::uint8_t> row(4 * static_cast<std::size_t>(w));
  for (std::uint32_t x = 0; x < w; ++x) std::copy(rgba.begin(), rgba.end(), row.begin() + 4 * x);
  for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may reach the disk only here, so a full disk can first show up as a failed
  // close.
  ASSERT_EQ(std::fclose(file), 0) << path;
}

void write_jpeg(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr error{};
  // The error manager has to be in place before the compressor is created, since creation already
  // reports through it.
  cinfo.err = jpeg_std_error(&error);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that is set before; the quality comes after
  // because the defaults would overwrite it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> row(3 * static_cast<std::size_t>(w));
  for (std::uint32_t x = 0; x < w; ++x) std::copy(rgb.begin(), rgb.end(), row.begin() + 3 * x);
  // The library advances next_scanline with each row written, which is what ends this loop.
  while (cinfo.next_scanline < h) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  ASSERT_EQ(std::fclose(file), 0) << path;
}

}  // namespace graphics_engine::testing
