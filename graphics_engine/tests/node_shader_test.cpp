// The node and blur shaders, drawn on llvmpipe and read back: placement, fit and fill, crops,
// rounded corners, borders, opacity, clipping to the parent, glyph quads, blur, draw order and
// the node pipeline's variants.

#include "fixture.hpp"
#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/graphics_engine_state/canvas_draw.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace graphics_engine::testing {
namespace {

using gpu_pipeline::NodeUniforms;
using gpu_pipeline::QuadVertex;

constexpr Rgba8 kClear{0, 0, 0, 0};

// Straight colour `c` blended over transparent black, as the pipeline's alpha-over gives it.
Rgba8 over_clear(std::array<float, 4> c) {
  auto byte = [](float v) { return static_cast<int>(std::lround(v * 255.0f)); };
  return {byte(c[0] * c[3]), byte(c[1] * c[3]), byte(c[2] * c[3]), byte(c[3])};
}

NodeUniforms node(std::array<float, 2> size, std::array<float, 16> transform = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0.5f, 1}) {
  NodeUniforms u;
  u.transform = transform;
  u.size = size;
  u.alpha = 1;
  return u;
}

// Scale (sx, sy), then move by (tx, ty); depth in the z translation.
std::array<float, 16> placed(float sx, float sy, float tx, float ty, float depth = 0.5f) {
  return {sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, tx, ty, depth, 1};
}

class NodeShader : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    layouts_ = gpu_pipeline::create_bind_group_layouts(device_);
    pipeline_ = gpu_pipeline::create_render_pipeline(device_, gpu::TextureFormat::bgra8unorm, layouts_);
  }

  struct Draw {
    NodeUniforms uniforms;
    gpu::Texture texture;
    std::vector<QuadVertex> vertices;  // empty: the quad of the uniforms' size
  };

  // Draws in order into a cleared width x height target; returns the target. With `variants`,
  // the pass is begun with their full pipeline and each draw picks its own, as the compositor's.
  gpu::Texture render(const std::vector<Draw>& draws, std::uint32_t width = 100, std::uint32_t height = 100,
                      const gpu_pipeline::NodePipelines* variants = nullptr) {
    gpu::Texture target = make_target(width, height);
    gpu::TextureView depth = canvas_state::create_depth_texture("depth", device_, width, height);
    auto projection = gpu_pipeline::create_projection_uniform(width, height, device_, layouts_);
    gpu::CommandEncoder encoder = device_.create_command_encoder({"test"});
    {
      gpu::RenderPassEncoder pass = encoder.begin_render_pass(
          {"test", {{target.create_view(), gpu::LoadOp::clear, gpu::StoreOp::store, {0, 0, 0, 0}}},
           gpu::RenderPassDepthStencilAttachment{depth}, std::nullopt});
      pass.set_pipeline(variants ? variants->full : pipeline_);
      pass.set_bind_group(2, projection.bind_group);
      int n = 0;
      for (const Draw& d : draws) {
        const std::string id = "draw" + std::to_string(n++);
        auto vertices = d.vertices.empty() ? gpu_pipeline::quad_vertices(d.uniforms.size[0], d.uniforms.size[1]) : d.vertices;
        auto uniform = canvas_state::create_uniform_entry(id, d.uniforms, device_, layouts_);
        auto group = canvas_state::create_texture_bind_group(id, d.texture.create_view(),
                                                             gpu_pipeline::create_source_sampler(device_), device_,
                                                             layouts_.texture);
        pass.set_bind_group(0, group);
        pass.set_bind_group(1, uniform.bind_group);
        pass.set_vertex_buffer(0, canvas_state::create_vertex_buffer(id, device_, vertices));
        pass.set_index_buffer(canvas_state::create_index_buffer(id, device_, vertices.size()), gpu::IndexFormat::uint32);
        const auto indices = static_cast<std::uint32_t>(vertices.size() / 4 * 6);
        if (variants) canvas_state::draw_node(pass, variants, d.uniforms, indices);
        else pass.draw_indexed(indices);
      }
    }
    queue_.submit(encoder.finish());
    return target;
  }

  Image draw_one(const NodeUniforms& u, const gpu::Texture& texture, std::uint32_t width = 100, std::uint32_t height = 100) {
    return read(render({{u, texture, {}}}, width, height));
  }

  gpu::Texture solid(Rgba8 colour, std::uint32_t w = 4, std::uint32_t h = 4) {
    return make_texture(w, h, [=](std::uint32_t, std::uint32_t) { return colour; });
  }

  gpu_pipeline::BindGroupLayouts layouts_;
  gpu::RenderPipeline pipeline_;
};

// A 100 x 100 box moved right by half a pixel, so column i's centre lies i pixels from its left
// edge. Row 30 is far from every corner of radius 0.1 (10 px).
TEST_F(NodeShader, RoundedEdgeFadesOverFourPixels) {
  NodeUniforms u = node({100, 100}, placed(1, 1, 0.5f, 0));
  u.corner_radius = {0.1f, 0.1f, 0.1f, 0.1f};
  const Image image = draw_one(u, solid({255, 255, 255, 255}));
  struct Case { std::uint32_t column; float alpha; };
  for (Case c : {Case{0, 0.0f}, Case{2, 0.5f}, Case{4, 1.0f}, Case{20, 1.0f}}) {
    SCOPED_TRACE(c.column);
    EXPECT_TRUE(near(image.at(c.column, 30), over_clear({1, 1, 1, c.alpha})));
  }
}

TEST_F(NodeShader, BorderStrokeAndItsTwoSmoothedEdges) {
  NodeUniforms u = node({100, 100}, placed(1, 1, 0.5f, 0));
  u.border_width = 10;
  u.border_color = {1, 0, 0};
  const Image image = draw_one(u, solid({0, 255, 0, 255}));
  const std::array<float, 4> green{0, 1, 0, 1}, red{1, 0, 0, 1};
  auto mix = [](std::array<float, 4> a, std::array<float, 4> b, float t) {
    std::array<float, 4> m{};
    for (int i = 0; i < 4; ++i) m[i] = a[i] * (1 - t) + b[i] * t;
    return m;
  };
  struct Case { std::uint32_t column; std::array<float, 4> colour; };
  const Case cases[] = {
      {2, mix({0, 1, 0, 0}, red, 0.5f)},  // outer edge: texture at alpha 0, border half
      {4, red}, {7, red}, {10, red},      // the stroke
      {12, mix(green, red, 0.5f)},        // inner edge
      {14, green}, {40, green},           // the picture
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_TRUE(near(image.at(c.column, 30), over_clear(c.colour)));
  }
}

// Radius 0.5 draws the inscribed circle; circle shapes carry 540, which must draw the same;
// a negative or non-finite radius counts as 0 (a square).
TEST_F(NodeShader, CornerRadiiClampToACircleAndIgnoreNonsense) {
  struct Case { float radius; bool corner_drawn; };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (Case c : {Case{0.5f, false}, Case{540.0f, false}, Case{-3.0f, true}, Case{nan, true},
                 Case{std::numeric_limits<float>::infinity(), true}}) {
    SCOPED_TRACE(c.radius);
    NodeUniforms u = node({100, 100}, placed(1, 1, 0, 0));
    u.corner_radius = {c.radius, c.radius, c.radius, c.radius};
    const Image image = draw_one(u, solid({255, 255, 255, 255}));
    EXPECT_EQ(image.at(50, 50), (Rgba8{255, 255, 255, 255}));
    EXPECT_EQ(image.at(50, 1)[3] > 0, true) << "top middle lies on the circle's edge band";
    EXPECT_EQ(image.at(3, 3)[3] > 0, c.corner_drawn);
    EXPECT_EQ(image.at(96, 96)[3] > 0, c.corner_drawn);
    // Just inside the circle at 45 degrees: 50 − 50/√2 ≈ 14.6 from the corner, plus the fade.
    EXPECT_EQ(image.at(20, 20), (Rgba8{255, 255, 255, 255}));
  }
}

TEST_F(NodeShader, FitKeepsTheAspectCentredInTheBox) {
  // A 160 x 90 source scaled into a 100 x 100 box: y × 0.5625, moved down 0.21875 × 90 source
  // pixels, so the picture spans rows 21.875 to 78.125.
  NodeUniforms u = node({160, 90}, placed(100.0f / 160, 100.0f / 90, 0, 0));
  u.crop_mode = {gpu_pipeline::kFitCropMode, 1, 1, 1};
  const Image image = draw_one(u, solid({255, 255, 255, 255}));
  for (std::uint32_t row : {0u, 10u, 21u, 78u, 90u}) EXPECT_EQ(image.at(50, row)[3], 0) << row;
  for (std::uint32_t row : {22u, 50u, 77u}) EXPECT_EQ(image.at(50, row)[3], 255) << row;
  for (std::uint32_t column : {0u, 99u}) EXPECT_EQ(image.at(column, 50)[3], 255) << column;
}

// Texture coordinate along x read back from a horizontal ramp of 256 texels (red = column).
float ramp_value(float u) { return u * 256.0f - 0.5f; }

TEST_F(NodeShader, CropsMapTheBoxToTheRightTexels) {
  const gpu::Texture ramp = make_texture(256, 256, [](std::uint32_t x, std::uint32_t y) {
    return Rgba8{static_cast<int>(x), static_cast<int>(y), 0, 255};
  });
  const gpu::Texture wide_ramp = make_texture(256, 144, [](std::uint32_t x, std::uint32_t) {
    return Rgba8{static_cast<int>(x), 0, 0, 255};
  });
  struct Case {
    const char* name;
    NodeUniforms uniforms;
    gpu::Texture texture;
    std::function<float(float)> u_at;  // box fraction → texture u
    std::function<float(float)> v_at;
  };
  auto with = [&](std::array<float, 2> size, std::uint32_t mode, std::array<float, 4> crop) {
    NodeUniforms u = node(size, placed(100.0f / size[0], 100.0f / size[1], 0, 0));
    u.crop_mode = {mode, mode, mode, mode};
    u.crop = crop;
    return u;
  };
  const Case cases[] = {
      {"fill 16:9 in 1:1 samples the middle 56.25 %", with({256, 144}, gpu_pipeline::kFillCropMode, {}), wide_ramp,
       [](float f) { return 0.21875f + f * 0.5625f; }, nullptr},
      {"rect crop shows the middle quarter", with({256, 256}, gpu_pipeline::kRectCropMode, {0.25f, 0.25f, 0.5f, 0.5f}),
       ramp, [](float f) { return 0.25f + f * 0.5f; }, [](float f) { return 0.25f + f * 0.5f; }},
      {"user crop left 0.1", with({256, 256}, gpu_pipeline::kUserCropMode, {0.1f, 0, 0, 0}), ramp,
       [](float f) { return 0.1f + f * 0.9f; }, [](float f) { return f; }},
      {"stretch draws the whole texture", with({256, 144}, gpu_pipeline::kUserCropMode, {}), wide_ramp,
       [](float f) { return f; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image image = draw_one(c.uniforms, c.texture);
    for (std::uint32_t i : {5u, 30u, 50u, 70u, 95u}) {
      const float f = (static_cast<float>(i) + 0.5f) / 100.0f;
      const Rgba8 p = image.at(i, i);
      EXPECT_NEAR(p[0], ramp_value(c.u_at(f)), 1.5) << "column " << i;
      if (c.v_at) {
        EXPECT_NEAR(p[1], ramp_value(c.v_at(f)), 1.5) << "row " << i;
      }
      EXPECT_EQ(p[3], 255);
    }
  }
}

TEST_F(NodeShader, OpacityScalesTheTextureAlpha) {
  NodeUniforms u = node({100, 100}, placed(1, 1, 0, 0));
  u.alpha = 0.4f;
  const Image image = draw_one(u, solid({255, 128, 0, 255}));
  EXPECT_TRUE(near(image.at(50, 50), over_clear({1, 128.0f / 255, 0, 0.4f})));
}

TEST_F(NodeShader, OverflowHiddenClipsToTheParentEvenRotated) {
  const gpu::Texture white = solid({255, 255, 255, 255});
  {
    SCOPED_TRACE("axis-aligned parent: points on its edges stay");
    NodeUniforms u = node({100, 100}, placed(1, 1, 0, 0));
    u.overflow = gpu_pipeline::kOverflowHidden;
    u.parent_rect = {{{10.5f, 20.5f, 0, 1}, {50.5f, 20.5f, 0, 1}, {50.5f, 60.5f, 0, 1}, {10.5f, 60.5f, 0, 1}}};
    const Image image = draw_one(u, white);
    EXPECT_EQ(image.at(10, 40)[3], 255);  // centre exactly on the left edge
    EXPECT_EQ(image.at(50, 40)[3], 255);  // and on the right edge
    EXPECT_EQ(image.at(9, 40)[3], 0);
    EXPECT_EQ(image.at(51, 40)[3], 0);
    EXPECT_EQ(image.at(30, 19)[3], 0);
    EXPECT_EQ(image.at(30, 61)[3], 0);
  }
  {
    SCOPED_TRACE("a parent turned 45 degrees: a diamond around the centre");
    NodeUniforms u = node({100, 100}, placed(1, 1, 0, 0));
    u.overflow = gpu_pipeline::kOverflowHidden;
    u.parent_rect = {{{50, 10, 0, 1}, {90, 50, 0, 1}, {50, 90, 0, 1}, {10, 50, 0, 1}}};
    const Image image = draw_one(u, white);
    EXPECT_EQ(image.at(50, 50)[3], 255);
    EXPECT_EQ(image.at(50, 15)[3], 255);
    for (auto [x, y] : {std::pair{15u, 15u}, {85u, 15u}, {85u, 85u}, {15u, 85u}}) EXPECT_EQ(image.at(x, y)[3], 0);
  }
  {
    SCOPED_TRACE("visible overflow ignores the parent");
    NodeUniforms u = node({100, 100}, placed(1, 1, 0, 0));
    u.parent_rect = {{{50, 10, 0, 1}, {90, 50, 0, 1}, {50, 90, 0, 1}, {10, 50, 0, 1}}};
    EXPECT_EQ(draw_one(u, white).at(15, 15)[3], 255);
  }
}

TEST_F(NodeShader, GlyphQuadsKeepTheirTextureCoordinates) {
  // Two glyphs of one text: left half of the box samples the left of a two-colour atlas, the
  // second glyph (vertices 4 to 7) the right half.
  const gpu::Texture atlas = make_texture(8, 8, [](std::uint32_t x, std::uint32_t) {
    return x < 4 ? Rgba8{255, 0, 0, 255} : Rgba8{0, 0, 255, 255};
  });
  auto glyph = [](float x0, float x1, float u0, float u1) {
    return std::vector<QuadVertex>{{{x0, 40, 0}, {u0, 1}}, {{x1, 40, 0}, {u1, 1}}, {{x0, 0, 0}, {u0, 0}}, {{x1, 0, 0}, {u1, 0}}};
  };
  auto vertices = glyph(0, 40, 0.0f, 0.25f);
  auto second = glyph(50, 90, 0.75f, 1.0f);
  vertices.insert(vertices.end(), second.begin(), second.end());
  NodeUniforms u = node({90, 40}, placed(1, 1, 0, 0));
  const Image image = read(render({{u, atlas, vertices}}));
  EXPECT_EQ(image.at(20, 20), (Rgba8{255, 0, 0, 255}));
  EXPECT_EQ(image.at(70, 20), (Rgba8{0, 0, 255, 255}));
  EXPECT_EQ(image.at(45, 20)[3], 0);
  // With a border the glyphs' zero corner distances put them on the edge: nothing drawn.
  u.border_width = 2;
  const Image bordered = read(render({{u, atlas, vertices}}));
  EXPECT_EQ(bordered.at(70, 20)[3], 0);
}

TEST_F(NodeShader, LaterDrawsOneStepNearerAreInFront) {
  const gpu::Texture red = solid({255, 0, 0, 255});
  const gpu::Texture green = solid({0, 255, 0, 255});
  const float first = 0.99999988f;
  const float second = first - gpu_pipeline::kDepthStep;
  NodeUniforms a = node({60, 60}, placed(1, 1, 0, 0, first));
  NodeUniforms b = node({60, 60}, placed(1, 1, 30, 30, second));
  EXPECT_EQ(read(render({{a, red, {}}, {b, green, {}}})).at(45, 45), (Rgba8{0, 255, 0, 255}));
  // The nearer one wins whatever order the GPU sees them in.
  EXPECT_EQ(read(render({{b, green, {}}, {a, red, {}}})).at(45, 45), (Rgba8{0, 255, 0, 255}));
}

// A variant leaves out only the stages the draw's uniforms turn off: drawn through it, each case
// gives the whole shader's pixels to the byte, alone and in one pass after draws that took
// another variant.
TEST_F(NodeShader, EachVariantDrawsTheWholeShadersPixelsForTheUniformsItIsChosenFor) {
  const gpu_pipeline::NodePipelines variants =
      gpu_pipeline::create_node_pipelines(device_, gpu::TextureFormat::bgra8unorm, layouts_);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const gpu::Texture ramp = make_texture(16, 16, [](std::uint32_t x, std::uint32_t y) {
    return Rgba8{static_cast<int>(x * 16), static_cast<int>(y * 16), 255 - static_cast<int>(x * 8), 160 + static_cast<int>(y * 6)};
  });
  struct Case {
    const char* name;
    std::array<float, 4> radius;
    std::uint32_t border;
    bool clipped;
    std::string pipeline;
  };
  const Case cases[] = {
      {"plain", {0, 0, 0, 0}, 0, false, "Render Pipeline without clipping or edges"},
      {"radii that round nothing", {nan, -3, inf, 0}, 0, false, "Render Pipeline without clipping or edges"},
      {"one rounded corner", {0, 0.2f, 0, 0}, 0, false, "Render Pipeline without clipping"},
      {"a border", {0, 0, 0, 0}, 6, false, "Render Pipeline without clipping"},
      {"clipped", {0, 0, 0, 0}, 0, true, "Render Pipeline without edges"},
      {"clipped, rounded and bordered", {0.1f, 0.2f, 0.3f, 540}, 6, true, "Render Pipeline"},
  };
  std::vector<Draw> all;
  float depth = 0.9f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeUniforms u = node({100, 100}, placed(0.83f, 0.71f, 6.25f, 9.5f, depth));
    depth -= 0.01f;
    u.alpha = 0.8f;
    u.corner_radius = c.radius;
    u.border_width = c.border;
    u.border_color = {1, 0.5f, 0};
    if (c.clipped) {
      u.overflow = gpu_pipeline::kOverflowHidden;
      u.parent_rect = {{{50, 10, 0, 1}, {90, 50, 0, 1}, {50, 90, 0, 1}, {10, 50, 0, 1}}};
    }
    EXPECT_EQ(variants.for_block(u).label(), c.pipeline);
    const Image whole = read(render({{u, ramp, {}}}));
    const Image chosen = read(render({{u, ramp, {}}}, 100, 100, &variants));
    EXPECT_GT(std::count_if(whole.texels.begin(), whole.texels.end(), [](const Rgba8& t) { return t[3] > 0; }), 1500);
    EXPECT_TRUE(whole.texels == chosen.texels);
    all.push_back({u, ramp, {}});
  }
  // Offset so that each draw covers the edges of the one before it.
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i].uniforms.transform[12] += 7.0f * static_cast<float>(i);
    all[i].uniforms.transform[13] += 3.0f * static_cast<float>(i);
  }
  EXPECT_TRUE(read(render(all)).texels == read(render(all, 100, 100, &variants)).texels);
}

class BlurShader : public NodeShader {
 protected:
  // One pass of `entry` over a 64 x 8 texture with a single white column at x = 32.
  Image blur(std::string_view entry, float radius) {
    auto blur_layouts = gpu_pipeline::create_bind_group_layouts(device_, true);
    gpu::RenderPipeline pipeline =
        gpu_pipeline::create_blur_pipeline(entry, device_, gpu::TextureFormat::bgra8unorm, blur_layouts);
    EXPECT_EQ(pipeline.label(), std::string(entry) + "_blur_render_pipeline");
    const gpu::Texture line = make_texture(64, 8, [](std::uint32_t x, std::uint32_t) {
      return x == 32 ? Rgba8{255, 255, 255, 255} : Rgba8{0, 0, 0, 255};
    });
    gpu::Texture target = make_target(64, 8);
    auto projection = gpu_pipeline::create_projection_uniform(64, 8, device_, blur_layouts);
    gpu::Buffer radius_buffer =
        device_.create_buffer_init({"radius", gpu::as_bytes_of(radius), gpu::BufferUsage::uniform});
    gpu::BindGroup uniforms = device_.create_bind_group({"radius", blur_layouts.uniform, {{0, gpu::BufferBinding{radius_buffer}}}});
    auto group = canvas_state::create_texture_bind_group("line", line.create_view(),
                                                         gpu_pipeline::create_source_sampler(device_), device_,
                                                         blur_layouts.texture);
    auto vertices = gpu_pipeline::quad_vertices(64, 8);
    gpu::CommandEncoder encoder = device_.create_command_encoder({"blur"});
    {
      gpu::RenderPassEncoder pass = encoder.begin_render_pass(
          {"blur", {{target.create_view(), gpu::LoadOp::clear, gpu::StoreOp::store, {0, 0, 0, 0}}},
           gpu::RenderPassDepthStencilAttachment{canvas_state::create_depth_texture("d", device_, 64, 8)}, std::nullopt});
      pass.set_pipeline(pipeline);
      pass.set_bind_group(0, group);
      pass.set_bind_group(1, uniforms);
      pass.set_bind_group(2, projection.bind_group);
      pass.set_vertex_buffer(0, canvas_state::create_vertex_buffer("line", device_, vertices));
      pass.set_index_buffer(canvas_state::create_index_buffer("line", device_, 4), gpu::IndexFormat::uint32);
      pass.draw_indexed(6);
    }
    queue_.submit(encoder.finish());
    return read(target);
  }
};

TEST_F(BlurShader, RadiusSixMatchesTheCpuGaussianOfThirteenTaps) {
  const Image image = blur("fs_horizontal", 6.0f);
  const double sigma = 2.0;
  double sum = 0;
  for (int x = -6; x <= 6; ++x) sum += std::exp(-x * x / (2 * sigma * sigma));
  for (int k = -8; k <= 8; ++k) {
    const double expected = std::abs(k) <= 6 ? 255.0 * std::exp(-k * k / (2 * sigma * sigma)) / sum : 0.0;
    EXPECT_NEAR(image.at(32 + k, 4)[0], expected, 1.0) << "offset " << k;
  }
  // The vertical pass of a vertical line's own column leaves it (all rows equal).
  const Image vertical = blur("fs_vertical", 6.0f);
  EXPECT_NEAR(vertical.at(32, 4)[0], 255, 1);
  EXPECT_EQ(vertical.at(31, 4)[0], 0);
}

TEST_F(BlurShader, RadiusBelowOneReturnsTheTextureUnchanged) {
  for (float radius : {0.5f, 0.0f}) {
    const Image image = blur("fs_horizontal", radius);
    EXPECT_EQ(image.at(32, 4), (Rgba8{255, 255, 255, 255})) << radius;
    EXPECT_EQ(image.at(31, 4), (Rgba8{0, 0, 0, 255})) << radius;
  }
}

}  // namespace
}  // namespace graphics_engine::testing
