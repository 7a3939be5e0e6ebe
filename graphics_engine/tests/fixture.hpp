// Shared set-up of the compositor's GPU tests: a surfaceless llvmpipe device, textures made from
// pixel functions, and readback as RGBA.
#pragma once

#include "graphics_engine/gpu_pipeline/types.hpp"
#include "platform/gpu/gpu.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace graphics_engine::testing {

namespace gpu = platform::gpu;

using Rgba8 = std::array<int, 4>;

// One texture read back as R, G, B, A per texel, row 0 first.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<Rgba8> texels;
  Rgba8 at(std::uint32_t x, std::uint32_t y) const { return texels[static_cast<std::size_t>(y) * width + x]; }
};

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // A bgra8unorm texture whose texel (x, y) is `pixel(x, y)` as R, G, B, A.
  gpu::Texture make_texture(std::uint32_t width, std::uint32_t height, const std::function<Rgba8(std::uint32_t, std::uint32_t)>& pixel,
                            gpu::TextureUsage extra = gpu::TextureUsage::none);
  gpu::Texture make_target(std::uint32_t width, std::uint32_t height);
  Image read(const gpu::Texture& texture);
  std::vector<float> read_depth(const gpu::Texture& texture);

  gpu::Instance instance_;
  gpu::Adapter adapter_;
  gpu::Device device_;
  gpu::Queue queue_;
};

// |a − b| ≤ tolerance in every channel.
::testing::AssertionResult near(const Rgba8& actual, const Rgba8& expected, int tolerance = 1);

}  // namespace graphics_engine::testing
