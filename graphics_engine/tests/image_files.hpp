// Picture files of one colour for the tests that load them: PNG through libpng, JPEG through
// libjpeg. Both report a failure to write as a test failure.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

namespace graphics_engine::testing {

// RGBA, 8 bits a channel; the fastest compression (large pictures stay quick to write).
void write_png(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba);
// RGB at quality 90.
void write_jpeg(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb);

}  // namespace graphics_engine::testing
