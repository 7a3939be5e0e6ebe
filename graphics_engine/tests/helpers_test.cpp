// The canvas GPU resource helpers: projection, solid-colour quads, canvas copies, depth steps,
// clamped viewports and the error of sources without a picture.

#include "fixture.hpp"
#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "platform/gpu/testing.hpp"

#include <cstring>

namespace graphics_engine::testing {
namespace {

using gpu_pipeline::QuadVertex;

// Checks the matrix at two opposite corners and the centre, which together fix its scale, offset
// and the flipped y axis: pixel y grows downwards, clip y upwards.
TEST(Projection, MapsTargetPixelsToClipSpace) {
  const auto m = gpu_pipeline::projection_matrix(1920, 1080);
  // The matrix is column-major, so the translation sits in m[12] and m[13]. For x = 960 the sum is
  // 2/1920 * 960 - 1 = 0.
  auto apply = [&](float x, float y) {
    return std::pair{m[0] * x + m[4] * y + m[12], m[1] * x + m[5] * y + m[13]};
  };
  EXPECT_EQ(apply(0, 0), (std::pair{-1.0f, 1.0f}));
  EXPECT_EQ(apply(1920, 1080), (std::pair{1.0f, -1.0f}));
  EXPECT_EQ(apply(960, 540), (std::pair{0.0f, 0.0f}));
}

TEST(Viewport, ClampedInsideTheTarget) {
  struct Case {
    gpu_pipeline::ViewportRect rect;
    gpu_pipeline::Viewport expected;
  };
  // A negative origin is raised to 0 without shortening the width, so 300 stays 300. A rectangle
  // over the far edge is cut to what is left, 1920 - 1900 = 20 by 1080 - 1070 = 10. An origin
  // beyond the target lands on its last pixel, and a size never falls below 1.
  const Case cases[] = {
      {{-50, 10, 300, 200}, {0, 10, 300, 200}},
      {{1900, 1070, 100, 100}, {1900, 1070, 20, 10}},
      {{5000, 5000, 0, 0}, {1919, 1079, 1, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(gpu_pipeline::clamped_viewport(c.rect, 1920, 1080), c.expected);
  // A target without pixels still gives a 1 x 1 viewport at the origin.
  EXPECT_EQ(gpu_pipeline::clamped_viewport({5, 5, 10, 10}, 0, 0), (gpu_pipeline::Viewport{0, 0, 1, 1}));
}

TEST(NotDrawable, NamesTheKind) {
  const auto error = canvas_state::not_drawable_error("Scene");
  EXPECT_EQ(error.inner().message, "Scene is not a drawable source");
  EXPECT_EQ(error.kind()->tag, shared_lib::errors::ErrorKind::Tag::InvalidType);
}

TEST(QuadIndices, TwoTrianglesPerFullGroupOfFour) {
  // Each group of four vertices adds 0, 1, 2 and 1, 3, 2 on top of its first index. A rest of
  // fewer than four adds nothing, so six vertices give the six indices of one group.
  EXPECT_EQ(canvas_state::quad_indices(8), (std::vector<std::uint32_t>{0, 1, 2, 1, 3, 2, 4, 5, 6, 5, 7, 6}));
  EXPECT_TRUE(canvas_state::quad_indices(3).empty());
  EXPECT_EQ(canvas_state::quad_indices(6).size(), 6u);
}

class Helpers : public GpuTest {
 protected:
  void SetUp() override {
    // The base set-up runs first because the layouts are created on its device.
    GpuTest::SetUp();
    layouts_ = gpu_pipeline::create_bind_group_layouts(device_);
  }
  gpu_pipeline::BindGroupLayouts layouts_;
};

TEST_F(Helpers, ProjectionUniformHoldsTheMatrix) {
  auto record = gpu_pipeline::create_projection_uniform(1920, 1080, device_, layouts_);
  EXPECT_EQ(record.buffer.label(), "uniform_buffer_projection");
  EXPECT_EQ(record.bind_group.label(), "uniform_bind_group_projection");
  const auto bytes = gpu::testing::read_buffer(device_, record.buffer);
  // Sixteen floats of four bytes; the assertion also keeps the copy below from reading past a
  // shorter buffer.
  ASSERT_EQ(bytes.size(), 64u);
  std::array<float, 16> m{};
  std::memcpy(m.data(), bytes.data(), 64);
  EXPECT_EQ(m, gpu_pipeline::projection_matrix(1920, 1080));
}

TEST_F(Helpers, ImageQuadClampsAndTruncatesItsColour) {
  auto quad = gpu_pipeline::create_image_quad("shape", device_, queue_, layouts_.texture, 3, 2, {1.2f, 0.5f, -0.1f});
  EXPECT_EQ(quad.texture.label(), "texture_shape");
  const Image image = read(quad.texture);
  ASSERT_EQ(image.texels.size(), 6u);
  // 1.2 is clamped to 1 and gives 255, 0.5 * 255 = 127.5 is truncated to 127, and -0.1 is clamped
  // to 0. Alpha is opaque.
  for (const auto& texel : image.texels) EXPECT_EQ(texel, (Rgba8{255, 127, 0, 255}));
  EXPECT_EQ(quad.vertices[1].position, (std::array<float, 3>{3, 2, 0}));
  // Only the texels are clamped; the vertices keep the colour as it was passed in.
  EXPECT_EQ(quad.vertices[0].color, (std::array<float, 3>{1.2f, 0.5f, -0.1f}));
  EXPECT_EQ(quad.depth_step, gpu_pipeline::kDepthStep);
}

TEST_F(Helpers, CanvasCopySharesTheTextureAndMeasuresItsDepthStep) {
  auto source = canvas_state::create_source_texture_resources("src", device_, layouts_.texture, 4, 4);
  {
    SCOPED_TRACE("no vertices");
    SourceTexture empty = source;
    // Without vertices there is no z to measure, so the step falls back to the plain constant and
    // both buffers are empty.
    empty.vertices.clear();
    auto copy = canvas_state::create_canvas_resources(empty, device_, layouts_.texture);
    EXPECT_EQ(copy.vertex_buffer.size(), 0u);
    EXPECT_EQ(copy.index_buffer.size(), 0u);
    EXPECT_EQ(copy.depth_step, gpu_pipeline::kDepthStep);
  }
  {
    SCOPED_TRACE("z values 0, -0.002, -0.001 and NaN");
    SourceTexture deep = source;
    deep.vertices[1].position[2] = -0.002f;
    deep.vertices[2].position[2] = -0.001f;
    deep.vertices[3].position[2] = std::nanf("");
    auto copy = canvas_state::create_canvas_resources(deep, device_, layouts_.texture);
    // The z farthest from 0 counts, wherever it stands in the list, and NaN is passed over.
    EXPECT_EQ(copy.depth_step, 0.002f + gpu_pipeline::kDepthStep);
    EXPECT_EQ(copy.texture, source.texture);
    EXPECT_NE(copy.bind_group, source.bind_group);
    // Four vertices give six indices of four bytes each.
    EXPECT_EQ(copy.index_buffer.size(), 24u);
  }
}

}  // namespace
}  // namespace graphics_engine::testing
