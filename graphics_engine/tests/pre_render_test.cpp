// Registration and the scene pre-render pass: nested scenes drawn innermost first, draws that
// are skipped, the depth counter, and a canvas without pre-render resources.

#include "fixture.hpp"
#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/graphics_engine_state/canvas_draw.hpp"
#include "graphics_engine/pre_tick.hpp"
#include "platform/log/capture.hpp"
#include "platform/runtime/runtime.hpp"

namespace graphics_engine::testing {
namespace {

namespace studio = shared_lib::studio;

// The pictures of 960 x 540 in reference space cover 96 x 54 pixels here, so the tests read (10,
// 10) as a point inside them and (150, 80) as a point outside.
constexpr std::uint32_t kWidth = 192, kHeight = 108;  // output size: a tenth of the reference space
constexpr Rgba8 kShape{255, 0, 255, 255};

// Registers a real engine but builds the canvas by hand: the graph through add_scene, add_node and
// add_picture, then run(), then read-back of the scene textures or the shared depth texture.
class PreRender : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    runtime_.start();
    GraphicsEngine::Options options;
    options.device = device_;
    options.queue = queue_;
    options.output_width = kWidth;
    options.output_height = kHeight;
    // The hook draws nothing. It notes the scene's name, so prepasses_ holds the order in which
    // the pass reached the scenes.
    options.render_into_textures = [this](const std::string& scene, const studio::StudioState&, CanvasState&,
                                          gpu::CommandEncoder&) { prepasses_.push_back(scene); };
    // Each test registers with a network factory that fails, so the ASSERT on `registered` below
    // already shows that a missing network does not fail registration.
    options.inference.create_segmentation_network = [](const gpu::Device&, const gpu::Queue&)
        -> Result<std::shared_ptr<const SegmentationNetwork>> {
      return shared_lib::errors::ApplicationError::graphics(shared_lib::errors::ErrorCode::Error,
                                                            "Failed to create BackgroundEffnetV1 model: test");
    };
    engine_ = std::make_shared<GraphicsEngine>(std::move(options));
    state_ = std::make_shared<platform::runtime::RwLock<GraphicsEngineState>>();
    (*state_->try_write())->shader_resources = std::make_shared<ShaderResources>(device_);
    // The write guard of the statement above was a temporary and is gone by now, so registration
    // is free to lock the state.
    auto registered = runtime_.block_on(engine_->on_register(state_, runtime_.executor()));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
    // half-built engine.
    ASSERT_TRUE(registered);
    canvas_.studio = std::make_shared<platform::runtime::RwLock<studio::StudioState>>();
    canvas_.pre_render = PreRenderResources{};
    // copy_src lets read_depth copy the depth values back after the pass; depth_ keeps the texture
    // because the canvas takes just the view.
    depth_ = device_.create_texture({"pre_render_depth_texture", {kWidth, kHeight, 1}, 1, 1, gpu::TextureFormat::depth32float,
                                     gpu::TextureUsage::render_attachment | gpu::TextureUsage::copy_src});
    canvas_.pre_render->depth_texture = depth_.create_view();
    // Two triangles over four corners, sharing the diagonal from 1 to 2; this matches the corner
    // order of quad_vertices.
    const std::vector<std::uint32_t> indices{0, 1, 2, 1, 3, 2};
    canvas_.pre_render->index_buffer =
        device_.create_buffer_init({"pre_rendered_index_buffer", gpu_pipeline::bytes_of(indices), gpu::BufferUsage::index});
    // The quad has the output's size, the same as the scene textures made in add_scene.
    const auto vertices = gpu_pipeline::quad_vertices(kWidth, kHeight);
    canvas_.pre_render->vertex_buffer =
        device_.create_buffer_init({"pre_rendered_vertex_buffer", gpu_pipeline::bytes_of(vertices), gpu::BufferUsage::vertex});
  }
  void TearDown() override { runtime_.stop(); }

  // The write lock ends when this function returns, so the pass that run() starts later finds the
  // studio unlocked.
  studio::StudioState& doc() { return **canvas_.studio->try_write(); }

  // Set active_scene_id before the first call: the comparison below decides whether the scene gets
  // a texture of its own.
  void add_scene(const std::string& id) {
    doc().graph.sources.emplace(id, scene(id));
    if (id != doc().settings.active_scene_id) {
      // An inner scene's texture is drawn into, sampled by the scene that shows it, and copied
      // back by scene_image, hence the three usages.
      canvas_.pre_render->scene_textures[id] =
          canvas_state::create_texture({"scene_texture_" + id, {kWidth, kHeight, 1}, gpu::TextureFormat::bgra8unorm,
                                        gpu::TextureUsage::texture_binding | gpu::TextureUsage::render_attachment |
                                            gpu::TextureUsage::copy_src},
                                       device_, engine_->layouts);
    }
  }

  void add_node(const std::string& id, const std::string& source, const std::string& parent, std::uint32_t sort_order,
                float alpha = 1) {
    studio::Node node = graphics_node(id, source, parent, sort_order);
    node.graphics->alpha = alpha;
    doc().graph.nodes.emplace(id, node);
  }

  // A 960 x 540 picture of one colour, drawn top-left in its scene.
  void add_picture(const std::string& id, studio::Source source, Rgba8 colour = kShape, float z = 0) {
    doc().graph.sources.emplace(id, std::move(source));
    // The colour goes in as a vertex tint from 0 to 1, so 255 becomes 1.0.
    auto quad = gpu_pipeline::create_image_quad(id, device_, queue_, engine_->layouts.texture, 960, 540,
                                                {colour[0] / 255.0f, colour[1] / 255.0f, colour[2] / 255.0f});
    for (auto& v : quad.vertices) v.position[2] = z;
    // The step is derived from the vertices, so it has to be taken after the loop has changed
    // their z.
    quad.depth_step = gpu_pipeline::depth_step_of(quad.vertices);
    canvas_.resources[id] = quad;
  }

  // The qualified name is needed because this member hides the free function of the same name.
  studio::Source shape(const std::string& id) { return testing::shape(id, 960, 540); }

  // What the sync of resources gives every node: a uniform per path, a scene uniform per node
  // that shows a scene.
  void ensure_uniforms() {
    // Call this after the graph is complete, since nodes added later would have no uniforms.
    // Entries that exist are kept, so repeated walks over the same path insert nothing.
    const studio::StudioState& state = doc();
    for (const auto& [id, source] : state.graph.sources) {
      if (source.kind() != studio::SourceKind::Scene) continue;
      // Each scene is walked as a root of its own, because the pass renders each scene separately.
      RenderWalk walk(state, id, std::nullopt, nullptr, std::nullopt);
      while (auto entry = walk.next()) {
        if (!canvas_.node_uniforms.contains(entry->path)) {
          canvas_state::insert_uniform(canvas_, entry->node->id, entry->path,
                                       canvas_state::create_uniform_entry("uniform_buffer_" + entry->path, {}, device_,
                                                                          engine_->layouts));
        }
        // Scene uniforms are keyed by node id and not by path, so a node reached along two paths
        // still has one.
        if (entry->source->kind() == studio::SourceKind::Scene &&
            !canvas_.pre_render->scene_uniforms.contains(entry->node->id)) {
          canvas_.pre_render->scene_uniforms.emplace(
              entry->node->id, canvas_state::create_uniform_entry("scene_uniform_" + entry->node->id, {}, device_,
                                                                  engine_->layouts));
        }
      }
    }
  }
  // block_on returns when the pass has finished, so the tests can read prepasses_ and the textures
  // straight after this call.
  void run() {
    ensure_uniforms();
    runtime_.block_on(pre_tick::pre_render_scenes(canvas_, *engine_, {kWidth, kHeight}));
  }
  // Works for inner scenes. The active scene has no entry in scene_textures, and at() throws for
  // it.
  Image scene_image(const std::string& id) { return read(canvas_.pre_render->scene_textures.at(id).texture); }

  // Declared first and so destroyed last, after the engine, state and canvas that were used with
  // it.
  platform::runtime::Runtime runtime_{{2, 1, "pre-render"}};
  std::shared_ptr<GraphicsEngine> engine_;
  EngineStateHandle state_;
  CanvasState canvas_;
  gpu::Texture depth_;
  std::vector<std::string> prepasses_;
};

TEST_F(PreRender, AFailedNetworkLeavesThePipelinesInstalled) {
  auto pipeline = engine_->pipeline_state->try_read();
  ASSERT_TRUE((*pipeline)->render_pipeline);
  EXPECT_EQ((*pipeline)->render_pipeline->label(), "Render Pipeline");
  EXPECT_EQ((*pipeline)->blur_pipeline_horizontal->label(), "fs_horizontal_blur_render_pipeline");
  EXPECT_EQ((*pipeline)->blur_pipeline_vertical->label(), "fs_vertical_blur_render_pipeline");
  EXPECT_FALSE((*pipeline)->segmentation_network);
  // The executor handed to on_register is stored even though the network could not be created.
  EXPECT_TRUE((*engine_->runtime_handle->try_read())->has_value());
}

TEST_F(PreRender, NestedScenesRenderInnermostFirst) {
  // Comes before add_scene, which gives a texture to B and C but not to A.
  doc().settings.active_scene_id = "A";
  for (const char* id : {"A", "B", "C"}) add_scene(id);
  add_node("nb", "B", "A", 1);
  add_node("nc", "C", "B", 1);
  add_picture("S", shape("S"));
  add_node("ns", "S", "C", 1);
  run();
  // A comes last and is reported too, although it has no scene texture.
  EXPECT_EQ(prepasses_, (std::vector<std::string>{"C", "B", "A"}));
  const Image c = scene_image("C");
  // The shape ends at column 96 and row 54, so (10, 10) shows it and (150, 80) keeps the
  // transparent clear colour.
  EXPECT_EQ(c.at(10, 10), kShape);
  EXPECT_EQ(c.at(150, 80)[3], 0);
  // B shows C's texture: only right if C was drawn first.
  const Image b = scene_image("B");
  EXPECT_EQ(b.at(10, 10), kShape);
  EXPECT_EQ(b.at(150, 80)[3], 0);
}

TEST_F(PreRender, TransparentNodesAndMutedCamerasDrawNothingAndKeepTheDepth) {
  doc().settings.active_scene_id = "A";
  add_scene("A");
  add_scene("C");
  add_node("nc", "C", "A", 1);
  // Walked from the highest sort order: the transparent shape, the muted and the failed
  // camera come before the visible shape.
  add_picture("hidden", shape("hidden"), {0, 255, 0, 255});
  add_node("n-hidden", "hidden", "C", 9, 0.0f);
  studio::DevicesSource muted;
  muted.id = "muted";
  muted.video = studio::VideoSourceData{};
  muted.video->mute = true;
  add_picture("muted", studio::Source{muted}, {0, 0, 255, 255});
  add_node("n-muted", "muted", "C", 8);
  // Starts as a copy of the muted camera and lifts the mute, which leaves the error as the one
  // reason not to draw it.
  studio::DevicesSource failed = muted;
  failed.id = "failed";
  failed.video->mute = false;
  failed.error = studio::source::SourceError::DeviceRemovedError;
  add_picture("failed", studio::Source{failed}, {0, 0, 255, 255});
  add_node("n-failed", "failed", "C", 7);
  add_picture("S", shape("S"));
  add_node("ns", "S", "C", 1);
  run();
  // All four pictures cover this pixel and later draws lie nearer, so the colour alone would not
  // reveal a skipped picture that was drawn after all. The depth check below does.
  EXPECT_EQ(scene_image("C").at(10, 10), kShape);
  const auto depth = read_depth(depth_);
  // The value is one step of 1.1920929e-7 below 1. Had the three skipped nodes moved the counter,
  // the visible shape would lie several steps lower.
  EXPECT_EQ(depth[10 * kWidth + 10], 0.99999988f) << "the first draw of the pass";
}

TEST_F(PreRender, WithoutPreRenderResourcesNothingIsRecordedNorLocked) {
  canvas_.pre_render.reset();
  // The guard lives to the end of the test. A pass that waited for the studio would never return
  // from block_on.
  auto held = canvas_.studio->try_write();  // the pass must not wait for the studio
  ASSERT_TRUE(held);
  // Straight to the pass: the uniforms' set-up reads the studio, which this test holds.
  runtime_.block_on(pre_tick::pre_render_scenes(canvas_, *engine_, {kWidth, kHeight}));
  EXPECT_TRUE(prepasses_.empty());
}

TEST_F(PreRender, DepthBelowZeroIsLoggedAndDrawingGoesOn) {
  doc().settings.active_scene_id = "A";
  add_scene("A");
  add_scene("C");
  add_node("nc", "C", "A", 1);
  // One depth of 0.6 fits below the starting depth of 1, but two add up to 1.2, so the second
  // picture takes the counter under zero.
  add_picture("deep1", shape("deep1"), kShape, -0.6f);
  add_node("n1", "deep1", "C", 2);
  add_picture("deep2", shape("deep2"), kShape, -0.6f);
  add_node("n2", "deep2", "C", 1);
  platform::log::ScopedCapture capture;
  run();
  int logged = 0;
  for (const auto& r : capture.records()) {
    // The minus sign in the prefix makes sure that the reported depth is negative.
    if (r.target == "graphics_engine::graphics_engine_state::canvas_state::depth_counter" &&
        r.message.starts_with("Depth limit reached! -")) {
      ++logged;
    }
  }
  EXPECT_EQ(logged, 1);
}

}  // namespace
}  // namespace graphics_engine::testing
