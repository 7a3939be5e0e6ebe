// A whole studio through a started compositor at 1080p: rounded corners with a border, a crop,
// a blurred node (effects pair and both blur passes), a nested scene and a leaving scene fading
// out, read back from the programme; sources without their texture drawn as nothing; and the
// window pass: the main quad, a preview canvas, the inspector preview, and canvases that are
// skipped.

#include "fixture.hpp"
#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/graphics_engine_state/canvas_draw.hpp"
#include "graphics_engine/graphics_engine_state/frame.hpp"
#include "graphics_engine/graphics_engine_state/start_up.hpp"
#include "platform/gpu/testing.hpp"
#include "platform/log/capture.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/errors/events.hpp"

namespace graphics_engine::testing {
namespace {

using shared_lib::errors::events::receive_notification;

class Studio : public StartedEngineTest {
 protected:
  Studio() : StartedEngineTest("studio") {}
  void SetUp() override {
    StartedEngineTest::SetUp();
    e_ = start(engine_config({kSurfaceW, kSurfaceH}));
    ASSERT_TRUE(e_);
    ASSERT_TRUE(runtime_.block_on(e_->engine->on_register(e_->state, runtime_.executor())));
    device_ = e_->engine->device;
  }

  GraphicsEngineState& st() { return StartedEngineTest::st(*e_); }
  CanvasState& main() { return *main_canvas(st()); }
  studio::StudioState& doc() { return **main().studio->try_write(); }

  studio::Node& add_node(const std::string& id, const std::string& source, const std::string& parent,
                         std::uint32_t sort_order, float x, float y) {
    return doc().graph.nodes.emplace(id, graphics_node(id, source, parent, sort_order, x, y)).first->second;
  }
  void add_quad(const std::string& id, studio::Source source, std::array<float, 3> colour) {
    const auto [w, h] = *source.size();
    doc().graph.sources.emplace(id, std::move(source));
    main().resources[id] = gpu_pipeline::create_image_quad(id, device_, device_.queue(), e_->engine->layouts.texture, w,
                                                           h, colour);
  }
  // What the resource sync gives every node: a uniform per path with its source's size, a scene
  // texture and uniform for each nested scene.
  void ensure_resources() {
    const studio::StudioState& state = doc();
    for (const auto& [id, source] : state.graph.sources) {
      if (source.kind() != studio::SourceKind::Scene) continue;
      RenderWalk walk(state, id, std::nullopt, nullptr, std::nullopt);
      while (auto entry = walk.next()) {
        if (!main().node_uniforms.contains(entry->path)) {
          canvas_state::insert_uniform(main(), entry->node->id, entry->path,
                                       canvas_state::create_uniform_entry("uniform_buffer_" + entry->path, {}, device_,
                                                                          e_->engine->layouts));
          ASSERT_TRUE(canvas_state::node_uniform(main(), entry->node->id, *entry->source));
        }
        if (entry->source->kind() == studio::SourceKind::Scene) {
          auto& pre = *main().pre_render;
          if (!pre.scene_uniforms.contains(entry->node->id))
            pre.scene_uniforms.emplace(entry->node->id,
                                       canvas_state::create_uniform_entry("scene_uniform_" + entry->node->id, {},
                                                                          device_, e_->engine->layouts));
          if (!pre.scene_textures.contains(entry->source->id()))
            pre.scene_textures.emplace(entry->source->id(),
                                       canvas_state::create_texture({"scene_texture_" + entry->source->id(),
                                                                     {1920, 1080, 1}, gpu::TextureFormat::bgra8unorm,
                                                                     gpu::TextureUsage::texture_binding |
                                                                         gpu::TextureUsage::render_attachment},
                                                                    device_, e_->engine->layouts));
        }
      }
    }
  }
  // One period of the loop, drawn as if something had changed.
  void drawn_frame() {
    st().frame_changes.mark();
    frame();
  }
  // One period of the loop: messages, pre-tick, tick.
  void frame() {
    runtime_.block_on(message_handler(st(), e_->handler_context));
    ASSERT_TRUE(runtime_.block_on(e_->engine->pre_tick(std::chrono::milliseconds(16), e_->state)));
    ASSERT_TRUE(runtime_.block_on(e_->engine->tick(std::chrono::milliseconds(16), e_->state)));
  }
  Image programme() {
    auto output = st().output_buffers->try_read();
    return read_image(device_, (*output)->texture.texture);
  }
  PresentedFrame wait_frame(std::size_t count) { return frames_.wait(device_, count); }

  static constexpr std::uint32_t kSurfaceW = 320, kSurfaceH = 180;
  std::optional<StartedEngine> e_;
  gpu::Device device_;
};

TEST_F(Studio, ProgrammePixelsAtNamedPoints) {
  doc().settings.active_scene_id = "A";
  doc().graph.sources.emplace("A", scene("A"));
  // A rounded red picture, 400 x 300, with an 8 px blue border (borders are the theme's, for media).
  doc().settings.theme.apply_to_media = true;
  add_quad("red", image("red", 400, 300), {1, 0, 0});
  auto& rounded = add_node("rounded", "red", "A", 10, 100, 100);
  rounded.graphics->corner_radius = studio::CornerRadius{60, 60, 60, 60};
  rounded.graphics->border = studio::GraphicsNodeBorder{8, {0, 0, 1}};
  // A two-colour image, left half green, right half yellow, cropped to its right half.
  {
    std::vector<std::uint8_t> pixels;
    for (int y = 0; y < 100; ++y)
      for (int x = 0; x < 200; ++x) pixels.insert(pixels.end(), {static_cast<std::uint8_t>(x < 100 ? 0 : 255), 255, 0, 255});
    doc().graph.sources.emplace("two", image("two", 200, 100));
    SourceTexture quad = gpu_pipeline::create_image_quad("two", device_, device_.queue(), e_->engine->layouts.texture,
                                                         200, 100, {0, 0, 0});
    quad.texture = gpu_pipeline::write_texture("two", std::as_bytes(std::span(pixels)), 200, 100, device_, device_.queue());
    quad.bind_group = canvas_state::create_texture_bind_group("two", quad.texture.create_view(),
                                                              gpu_pipeline::create_source_sampler(device_), device_,
                                                              e_->engine->layouts.texture);
    main().resources["two"] = quad;
  }
  auto& cropped = add_node("cropped", "two", "A", 9, 700, 100);
  cropped.graphics->crop = studio::crop::UserCrop{0.5f, 0, 0, 0};
  // A white square, blurred with radius 8.
  add_quad("white", shape("white", 400, 400), {1, 1, 1});
  auto& blurred = add_node("blurred", "white", "A", 8, 1200, 100);
  blurred.graphics->effects = {studio::BlurEffect{8, true}};
  // A nested scene with a green quad, shown at half size.
  doc().graph.sources.emplace("B", scene("B"));
  add_quad("green", shape("green", 1920, 1080), {0, 1, 0});
  add_node("inner", "green", "B", 1, 0, 0);
  auto& nested = add_node("nested", "B", "A", 7, 0, 600);
  nested.graphics->scale_x = nested.graphics->scale_y = 0.2f;
  // The scene left behind, fading out: halfway through.
  doc().graph.sources.emplace("L", scene("L"));
  add_quad("magenta", shape("magenta", 300, 200), {1, 0, 1});
  add_node("leaving", "magenta", "L", 1, 800, 700);
  ensure_resources();

  auto effects = sender_->set_node_effects("blurred", {studio::BlurEffect{8, true}}, {});
  studio::Transition fade;
  fade.duration = 1000;
  fade.last_progress = 0.5f;
  auto [tx, rx] = platform::runtime::oneshot<Result<void>>();
  ASSERT_FALSE(sender_->try_send({message::SelectScene{"L", {{"L", fade}}, {}, std::move(tx)}}));
  frame();
  ASSERT_TRUE(runtime_.block_on(receive_notification(std::move(effects))));
  ASSERT_TRUE(runtime_.block_on(receive_notification(std::move(rx))));
  ASSERT_EQ(main().pre_render->effects_textures.count("/blurred"), 1u) << "one effects pair per path";
  ASSERT_EQ(main().pre_render->blur_uniforms.count("/blurred"), 1u);

  const Image px = programme();
  struct Point {
    const char* name;
    std::uint32_t x, y;
    Rgba8 expected;
  };
  const std::vector<Point> points{
      {"rounded centre", 300, 250, {255, 0, 0, 255}},
      {"rounded left border", 104, 250, {0, 0, 255, 255}},
      {"rounded inside the border", 120, 250, {255, 0, 0, 255}},
      {"rounded corner outside the radius", 104, 104, {0, 0, 0, 0}},
      {"cropped centre", 800, 150, {255, 255, 0, 255}},
      {"cropped left quarter", 720, 150, {255, 255, 0, 255}},
      {"blurred centre", 1400, 300, {255, 255, 255, 255}},
      {"nested scene", 100, 650, {0, 255, 0, 255}},
      {"empty", 1800, 1000, {0, 0, 0, 0}},
  };
  for (const auto& p : points) EXPECT_TRUE(near(px.at(p.x, p.y), p.expected, 3)) << p.name;
  // The leaving scene fading out: half-way, plus the 16 ms the pre-tick advanced it.
  const Rgba8 fading = px.at(950, 800);
  EXPECT_NEAR(fading[3], (1.0 - 0.516) * 255, 3) << "leaving fade";
  EXPECT_NEAR(fading[0], fading[3], 2) << "drawn over transparency: colour times alpha";
  EXPECT_EQ(fading[1], 0);
  // Across the blurred edge: rising, with steps in between (not a hard edge).
  int previous = -1, between = 0;
  for (std::uint32_t x = 1188; x <= 1212; ++x) {
    const int value = px.at(x, 300)[3];
    EXPECT_GE(value, previous) << "x " << x;
    if (value > 10 && value < 245) ++between;
    previous = value;
  }
  EXPECT_GE(between, 8) << "a ramp, not a step";
}

TEST_F(Studio, ASteadyFrameCreatesNoGpuObjects) {
  doc().settings.active_scene_id = "A";
  doc().graph.sources.emplace("A", scene("A"));
  add_quad("white", shape("white", 400, 400), {1, 1, 1});
  add_node("blurred", "white", "A", 2, 100, 100).graphics->effects = {studio::BlurEffect{8, true}};
  doc().graph.sources.emplace("B", scene("B"));
  add_quad("green", shape("green", 1920, 1080), {0, 1, 0});
  add_node("inner", "green", "B", 1, 0, 0);
  add_node("nested", "B", "A", 1, 0, 600).graphics->scale_x = 0.2f;
  ensure_resources();
  auto effects = sender_->set_node_effects("blurred", {studio::BlurEffect{8, true}}, {});
  main().placement->try_write().value()->current = DomRect{0, 0, 160, 90, 0, 0, 0, 0};
  // Warm-up: the window target, the readback ring and the effects pair come to exist.
  for (int i = 0; i < 4; ++i) drawn_frame();
  ASSERT_TRUE(runtime_.block_on(receive_notification(std::move(effects))));
  wait_frame(2);
  device_.poll(true);
  const auto before = gpu::testing::object_counts(device_);
  drawn_frame();
  wait_frame(3);
  device_.poll(true);
  EXPECT_EQ(gpu::testing::object_counts(device_), before);
}

// A source without its texture is drawn as nothing, and the frames go on: a camera whose media is
// not ready yet silently, frame after frame; a shape, whose texture is the compositor's own, is
// reported once.
TEST_F(Studio, ASourceWithoutItsTextureIsDrawnAsNothingAndReportedOnceAtMost) {
  doc().settings.active_scene_id = "A";
  doc().graph.sources.emplace("A", scene("A"));
  add_quad("red", shape("red", 400, 300), {1, 0, 0});
  add_node("drawn", "red", "A", 3, 0, 0);
  studio::DevicesSource camera;
  camera.id = "camera";
  camera.video = studio::VideoSourceData{};
  camera.video->width = 640;
  camera.video->height = 480;
  doc().graph.sources.emplace("camera", studio::Source{camera});
  add_node("waiting", "camera", "A", 2, 800, 0);
  doc().graph.sources.emplace("lost", shape("lost", 200, 200));
  add_node("untextured", "lost", "A", 1, 800, 600);
  ensure_resources();

  platform::log::ScopedCapture capture;
  for (int i = 0; i < 4; ++i) drawn_frame();
  const Image px = programme();
  EXPECT_TRUE(near(px.at(200, 150), {255, 0, 0, 255}, 3)) << "the textured shape";
  EXPECT_TRUE(near(px.at(1100, 240), {0, 0, 0, 0})) << "the camera";
  EXPECT_TRUE(near(px.at(900, 700), {0, 0, 0, 0})) << "the shape without texture";
  std::map<std::string, int> reported;
  for (const auto& r : capture.records()) {
    if (r.message.starts_with("Cannot draw texture for source ")) ++reported[r.message];
  }
  EXPECT_EQ(reported, (std::map<std::string, int>{{"Cannot draw texture for source \"lost\", not found", 1}}));
}

TEST_F(Studio, WindowPassDrawsMainQuadPreviewAndInspectorAndSkipsTheRest) {
  doc().settings.active_scene_id = "A";
  doc().graph.sources.emplace("A", scene("A"));
  add_quad("red", shape("red", 1920, 1080), {1, 0, 0});
  add_node("full", "red", "A", 1, 0, 0);
  add_quad("pic", image("pic", 640, 360), {0, 0, 1});
  add_node("picnode", "pic", "A", 0, 0, 0).active = false;
  studio::DevicesSource muted;
  muted.id = "cam";
  muted.video = studio::VideoSourceData{"cam0", 640, 480, 30, true, std::nullopt};
  doc().graph.sources.emplace("cam", studio::Source{muted});
  studio::DevicesSource broken = muted;
  broken.id = "cam2";
  broken.video->mute = false;
  broken.error = studio::SourceError::DeviceRemovedError;
  doc().graph.sources.emplace("cam2", studio::Source{broken});
  ensure_resources();
  main().placement->try_write().value()->current = DomRect{0, 0, 160, 90, 0, 0, 0, 0};

  // A preview of the image source, right of the main quad; two previews that are skipped.
  CanvasGeometry geometry;
  geometry.viewport = {kSurfaceW, kSurfaceH};
  geometry.canvas_box = DomRect{200, 20, 60, 40, 0, 0, 0, 0};
  const CanvasKey preview{"preview", "pic", std::nullopt};
  ASSERT_TRUE(runtime_.block_on(upsert_canvas(st(), preview, geometry)));
  ASSERT_TRUE(runtime_.block_on(upsert_canvas(st(), CanvasKey{"m", "cam", std::nullopt}, geometry)));
  ASSERT_TRUE(runtime_.block_on(upsert_canvas(st(), CanvasKey{"e", "cam2", std::nullopt}, geometry)));
  ASSERT_EQ(st().canvases.size(), 4u);
  EXPECT_EQ(st().canvases.at(preview).display_state, DisplayState::Ready);
  EXPECT_EQ(st().canvases.at(CanvasKey{"m", "cam", std::nullopt}).display_state, DisplayState::Muted);
  EXPECT_EQ(st().canvases.at(CanvasKey{"e", "cam2", std::nullopt}).display_state, DisplayState::DeviceError);
  {
    // The preview node stretches the 640 x 360 source over the 270 x 200 preview scene.
    auto preview_doc = st().canvases.at(preview).studio->try_read();
    ASSERT_TRUE(preview_doc);
    EXPECT_EQ((*preview_doc)->settings.active_scene_id, "Preview Scene");
    ASSERT_EQ((*preview_doc)->graph.nodes.size(), 1u);
    const auto& node = (*preview_doc)->graph.nodes.begin()->second;
    EXPECT_FLOAT_EQ(node.graphics->scale_x, 270.0f / 640.0f);
    EXPECT_FLOAT_EQ(node.graphics->scale_y, 200.0f / 360.0f);
  }
  // The preview's copy shares the source's texture, not its buffers.
  EXPECT_TRUE(st().canvases.at(preview).resources.at("pic").texture == main().resources.at("pic").texture);
  EXPECT_FALSE(st().canvases.at(preview).resources.at("pic").vertex_buffer == main().resources.at("pic").vertex_buffer);
  // An upsert of a known key only moves it.
  geometry.canvas_box.x = 210;
  ASSERT_TRUE(runtime_.block_on(upsert_canvas(st(), preview, geometry)));
  for (auto& [key, canvas] : st().canvases)
    if (key.canvas_id != kMainCanvas) canvas.placement->try_write().value()->advance(std::chrono::milliseconds(2));
  EXPECT_EQ(st().canvases.at(preview).placement->try_read().value()->current.x, 210);
  // The inspector previews the image node over the bottom-left corner.
  *main().inspector_preview->try_write().value() = InspectorPreview{"picnode", DomRect{0, 120, 80, 45, 0, 0, 0, 0}};

  frame();
  const PresentedFrame window = wait_frame(1);
  ASSERT_EQ(window.width, kSurfaceW);
  auto at = [&](std::uint32_t x, std::uint32_t y) { return pixel(window, x, y); };
  EXPECT_TRUE(near(at(80, 45), {255, 0, 0, 255}, 3)) << "main quad";
  EXPECT_TRUE(near(at(240, 40), {0, 0, 255, 255}, 3)) << "preview";
  EXPECT_TRUE(near(at(40, 140), {0, 0, 255, 255}, 3)) << "inspector";
  EXPECT_TRUE(near(at(300, 170), {0, 0, 0, 0}, 3)) << "nothing else drawn";
  // Skipped canvases draw nothing: the preview area only shows the image.
  EXPECT_TRUE(near(at(212, 22), {0, 0, 255, 255}, 3));
}

// The window pass draws the programme's quad alone without depth, and with it when a preview
// comes beside it: the quad's pixels are the same to the byte, translucent edges over the clear
// colour included.
TEST_F(Studio, TheProgrammeQuadDrawsTheSameWithOrWithoutAPreviewBesideIt) {
  doc().settings.active_scene_id = "A";
  doc().graph.sources.emplace("A", scene("A"));
  add_quad("pic", image("pic", 640, 360), {0.2f, 0.9f, 0.4f});
  auto& node = add_node("picnode", "pic", "A", 1, 100, 80);
  node.graphics->alpha = 0.6f;
  node.graphics->corner_radius = studio::CornerRadius{40, 40, 40, 40};
  ensure_resources();
  (*e_->engine->pipeline_state->try_write())->clear_color = {0.1, 0.3, 0.5, 1};
  main().placement->try_write().value()->current = DomRect{0, 0, 160, 90, 0, 0, 0, 0};
  frame();
  const PresentedFrame alone = wait_frame(1);

  CanvasGeometry geometry;
  geometry.viewport = {kSurfaceW, kSurfaceH};
  geometry.canvas_box = DomRect{200, 20, 60, 40, 0, 0, 0, 0};
  const CanvasKey preview{"preview", "pic", std::nullopt};
  ASSERT_TRUE(runtime_.block_on(upsert_canvas(st(), preview, geometry)));
  st().canvases.at(preview).placement->try_write().value()->advance(std::chrono::milliseconds(2));
  frame();
  const PresentedFrame beside = wait_frame(2);
  ASSERT_TRUE(alone.pixels && beside.pixels);
  ASSERT_EQ(alone.width, beside.width);
  EXPECT_FALSE(near(pixel(beside, 230, 40), pixel(alone, 230, 40), 10)) << "the preview is drawn";
  int translucent = 0;
  for (std::uint32_t y = 0; y < 90; ++y) {
    for (std::uint32_t x = 0; x < 160; ++x) {
      const Rgba8 a = pixel(alone, x, y);
      ASSERT_EQ(a, pixel(beside, x, y)) << x << ", " << y;
      translucent += a != pixel(alone, 0, 0) && a != pixel(alone, 80, 45) ? 1 : 0;
    }
  }
  EXPECT_GT(translucent, 20) << "the quad's rounded edges blend over the clear colour";
}

}  // namespace
}  // namespace graphics_engine::testing
