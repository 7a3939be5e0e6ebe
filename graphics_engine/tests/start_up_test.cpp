// GPU start-up and the compositor loop: the programme texture announced once, the engine state
// with and without a GPU, the loop on the GL thread applying messages before each frame, and
// the messages that need start-up's objects (virtual background images, managed windows).

#include "fixture.hpp"
#include "image_files.hpp"
#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/graphics_engine_state/canvas_draw.hpp"
#include "graphics_engine/graphics_engine_state/frame.hpp"
#include "graphics_engine/graphics_engine_state/start_up.hpp"
#include "platform/gpu/testing.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing/wait.hpp"
#include "shared_lib/errors/events.hpp"
#include "shared_lib/media_stream/track_key.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>

namespace graphics_engine::testing {
namespace {

namespace internal_events = shared_lib::media_stream::events::internal_events;
using platform::runtime::testing::wait_until;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::errors::events::receive_notification;

// A tenth of 1920 x 1080 on each side, so still 16:9. config() uses it for both the surface and
// the output texture, and a test overrides a side of that only where it needs to.
constexpr std::uint32_t kW = 192, kH = 108;

// Tests change what config() returns, pass it to start() and then drive the engine by hand with
// block_on. Only the loop test fills device_ and loop_, and from then on the loop ticks the engine
// instead of the test body.
class StartUp : public StartedEngineTest {
 protected:
  StartUp() : StartedEngineTest("start-up") {}
  // The loop has to end before the base class tears down, because it runs on runtime_ and uses the
  // started engine. A test that made no loop arrives here with loop_ null and a default device_.
  void TearDown() override {
    end_loop(runtime_, loop_, device_);
    StartedEngineTest::TearDown();
  }

  StartUpConfig config() {
    StartUpConfig c = engine_config({kW, kH});
    c.output_size = {kW, kH};
    // The emitter is shared with the engine, so a test can subscribe to it before the engine
    // exists.
    c.media.internal = emitter_;
    return c;
  }

  std::shared_ptr<internal_events::MediaStreamEmitter> emitter_ =
      std::make_shared<internal_events::MediaStreamEmitter>(nullptr);
  gpu::Device device_;  // the engine's, while `loop_` runs it
  std::unique_ptr<EngineLoop> loop_;
};

TEST_F(StartUp, AnnouncesTheProgrammeOnceAndBuildsTheMainCanvas) {
  // Subscribed before start(), so the receiver is already there when start-up announces its
  // texture.
  auto media = emitter_->subscribe();
  gpu::Instance instance;
  auto adapter = instance.request_adapter();
  ASSERT_TRUE(adapter);
  // Whether storage is offered depends on the machine, so the second case takes its expectation
  // from the adapter instead of assuming true.
  const bool offers_storage = any(adapter->features(), gpu::Feature::bgra8unorm_storage);
  struct Case {
    gpu::Feature allowed;
    bool shader_resources;
  };
  // With no feature allowed, the shader resources must be absent even on an adapter that could
  // have them. With storage allowed they follow the adapter, and allowing timestamp_query does not
  // alter the expectation.
  for (const Case& c : {Case{gpu::Feature::none, false},
                        Case{gpu::Feature::bgra8unorm_storage | gpu::Feature::timestamp_query, offers_storage}}) {
    // Built afresh on each pass, because start() takes the config by move.
    StartUpConfig cfg = config();
    cfg.allowed_features = c.allowed;
    cfg.surface_size = {0, 50};  // a zero side is raised to 1
    auto started = start(std::move(cfg));
    ASSERT_TRUE(started);
    StartedEngine& e = *started;
    ASSERT_TRUE(e.engine);
    EXPECT_EQ(e.engine->id(), "gpu_pipeline_main");
    EXPECT_EQ(e.engine->name, "main");  // what the exit names
    EXPECT_EQ(e.input_handler_id, "InputHandler_main");
    GraphicsEngineState& state = st(e);
    ASSERT_EQ(state.canvases.size(), 1u);
    CanvasState& main = state.canvases.begin()->second;
    EXPECT_EQ(main.key.canvas_id, "main-canvas");
    // The pre-render resources exist in both cases; only the virtual background depends on the
    // shader resources, as the two checks below show.
    EXPECT_TRUE(main.pre_render.has_value());
    EXPECT_EQ(state.shader_resources != nullptr, c.shader_resources);
    EXPECT_EQ(main.virtual_background.has_value(), c.shader_resources);
    auto max = GpuResources::max_texture_dimension_2d(state);
    ASSERT_TRUE(max);
    EXPECT_EQ(*max, e.engine->device.limits().max_texture_dimension_2d);
    {
      // The inner block drops the read guard as soon as both sizes are checked. The requested 0 x
      // 50 must have become 1 x 50: only the zero side changes.
      auto pipeline = e.engine->pipeline_state->try_read();
      EXPECT_EQ((*pipeline)->surface_config.width, 1u);
      EXPECT_EQ((*pipeline)->surface_config.height, 50u);
    }
    // One announcement per start-up: the recorder's input, not published, the output texture.
    int announced = 0;
    // Draining the queue completely also keeps the second pass from counting events of the first.
    while (auto event = media.try_receive()) {
      const auto* create = std::get_if<internal_events::CreateTextureStream>(&*event);
      if (!create) continue;
      ++announced;
      EXPECT_EQ(create->key, shared_lib::media_stream::static_track_key());
      EXPECT_EQ(create->stream_id, "recorder_video_input");
      EXPECT_FALSE(create->need_publishing);
      EXPECT_EQ(create->texture->width(), kW);
      EXPECT_EQ(create->texture->height(), kH);
      auto output = state.output_buffers->try_read();
      // Compares the texture handles, not just their sizes: the recorder must be given the very
      // texture the engine draws the programme into.
      EXPECT_TRUE(*create->texture == (*output)->texture.texture);
    }
    EXPECT_EQ(announced, 1);
  }
}

TEST_F(StartUp, WithoutGpuTheStateHasOnlyTheMainCanvasAndRefusesGpuWork) {
  EngineStateParts parts;
  parts.studio = std::make_shared<platform::runtime::RwLock<studio::StudioState>>();
  parts.surface_size = {800, 600};
  // Built straight from its parts, with no start() and no GPU among them, so what the state holds
  // here comes from create() alone.
  GraphicsEngineState state = GraphicsEngineState::create(std::move(parts));
  ASSERT_EQ(state.canvases.size(), 1u);
  EXPECT_EQ(state.canvases.begin()->first.canvas_id, "main-canvas");
  EXPECT_FALSE(state.shader_resources);
  EXPECT_FALSE(state.canvases.begin()->second.pre_render);
  auto gpu = GpuResources::get(state);
  // Asking for the GPU gives an error value that callers can pass on, and the size limit query
  // below fails with the same message.
  ASSERT_FALSE(gpu);
  EXPECT_EQ(gpu.error().inner().message, "GPU resources not initialized");
  auto max = GpuResources::max_texture_dimension_2d(state);
  ASSERT_FALSE(max);
  EXPECT_EQ(max.error().inner().message, "GPU resources not initialized");
  EXPECT_EQ((*state.surface_size->try_read())->current, (std::pair<std::uint32_t, std::uint32_t>{800, 600}));
  // The parts name no output size, so this is the default, while the surface size above is the one
  // passed in.
  EXPECT_EQ((*state.output_size->try_read())->current, (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
}

TEST_F(StartUp, TheLoopRunsOnTheGlThreadAndAppliesMessagesBeforeTheFrame) {
  StartUpConfig cfg = config();
  auto hooks_on_gl_thread = std::make_shared<std::atomic<int>>(0);
  auto hooks_elsewhere = std::make_shared<std::atomic<int>>(0);
  cfg.upload_pending = [hooks_on_gl_thread, hooks_elsewhere](const gpu::Queue&) { return false; };
  auto started = start(std::move(cfg));
  ASSERT_TRUE(started);
  StartedEngine& e = *started;
  const gpu::Device device = e.engine->device;
  // Replaced after start-up because the hook asks the device which thread it is on, and that
  // device exists only once start() has returned. The counters are atomic since the loop adds to
  // them while the test body reads them.
  e.engine->upload_pending = [device, hooks_on_gl_thread, hooks_elsewhere](const gpu::Queue&) {
    (device.is_render_thread() ? *hooks_on_gl_thread : *hooks_elsewhere) += 1;
    return false;
  };
  {
    CanvasState& main = *main_canvas(st(e));
    show_red_quarter(main, device, e.engine->layouts);
    // Placed before the loop starts, so the test does not write the canvas while frames are being
    // drawn.
    main.placement->try_write().value()->current = DomRect{0, 0, 96, 54, 0, 0, 0, 0};
  }
  // Stored before the loop is made: a failing ASSERT leaves the body early, and TearDown still
  // needs the device to end the loop.
  device_ = device;
  loop_ = make_engine_loop(e, 60.0);
  runtime_.block_on(loop_->register_tickable(e.engine));
  ASSERT_TRUE(runtime_.block_on(loop_->start(false)));
  // Applied by the handler before a pre-tick: the window pass follows the new size.
  auto resized = sender_->resize(64, 48);
  ASSERT_TRUE(runtime_.block_on(receive_notification(std::move(resized))));
  // Waits for a frame by size, since frames presented before the resize may still be 192 x 108.
  const std::optional<PresentedFrame> frame = frames_.wait_sized(64, 48);
  ASSERT_TRUE(frame);
  // The main canvas covers 96 x 54 window pixels from the corner, clamped to 64 x 48; the red
  // quad is the programme's top-left quarter.
  const Rgba8 px = pixel(*frame, 10, 10);
  EXPECT_NEAR(px[0], 255, 3);
  EXPECT_NEAR(px[1], 0, 3);
  // Half of 96 x 54 is 48 x 27, so the red ends there: 10, 10 lies inside it and 60, 40 outside.
  EXPECT_NEAR(pixel(*frame, 60, 40)[0], 0, 3) << "outside the red quarter";
  EXPECT_GT(hooks_on_gl_thread->load(), 0);
  // A single call from another thread fails the test, while the check above makes sure that the
  // hook ran at all.
  EXPECT_EQ(hooks_elsewhere->load(), 0);
}

TEST_F(StartUp, TheFrameReportCountsTheTimeBetweenTicksNotTheLoopsWait) {
  StartUpConfig cfg = config();
  // Time moves only when the test advances this clock, so the reported rate does not depend on the
  // machine's speed.
  auto clock = std::make_shared<platform::runtime::ManualClock>();
  cfg.clock = clock;
  auto sink = std::make_shared<studio::InProcessEventSink>();
  std::vector<std::string> reports;
  sink->listen("frame_info", [&](std::string_view payload) { reports.emplace_back(payload); });
  cfg.events = sink;
  auto started = start(std::move(cfg));
  ASSERT_TRUE(started);
  StartedEngine& e = *started;
  constexpr std::chrono::nanoseconds kPeriod(33'333'333);
  int first = 0;
  // The limit of 40 ends the test with a failure if no report ever comes.
  for (int tick = 1; tick <= 40 && reports.empty(); ++tick) {
    // The first tick has no tick before it, so tick 31 comes after 30 advances, which is
    // 999,999,990 ns on the clock.
    if (tick > 1) clock->advance(kPeriod);
    // The loop hands over only what it waited: a frame's work is not in it.
    const auto waited = tick == 1 ? kPeriod : std::chrono::nanoseconds(std::chrono::milliseconds(1));
    ASSERT_TRUE(runtime_.block_on(e.engine->tick(waited, e.state)));
    if (!reports.empty()) first = tick;
  }
  // Summing the waits instead would give only about 63 ms by this tick: 33.3 ms for the first and
  // 1 ms for each of the other 30.
  EXPECT_EQ(first, 31);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0], "{\"fps\":30.000015}");
}

TEST_F(StartUp, VirtualBackgroundImagesAreDecodedIntoTheBackgroundTextures) {
  auto started = start(config());
  ASSERT_TRUE(started);
  StartedEngine& e = *started;
  GraphicsEngineState& state = st(e);
  CanvasState& main = *main_canvas(state);
  // The process id keeps test processes that run at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("vb_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto good = dir / "bg.png";
  write_png(good, 6, 4, {10, 200, 30, 255});
  const auto junk = dir / "junk.png";
  { std::FILE* f = std::fopen(junk.c_str(), "wb"); std::fputs("not an image", f); std::fclose(f); }

  const auto too_wide = dir / "wide.png";
  const std::uint32_t max_side = e.engine->device.limits().max_texture_dimension_2d;
  // A valid PNG one pixel wider than the device allows, so it decodes and fails on its size. A
  // height of 1 keeps it small.
  write_png(too_wide, max_side + 1, 1, {1, 2, 3, 255});
  // The file is read and decoded off the frame: message steps run until the answer comes.
  auto answer_of = [&](ReplyReceiver<void> reply) -> Result<void> {
    std::optional<Result<void>> answer;
    const bool answered = wait_until(
        [&] {
          // Each attempt runs one message step and then looks for the reply without blocking, so
          // the decoding can finish between steps.
          runtime_.block_on(message_handler(state, e.handler_context));
          auto got = reply.try_receive();
          if (got) {
            answer.emplace(std::move(*got));
          } else if (got.error() != platform::runtime::RecvError::empty) {
            // An empty channel means not yet, so the wait goes on. Any other receive error means
            // no reply can come, and it becomes an answer so that the wait ends at once.
            answer.emplace(ApplicationError::graphics(ErrorCode::Error, "closed"));
          }
          return answer.has_value();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(2));
    if (!answered) return ApplicationError::graphics(ErrorCode::Error, "no answer in time");
    return std::move(*answer);
  };

  // Without the virtual background's resources the file is not even read.
  main.virtual_background.reset();
  // The path does not exist, so success here shows that the file was never opened.
  auto skipped = sender_->set_virtual_background("cam", (dir / "missing.png").string());
  EXPECT_TRUE(answer_of(std::move(skipped)));

  main.virtual_background = VirtualBackgroundResources{};
  struct Case {
    std::string path;
    std::string error_prefix;  // empty: success
  };
  // The good image must come first: the failing cases after it check that its texture is still
  // stored under "cam".
  const std::vector<Case> cases{{good.string(), ""},
                                {(dir / "missing.png").string(), "Failed to read image file: "},
                                {junk.string(), "Failed to load image from memory: "},
                                {too_wide.string(), "Image size " + std::to_string(max_side + 1) + "x1 is not supported by the GPU"}};
  for (const Case& c : cases) {
    auto answer = answer_of(sender_->set_virtual_background("cam", c.path));
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(answer) << answer.error().to_string();
    } else {
      ASSERT_FALSE(answer) << c.path;
      // rfind with position 0 matches only at the start, so this is a prefix test. The rest of the
      // message may vary with the system or decoder.
      EXPECT_EQ(answer.error().inner().message.rfind(c.error_prefix, 0), 0u) << answer.error().inner().message;
    }
    // A failure keeps the texture stored before.
    ASSERT_EQ(main.virtual_background->background_textures.count("cam"), 1u);
    const gpu::Texture& texture = main.virtual_background->background_textures.at("cam");
    // A width of 6 is that of the good image, so after a failure it shows that the earlier texture
    // is still in place.
    EXPECT_EQ(texture.width(), 6u);
    const auto bytes = gpu::testing::read_texture(e.engine->device, texture);
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(std::to_integer<int>(bytes[0]), 10);
    EXPECT_EQ(std::to_integer<int>(bytes[1]), 200);
    EXPECT_EQ(std::to_integer<int>(bytes[2]), 30);
  }
  std::filesystem::remove_all(dir);
}

// An image whose download ended after its sync asks for its texture through the handler's
// refresh hook: start-up wires it to the engine's own queue.
TEST_F(StartUp, TheRefreshHookSendsRefreshSourceThroughTheEnginesQueue) {
  StartUpConfig cfg = config();
  cfg.message_sender = *sender_;
  auto started = start(std::move(cfg));
  ASSERT_TRUE(started);
  StartedEngine& e = *started;
  ASSERT_TRUE(e.handler_context.refresh_source);
  GraphicsEngineState& state = st(e);
  CanvasState& main = *main_canvas(state);
  (**main.studio->try_write()).graph.sources.emplace("S", shape("S", 24, 16));
  // Adding the source to the document alone creates no resource, so the one found later must come
  // from the refresh.
  ASSERT_FALSE(main.resources.contains("S"));
  e.handler_context.refresh_source("S");
  // The hook only queues the message; this step takes it from the queue and creates the resource
  // at the shape's 24 x 16.
  runtime_.block_on(message_handler(state, e.handler_context));
  ASSERT_TRUE(main.resources.contains("S"));
  EXPECT_EQ(main.resources.at("S").width, 24u);
  EXPECT_EQ(main.resources.at("S").height, 16u);
}

TEST_F(StartUp, AManagedWindowIsOpenedOncePerLabel) {
  auto started = start(config());
  ASSERT_TRUE(started);
  StartedEngine& e = *started;
  GraphicsEngineState& state = st(e);
  int opened = 0;
  // A copy, so the replaced window opener stays within this test and the engine's own context is
  // unchanged.
  MessageHandlerContext context = e.handler_context;
  context.create_managed_window = [&opened](const ManagedWindowConfig& config, ThemeMode,
                                            const GpuResources& gpu)
      -> boost::asio::awaitable<Result<shared_lib::windowing::ManagedWindow>> {
    ++opened;
    EXPECT_TRUE(gpu.instance);
    shared_lib::windowing::ManagedWindow window;
    // The label returned differs from the one asked for: "side" becomes "window-side-ui", and
    // callers must receive the latter.
    window.label = "window-" + config.label + "-ui";
    co_return window;
  };
  std::vector<ReplyReceiver<std::string>> replies;
  for (int i = 0; i < 2; ++i) {
    // The sending half travels inside the message and the receiving half is kept, so each request
    // has its own reply.
    auto [tx, rx] = platform::runtime::oneshot<Result<std::string>>();
    replies.push_back(sender_->send<std::string>(
        {message::CreateManagedWindow{ManagedWindowConfig{"side", "side.html", false, false, false},
                                      ThemeMode::Dark, std::move(tx)}},
        std::move(rx)));
  }
  // Both requests are already queued, so a single step must handle them in turn and notice the
  // repeated label.
  runtime_.block_on(message_handler(state, context));
  for (auto& reply : replies) {
    auto label = runtime_.block_on(receive_notification(std::move(reply)));
    ASSERT_TRUE(label);
    // The second request opens nothing, yet it is answered with the label of the window already
    // open, not with an error.
    EXPECT_EQ(*label, "window-side-ui");
  }
  EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace graphics_engine::testing
