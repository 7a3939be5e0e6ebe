// The compositor core: the render walk, the uniform fill, quads, transitions with continuity,
// the frame report, the message handler, canvas placement and a whole tick read back in pixels.

#include "fixture.hpp"
#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/graphics_engine_state/canvas_draw.hpp"
#include "graphics_engine/graphics_engine_state/frame.hpp"
#include "graphics_engine/graphics_engine_state/messages.hpp"
#include "graphics_engine/input_handler.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/gpu/testing.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/errors/events.hpp"

#include <gmock/gmock.h>

namespace graphics_engine::testing {
namespace {

using shared_lib::errors::ErrorCode;

// Scene "A" places the shape twice, at sort 1 and 5, and scene "B" between them at 3. "B" holds a
// node of its own, so a walk that went down into nested scenes would show up as a fourth path.
TEST(RenderWalk, OrderPathsAlphaAndLeaves) {
  studio::StudioState doc;
  doc.settings.active_scene_id = "A";
  doc.graph.sources.emplace("A", scene("A"));
  doc.graph.sources.emplace("B", scene("B"));
  doc.graph.sources.emplace("G", studio::Source{studio::GroupSource{}});
  doc.graph.sources.emplace("S", shape("S", 100, 50));
  auto low = graphics_node("low", "S", "A", 1);
  auto high = graphics_node("high", "S", "A", 5);
  high.graphics->alpha = 0.5f;
  auto nested = graphics_node("nested", "B", "A", 3);
  auto inner = graphics_node("inner", "S", "B", 1);
  // The map takes copies of the nodes, so the alpha of "high" has to be set before this loop.
  for (auto* n : {&low, &high, &nested, &inner}) doc.graph.nodes.emplace(n->id, *n);
  // The start state is made for a 960 x 540 target, half of 1920 x 1080 each way, which is where
  // the 0.5 expected in the transform comes from.
  RenderWalk walk(doc, "A", RenderNodeState::for_target(960, 540), nullptr, std::nullopt);
  std::vector<std::string> paths;
  std::vector<RenderEntryKind> kinds;
  while (auto e = walk.next()) {
    paths.push_back(e->path);
    kinds.push_back(e->kind);
    if (e->path == "/high") {
      EXPECT_FLOAT_EQ(e->state.alpha, 0.5f);
      EXPECT_FLOAT_EQ(e->state.transform[0], 0.5f) << "the start scale reaches the world transform";
    }
  }
  // Descending sort order; the nested scene is one leaf, its nodes are not walked.
  EXPECT_EQ(paths, (std::vector<std::string>{"/high", "/nested", "/low"}));
  // `kinds` is filled in step with `paths`, so index 1 is "/nested".
  EXPECT_EQ(kinds[1], RenderEntryKind::Leaf);
}

// "G1" holds a node showing "G2", and "G2" holds one showing "G1" again. The walk from "G1" yields
// the node "a" and must then stop at "b", whose source is already on the path.
TEST(RenderWalk, AMissingRootYieldsNothingAndACycleEnds) {
  studio::StudioState doc;
  EXPECT_FALSE(RenderWalk(doc, "nowhere", std::nullopt, nullptr, std::nullopt).next());
  doc.graph.sources.emplace("G1", studio::Source{studio::GroupSource{}});
  doc.graph.sources.emplace("G2", studio::Source{studio::GroupSource{}});
  doc.graph.nodes.emplace("a", graphics_node("a", "G2", "G1", 1));
  doc.graph.nodes.emplace("b", graphics_node("b", "G1", "G2", 1));
  RenderWalk walk(doc, "G1", std::nullopt, nullptr, std::nullopt);
  // The cap of 100 in the loop below turns an endless walk into a failed count instead of a test
  // that hangs.
  int entries = 0;
  while (walk.next() && entries < 100) ++entries;
  EXPECT_EQ(entries, 1) << "the child that closes the cycle is passed over";
}

struct EaseCase {
  studio::Easing easing;
  float t;
  float expected;
};
// The expected values can be worked by hand: at 0.3, ease-in is 0.3 squared = 0.09, ease-out is 1
// - 0.7 squared = 0.51, and ease-in-out is 2 x 0.09 = 0.18. The spring case shows that an eased
// value may leave the range 0 to 1.
TEST(Transitions, EasingsAndFades) {
  const std::vector<EaseCase> cases{
      {studio::easing::Linear{}, 0.3f, 0.3f},      {studio::easing::Ease{}, 0.5f, 0.5f},
      {studio::easing::EaseIn{}, 0.3f, 0.09f},     {studio::easing::EaseOut{}, 0.3f, 0.51f},
      {studio::easing::EaseInOut{}, 0.3f, 0.18f},  {studio::easing::EaseInOut{}, 1.0f, 1.0f},
      {studio::easing::Spring{-5}, 0.0f, 2.0f},    {studio::easing::Linear{}, 1.0f, 1.0f},
  };
  for (const auto& c : cases) EXPECT_NEAR(eased_value(c.easing, c.t), c.expected, 1e-5) << c.t;
  const studio::Source src = shape("S", 10, 10);
  // A transition left at its defaults acts as a fade that runs forwards and hides: at progress 1
  // the alpha is 0. The same end of a backwards one leaves the node fully visible.
  studio::Transition fade;
  fade.last_progress = 1.0f;
  RenderNodeState forwards;
  apply_transition(fade, src, forwards);
  EXPECT_EQ(forwards.alpha, 0.0f);
  fade.direction = studio::AnimationDirection::Backwards;
  RenderNodeState backwards;
  apply_transition(fade, src, backwards);
  EXPECT_EQ(backwards.alpha, 1.0f);
}

// A transition that replaces a running one of the same kind must carry on from what is on screen,
// or the node would jump. Slot 0 of a node takes the fade and slot 1 the translation.
TEST(Transitions, StoredWithContinuity) {
  CanvasState canvas;
  studio::Transition show;
  show.last_progress = 0.3f;
  canvas_state::set_kind_transition(canvas, "n", show);
  studio::Transition hide;
  hide.direction = studio::AnimationDirection::Backwards;
  canvas_state::set_kind_transition(canvas, "n", hide);
  // The direction turned round at 0.3, so the stored progress is mirrored: 1 - 0.3 = 0.7. Starting
  // from 0 would make the picture jump to the far end of the fade.
  EXPECT_NEAR(canvas.transitions.nodes["n"][0].transition.last_progress, 0.7f, 1e-6);

  studio::Transition move;
  move.animation_type = studio::animation::Translate{{0, 0}, {100, 40}};
  // Halfway from (0, 0) to (100, 40) is (50, 20), and this point must become the start of the
  // transition that replaces it.
  move.last_progress = 0.5f;
  canvas_state::set_kind_transition(canvas, "m", move);
  studio::Transition again = move;
  // The replacement asks for a run from its beginning; continuity comes from its moved start
  // point, not from its progress.
  again.last_progress = 0;
  canvas_state::set_kind_transition(canvas, "m", again);
  const auto& stored = std::get<studio::animation::Translate>(canvas.transitions.nodes["m"][1].transition.animation_type);
  EXPECT_FLOAT_EQ(stored.start.x, 50);
  EXPECT_FLOAT_EQ(stored.start.y, 20);
  EXPECT_FLOAT_EQ(canvas.transitions.nodes["m"][1].base_values[2], 100) << "base values of the first one stay";
}

// The uniform is filled from a node's state and a depth. Size is not part of that state, so it is
// set beforehand and must come through untouched.
TEST(Uniform, FillByCropAndClampedAlpha) {
  struct Case {
    studio::Crop crop;
    std::uint32_t mode;
    std::array<float, 4> values;
  };
  // A user crop shares mode 0 with stretch and differs by its four values alone, while a rect has
  // a mode of its own. The other modes must leave the values at zero.
  const std::vector<Case> cases{{studio::crop::Stretch{}, 0, {0, 0, 0, 0}},
                                {studio::crop::Fit{}, 1, {0, 0, 0, 0}},
                                {studio::crop::Fill{}, 2, {0, 0, 0, 0}},
                                {studio::crop::UserCrop{0.1f, 0.2f, 0.3f, 0.4f}, 0, {0.1f, 0.2f, 0.3f, 0.4f}},
                                {studio::crop::Rect{0.5f, 0, 0.5f, 1}, 3, {0.5f, 0, 0.5f, 1}}};
  for (const auto& c : cases) {
    RenderNodeState s;
    s.crop = c.crop;
    // This lies above the valid range on purpose: the uniform must hold 1.0, not 1.7.
    s.alpha = 1.7f;
    s.clipped = true;
    NodeUniforms u;
    u.size = {7, 9};
    fill_uniform(u, s, 0.25f);
    EXPECT_EQ(u.crop_mode, (std::array<std::uint32_t, 4>{c.mode, c.mode, c.mode, c.mode}));
    EXPECT_EQ(u.crop, c.values);
    // Element 14 is the z translation of a column-major 4 x 4 matrix, so the depth argument ends
    // up there.
    EXPECT_EQ(u.transform[14], 0.25f);
    EXPECT_EQ(u.alpha, 1.0f);
    EXPECT_EQ(u.overflow, 1u);
    EXPECT_EQ(u.size, (std::array<float, 2>{7, 9})) << "size is kept";
  }
}

// A report needs a full second of frame time: 30 ticks of 33,333,333 ns add up to 999,999,990 ns,
// just short of it, so the 31st tick is the first to report.
TEST(FrameReport, FirstReportOnTick31AndShortestText) {
  platform::runtime::Runtime runtime{{1, 1, "frame"}};
  runtime.start();
  auto sink = std::make_shared<studio::InProcessEventSink>();
  std::vector<std::string> reports;
  sink->listen("frame_info", [&](std::string_view payload) { reports.emplace_back(payload); });
  GraphicsEngineState state;
  state.app = sink;
  int first = 0;
  // 62 ticks leave room for two reporting periods of 31, and the bound ends the loop even if no
  // report is ever sent.
  for (int tick = 1; tick <= 62 && reports.size() < 2; ++tick) {
    runtime.block_on(report_frame(state, std::chrono::nanoseconds(33'333'333)));
    if (first == 0 && !reports.empty()) first = tick;
  }
  EXPECT_EQ(first, 31);
  ASSERT_FALSE(reports.empty());
  // The payload is compared as text, so this fixes the digits printed as well as the rate. A whole
  // rate still keeps its ".0", as the two lines below require.
  EXPECT_EQ(reports[0], "{\"fps\":30.000015}");
  EXPECT_EQ(frame_info_payload(30.0f), "{\"fps\":30.0}");
  EXPECT_EQ(frame_info_payload(60.0f), "{\"fps\":60.0}");
  runtime.stop();
}

// A complete engine on a real device, without the loop that normally drives it: each test calls
// the handler, pre-ticks and tick itself and can look at the state between them.
class Compositor : public GpuTest {
 protected:
  // One tenth of 1920 x 1080 each way, so document coordinates divide by ten: a 960 x 540 quad
  // covers 96 x 54 pixels.
  static constexpr std::uint32_t kW = 192, kH = 108;
  void SetUp() override {
    GpuTest::SetUp();
    // The runtime has to run before `block_on` is used for the registration at the end of this
    // function.
    runtime_.start();
    GraphicsEngine::Options options;
    options.device = device_;
    options.queue = queue_;
    options.output_width = kW;
    options.output_height = kH;
    options.frame_sink = frames_.sink();
    engine_ = std::make_shared<GraphicsEngine>(std::move(options));
    state_ = std::make_shared<platform::runtime::RwLock<GraphicsEngineState>>();
    // The guard is a temporary that ends with this statement, so the lock is not held while
    // `on_register` works with the handle. The reference stays valid because `state_` owns the
    // value.
    auto& st = **state_->try_write();
    st.gpu = GpuResources{device_, queue_, adapter_, engine_->layouts.texture, engine_->layouts};
    // Output and window get the same size, so a pixel position means the same place in the
    // programme and in the window's picture.
    st.output_size->try_write().value()->current = {kW, kH};
    st.surface_size->try_write().value()->current = {kW, kH};
    **st.output_buffers->try_write() = canvas_state::create_output_buffers(device_, kW, kH, engine_->layouts, {});
    auto [sender, receiver] = graphics_channel();
    sender_.emplace(std::move(sender));
    // The state holds the receiving end and the test keeps the sender, so a queued message waits
    // until the test runs `message_handler`.
    st.message_receiver = receiver;
    add_main_canvas(st);
    {
      auto pipeline = engine_->pipeline_state->try_write();
      (*pipeline)->surface_config.width = kW;
      (*pipeline)->surface_config.height = kH;
    }
    // Registration comes last, after the device, sizes, output buffers, main canvas and surface
    // configuration have been put in place.
    ASSERT_TRUE(runtime_.block_on(engine_->on_register(state_, runtime_.executor())));
  }
  void TearDown() override { runtime_.stop(); }

  // Takes the write lock just for the expression it is used in. It needs the lock to be free, so
  // it must not be called while a guard on the state is held.
  GraphicsEngineState& st() { return **state_->try_write(); }
  CanvasState& main() { return *main_canvas(st()); }
  // This is the document the engine itself draws from; a write through it reaches the next frame
  // without any message.
  studio::StudioState& doc() { return **main().studio->try_write(); }

  // Declared ahead of the engine, state and sender, so it is destroyed after them.
  platform::runtime::Runtime runtime_{{2, 1, "compositor"}};
  std::shared_ptr<GraphicsEngine> engine_;
  EngineStateHandle state_;
  std::optional<GraphicsSender> sender_;
  PresentedFrames frames_;
};

TEST_F(Compositor, ATickDrawsTheProgrammeIntoOutputAndWindow) {
  show_red_quarter(main(), device_, engine_->layouts);
  // The main canvas fills the window.
  main().placement->try_write().value()->current = DomRect{0, 0, kW, kH, 0, 0, 0, 0};
  auto ticked = runtime_.block_on(engine_->tick(std::chrono::milliseconds(16), state_));
  ASSERT_TRUE(ticked);
  const Image programme = read((*st().output_buffers->try_read())->texture.texture);
  // (10, 10) is inside the 96 x 54 pixels of the red quad and (150, 80) is outside them. The
  // programme has nothing behind the quad, hence alpha 0 there.
  EXPECT_TRUE(near(programme.at(10, 10), {255, 0, 0, 255}, 3));
  EXPECT_EQ(programme.at(150, 80)[3], 0) << "outside the 960 x 540 quad (a quarter of the output)";
  const PresentedFrame frame = frames_.wait(device_, 1);
  ASSERT_EQ(frame.width, kW);
  const Rgba8 px = pixel(frame, 10, 10);
  // Red and blue are both checked because a mix-up of the RGBA and BGRA orders would swap exactly
  // these two.
  EXPECT_NEAR(px[0], 255, 3) << "red";
  EXPECT_NEAR(px[2], 0, 3);
}

// The window's pictures are kept for reuse by later frames: one the sink still holds is never
// written over, however many it holds.
TEST_F(Compositor, AWindowPictureTheSinkHoldsKeepsItsFrame) {
  show_red_quarter(main(), device_, engine_->layouts);
  main().placement->try_write().value()->current = DomRect{0, 0, kW, kH, 0, 0, 0, 0};
  constexpr int kFrames = 6;
  // The clear colour's blue steps through 20, 60, 100 and so on up to 220, so each picture can be
  // told from the others by one pixel outside the quad.
  for (int i = 0; i < kFrames; ++i) {
    (*engine_->pipeline_state->try_write())->clear_color = {0, 0, (40.0 * i + 20) / 255.0, 1};
    ASSERT_TRUE(runtime_.block_on(engine_->tick(std::chrono::milliseconds(16), state_)));
    const PresentedFrame frame = frames_.wait(device_, static_cast<std::size_t>(i) + 1);
    ASSERT_TRUE(frame.pixels);
    EXPECT_NEAR(pixel(frame, 150, 80)[2], 40 * i + 20, 1) << "frame " << i << " outside the quad: the clear colour";
  }
  // The second pass reads the same six pictures after all have been drawn. Had a held buffer been
  // reused, an early picture would now show a later blue.
  for (int i = 0; i < kFrames; ++i) {
    const PresentedFrame frame = frames_.wait(device_, static_cast<std::size_t>(i) + 1);
    EXPECT_NEAR(pixel(frame, 150, 80)[2], 40 * i + 20, 1) << "frame " << i << " after the later frames";
    EXPECT_TRUE(near(pixel(frame, 10, 10), {255, 0, 0, 255}, 3)) << "frame " << i;
  }
}

TEST_F(Compositor, WithoutGpuTheReportStillGoesOut) {
  auto sink = std::make_shared<studio::InProcessEventSink>();
  int reports = 0;
  sink->listen("frame_info", [&](std::string_view) { ++reports; });
  st().app = sink;
  st().gpu.reset();
  // 1100 ms is more than the second a report needs, so this single tick must send one. It must do
  // so even though the tick itself ends in an error.
  auto ticked = runtime_.block_on(engine_->tick(std::chrono::milliseconds(1100), state_));
  ASSERT_FALSE(ticked);
  EXPECT_EQ(ticked.error().inner().message, "GPU resources not initialized");
  EXPECT_EQ(reports, 1);
}

// Four messages are queued before the handler runs once, so that one run has to apply them all.
// The refused text message in the middle must not keep the scene selection behind it from being
// applied.
TEST_F(Compositor, MessagesAreAppliedInOrderAndAnswered) {
  auto first = sender_->resize(800, 600);
  auto second = sender_->resize(1280, 720);
  auto [tx, rx] = platform::runtime::oneshot<Result<TextMeasurement>>();
  message::UpdateTextSource text;
  text.text = "x";
  text.reply = std::move(tx);
  // `try_send` returns an error when it fails, so an empty result means the message was queued.
  ASSERT_FALSE(sender_->try_send({std::move(text)}));
  auto [ltx, lrx] = platform::runtime::oneshot<Result<void>>();
  ASSERT_FALSE(sender_->try_send({message::SelectScene{"old", {}, {}, std::move(ltx)}}));
  // This has to come before the answers are awaited: nothing else in the test runs the handler,
  // and the waits would not end.
  runtime_.block_on(message_handler(st(), {}));
  EXPECT_TRUE(runtime_.block_on(shared_lib::errors::events::receive_notification(std::move(first))));
  EXPECT_TRUE(runtime_.block_on(shared_lib::errors::events::receive_notification(std::move(second))));
  // The later resize wins, and it is still pending: the handler records the size but does not make
  // it current.
  EXPECT_EQ(st().surface_size->try_read().value()->pending, (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
  auto refused = runtime_.block_on(shared_lib::errors::events::receive_notification(std::move(rx)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind()->inner.error_code, ErrorCode::InvalidType);
  EXPECT_EQ(main().leaving_source_id, "old");
  EXPECT_TRUE(runtime_.block_on(shared_lib::errors::events::receive_notification(std::move(lrx))));
}

TEST_F(Compositor, AClosedQueueAnswersWithItsError) {
  // `SetUp` kept no other copy of the receiver, so this drops the last one and closes the queue.
  st().message_receiver.reset();
  auto reply = sender_->resize(1, 1);
  auto answer = runtime_.block_on(shared_lib::errors::events::receive_notification(std::move(reply)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().inner().message, "Failed to send graphics message, channel closed");
}

TEST_F(Compositor, PlacementScalesAndClampsToTheWindow) {
  st().surface_size->try_write().value()->current = {1600, 1200};
  const CanvasKey key{std::string(kMainCanvas), std::nullopt, std::nullopt};
  struct Case {
    double x, width, expected_x, expected_width;
  };
  // Page units are scaled by 2 here. 790 becomes 1580, which leaves 1600 - 1580 = 20 of the 200
  // wide box; -10 becomes -20 and is moved to 0 with the width of 200 kept.
  for (const Case& c : {Case{790, 100, 1580, 20}, Case{-10, 100, 0, 200}}) {
    CanvasGeometry g;
    g.canvas_box = DomRect{c.x, 0, c.width, 50, 0, 0, 0, 0};
    ASSERT_TRUE(runtime_.block_on(update_canvas_quad(st(), key, g, true)));
    const CanvasPlacement placement = *main().placement->try_read().value();
    EXPECT_EQ(placement.target.x, c.expected_x);
    EXPECT_EQ(placement.target.width, c.expected_width);
    // One millisecond is left to run, so the next step of the placement brings it to its target
    // instead of starting a visible glide.
    EXPECT_EQ(placement.elapsed, placement.duration - std::chrono::milliseconds(1));
  }
  CanvasGeometry none;
  EXPECT_FALSE(runtime_.block_on(upsert_canvas(st(), CanvasKey{"x", std::nullopt, std::nullopt}, none)));
}

// Frames of an unchanged studio are not drawn again; every cause of change draws, an animation
// until it ends. Each period runs as the loop runs it: messages, both pre-ticks, the tick.
class UnchangedFrames : public Compositor {
 protected:
  void SetUp() override {
    Compositor::SetUp();
    show_red_quarter(main(), device_, engine_->layouts);
    // The main canvas fills the window, placed there before.
    CanvasPlacement& placement = *main().placement->try_write().value();
    // Start, current and target agree and the time is used up, so no glide is left over. Otherwise
    // the first periods would draw for a reason the tests did not cause.
    placement.start = placement.current = placement.target = DomRect{0, 0, kW, kH, 0, 0, 0, 0};
    placement.elapsed = placement.duration;
    handler_ = std::make_shared<InputHandler>(InputWindow{}, runtime_.executor());
    // Counts the calls of the media readback hook, to be compared with `periods_`: the two stay
    // equal if the hook runs once a period, drawn or not.
    engine_->read_back_pending = [this](const gpu::Device&) { ++media_readbacks_; };
  }

  // Whether the period drew: the passes stage runs only for a drawn frame.
  bool period() {
    // The count is taken before anything runs, so a passes stage anywhere in the period counts as
    // a drawn frame.
    const auto before = passes();
    runtime_.block_on(message_handler(st(), {}));
    EXPECT_TRUE(runtime_.block_on(engine_->pre_tick(kDt, state_)));
    EXPECT_TRUE(runtime_.block_on(handler_->pre_tick(kDt, state_)));
    EXPECT_TRUE(runtime_.block_on(engine_->tick(kDt, state_)));
    // The render thread completes the window's readback between frames.
    device_.poll(true);
    ++periods_;
    return passes() > before;
  }
  // The periods drawn in a row from now, up to `limit`.
  int drawn_in_a_row(int limit = 40) {
    // The undrawn period that ends the loop has been run as well and is counted in `periods_`. The
    // limit stops an animation that never settles.
    int drawn = 0;
    while (drawn < limit && period()) ++drawn;
    return drawn;
  }
  std::uint64_t passes() const {
    return engine_->timings->totals().count[static_cast<std::size_t>(FrameStage::passes)];
  }
  void queue_input(InputEvent event) {
    // The event waits in the handler's queue until its pre-tick in the next period, as input from
    // the page would.
    runtime_.block_on(input_handler::queue_event(handler_->state()->try_read().value()->queue, std::move(event)));
  }
  Rgba8 programme_at(std::uint32_t x, std::uint32_t y) {
    return read((*st().output_buffers->try_read())->texture.texture).at(x, y);
  }

  static constexpr std::chrono::milliseconds kDt{16};
  std::shared_ptr<InputHandler> handler_;
  int media_readbacks_ = 0;
  int periods_ = 0;
};

TEST_F(UnchangedFrames, AnUnchangedStudioDrawsOnlyItsFirstFrameAndTheMediaStillReadEveryFrame) {
  auto clock = std::make_shared<platform::runtime::ManualClock>();
  // The clock moves only when the test advances it, so the reported rate does not depend on how
  // fast the machine is.
  engine_->clock = clock;
  auto sink = std::make_shared<studio::InProcessEventSink>();
  std::vector<std::string> reports;
  sink->listen("frame_info", [&](std::string_view payload) { reports.emplace_back(payload); });
  st().app = sink;

  ASSERT_TRUE(period()) << "the first frame";
  const PresentedFrame first = frames_.wait(device_, 1);
  EXPECT_NEAR(pixel(first, 10, 10)[0], 255, 3);
  // After 49 unchanged periods the time is 16 + 980 = 996 ms, and the 50th brings it to 1016 ms
  // and the first report: 51 / 1.016 = 50.197. Seventy periods are more than enough to see it.
  for (int i = 0; i < 70; ++i) {
    clock->advance(std::chrono::milliseconds(20));
    ASSERT_FALSE(period()) << "unchanged period " << i;
  }
  device_.poll(true);
  EXPECT_EQ(frames_.count(), 1u) << "the window keeps its picture";
  EXPECT_TRUE(near(programme_at(10, 10), {255, 0, 0, 255}, 3)) << "the programme keeps its picture";
  EXPECT_EQ(media_readbacks_, periods_) << "the recorder and the outputs read the programme every frame";
  // 51 frames in 16 ms + 50 x 20 ms.
  ASSERT_FALSE(reports.empty());
  EXPECT_THAT(reports[0], ::testing::StartsWith("{\"fps\":50.19")) << "undrawn frames are frames of the loop";
}

TEST_F(UnchangedFrames, EachCauseOfChangeDrawsAndAnAnimationUntilItEnds) {
  std::atomic<bool> new_picture{false};
  engine_->upload_pending = [this, &new_picture](const gpu::Queue& queue) {
    // The exchange clears the flag, so the upload happens once. Returning true each time would
    // make every later period draw.
    if (!new_picture.exchange(false)) return false;
    const std::vector<std::uint8_t> green(960 * 540 * 4, 0);
    std::vector<std::uint8_t> bytes = green;
    for (std::size_t i = 0; i < bytes.size(); i += 4) bytes[i + 1] = bytes[i + 3] = 255;  // B, G, R, A
    queue.write_texture({main().resources.at("S").texture, 0, {}}, std::as_bytes(std::span(bytes)), {0, 4 * 960, 540},
                        {960, 540, 1});
    return true;
  };
  auto fade = [](std::uint64_t ms) {
    studio::Transition t;
    t.duration = ms;
    return t;
  };
  const CanvasKey main_key{std::string(kMainCanvas), std::nullopt, std::nullopt};
  // The edges are spelled out to match the box (right 10 + 100 = 110, bottom 50, left 10), because
  // the glide's end is compared with this whole rectangle.
  const DomRect moved{10, 0, 100, 50, 0, 110, 50, 10};
  struct Case {
    std::string cause;
    std::function<void()> apply;
    int drawn;                    // periods drawn in a row, from the one that takes the change
    std::function<void()> shown;  // what the last frame drawn shows
  };
  // The cases run in order on one studio and build on each other: the second moves the node to the
  // right half, so the later ones look for it at x = 100 instead of 10.
  const std::vector<Case> cases = {
      {"a message refreshing a node", [&] { (void)sender_->refresh_node_uniform("n"); }, 1, [] {}},
      {"the studio document written without a message", [&] { doc().graph.nodes.at("n").graphics->x = 960; }, 1,
       [&] {
         // x = 960 in the document is pixel 96 of 192, so pixel 10 is now empty and pixel 100 is
         // covered.
         EXPECT_EQ(programme_at(10, 10)[3], 0) << "moved away";
         EXPECT_TRUE(near(programme_at(100, 10), {255, 0, 0, 255}, 3)) << "moved to the right half";
       }},
      {"a source's new picture uploaded", [&] { new_picture = true; }, 1,
       [&] { EXPECT_TRUE(near(programme_at(100, 10), {0, 255, 0, 255}, 3)) << "the new picture"; }},
      // 16 ms of 100 a period: 7 periods to reach the end, a fade that hides the node.
      {"a node's transition, until it ends",
       [&] { (void)sender_->update_nodes({studio::NodeTransition{"n", fade(100)}}); }, 7,
       [&] { EXPECT_EQ(programme_at(100, 10)[3], 0) << "the fade's end"; }},
      // The frame that draws the leaving scene's end drops it; the next one is drawn without it.
      {"a leaving scene, until it is dropped",
       [&] {
         // The leaving scene has to exist in the document as a source. Its 50 ms fade takes 4
         // periods of 16 ms, and the frame without it makes 5.
         doc().graph.sources.emplace("old", scene("old"));
         auto [tx, rx] = platform::runtime::oneshot<Result<void>>();
         ASSERT_FALSE(sender_->try_send({message::SelectScene{"old", {{"old", fade(50)}}, {}, std::move(tx)}}));
       },
       5, [&] { EXPECT_FALSE(main().leaving_source_id); }},
      // A 50 ms glide: 4 periods start inside it.
      {"the main canvas moved by the page, while it glides",
       [&] {
         CanvasCoordinates coords;
         // The viewport equals the window's size, so the page's coordinates carry over one to one
         // and the box can be compared unscaled.
         coords.viewport = Size2D{kW, kH};
         coords.canvas_box = moved;
         queue_input(InputEvent::resized(ElementResizedPayload{main_key, coords}));
       },
       4, [&] { EXPECT_EQ(main().placement->try_read().value()->current, moved) << "the glide's end"; }},
      {"a resize of the window", [&] { (void)sender_->resize(96, 54); }, 1,
       [&] { EXPECT_TRUE(frames_.wait_sized(96, 54)) << "a window frame of the new size"; }},
  };
  ASSERT_TRUE(period()) << "the first frame";
  // The studio must be at rest before the first case, or its count would include frames drawn for
  // another reason.
  ASSERT_FALSE(period());
  for (const Case& c : cases) {
    c.apply();
    EXPECT_EQ(drawn_in_a_row(), c.drawn) << c.cause;
    c.shown();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(period()) << c.cause << ": unchanged again";
  }
  EXPECT_EQ(media_readbacks_, periods_);
}

TEST_F(Compositor, QuadsAreReplacedOnlyWhenTheyChange) {
  auto quad = gpu_pipeline::create_image_quad("q", device_, queue_, engine_->layouts.texture, 8, 8, {1, 1, 1});
  // Six vertices do not make up whole quads of four, so the call is refused and the quad keeps the
  // four it had.
  EXPECT_FALSE(canvas_state::create_quad_buffers(quad, std::vector<gpu_pipeline::QuadVertex>(6), device_));
  EXPECT_EQ(quad.vertices.size(), 4u);
  // Lets finished work release its objects before they are counted, so the comparison below sees
  // just what the call itself creates.
  device_.poll(true);
  const auto before = platform::gpu::testing::object_counts(device_);
  // Passing the same vertices again succeeds without a new buffer, as the unchanged buffer count
  // shows.
  ASSERT_TRUE(canvas_state::create_quad_buffers(quad, quad.vertices, device_));
  device_.poll(true);
  EXPECT_EQ(platform::gpu::testing::object_counts(device_).buffers, before.buffers);
  auto glyphs = gpu_pipeline::quad_vertices(8, 8);
  std::vector<gpu_pipeline::QuadVertex> ten;
  for (int i = 0; i < 10; ++i)
    for (auto v : glyphs) {
      // Each of the ten quads lies one depth step behind the one before, so the forty vertices
      // span ten layers, and the quad's own step must grow to ten times the basic one.
      v.position[2] = -static_cast<float>(i) * gpu_pipeline::kDepthStep;
      ten.push_back(v);
    }
  ASSERT_TRUE(canvas_state::create_quad_buffers(quad, ten, device_));
  EXPECT_NEAR(quad.depth_step, 10 * gpu_pipeline::kDepthStep, 1e-12);
}

}  // namespace
}  // namespace graphics_engine::testing
