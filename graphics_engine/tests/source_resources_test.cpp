// The main canvas's per-source resources: virtual-background work textures are made for devices
// sources only and follow their size, non-drawable and removed sources lose their textures.
// Cameras get their video texture from a fake media stream manager.
#include "fake_media_manager.hpp"
#include "fixture.hpp"

#include "../../textbrush/tests/font_config.hpp"
#include "graphics_engine/assets/files.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/gpu_pipeline/texture.hpp"
#include "graphics_engine/graphics_engine_state/video_textures.hpp"
#include "graphics_engine/source_resources.hpp"
#include "platform/gpu/testing.hpp"
#include "platform/runtime/runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace graphics_engine::testing {
namespace {

namespace sr = source_resources;
namespace studio = shared_lib::studio;

class SourceResourcesTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure()) return;
    textbrush::testing::use_test_fonts();
    runtime_.start();
    dir_ = std::filesystem::temp_directory_path() / ("source_resources_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto assets = std::make_shared<assets::AssetContext>();
    assets->assets_dir = dir_;
    assets->blocking_pool = &runtime_.blocking_pool();
    layouts_ = gpu_pipeline::create_bind_group_layouts(device_);
    state_.gpu = GpuResources{device_, queue_, adapter_, layouts_.texture, layouts_};
    context_ = source_textures::SourceTextureContext{
        assets, fonts(), device_, queue_, layouts_.texture, {device_, queue_, 0, layouts_.texture}};
    media_.emplace(runtime_, device_);
    canvas_.key = CanvasKey{"main-canvas", {}, {}};
    canvas_.media_events = media_->handle();
  }
  void TearDown() override {
    canvas_.media_events = {};
    media_.reset();
    // File jobs still queued on the blocking pool run before the directory goes.
    EXPECT_TRUE(runtime_.shut_down_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)).all_ended());
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // One brush for the whole program: the fonts are read once.
  static source_textures::SharedFontSystem fonts() {
    static auto slot = std::make_shared<source_textures::FontSystemSlot>();
    return slot;
  }

  // An image source whose picture (2x2 PPM) is already in the cache: nothing is fetched.
  studio::Source cached_image(const std::string& id) {
    const std::string url = "https://images.example/" + id + ".ppm";
    const auto path = dir_ / "Image" / assets::cache_name(url, assets::AssetKind::Image);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "P6\n2 2\n255\n" << std::string(12, '\x80');
    studio::ImageSource s;
    s.id = id;
    s.url = url;
    s.width = 2;
    s.height = 2;
    return studio::Source{s};
  }

  // The sync, then the message steps that take the media layer's answers, until every video
  // texture it asked for has come.
  Result<void> sync(std::vector<studio::Source> changed) {
    std::vector<std::string> asked;
    for (const auto& source : changed) {
      if (gpu_pipeline::texture::has_video_texture(source.kind()) && sr::drawable(source)) {
        asked.push_back(video_textures::prepared_key(canvas_.key, source.id()));
      }
    }
    auto synced = runtime_.block_on(sr::sync_changed_sources(canvas_, std::move(changed), context_, state_.prepared));
    EXPECT_TRUE(run_prepared_until(runtime_, state_, [&] {
      return std::none_of(asked.begin(), asked.end(), [&](const auto& key) { return state_.prepared->pending(key); });
    })) << "the media layer's answers were taken";
    return synced;
  }

  platform::runtime::Runtime runtime_{{1, 1, "resources"}};
  std::filesystem::path dir_;
  BindGroupLayouts layouts_;
  source_textures::SourceTextureContext context_;
  std::optional<FakeMediaManager> media_;
  GraphicsEngineState state_;
  CanvasState& canvas_ = state_.canvases[CanvasKey{"main-canvas", {}, {}}];
};

studio::Source camera(const std::string& id, std::uint32_t w, std::uint32_t h) {
  studio::DevicesSource d;
  d.id = id;
  d.video = studio::VideoSourceData{};
  d.video->width = w;
  d.video->height = h;
  return studio::Source{d};
}

studio::Source text(const std::string& id) {
  studio::TextSource s;
  s.id = id;
  s.text = "Hi";
  s.font_query = {"DejaVu Sans Mono", studio::FontWeight::Normal, studio::FontStyle::Normal,
                  studio::FontStretch::Normal};
  s.font_size = 16;
  s.font_color = {1, 1, 1, 1};
  s.width = 64;
  s.height = 32;
  return studio::Source{s};
}

studio::Source shape(std::uint32_t w, std::uint32_t h) {
  studio::ShapeSource s;
  s.id = "shape-1";
  s.color = {0, 1, 0, 1};
  s.width = w;
  s.height = h;
  return studio::Source{s};
}

TEST_F(SourceResourcesTest, VirtualBackgroundTexturesFollowTheSourceSize) {
  canvas_.virtual_background.emplace();
  auto& vb = *canvas_.virtual_background;
  ASSERT_TRUE(sync({camera("camera-1", 800, 600)}));
  ASSERT_TRUE(canvas_.resources.contains("camera-1"));
  struct Expect {
    std::map<std::string, gpu::Texture>* map;
    std::string label;
    std::uint32_t w, h;
  };
  // The blur works on a copy a quarter of the size (rounded up), the refinement at the mask's side.
  auto check = [&](std::uint32_t w, std::uint32_t h) {
    const std::uint32_t bw = (w + 3) / 4, bh = (h + 3) / 4;
    for (const auto& e : {Expect{&vb.bilateral_textures, "VB Bilateral texture camera-1", 256, 256},
                          Expect{&vb.blur_x_textures, "VB BlurX texture camera-1", bw, bh},
                          Expect{&vb.blur_y_textures, "VB BlurY texture camera-1", bw, bh},
                          Expect{&vb.background_textures, "VB Background texture camera-1", w, h}}) {
      SCOPED_TRACE(e.label);
      ASSERT_TRUE(e.map->contains("camera-1"));
      const auto& t = e.map->at("camera-1");
      EXPECT_EQ(t.label(), e.label);
      EXPECT_EQ(t.width(), e.w);
      EXPECT_EQ(t.height(), e.h);
    }
    ASSERT_TRUE(vb.output_textures.contains("camera-1"));
    EXPECT_EQ(vb.output_textures.at("camera-1").width, w);
    EXPECT_EQ(vb.output_textures.at("camera-1").height, h);
  };
  check(800, 600);
  ASSERT_TRUE(vb.samplers.contains("camera-1"));
  const auto sampler = vb.samplers.at("camera-1");
  EXPECT_FALSE(vb.bilateral_x_textures.contains("camera-1")) << "the bilateral pass makes its intermediate";
  const auto bilateral = vb.bilateral_textures.at("camera-1");
  const auto blur_x = vb.blur_x_textures.at("camera-1");

  // The same size again: no work texture is made again.
  ASSERT_TRUE(sync({camera("camera-1", 800, 600)}));
  EXPECT_EQ(vb.blur_x_textures.at("camera-1"), blur_x);

  ASSERT_TRUE(sync({camera("camera-1", 1022, 767)}));
  check(1022, 767);
  EXPECT_EQ(vb.bilateral_textures.at("camera-1"), bilateral) << "the bilateral pass keeps its side";
  EXPECT_NE(vb.blur_x_textures.at("camera-1"), blur_x);
  EXPECT_EQ(vb.samplers.at("camera-1"), sampler) << "the sampler does not depend on the size";
}

TEST_F(SourceResourcesTest, RemovingASourceFreesItsVirtualBackgroundEntries) {
  canvas_.virtual_background.emplace();
  auto& vb = *canvas_.virtual_background;
  vb.source_masks = std::make_shared<SourceMasks>();
  ASSERT_TRUE(sync({camera("camera-1", 64, 32), camera("camera-2", 8, 8)}));
  for (const std::string id : {"camera-1", "camera-2"}) {
    vb.samplers[id] = gpu_pipeline::create_source_sampler(device_);
    auto make_mask = [this] {
      return device_.create_texture({"mask", {4, 4, 1}, 1, 1, gpu::TextureFormat::bgra8unorm,
                                     gpu::TextureUsage::texture_binding});
    };
    vb.source_masks->turn(id, SourceMasks::Clock::now(), gpu::Texture{}, make_mask);
    // The intermediate the bilateral pass keeps beside them.
    sr::ensure_vb_texture(vb, sr::VbTextureKind::BilateralX, id, device_, 4, 4);
  }
  ASSERT_EQ(vb.source_masks->size(), 2u);
  device_.poll(true);
  const auto before = gpu::testing::object_counts(device_);

  sr::remove_sources(canvas_, {camera("camera-1", 64, 32)});
  device_.poll(true);
  const auto after = gpu::testing::object_counts(device_);
  struct Map {
    std::string name;
    std::function<bool(const std::string&)> holds;
  };
  for (const auto& m : {Map{"samplers", [&](const auto& id) { return vb.samplers.contains(id); }},
                        Map{"bilateral", [&](const auto& id) { return vb.bilateral_textures.contains(id); }},
                        Map{"bilateral x", [&](const auto& id) { return vb.bilateral_x_textures.contains(id); }},
                        Map{"blur x", [&](const auto& id) { return vb.blur_x_textures.contains(id); }},
                        Map{"blur y", [&](const auto& id) { return vb.blur_y_textures.contains(id); }},
                        Map{"background", [&](const auto& id) { return vb.background_textures.contains(id); }},
                        Map{"output", [&](const auto& id) { return vb.output_textures.contains(id); }}}) {
    EXPECT_FALSE(m.holds("camera-1")) << m.name;
    EXPECT_TRUE(m.holds("camera-2")) << m.name << ": another source keeps its entries";
  }
  EXPECT_EQ(vb.source_masks->size(), 1u) << "the removed source's mask goes too";
  // The source's own texture, its five work textures, the virtual background's texture and
  // its mask: eight textures are given back to the driver; so are the samplers of the two
  // drawn textures and the stored one.
  EXPECT_EQ(after.textures, before.textures - 8);
  EXPECT_EQ(after.samplers, before.samplers - 3);
}

TEST_F(SourceResourcesTest, WithoutVirtualBackgroundNoWorkTexturesAreMade) {
  device_.poll(true);
  const auto before = gpu::testing::object_counts(device_);
  ASSERT_TRUE(sync({camera("camera-1", 8, 8)}));
  device_.poll(true);
  EXPECT_EQ(gpu::testing::object_counts(device_).textures, before.textures + 1) << "only the camera's own texture";
}

// Keying and blurring are for cameras only: any other drawable source gets no work textures, and
// a camera that changes into one gives its work textures back to the driver.
TEST_F(SourceResourcesTest, OnlyDevicesSourcesHaveVirtualBackgroundTextures) {
  canvas_.virtual_background.emplace();
  auto& vb = *canvas_.virtual_background;
  // How many of the five work entries (four textures and the output) the source holds.
  auto work_entries = [&](const std::string& id) {
    return vb.bilateral_textures.count(id) + vb.blur_x_textures.count(id) + vb.blur_y_textures.count(id) +
           vb.background_textures.count(id) + vb.output_textures.count(id);
  };
  struct Case {
    std::string name;
    studio::Source source;
  };
  for (const auto& c : {Case{"shape", shape(8, 8)}, Case{"text", text("text-1")}, Case{"image", cached_image("image-1")}}) {
    SCOPED_TRACE(c.name);
    const std::string id = c.source.id();
    auto synced = sync({c.source});
    ASSERT_TRUE(synced) << synced.error().to_string();
    ASSERT_TRUE(canvas_.resources.contains(id)) << "the source is drawn";
    EXPECT_EQ(work_entries(id), 0u) << "a new source of this kind";

    ASSERT_TRUE(sync({camera(id, 32, 16)}));
    ASSERT_EQ(work_entries(id), 5u) << "the same id as a camera";
    device_.poll(true);
    const auto before = gpu::testing::object_counts(device_);
    synced = sync({c.source});
    ASSERT_TRUE(synced) << synced.error().to_string();
    ASSERT_TRUE(canvas_.resources.contains(id));
    EXPECT_EQ(work_entries(id), 0u) << "the camera changed into this kind";
    device_.poll(true);
    // Its own texture is replaced one for one; the four work textures and the output go.
    EXPECT_EQ(gpu::testing::object_counts(device_).textures, before.textures - 5);
  }
}

TEST_F(SourceResourcesTest, NonDrawableAndRemovedSourcesLoseTheirResources) {
  ASSERT_TRUE(sync({shape(8, 8)}));
  canvas_.pre_render.emplace();
  canvas_.pre_render->scene_textures["shape-1"] = TextureRecord{};
  canvas_.transitions.sources["shape-1"] = studio::Transition{};
  canvas_.missing_textures.insert("shape-1");
  sr::remove_sources(canvas_, {shape(8, 8)});
  EXPECT_FALSE(canvas_.resources.contains("shape-1"));
  EXPECT_FALSE(canvas_.missing_textures.contains("shape-1")) << "a source coming back is reported afresh";
  EXPECT_FALSE(canvas_.pre_render->scene_textures.contains("shape-1"));
  EXPECT_FALSE(canvas_.transitions.sources.contains("shape-1"));

  // A source that changed into a kind without texture loses the texture under its id.
  ASSERT_TRUE(sync({shape(8, 8)}));
  studio::SceneSource scene;
  scene.id = "shape-1";
  ASSERT_TRUE(sync({studio::Source{scene}}));
  EXPECT_FALSE(canvas_.resources.contains("shape-1"));

  struct Case {
    std::string name;
    studio::Source source;
    bool drawable;
  };
  studio::DevicesSource audio_only;
  studio::DevicesSource failed;
  failed.video = studio::VideoSourceData{};
  failed.error = studio::SourceError::DeviceRemovedError;
  studio::DevicesSource camera;
  camera.video = studio::VideoSourceData{};
  studio::FileSource file_audio;
  for (const auto& c : {Case{"audio-only devices", {audio_only}, false}, Case{"failed devices", {failed}, false},
                        Case{"camera", {camera}, true}, Case{"audio file", {file_audio}, false},
                        Case{"shape", shape(1, 1), true}, Case{"scene", {scene}, false}}) {
    EXPECT_EQ(sr::drawable(c.source), c.drawable) << c.name;
  }
}

}  // namespace
}  // namespace graphics_engine::testing
