#include "fixture.hpp"

#include "platform/gpu/testing.hpp"

#include <cstdlib>
#include <cstring>

namespace graphics_engine::testing {

void GpuTest::SetUp() {
  auto adapter = instance_.request_adapter();
  ASSERT_TRUE(adapter.has_value()) << "no EGL/GL 4.5 adapter";
  adapter_ = *adapter;
  device_ = adapter_.request_device({"test device", gpu::Feature::none, gpu::RenderThread::dedicated});
  ASSERT_TRUE(device_.is_valid());
  queue_ = device_.queue();
}

gpu::Texture GpuTest::make_texture(std::uint32_t width, std::uint32_t height,
                                   const std::function<Rgba8(std::uint32_t, std::uint32_t)>& pixel,
                                   gpu::TextureUsage extra) {
  gpu::Texture texture = device_.create_texture(
      {"test texture", {width, height, 1}, 1, 1, gpu::TextureFormat::bgra8unorm,
       gpu::TextureUsage::texture_binding | gpu::TextureUsage::copy_dst | gpu::TextureUsage::copy_src | extra});
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Rgba8 p = pixel(x, y);
      bytes.insert(bytes.end(), {static_cast<std::uint8_t>(p[2]), static_cast<std::uint8_t>(p[1]),
                                 static_cast<std::uint8_t>(p[0]), static_cast<std::uint8_t>(p[3])});
    }
  }
  queue_.write_texture({texture, 0, {}}, std::as_bytes(std::span(bytes)), {0, 4 * width, height}, {width, height, 1});
  return texture;
}

gpu::Texture GpuTest::make_target(std::uint32_t width, std::uint32_t height) {
  return device_.create_texture({"test target", {width, height, 1}, 1, 1, gpu::TextureFormat::bgra8unorm,
                                 gpu::TextureUsage::render_attachment | gpu::TextureUsage::texture_binding |
                                     gpu::TextureUsage::copy_src});
}

Image GpuTest::read(const gpu::Texture& texture) {
  const auto bytes = gpu::testing::read_texture(device_, texture);
  Image image{texture.width(), texture.height(), {}};
  for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
    const auto b = [&](std::size_t k) { return std::to_integer<int>(bytes[i + k]); };
    if (texture.format() == gpu::TextureFormat::bgra8unorm) {
      image.texels.push_back({b(2), b(1), b(0), b(3)});
    } else {
      image.texels.push_back({b(0), b(1), b(2), b(3)});
    }
  }
  return image;
}

std::vector<float> GpuTest::read_depth(const gpu::Texture& texture) {
  const auto bytes = gpu::testing::read_texture(device_, texture);
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

::testing::AssertionResult near(const Rgba8& actual, const Rgba8& expected, int tolerance) {
  for (int i = 0; i < 4; ++i) {
    if (std::abs(actual[i] - expected[i]) > tolerance) {
      return ::testing::AssertionFailure() << "got (" << actual[0] << ", " << actual[1] << ", " << actual[2] << ", "
                                           << actual[3] << "), expected (" << expected[0] << ", " << expected[1]
                                           << ", " << expected[2] << ", " << expected[3] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace graphics_engine::testing
