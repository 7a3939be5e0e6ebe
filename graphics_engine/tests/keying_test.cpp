// Backdrop keying on llvmpipe: which colours are keyed at which sensitivity, the exact refusal
// of a sensitivity above 100, pipelines shared per colour, and the stage's choice of sources.

#include "fixture.hpp"
#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/gpu_pipeline/keying.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/pre_tick.hpp"
#include "platform/runtime/runtime.hpp"

namespace graphics_engine::testing {
namespace {

namespace studio = shared_lib::studio;
using studio::Backdrop;

// The background of the sources and no camera colour used here, so a pixel equal to it shows that
// the backdrop was replaced.
constexpr Rgba8 kRed{255, 0, 0, 255};

// Holds what a keying pass reads and writes outside the stage. A test registers an id with
// add_source, passes a frame under that id, then reads the result back with output.
class Keying : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    layouts_ = gpu_pipeline::create_bind_group_layouts(device_);
    // Made anew for each test, so its pipeline and buffer maps start empty; the assertions on
    // their sizes depend on that.
    resources_.shader_resources = std::make_shared<ShaderResources>(device_);
  }

  // The per-source records the image assets keep for a keyed camera of 8 x 8 pixels.
  void add_source(const std::string& id) {
    // Assignment through the index replaces an existing record, so calling this again for the same
    // id restores whatever a test removed.
    resources_.output_textures[id] = canvas_state::create_source_texture_resources("VB source texture " + id, device_,
                                                                                    layouts_.texture, 8, 8);
    resources_.background_textures[id] = make_texture(8, 8, [](std::uint32_t, std::uint32_t) { return kRed; });
    resources_.samplers[id] = gpu_pipeline::create_source_sampler(device_);
  }

  // One flat colour over the whole frame, so the single pixel read at (4, 4) can stand for all of
  // it.
  gpu::Texture frame(Rgba8 colour) {
    return make_texture(8, 8, [=](std::uint32_t, std::uint32_t) { return colour; });
  }

  // The lookup throws for an id that was never given to add_source.
  Image output(const std::string& id) { return read(resources_.output_textures.at(id).texture); }

  gpu_pipeline::BindGroupLayouts layouts_;
  VirtualBackgroundResources resources_;
};

TEST_F(Keying, ColoursKeyedBySensitivity) {
  struct Case {
    const char* name;
    Rgba8 colour;
    Backdrop backdrop;
    std::optional<std::uint32_t> sensitivity;
    bool keyed;
  };
  // The two blue rows at 11 and 12 pin the boundary from both sides; the green rows show that
  // green has no such lower limit, being keyed even at 0.
  const Case cases[] = {
      {"grey never keyed", {128, 128, 128, 255}, Backdrop::GreenScreen, 100, false},
      {"grey on blue", {128, 128, 128, 255}, Backdrop::BlueScreen, 100, false},
      {"pure green at 0", {0, 255, 0, 255}, Backdrop::GreenScreen, 0, true},
      {"pure green at 50", {0, 255, 0, 255}, Backdrop::GreenScreen, 50, true},
      {"pure green at 100", {0, 255, 0, 255}, Backdrop::GreenScreen, 100, true},
      {"pure green, default 70", {0, 255, 0, 255}, Backdrop::GreenScreen, std::nullopt, true},
      {"pure blue kept at 11", {0, 0, 255, 255}, Backdrop::BlueScreen, 11, false},
      {"pure blue keyed from 12", {0, 0, 255, 255}, Backdrop::BlueScreen, 12, true},
      {"pure green is not a blue backdrop", {0, 255, 0, 255}, Backdrop::BlueScreen, 100, false},
  };
  // Added once, so the cases draw into the same output texture. The blue row at 11 follows a keyed
  // green one that left red behind, and passes only if its own pass overwrites that.
  add_source("cam");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = gpu_pipeline::keying::run_backdrop_keying("cam", frame(c.colour), resources_, {c.backdrop, c.sensitivity});
    // Stops at the first failure, since the output would still hold the preceding case's image.
    ASSERT_TRUE(done) << done.error().to_string();
    const Rgba8 p = output("cam").at(4, 4);
    if (c.keyed) {
      EXPECT_EQ(p, kRed);
    } else {
      // Only a difference is asked for, because despill may alter a colour that is kept.
      EXPECT_NE(p, kRed);
    }
  }
  // Kept grey is despilled only where green exceeds a third of (blue + 2 red): here not at all.
  ASSERT_TRUE(gpu_pipeline::keying::run_backdrop_keying("cam", frame({128, 128, 128, 255}), resources_,
                                                        {Backdrop::GreenScreen, 70}));
  // The limit is (128 + 2 * 128) / 3 = 128, which green equals but does not exceed. An unchanged
  // 128 lies within the tolerance of 2 around 126.
  EXPECT_TRUE(near(output("cam").at(4, 4), {128, 126, 128, 255}, 2));
}

TEST_F(Keying, SensitivityAboveHundredIsRefusedWithTheExactText) {
  // With all records in place, the sensitivity of 101 is the only thing left to refuse.
  add_source("cam");
  auto refused = gpu_pipeline::keying::run_backdrop_keying("cam", frame({0, 255, 0, 255}), resources_,
                                                           {Backdrop::GreenScreen, 101});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().inner().message,
            "Failed to get backdrop parameters: Shader validation error: Threshold must be between 0.0 and 100");
  EXPECT_EQ(refused.error().variant(), shared_lib::errors::ApplicationError::Variant::Graphics);
  // A pass that runs leaves its pipeline in this map, so an empty map shows that the refusal came
  // first.
  EXPECT_TRUE(resources_.shader_resources->render_pipelines.empty()) << "no pass was run";
}

TEST_F(Keying, MissingRecordsAreNamedInLookupOrder) {
  struct Case {
    const char* name;
    std::function<void(VirtualBackgroundResources&)> remove;
    const char* message;
  };
  // Each row removes one record and those looked up after it, so the message must name the
  // earliest one missing.
  const Case cases[] = {
      {"everything missing", [](auto& r) { r.output_textures.clear(); r.background_textures.clear(); r.samplers.clear(); },
       "Source texture not found for ID: cam"},
      {"background", [](auto& r) { r.background_textures.clear(); r.samplers.clear(); }, "Background texture not found for ID: cam"},
      {"sampler", [](auto& r) { r.samplers.clear(); }, "Sampler not found for ID: cam"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back what the previous row removed, as the resources outlive the loop.
    add_source("cam");
    c.remove(resources_);
    auto failed = gpu_pipeline::keying::run_backdrop_keying("cam", frame({0, 255, 0, 255}), resources_, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().inner().message, c.message);
  }
}

// The stage over a studio: two green cameras share one pipeline and buffer, a refused one does
// not stop the others, and without a network nothing is keyed.
class KeyingStage : public Keying {
 protected:
  void SetUp() override {
    // Must run first: the engine options below take the device and queue.
    Keying::SetUp();
    runtime_.start();
    GraphicsEngine::Options options;
    options.device = device_;
    options.queue = queue_;
    engine_ = std::make_shared<GraphicsEngine>(std::move(options));
    canvas_.studio = std::make_shared<platform::runtime::RwLock<studio::StudioState>>();
  }
  void TearDown() override { runtime_.stop(); }

  // Registers the camera under one id in three places: the studio graph with its setting, the
  // keying records, and the canvas with its current frame. Call it before run_stage, which hands
  // the records to the canvas.
  void add_camera(const std::string& id, Rgba8 colour, studio::VirtualBackgroundData setting) {
    studio::DevicesSource camera;
    camera.id = id;
    camera.video = studio::VideoSourceData{};
    camera.virtual_background = std::move(setting);
    (*canvas_.studio->try_write())->graph.sources.emplace(id, studio::Source{camera});
    add_source(id);
    SourceTexture record;
    record.id = id;
    record.texture = frame(colour);
    canvas_.resources[id] = record;
  }

  // Lends the records to the canvas for one stage run and takes them back, so output works
  // afterwards and the stage can be run again.
  void run_stage() {
    canvas_.virtual_background = std::move(resources_);
    GraphicsEngineState state;
    runtime_.block_on(pre_tick::apply_source_effects(canvas_, state, *engine_));
    resources_ = std::move(*canvas_.virtual_background);
  }

  // An empty network is enough, because these tests depend only on one being present.
  void install_network() {
    (*engine_->pipeline_state->try_write())->segmentation_network = std::make_shared<SegmentationNetwork>();
  }

  // Declared before the engine and canvas, so it is destroyed after them.
  platform::runtime::Runtime runtime_{{2, 1, "keying"}};
  std::shared_ptr<GraphicsEngine> engine_;
  CanvasState canvas_;
};

studio::VirtualBackgroundData green(std::optional<std::uint32_t> sensitivity) {
  return studio::source::virtual_background::Image{"bg.png", Backdrop::GreenScreen, sensitivity};
}

TEST_F(KeyingStage, GreenCamerasShareOnePipelineAndARefusedOneStopsNoOther) {
  install_network();
  // Cameras a and c differ in sensitivity, 100 against the default, so the single uniform buffer
  // has to serve both values.
  add_camera("a", {0, 255, 0, 255}, green(100));
  add_camera("b", {0, 255, 0, 255}, green(101));
  add_camera("c", {0, 255, 0, 255}, green(std::nullopt));
  run_stage();
  EXPECT_EQ(output("a").at(4, 4), kRed);
  EXPECT_NE(output("b").at(4, 4), kRed);
  EXPECT_EQ(output("c").at(4, 4), kRed);
  const auto& shader = *resources_.shader_resources;
  EXPECT_EQ(shader.render_pipelines.size(), 1u);
  EXPECT_EQ(shader.uniform_buffers.size(), 1u);
  EXPECT_TRUE(shader.render_pipelines.contains("green_backdrop"));
}

TEST_F(KeyingStage, NothingIsKeyedWithoutANetworkOrWithoutVideo) {
  add_camera("a", {0, 255, 0, 255}, green(100));
  run_stage();
  EXPECT_NE(output("a").at(4, 4), kRed) << "no network";
  // Installed before the second run so that the missing video is the only reason left for not
  // keying.
  install_network();
  (*canvas_.studio->try_write())->graph.sources.at("a").get_if<studio::DevicesSource>()->video.reset();
  run_stage();
  EXPECT_NE(output("a").at(4, 4), kRed) << "camera without video";
}

TEST_F(KeyingStage, BlurAndImageWithoutBackdropGoToTheVirtualBackgroundPass) {
  install_network();
  std::vector<std::string> passed;
  // Records the ids instead of drawing. The captured list outlives the calls because run_stage
  // blocks until the stage ends.
  engine_->inference.run_virtual_background = [&](const SegmentationNetwork&, const std::string& id, const gpu::Texture&,
                                                  VirtualBackgroundResources&, const studio::VirtualBackgroundData&) {
    passed.push_back(id);
    return Result<void>{};
  };
  add_camera("blur", {0, 255, 0, 255}, studio::source::virtual_background::Blur{});
  // Carries a sensitivity but no backdrop, which shows that the backdrop alone selects keying.
  add_camera("image", {0, 255, 0, 255}, studio::source::virtual_background::Image{"bg.png", std::nullopt, 100});
  add_camera("keyed", {0, 255, 0, 255}, green(100));
  run_stage();
  // Sorted so that the comparison does not depend on the order in which the stage visits the
  // sources.
  std::sort(passed.begin(), passed.end());
  EXPECT_EQ(passed, (std::vector<std::string>{"blur", "image"}));
  EXPECT_EQ(output("keyed").at(4, 4), kRed);
}

}  // namespace
}  // namespace graphics_engine::testing
