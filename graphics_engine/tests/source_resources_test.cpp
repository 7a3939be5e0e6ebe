// The main canvas's per-source resources: virtual-background work textures follow the source's
// size, non-drawable and removed sources lose their textures.
#include "fixture.hpp"

#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/source_resources.hpp"
#include "platform/gpu/testing.hpp"
#include "platform/runtime/runtime.hpp"

namespace graphics_engine::testing {
namespace {

namespace sr = source_resources;
namespace studio = shared_lib::studio;

class SourceResourcesTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure()) return;
    runtime_.start();
    layouts_ = gpu_pipeline::create_bind_group_layouts(device_);
    context_ = source_textures::SourceTextureContext{std::make_shared<assets::AssetContext>(),
                                                     std::make_shared<source_textures::FontSystemSlot>(),
                                                     device_, queue_, layouts_.texture, {}};
    canvas_.key = CanvasKey{"main-canvas", {}, {}};
  }
  void TearDown() override { runtime_.stop(); }

  Result<void> sync(std::vector<studio::Source> changed) {
    return runtime_.block_on(sr::sync_changed_sources(canvas_, std::move(changed), context_));
  }

  platform::runtime::Runtime runtime_{{1, 1, "resources"}};
  BindGroupLayouts layouts_;
  source_textures::SourceTextureContext context_;
  CanvasState canvas_;
};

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
  ASSERT_TRUE(sync({shape(800, 600)}));
  ASSERT_TRUE(canvas_.resources.contains("shape-1"));
  struct Expect {
    std::map<std::string, gpu::Texture>* map;
    std::string label;
    std::uint32_t w, h;
  };
  auto check = [&](std::uint32_t w, std::uint32_t h) {
    for (const auto& e : {Expect{&vb.bilateral_textures, "VB Bilateral texture shape-1", 512, 512},
                          Expect{&vb.blur_x_textures, "VB BlurX texture shape-1", w, h},
                          Expect{&vb.blur_y_textures, "VB BlurY texture shape-1", w, h},
                          Expect{&vb.background_textures, "VB Background texture shape-1", w, h}}) {
      SCOPED_TRACE(e.label);
      ASSERT_TRUE(e.map->contains("shape-1"));
      const auto& t = e.map->at("shape-1");
      EXPECT_EQ(t.label(), e.label);
      EXPECT_EQ(t.width(), e.w);
      EXPECT_EQ(t.height(), e.h);
    }
    ASSERT_TRUE(vb.output_textures.contains("shape-1"));
    EXPECT_EQ(vb.output_textures.at("shape-1").width, w);
    EXPECT_EQ(vb.output_textures.at("shape-1").height, h);
  };
  check(800, 600);
  const auto bilateral = vb.bilateral_textures.at("shape-1");
  const auto blur_x = vb.blur_x_textures.at("shape-1");

  // The same size again: no work texture is made again.
  ASSERT_TRUE(sync({shape(800, 600)}));
  EXPECT_EQ(vb.blur_x_textures.at("shape-1"), blur_x);

  ASSERT_TRUE(sync({shape(1024, 768)}));
  check(1024, 768);
  EXPECT_EQ(vb.bilateral_textures.at("shape-1"), bilateral) << "the bilateral pass keeps its side";
  EXPECT_NE(vb.blur_x_textures.at("shape-1"), blur_x);
}

TEST_F(SourceResourcesTest, RemovingASourceFreesItsVirtualBackgroundEntries) {
  canvas_.virtual_background.emplace();
  auto& vb = *canvas_.virtual_background;
  vb.source_masks = std::make_shared<SourceMasks>();
  studio::ShapeSource kept = *shape(8, 8).get_if<studio::ShapeSource>();
  kept.id = "shape-2";
  ASSERT_TRUE(sync({shape(64, 32), studio::Source{kept}}));
  for (const std::string id : {"shape-1", "shape-2"}) {
    vb.samplers[id] = gpu_pipeline::create_source_sampler(device_);
    auto make_mask = [this] {
      return device_.create_texture({"mask", {4, 4, 1}, 1, 1, gpu::TextureFormat::bgra8unorm,
                                     gpu::TextureUsage::texture_binding});
    };
    vb.source_masks->turn(id, SourceMasks::Clock::now(), gpu::Texture{}, make_mask);
  }
  ASSERT_EQ(vb.source_masks->size(), 2u);
  device_.poll(true);
  const auto before = gpu::testing::object_counts(device_);

  sr::remove_sources(canvas_, {shape(64, 32)});
  device_.poll(true);
  const auto after = gpu::testing::object_counts(device_);
  struct Map {
    std::string name;
    std::function<bool(const std::string&)> holds;
  };
  for (const auto& m : {Map{"samplers", [&](const auto& id) { return vb.samplers.contains(id); }},
                        Map{"bilateral", [&](const auto& id) { return vb.bilateral_textures.contains(id); }},
                        Map{"blur x", [&](const auto& id) { return vb.blur_x_textures.contains(id); }},
                        Map{"blur y", [&](const auto& id) { return vb.blur_y_textures.contains(id); }},
                        Map{"background", [&](const auto& id) { return vb.background_textures.contains(id); }},
                        Map{"output", [&](const auto& id) { return vb.output_textures.contains(id); }}}) {
    EXPECT_FALSE(m.holds("shape-1")) << m.name;
    EXPECT_TRUE(m.holds("shape-2")) << m.name << ": another source keeps its entries";
  }
  EXPECT_EQ(vb.source_masks->size(), 1u) << "the removed source's mask goes too";
  // The source's own texture, its four work textures, the virtual background's texture and
  // its mask: seven textures are given back to the driver; so are the samplers of the two
  // drawn textures and the stored one.
  EXPECT_EQ(after.textures, before.textures - 7);
  EXPECT_EQ(after.samplers, before.samplers - 3);
}

TEST_F(SourceResourcesTest, WithoutVirtualBackgroundNoWorkTexturesAreMade) {
  device_.poll(true);
  const auto before = gpu::testing::object_counts(device_);
  ASSERT_TRUE(sync({shape(8, 8)}));
  device_.poll(true);
  EXPECT_EQ(gpu::testing::object_counts(device_).textures, before.textures + 1) << "only the shape's own texture";
}

TEST_F(SourceResourcesTest, NonDrawableAndRemovedSourcesLoseTheirResources) {
  ASSERT_TRUE(sync({shape(8, 8)}));
  canvas_.pre_render.emplace();
  canvas_.pre_render->scene_textures["shape-1"] = TextureRecord{};
  canvas_.transitions.sources["shape-1"] = studio::Transition{};
  sr::remove_sources(canvas_, {shape(8, 8)});
  EXPECT_FALSE(canvas_.resources.contains("shape-1"));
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
