// Blend and masked blur on small textures, read back.
#include "fixture.hpp"

#include "gpu_inference/post.hpp"

namespace gpu_inference {
namespace {

namespace gpu = platform::gpu;

// The fixture uploads textures of one flat colour, so linear filtering and resizing leave the
// colour unchanged and the expected result can be given as one pixel. Each test that draws creates
// sampler_ itself.
class Post : public Engine {
 protected:
  // A texture of one colour (B, G, R, A bytes).
  gpu::Texture solid(uint32_t w, uint32_t h, std::array<uint8_t, 4> bgra) {
    // copy_dst is needed for the upload below and copy_src for reading back in pixels(). The other
    // two usages let the same helper make both inputs and render targets.
    auto texture = device_.create_texture({"solid", {w, h, 1}, 1, 1, gpu::TextureFormat::bgra8unorm,
                                           gpu::TextureUsage::texture_binding | gpu::TextureUsage::copy_dst |
                                               gpu::TextureUsage::render_attachment | gpu::TextureUsage::copy_src});
    std::vector<std::byte> bytes(w * h * 4);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte{bgra[i % 4]};
    // Rows are tightly packed at w * 4 bytes: a 37 × 20 texture is 148 bytes a row and 2960 in
    // total.
    device_.queue().write_texture({texture, 0, {}}, bytes, {0, w * 4, h}, {w, h, 1});
    return texture;
  }
  std::vector<std::byte> pixels(const gpu::Texture& t) { return gpu::testing::read_texture(device_, t); }
  ::testing::AssertionResult all(const gpu::Texture& t, std::array<int, 4> bgra, int slack = 1) {
    // Compares byte by byte in B, G, R, A order and stops at the first mismatch, whose index gives
    // the pixel (i / 4) and the channel (i % 4). The default slack of 1 allows for rounding to 8
    // bits.
    auto bytes = pixels(t);
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (std::abs(std::to_integer<int>(bytes[i]) - bgra[i % 4]) > slack) {
        return ::testing::AssertionFailure() << "byte " << i << " is " << std::to_integer<int>(bytes[i]);
      }
    }
    return ::testing::AssertionSuccess();
  }
  gpu::Sampler sampler_ = {};
};

// The mask's red byte chooses: 255 gives the background and 0 the image.
TEST_F(Post, BlendFollowsMaskAndImageAlpha) {
  sampler_ = device_.create_sampler({"s", {}, {}, {}, gpu::FilterMode::linear, gpu::FilterMode::linear});
  auto image = solid(37, 20, {10, 20, 200, 255}), background = solid(37, 20, {100, 150, 50, 255});
  // Starts as transparent black, which matches no expected colour here, so a draw that wrote
  // nothing would fail.
  auto target = solid(37, 20, {0, 0, 0, 0});
  ASSERT_TRUE(blend_2d(*ctx_, image, solid(8, 8, {0, 0, 255, 255}), background, target, sampler_));
  EXPECT_TRUE(all(target, {100, 150, 50, 255}));
  ASSERT_TRUE(blend_2d(*ctx_, image, solid(8, 8, {0, 0, 0, 255}), background, target, sampler_));
  EXPECT_TRUE(all(target, {10, 20, 200, 255}));
  // A transparent camera pixel shows the background whatever the mask.
  ASSERT_TRUE(blend_2d(*ctx_, solid(37, 20, {10, 20, 200, 0}), solid(8, 8, {0, 0, 0, 255}), background, target, sampler_));
  EXPECT_TRUE(all(target, {100, 150, 50, 255}));
  // Three blends leave one entry, so later calls must reuse the pipeline stored under its name.
  EXPECT_EQ(ctx_->render_pipelines.size(), 1u);
  EXPECT_TRUE(ctx_->render_pipelines.contains("Blend 2D Shader"));
}

// An image of another size than the target is filtered into it, by its own pipeline.
TEST_F(Post, BlendResamplesAnImageOfAnotherSize) {
  sampler_ = device_.create_sampler({"s", {}, {}, {}, gpu::FilterMode::linear, gpu::FilterMode::linear});
  // 18 × 10 against 37 × 20 is not a whole ratio, so texels do not line up with the target's
  // pixels.
  auto image = solid(18, 10, {10, 20, 200, 255}), background = solid(37, 20, {100, 150, 50, 255});
  auto target = solid(37, 20, {0, 0, 0, 0});
  ASSERT_TRUE(blend_2d(*ctx_, image, solid(8, 8, {0, 0, 0, 255}), background, target, sampler_));
  EXPECT_TRUE(all(target, {10, 20, 200, 255}));
  EXPECT_TRUE(ctx_->render_pipelines.contains("Blend 2D Shader Resampled"));
  EXPECT_FALSE(ctx_->render_pipelines.contains("Blend 2D Shader"));
}

TEST_F(Post, MaskedBlurGathersOnlyBackground) {
  sampler_ = device_.create_sampler({"s", {}, {}, {}, gpu::FilterMode::linear, gpu::FilterMode::linear});
  auto image = solid(40, 30, {30, 60, 90, 255});
  auto intermediate = solid(40, 30, {0, 0, 0, 0}), target = solid(40, 30, {0, 0, 0, 0});
  // All background and a uniform image: the image again.
  ASSERT_TRUE(masked_blur_2d(*ctx_, image, solid(8, 8, {0, 0, 255, 255}), intermediate, target, sampler_));
  EXPECT_TRUE(all(target, {30, 60, 90, 255}));
  // All person: nothing gathered, black and opaque.
  ASSERT_TRUE(masked_blur_2d(*ctx_, image, solid(8, 8, {0, 0, 0, 255}), intermediate, target, sampler_));
  EXPECT_TRUE(all(target, {0, 0, 0, 255}));
  EXPECT_EQ(ctx_->render_pipelines.size(), 1u);
  EXPECT_TRUE(ctx_->render_pipelines.contains("Masked Blur 2D Shader 5"));
  // The horizontal and vertical passes share one pipeline but have a uniform buffer each; the
  // second blur adds no entries.
  EXPECT_EQ(ctx_->uniform_buffers.size(), 2u);
  EXPECT_TRUE(ctx_->uniform_buffers.contains("Masked Blur 2D Uniforms X 5"));
  EXPECT_TRUE(ctx_->uniform_buffers.contains("Masked Blur 2D Uniforms Y 5"));
}

TEST_F(Post, ShadersAreEmbedded) {
  EXPECT_NE(embedded_shader("vertex_shader.glsl").find("vs_main"), std::string::npos);
  EXPECT_NE(embedded_shader("blend_2d.glsl").find("uBgImage"), std::string::npos);
  EXPECT_NE(embedded_shader("blur_2d.glsl").find("blur_radius"), std::string::npos);
  // An unknown name yields empty text rather than an error, so callers must check for it.
  EXPECT_TRUE(embedded_shader("missing.glsl").empty());
}

}  // namespace
}  // namespace gpu_inference
