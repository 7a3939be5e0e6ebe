// Source textures on llvmpipe: a text source's texture is its section's glyph atlas with glyph
// pixels under every glyph quad; an image source's texture holds the decoded pixels; sizes the
// GPU cannot hold are refused; building an unchanged source again makes no GPU objects.
#include "fixture.hpp"

#include "graphics_engine/assets/files.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/source_textures.hpp"
#include "platform/gpu/testing.hpp"
#include "platform/runtime/runtime.hpp"
#include "textbrush/fonts.hpp"

#include "../../textbrush/tests/font_config.hpp"

#include <png.h>

#include <filesystem>
#include <fstream>

namespace graphics_engine::testing {
namespace {

namespace st = source_textures;
namespace studio = shared_lib::studio;
using shared_lib::errors::ErrorCode;

// Each test gets its own started runtime, an asset directory on disk and a context that ties both
// to the GPU device. Tests build a source with render(), then check the returned record or read
// the texture back with bytes_of().
class SourceTexturesTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the code below would run on. TearDown still runs after the early return, with dir_ empty.
    if (HasFatalFailure()) return;
    textbrush::testing::use_test_fonts();
    runtime_.start();
    // The process id keeps test programs running at the same time apart. Tests within one process
    // get the same path, so each relies on the TearDown before it to start with an empty cache.
    dir_ = std::filesystem::temp_directory_path() / ("source_textures_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto assets = std::make_shared<assets::AssetContext>();
    assets->assets_dir = dir_;
    // A borrowed pointer: the pool belongs to runtime_, which must outlive every use of the
    // context.
    assets->blocking_pool = &runtime_.blocking_pool();
    layouts_ = gpu_pipeline::create_bind_group_layouts(device_);
    context_ = st::SourceTextureContext{assets, fonts(), device_, queue_, layouts_.texture, {}};
  }
  void TearDown() override {
    // The runtime is stopped before the directory goes, because work on its pool may use files
    // under dir_. The error_code overload does not throw, so a failed removal does not fail the
    // test.
    runtime_.stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // One brush for the whole program: the fonts are read once.
  static st::SharedFontSystem fonts() {
    // The slot outlives every fixture, so what one test leaves in the font system is still there
    // for later tests in the same process.
    static auto slot = std::make_shared<st::FontSystemSlot>();
    return slot;
  }

  // Blocks the test thread until the build ends. Despite the callee's name, every source kind in
  // these tests goes through it, including the refused ones. Without `previous` the source is
  // built from nothing; callers pass a copy of an earlier result, which stays usable for
  // comparison.
  Result<SourceTexture> render(const studio::Source& source, std::optional<SourceTexture> previous = std::nullopt) {
    return runtime_.block_on(st::render_text_source(source, CanvasKey{"main-canvas", {}, {}}, {}, context_,
                                                    std::move(previous)));
  }

  // The RGBA bytes of a texture read back (rgba8unorm keeps its byte order).
  std::vector<std::uint8_t> bytes_of(const gpu::Texture& texture) {
    // Callers treat the result as rows without padding, four bytes a texel: a 13 pixel wide image
    // gives 52 bytes a row.
    const auto raw = gpu::testing::read_texture(device_, texture);
    std::vector<std::uint8_t> out(raw.size());
    std::memcpy(out.data(), raw.data(), raw.size());
    return out;
  }

  // Declared before context_, so it is destroyed after it; the context's assets point into this
  // runtime's pool.
  platform::runtime::Runtime runtime_{{1, 1, "textures"}};
  std::filesystem::path dir_;
  BindGroupLayouts layouts_;
  st::SourceTextureContext context_;
};

// The id is fixed, so two calls with different text stand for one source whose text was edited, as
// the rebuild test needs.
studio::Source text_source(std::string text, std::uint32_t width, std::uint32_t height) {
  studio::TextSource s;
  s.id = "text-1";
  s.text = std::move(text);
  s.font_query = {"DejaVu Sans Mono", studio::FontWeight::Normal, studio::FontStyle::Normal,
                  studio::FontStretch::Normal};
  s.font_size = 32;
  s.font_color = {1, 1, 1, 1};
  s.width = width;
  s.height = height;
  return studio::Source{s};
}

TEST_F(SourceTexturesTest, TextTextureIsTheAtlasWithGlyphPixelsUnderEveryQuad) {
  auto built = render(text_source("Hi!", 400, 100));
  ASSERT_TRUE(built) << built.error().inner().message;
  // The section as the brush keeps it, to compare the upload with.
  textbrush::SectionOutput section;
  {
    // The guard lives only in this block; the section is copied out, so it stays valid once the
    // guard is gone.
    auto guard = runtime_.block_on(st::get_font_system(fonts()));
    // Id, text, size, colour, font and bounds must repeat what text_source() sets, or the two
    // atlases could not be expected to match.
    auto again = textbrush::brush::build_section_timed(**guard, "text-1", "Hi!", 32, {1, 1, 1, 1},
                                                       studio::FontQuery{"DejaVu Sans Mono"},
                                                       textbrush::brush::Bounds{400, 100}, 16384);
    ASSERT_TRUE(again);
    section = *again;
  }
  EXPECT_EQ(built->texture.width(), section.atlas_width);
  EXPECT_EQ(built->texture.height(), section.atlas_height);
  EXPECT_EQ(built->texture.label(), "texture_text-1");
  EXPECT_FALSE(built->rebuild_quad);
  ASSERT_EQ(built->vertices.size(), 12u) << "four vertices for each of the three glyphs";
  const auto texels = bytes_of(built->texture);
  // Fatal on a mismatch, since the loops below index texels by the section's atlas size.
  ASSERT_EQ(texels, section.pixels);
  // Each quad's atlas rectangle holds ink.
  for (std::size_t q = 0; q < built->vertices.size(); q += 4) {
    // The bounds start inverted, so the first vertex sets both ends and the corners may come in
    // any order.
    float u0 = 1, v0 = 1, u1 = 0, v1 = 0;
    for (std::size_t k = q; k < q + 4; ++k) {
      u0 = std::min(u0, built->vertices[k].tex_coords[0]);
      u1 = std::max(u1, built->vertices[k].tex_coords[0]);
      v0 = std::min(v0, built->vertices[k].tex_coords[1]);
      v1 = std::max(v1, built->vertices[k].tex_coords[1]);
    }
    // Texture coordinates are fractions of the atlas: 0.125 in an atlas 64 wide is texel 8. The
    // casts round down, and x1 and y1 are exclusive.
    const auto x0 = static_cast<std::uint32_t>(u0 * section.atlas_width);
    const auto x1 = static_cast<std::uint32_t>(u1 * section.atlas_width);
    const auto y0 = static_cast<std::uint32_t>(v0 * section.atlas_height);
    const auto y1 = static_cast<std::uint32_t>(v1 * section.atlas_height);
    ASSERT_LT(x0, x1);
    ASSERT_LT(y0, y1);
    // Counts texels whose alpha, the fourth byte, is over half. In an atlas 64 wide, texel (10, 2)
    // has its alpha at (2 * 64 + 10) * 4 + 3 = 555.
    int inked = 0;
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = x0; x < x1; ++x) inked += texels[(static_cast<std::size_t>(y) * section.atlas_width + x) * 4 + 3] > 128;
    EXPECT_GT(inked, 0) << "glyph " << q / 4;
  }
}

TEST_F(SourceTexturesTest, EmptyTextHasNoQuads) {
  // Empty text in a box of no size is a success, not an error.
  auto built = render(text_source("", 0, 0));
  ASSERT_TRUE(built) << built.error().inner().message;
  EXPECT_TRUE(built->vertices.empty());
  EXPECT_EQ(built->depth_step, gpu_pipeline::kDepthStep);
}

TEST_F(SourceTexturesTest, BuildingAnUnchangedSourceAgainMakesNoObjects) {
  auto first = render(text_source("Hello", 400, 100));
  ASSERT_TRUE(first) << first.error().inner().message;
  device_.poll(true);
  const auto before = gpu::testing::object_counts(device_);
  // `first` still holds its objects, so anything made anew would add to the count instead of
  // taking an old one's place.
  auto second = render(text_source("Hello", 400, 100), *first);
  ASSERT_TRUE(second);
  device_.poll(true);
  EXPECT_EQ(gpu::testing::object_counts(device_), before);
  EXPECT_EQ(second->texture, first->texture);
  // A changed text of the same glyph count rewrites the buffers in place and shows the new quads.
  auto third = render(text_source("Hallo", 400, 100), *second);
  ASSERT_TRUE(third);
  device_.poll(true);
  EXPECT_EQ(gpu::testing::object_counts(device_).textures, before.textures);
  // Reads the GPU's copy, because correct vertices in the record would not show that they were
  // uploaded. Five glyphs give 20 vertices, and the buffer must be exactly that long.
  const auto buffer = gpu::testing::read_buffer(device_, third->vertex_buffer);
  ASSERT_EQ(buffer.size(), third->vertices.size() * sizeof(gpu_pipeline::QuadVertex));
  EXPECT_EQ(std::memcmp(buffer.data(), third->vertices.data(), buffer.size()), 0);
}

// Takes tightly packed RGBA rows, which is what the row stride of 0 tells libpng.
std::vector<std::uint8_t> encode_png(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no output memory libpng only reports the size needed. The second call writes the data and
  // sets the size really used, to which the buffer is then cut.
  png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

TEST_F(SourceTexturesTest, ImageTextureHoldsTheDecodedPixelsAtTheImageSize) {
  // Unequal odd sides make swapped axes or leftover row padding show up in the comparison.
  const std::uint32_t w = 13, h = 7;
  // Every channel fits a byte and varies by position: pixel (12, 6) is 228, 186, 10, 243. Alpha is
  // mostly below 255, so premultiplied colours would not match either.
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(x * 19), static_cast<std::uint8_t>(y * 31),
                               static_cast<std::uint8_t>(x ^ y), static_cast<std::uint8_t>(255 - x)});
  const std::string url = "https://images.example/picture.png";
  // The cached copy, where a download of the URL would put it: nothing is fetched.
  const auto path = dir_ / "Image" / assets::cache_name(url, assets::AssetKind::Image);
  std::filesystem::create_directories(path.parent_path());
  const auto png = encode_png(rgba, w, h);
  // The temporary stream closes at the end of this statement, so the whole file is written before
  // render() looks for it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));

  studio::ImageSource s;
  s.id = "image-1";
  s.url = url;
  s.width = 1920;  // declared size plays no part
  s.height = 1080;
  auto built = render(studio::Source{s});
  ASSERT_TRUE(built) << built.error().inner().message;
  EXPECT_EQ(built->width, w);
  EXPECT_EQ(built->height, h);
  // Unlike text, which brings its own glyph quads, an image is drawn as one quad of the picture's
  // size.
  EXPECT_TRUE(built->rebuild_quad);
  EXPECT_EQ(built->vertices, gpu_pipeline::quad_vertices(13, 7));
  EXPECT_EQ(bytes_of(built->texture), rgba);

  device_.poll(true);
  const auto before = gpu::testing::object_counts(device_);
  auto again = render(studio::Source{s}, *built);
  ASSERT_TRUE(again);
  device_.poll(true);
  EXPECT_EQ(gpu::testing::object_counts(device_), before);
}

TEST_F(SourceTexturesTest, ImageSizesTheGpuCannotHoldAreRefused) {
  // Asked of the device, so the cases sit one past the limit on whatever adapter runs the test.
  const std::uint32_t max = device_.limits().max_texture_dimension_2d;
  struct Case {
    std::uint32_t w, h;
  };
  for (const Case c : {Case{0, 5}, Case{5, 0}, Case{max + 1, 4}, Case{4, max + 1}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    device_.poll(true);
    const auto before = gpu::testing::object_counts(device_);
    // The pixel list is empty, so the size has to be refused before any pixels are used. Calling
    // image_texture() directly needs no file on disk.
    auto built = st::image_texture("big", assets::LoadedImage{c.w, c.h, {}}, nullptr, context_);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().inner().message,
              "Image size " + std::to_string(c.w) + "x" + std::to_string(c.h) + " is not supported by the GPU");
    EXPECT_EQ(built.error().inner().error_code, ErrorCode::InvalidType);
    device_.poll(true);
    EXPECT_EQ(gpu::testing::object_counts(device_), before);
  }
  EXPECT_TRUE(st::image_texture("edge", assets::LoadedImage{1, 1, {1, 2, 3, 4}}, nullptr, context_));
}

TEST_F(SourceTexturesTest, KindsWithoutTextureAreRefusedAndShapesAreSolid) {
  struct Case {
    studio::Source source;
    std::string message;
  };
  studio::SceneSource scene;
  scene.id = "s";
  studio::GroupSource group;
  group.id = "g";
  studio::BannerSource banner;
  // The message names the kind, while the error code is the same for all three.
  for (const auto& c : {Case{{scene}, "Scene is not a drawable source"}, Case{{group}, "Group is not a drawable source"},
                        Case{{banner}, "Banner is not a drawable source"}}) {
    auto built = render(c.source);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().inner().message, c.message);
    EXPECT_EQ(built.error().inner().error_code, ErrorCode::InvalidType);
  }
  studio::ShapeSource shape;
  shape.id = "shape";
  shape.color = {1, 0, 0, 1};
  shape.width = 4;
  shape.height = 3;
  auto built = render(studio::Source{shape});
  ASSERT_TRUE(built);
  const auto texels = bytes_of(built->texture);
  // 4 x 3 texels of four bytes, 48 in all. The loop below looks at the red byte of each texel; the
  // three-part colour is checked on the vertex, which carries no alpha there.
  ASSERT_EQ(texels.size(), 4u * 3u * 4u);
  for (std::size_t i = 0; i < texels.size(); i += 4) EXPECT_EQ(texels[i], 255);
  EXPECT_EQ(built->vertices.front().color, (std::array<float, 3>{1, 0, 0}));
}

}  // namespace
}  // namespace graphics_engine::testing
