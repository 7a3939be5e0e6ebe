// The canvas input handler: real "graphics-input" JSON emitted through a display-less shell into
// the real compositor state on llvmpipe, with a fake media stream manager that answers "Video
// stream not found" for cameras whose stream does not exist yet.

#include "fixture.hpp"
#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/graphics_engine_state/frame.hpp"
#include "graphics_engine/input_handler.hpp"
#include "platform/log/capture.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/testing/test_context.hpp"

#include <atomic>

namespace graphics_engine::testing {
namespace {

namespace studio = shared_lib::studio;
namespace mse = shared_lib::media_stream::events::media_state_events;
using namespace std::chrono_literals;
using platform::shell::testing::RunningShell;
using platform::shell::testing::wait_until;

constexpr std::uint32_t kSurfaceW = 1600, kSurfaceH = 1200;  // twice the 800 x 600 page

// Every camera gets a stream id, so whether its stream is requested depends only on the mute flag
// and the error.
studio::Source camera(const std::string& id, bool muted, bool errored) {
  studio::DevicesSource d;
  d.id = id;
  d.stream_id = "stream-" + id;
  studio::VideoSourceData video;
  video.width = 1280;
  video.height = 720;
  video.mute = muted;
  d.video = video;
  if (errored) d.error = studio::SourceError::DeviceRemovedError;
  return studio::Source{d};
}

// Derives the four edges from origin and size as a browser rectangle does: box(10, 20, 100, 50)
// has right 110 and bottom 70. The doubled braces are fmt's escape for literal ones.
std::string box(double x, double y, double w, double h) {
  return fmt::format(R"({{"x":{},"y":{},"width":{},"height":{},"top":{},"right":{},"bottom":{},"left":{}}})", x, y, w,
                     h, y, x + w, y + h, x);
}
// Leaves out nodeId, which matches the empty node in the keys that canvas() looks up.
std::string key_json(const std::string& canvas, const std::string& source) {
  return fmt::format(R"({{"canvasId":"{}","sourceId":"{}"}})", canvas, source);
}
// The viewport is always 800 x 600, so a box grows by exactly 2 on the 1600 x 1200 surface.
std::string element(const std::string& type, const std::string& key, const std::string& rect) {
  return fmt::format(R"({{"type":"{}","key":{},"coords":{{"viewport":{{"width":800,"height":600}},"canvasBox":{}}}}})",
                     type, key, rect);
}
std::string destroyed(const std::string& key) {
  return fmt::format(R"({{"type":"elementDestroyed","key":{}}})", key);
}

// The box a placement should have on the surface, from the same page units that box() takes:
// scaled(10, 20, 100, 50) has origin (20, 40), size 200 x 100, right 220 and bottom 140.
DomRect scaled(double x, double y, double w, double h) { return DomRect{2 * x, 2 * y, 2 * w, 2 * h, 2 * y, 2 * (x + w), 2 * (y + h), 2 * x}; }

// Drives the handler from end to end. send() emits JSON from the page and waits until the parsed
// events are queued, frame() runs one pre_tick that applies them, and the test then reads the
// engine state. The scene holds one image with a texture and three cameras without one, which
// gives the tests each display state they need.
class InputHandlerTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // The runtime has to run before the media server is spawned on it and before the handler is
    // registered through block_on.
    runtime_.start();
    auto [tx, rx] = platform::runtime::unbounded_channel<mse::MediaStreamCommand>();
    media_.media_stream = tx;
    runtime_.spawn(serve(std::move(rx)));

    GraphicsEngine::Options options;
    options.device = device_;
    options.queue = queue_;
    engine_ = std::make_shared<GraphicsEngine>(std::move(options));
    state_ = std::make_shared<platform::runtime::RwLock<GraphicsEngineState>>();
    auto& st = **state_->try_write();
    st.gpu = GpuResources{device_, queue_, adapter_, engine_->layouts.texture, engine_->layouts};
    // The surface is twice the page in both directions; the expected placements rest on this
    // ratio.
    st.surface_size->try_write().value()->current = {kSurfaceW, kSurfaceH};
    CanvasState main;
    main.key = CanvasKey{std::string(kMainCanvas), std::nullopt, std::nullopt};
    main.media_events = media_;
    // The document is filled as a local value and moved behind its lock only when complete.
    studio::StudioState doc;
    doc.settings.active_scene_id = "A";
    studio::SceneSource scene;
    scene.id = "A";
    scene.width = 1920;
    scene.height = 1080;
    doc.graph.sources.emplace("A", studio::Source{scene});
    for (const auto& source : {image("img", 1920, 1080), camera("cam-muted", true, false), camera("cam-error", true, true),
                               camera("cam-wait", false, false)}) {
      doc.graph.sources.emplace(source.id(), source);
    }
    const studio::Node node = studio::Node::for_source(image("img", 1920, 1080), "A", 0);
    // Kept for the inspector tests, which have to name a node that exists in the active scene.
    node_id_ = node.id;
    doc.graph.insert_node(node);
    main.studio = std::make_shared<platform::runtime::RwLock<studio::StudioState>>(std::move(doc));
    // Only the image has a texture on the main canvas. A preview of it can therefore be ready at
    // once, while the cameras have nothing to show.
    main.resources["img"] =
        gpu_pipeline::create_image_quad("img", device_, queue_, engine_->layouts.texture, 1920, 1080, {1, 0, 0});
    st.canvases.emplace(main.key, std::move(main));

    handler_ = std::make_shared<InputHandler>(InputWindow{&shell_.shell(), "main"}, runtime_.executor());
    // Registration comes last, once the state the handler works on is complete; from here on
    // emitted payloads are heard.
    ASSERT_TRUE(runtime_.block_on(handler_->on_register(state_, runtime_.executor())));
  }
  void TearDown() override {
    media_.media_stream.reset();
    runtime_.stop();
  }

  // Answers every video texture request as a manager whose stream is not built yet.
  boost::asio::awaitable<void> serve(platform::runtime::MpscReceiver<mse::MediaStreamCommand> rx) {
    for (;;) {
      auto command = co_await rx.receive();
      // An empty result means the channel is closed, which ends the coroutine.
      if (!command) co_return;
      auto* request = std::get_if<mse::RequestVideoTexture>(&*command);
      // Other commands are ignored without a reply; only texture requests are counted and
      // answered.
      if (!request) continue;
      ++texture_requests_;
      request->reply.send(shared_lib::errors::ApplicationError::generic(shared_lib::errors::ErrorCode::NotFound,
                                                                         "Video stream not found"));
    }
  }

  GraphicsEngineState& st() { return **state_->try_write(); }
  // Gives null for a canvas that does not exist, which several tests expect. The key has no node,
  // as in key_json().
  CanvasState* canvas(const std::string& canvas_id, const std::string& source) {
    auto it = st().canvases.find(CanvasKey{canvas_id, source, std::nullopt});
    return it == st().canvases.end() ? nullptr : &it->second;
  }
  // Returns a copy, so a test can compare it after later frames have moved the canvas.
  CanvasPlacement placement(const CanvasState& c) { return *c.placement->try_read().value(); }
  InputHandlerState& handler_state() { return **handler_->state()->try_write(); }
  std::size_t queued() { return handler_state().queue->queued.load(); }

  // Emits each payload as the main window's page would and waits until the handler holds them.
  void send(const std::vector<std::string>& payloads, std::size_t expect_queued) {
    for (const auto& p : payloads) ASSERT_TRUE(shell_.shell().emit_from("main", "graphics-input", p));
    // Payloads reach the queue asynchronously, so without this wait a frame could run before they
    // arrive.
    ASSERT_TRUE(wait_until([&] { return queued() == expect_queued; })) << "queued " << queued();
  }
  // The total is worked out before anything is emitted, and it assumes that every payload is valid
  // and finds room.
  void send(const std::vector<std::string>& payloads) { send(payloads, queued() + payloads.size()); }
  // Blocks until pre_tick is done, so the effects of the frame can be read right after it. The
  // time step drives the glide, with no real waiting.
  Result<void> frame(std::chrono::nanoseconds dt = 16ms) { return runtime_.block_on(handler_->pre_tick(dt, state_)); }

  // Keeps only the handler's own warnings, so messages from other parts of the engine cannot
  // disturb the counts.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& r : capture_.records()) {
      if (r.target == "graphics_engine::input_handler" && r.level == spdlog::level::warn) out.push_back(r.message);
    }
    return out;
  }

  // Declared first, so it is built before the members below and destroyed after them, and their
  // log lines are captured too.
  platform::log::ScopedCapture capture_;
  platform::runtime::Runtime runtime_{{2, 1, "input"}};
  RunningShell shell_;
  MediaEventsHandle media_;
  // Atomic because the media server counts on the runtime's threads while the test reads.
  std::atomic<int> texture_requests_{0};
  std::shared_ptr<GraphicsEngine> engine_;
  EngineStateHandle state_;
  std::shared_ptr<InputHandler> handler_;
  std::string node_id_;  // the image's node in scene A
};

TEST_F(InputHandlerTest, CreatedPreviewsTakeTheirSourcesStateAndJumpToTheirBox) {
  EXPECT_EQ(handler_->id(), "InputHandler_main");
  // One preview for each display state: the image has a texture, two cameras are held back by mute
  // or error, and the last one still lacks its stream.
  send({element("elementCreated", key_json("p1", "img"), box(10, 20, 100, 50)),
        element("elementCreated", key_json("p2", "cam-muted"), box(0, 0, 80, 60)),
        element("elementCreated", key_json("p3", "cam-error"), box(0, 0, 80, 60)),
        element("elementCreated", key_json("p4", "cam-wait"), box(0, 0, 80, 60))});
  ASSERT_TRUE(frame());
  struct Expect {
    std::string canvas, source;
    DisplayState state;
    bool has_texture;
  };
  // The errored camera is muted as well, so p3 also shows that the device error takes precedence
  // over the mute.
  for (const Expect& e : {Expect{"p1", "img", DisplayState::Ready, true},
                          Expect{"p2", "cam-muted", DisplayState::Muted, false},
                          Expect{"p3", "cam-error", DisplayState::DeviceError, false},
                          Expect{"p4", "cam-wait", DisplayState::WaitingForTexture, false}}) {
    const CanvasState* c = canvas(e.canvas, e.source);
    ASSERT_NE(c, nullptr) << e.canvas;
    EXPECT_EQ(c->display_state, e.state) << e.canvas;
    EXPECT_EQ(c->resources.contains(e.source), e.has_texture) << e.canvas;
  }
  // The request goes out beside the frame, which does not wait for it.
  EXPECT_TRUE(wait_until([&] { return texture_requests_.load() >= 1; }));
  EXPECT_EQ(texture_requests_.load(), 1) << "only the camera that is neither muted nor errored asks for a stream";
  // A new canvas is placed at once: the same frame's glide reaches the scaled box.
  const CanvasPlacement p1 = placement(*canvas("p1", "img"));
  EXPECT_EQ(p1.target, scaled(10, 20, 100, 50));
  EXPECT_EQ(p1.current, p1.target);
  // A missing stream is not a failed upsert: the canvas exists and waits for its texture, so
  // nothing is retried or logged.
  EXPECT_TRUE(handler_state().pending_retries.empty());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(InputHandlerTest, AResizedCanvasGlidesOverFiftyMillisecondsAndOnlyTheLastReportCounts) {
  send({element("elementCreated", key_json("p", "img"), box(0, 0, 100, 100))});
  ASSERT_TRUE(frame());
  // Both reports land in the same frame. The first has a very different box, so any use of it
  // would show in start or target.
  send({element("elementResized", key_json("p", "img"), box(500, 500, 10, 10)),
        element("elementResized", key_json("p", "img"), box(100, 50, 200, 100))});
  const DomRect from = scaled(0, 0, 100, 100), to = scaled(100, 50, 200, 100);
  // The expected box after the fraction t of the glide. Every field is interpolated by itself, the
  // edges included.
  auto at = [&](double t) {
    auto lerp = [t](double a, double b) { return a + (b - a) * t; };
    return DomRect{lerp(from.x, to.x),         lerp(from.y, to.y),     lerp(from.width, to.width),
                   lerp(from.height, to.height), lerp(from.top, to.top), lerp(from.right, to.right),
                   lerp(from.bottom, to.bottom), lerp(from.left, to.left)};
  };
  struct Step {
    std::chrono::nanoseconds dt;
    double t;
  };
  // The steps add up against a glide of 50 ms: 10 / 50 = 0.2, 25 / 50 = 0.5, 50 / 50 = 1, and 90
  // ms stays at 1. As x goes from 0 to 200, it reads 40, 100, 200 and 200.
  for (const Step& s : {Step{10ms, 0.2}, Step{15ms, 0.5}, Step{25ms, 1.0}, Step{40ms, 1.0}}) {
    ASSERT_TRUE(frame(s.dt));
    const CanvasPlacement p = placement(*canvas("p", "img"));
    EXPECT_EQ(p.target, to);
    // The start stays fixed during the glide, so the path is a straight line and not a step from
    // wherever the last frame ended.
    EXPECT_EQ(p.start, from) << "the earlier report of the frame never became a target";
    const DomRect expected = at(s.t);
    EXPECT_DOUBLE_EQ(p.current.x, expected.x) << s.t;
    EXPECT_DOUBLE_EQ(p.current.width, expected.width) << s.t;
    EXPECT_DOUBLE_EQ(p.current.bottom, expected.bottom) << s.t;
  }
  // The geometry keeps page units and jumps at once; only the placement is scaled to the surface
  // and glides.
  EXPECT_EQ(canvas("p", "img")->geometry.canvas_box, (DomRect{100, 50, 200, 100, 50, 300, 150, 100}));
}

TEST_F(InputHandlerTest, ReportsEnterTheQueueInTheOrderTheyArrived) {
  send({element("elementCreated", key_json("p", "img"), box(0, 0, 10, 10))});
  ASSERT_TRUE(frame());
  std::vector<std::string> moves;
  // Sixty reports fit into the queue together, each with its own x, so the final target tells
  // which one was applied last.
  for (int i = 1; i <= 60; ++i) moves.push_back(element("elementResized", key_json("p", "img"), box(i, 0, 10, 10)));
  send(moves);
  ASSERT_TRUE(frame());
  // Report 60 has x = 60, which is 120 on the surface; any other value would mean that reports
  // overtook each other.
  EXPECT_EQ(placement(*canvas("p", "img")).target, scaled(60, 0, 10, 10)) << "the last report wins";
}

TEST_F(InputHandlerTest, APanelClipsItsElementsAndCollapsesThoseOutOfSight) {
  // All four canvases start out the same, so their differences below come from the panel alone.
  send({element("elementCreated", key_json("half", "img"), box(0, 0, 100, 100)),
        element("elementCreated", key_json("out", "img"), box(0, 0, 100, 100)),
        element("elementCreated", key_json("edge", "img"), box(0, 0, 100, 100)),
        element("elementCreated", key_json("whole", "img"), box(0, 0, 100, 100))});
  ASSERT_TRUE(frame());
  // The panel covers x from 50 to 450 and y from 0 to 300 on the page.
  const std::string panel_box = box(50, 0, 400, 300);
  auto member = [](const std::string& canvas, const std::string& rect) {
    return fmt::format(R"({{"key":{},"canvasBox":{}}})", key_json(canvas, "img"), rect);
  };
  // "half" spans x 0 to 100 and loses its first 50. "out" starts at 600, beyond the panel, and
  // "edge" starts exactly at its right side, 450, where nothing is visible. "whole" lies inside.
  send({fmt::format(R"({{"type":"elementsPanelScrolled","id":"list","viewport":{{"width":800,"height":600}},)"
                    R"("panelBox":{},"elements":[{},{},{},{},{}]}})",
                    panel_box, member("half", box(0, 100, 100, 50)), member("out", box(600, 0, 100, 100)),
                    member("edge", box(450, 0, 100, 100)), member("whole", box(100, 100, 100, 100)),
                    member("never-created", box(100, 100, 100, 100)))});
  // Shorter than the 50 ms glide, so a canvas that is already at its target after this frame did
  // not glide there.
  ASSERT_TRUE(frame(20ms));

  const CanvasState* half = canvas("half", "img");
  EXPECT_EQ(half->geometry.uv_rect, (std::array<float, 4>{0.5f, 0.0f, 1.0f, 1.0f})) << "the left half is cut off";
  EXPECT_EQ(placement(*half).target, scaled(50, 100, 50, 50));
  // The stored box is the visible part, x 50 to 100, and not the element's full 100 pixels.
  EXPECT_EQ(half->geometry.canvas_box, (DomRect{50, 100, 50, 50, 100, 100, 150, 50}));
  for (const std::string name : {"out", "edge"}) {
    const CanvasPlacement p = placement(*canvas(name, "img"));
    EXPECT_EQ(p.target, DomRect{}) << name;
    // An element out of sight skips the glide; otherwise it would still be seen shrinking for some
    // frames.
    EXPECT_EQ(p.current, DomRect{}) << name << ": collapsed at once";
  }
  const CanvasState* whole = canvas("whole", "img");
  EXPECT_EQ(whole->geometry.uv_rect, (std::array<float, 4>{0, 0, 1, 1}));
  EXPECT_EQ(placement(*whole).target, scaled(100, 100, 100, 100));
  EXPECT_EQ(canvas("never-created", "img"), nullptr) << "panels never create canvases";
}

TEST_F(InputHandlerTest, ADestroyedElementsCanvasStaysAsAOneByOneBoxAndAKeyWithoutCanvasIsSkipped) {
  send({element("elementCreated", key_json("gone", "img"), box(10, 10, 100, 100))});
  ASSERT_TRUE(frame());
  // Created and destroyed in one frame, whichever first; and a key naming neither node nor
  // source, with no canvas, amid them.
  send({destroyed(key_json("gone", "img")), destroyed(R"({"canvasId":"nameless"})"),
        element("elementCreated", key_json("brief", "img"), box(0, 0, 50, 50)), destroyed(key_json("brief", "img")),
        destroyed(key_json("never", "img"))});
  ASSERT_TRUE(frame());
  // Only width and height are set, 1 * 2 = 2 on the surface. The edges stay 0 and do not follow
  // from the size.
  const DomRect one_by_one{0, 0, 2, 2, 0, 0, 0, 0};  // 1 x 1 of the 800 x 600 page on the surface
  for (const std::string name : {"gone", "brief"}) {
    // The canvas stays in the map after its element is gone; only its box shrinks.
    ASSERT_NE(canvas(name, "img"), nullptr) << name;
    EXPECT_EQ(placement(*canvas(name, "img")).target, one_by_one) << name;
  }
  EXPECT_EQ(canvas("never", "img"), nullptr) << "destroying an element never creates its canvas";
  EXPECT_EQ(st().canvases.count(CanvasKey{"nameless", std::nullopt, std::nullopt}), 0u);
  // Skipping the nameless key and the unknown canvas counts as normal and is not logged.
  EXPECT_TRUE(warnings().empty());
}

TEST_F(InputHandlerTest, AFailedUpsertIsRetriedEveryFrameUntilItSucceedsOrItsElementIsDestroyed) {
  // Neither the document nor the main canvas knows this source yet, so the upsert has to fail.
  const std::string late = key_json("late", "late-image");
  send({element("elementCreated", late, box(0, 0, 100, 100))});
  const std::string warning =
      R"(Failed to upsert canvas CanvasKey { canvas_id: "late", source_id: Some("late-image"), node_id: None }, retrying next tick)";
  // The frame itself succeeds: a failed upsert is only logged and kept for later.
  ASSERT_TRUE(frame());
  EXPECT_EQ(warnings(), std::vector<std::string>{warning});
  ASSERT_TRUE(frame()) << "the UI sends nothing more";
  // The second warning comes from the stored retry alone, because no event was sent between the
  // two frames.
  EXPECT_EQ(warnings(), (std::vector<std::string>{warning, warning}));
  // Failing again keeps the one entry and does not add another.
  EXPECT_EQ(handler_state().pending_retries.size(), 1u);

  // The source arrives: the next frame creates the canvas with the stored coordinates.
  {
    // The inner scope gives the document's lock back before the next frame needs the document.
    auto doc = main_canvas(st())->studio->try_write();
    (*doc)->graph.sources.emplace("late-image", image("late-image", 1920, 1080));
  }
  // The retry needs both the source in the document and its texture on the main canvas to give a
  // ready copy.
  main_canvas(st())->resources["late-image"] =
      gpu_pipeline::create_image_quad("late-image", device_, queue_, engine_->layouts.texture, 1920, 1080, {0, 1, 0});
  ASSERT_TRUE(frame());
  ASSERT_NE(canvas("late", "late-image"), nullptr);
  // The box comes from the first event, which was stored along with the retry.
  EXPECT_EQ(placement(*canvas("late", "late-image")).target, scaled(0, 0, 100, 100));
  EXPECT_TRUE(handler_state().pending_retries.empty());
  EXPECT_EQ(warnings().size(), 2u);

  // A pending retry whose element goes away is dropped, once per destroyed event.
  send({element("elementCreated", key_json("doomed", "nowhere"), box(0, 0, 10, 10))});
  ASSERT_TRUE(frame());
  // Forgets the failure just logged, so that the next check sees only what the destroyed event
  // causes.
  capture_.clear();
  send({destroyed(key_json("doomed", "nowhere"))});
  ASSERT_TRUE(frame());
  // The retry is removed before it is tried again: there is one message about the drop and no
  // further failed upsert.
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            R"(Retried canvas CanvasKey { canvas_id: "doomed", source_id: Some("nowhere"), node_id: None } was destroyed)"});
  EXPECT_TRUE(handler_state().pending_retries.empty());
  ASSERT_TRUE(frame());
  EXPECT_EQ(warnings().size(), 1u) << "no retry left";
}

TEST_F(InputHandlerTest, ABadPayloadIsLoggedAndDroppedWhileTheGoodOnesAroundItApply) {
  // The key object is closed but the event's own object is not, so the reader runs into the end of
  // the text.
  const std::string long_bad = R"({"type":"elementDestroyed","key":{"canvasId":")" + std::string(600, 'x') + "\"}";
  // The totals are 1 here and 2 below, because the two bad payloads in between never enter the
  // queue.
  send({element("elementCreated", key_json("before", "img"), box(0, 0, 10, 10))}, 1);
  ASSERT_TRUE(shell_.shell().emit_from("main", "graphics-input", R"({"type":"ElementResized"})"));
  ASSERT_TRUE(shell_.shell().emit_from("main", "graphics-input", long_bad));
  send({element("elementCreated", key_json("after", "img"), box(0, 0, 10, 10))}, 2);
  ASSERT_TRUE(frame());
  EXPECT_NE(canvas("before", "img"), nullptr);
  EXPECT_NE(canvas("after", "img"), nullptr);
  const auto logged = warnings();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0],
            "Failed to parse input event: unknown variant `ElementResized`, expected one of `elementResized`, "
            "`elementCreated`, `elementDestroyed`, `elementsPanelScrolled`, `inspectorPreviewUpdated` at line 1 "
            "column 24, {\"type\":\"ElementResized\"}");
  // The column equals the full length of the payload, while the quoted text stops after 512 bytes
  // and ends in three dots.
  EXPECT_EQ(logged[1], "Failed to parse input event: EOF while parsing an object at line 1 column " +
                           std::to_string(long_bad.size()) + ", " + long_bad.substr(0, 512) + "...");
}

TEST_F(InputHandlerTest, TheInspectorPreviewFollowsItsNodeAndIsCutAtTheSurface) {
  const std::string node_id = node_id_;
  // An empty rectangle leaves out the coords member, which asks for the preview to be cleared.
  auto preview = [&](const std::string& node, const std::string& rect) {
    return fmt::format(R"({{"type":"inspectorPreviewUpdated","nodeId":"{}"{}}})", node,
                       rect.empty() ? "" : R"(,"coords":{"viewport":{"width":800,"height":600},"canvasBox":)" + rect + "}");
  };
  // Copies the optional out, so each call shows the state after the latest frame.
  auto current = [&]() { return *main_canvas(st())->inspector_preview->try_read().value(); };

  send({preview(node_id, box(-10, 500, 200, 200))});
  ASSERT_TRUE(frame());
  ASSERT_TRUE(current());
  EXPECT_EQ(current()->node_id, node_id);
  // x below 0 becomes 0 without shortening the width; the height is cut at the bottom edge.
  EXPECT_EQ(current()->rect, (DomRect{0, 1000, 400, 200, 1000, 380, 1400, -20}));

  struct Step {
    std::string payload;
    bool still_shown;
  };
  // The steps build on each other: clearing another node and showing an unknown one both leave the
  // current preview alone, and only clearing its own node removes it.
  for (const Step& s : {Step{preview("other-node", ""), true}, Step{preview("unknown", box(0, 0, 10, 10)), true},
                        Step{preview(node_id, ""), false}}) {
    send({s.payload});
    ASSERT_TRUE(frame());
    EXPECT_EQ(current().has_value(), s.still_shown) << s.payload;
  }
  send({preview(node_id, box(0, 0, 10, 10))});
  ASSERT_TRUE(frame());
  ASSERT_TRUE(current());
  // In one frame, in arrival order: the node is cleared, then shown again.
  send({preview(node_id, ""), preview(node_id, box(400, 300, 10, 10))});
  ASSERT_TRUE(frame());
  ASSERT_TRUE(current());
  // The page box at (400, 300) with size 10 x 10 is doubled in every field and lies inside the
  // surface, so nothing is cut.
  EXPECT_EQ(current()->rect, (DomRect{800, 600, 20, 20, 600, 820, 620, 800}));
}

TEST_F(InputHandlerTest, AFailedQuadUpdateEndsTheFrameAndDropsItsOtherEvents) {
  send({element("elementCreated", key_json("p", "img"), box(0, 0, 100, 100))});
  ASSERT_TRUE(frame());
  // Without GPU resources the quad of a resized canvas cannot be rebuilt, which makes the update
  // fail.
  st().gpu.reset();
  send({element("elementResized", key_json("p", "img"), box(5, 5, 10, 10)),
        element("elementCreated", key_json("q", "img"), box(0, 0, 10, 10))});
  // Unlike a failed upsert, this error is returned to the caller of the frame.
  auto failed = frame();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().inner().message, "GPU resources not initialized");
  st().gpu = GpuResources{device_, queue_, adapter_, engine_->layouts.texture, engine_->layouts};
  // The queue was emptied by the failed frame, so this one succeeds with nothing to apply.
  ASSERT_TRUE(frame());
  EXPECT_EQ(canvas("q", "img"), nullptr) << "the failed frame's events are lost";
  // The new target was not stored either: the canvas keeps its box from the first frame.
  EXPECT_EQ(placement(*canvas("p", "img")).target, scaled(0, 0, 100, 100));
}

TEST_F(InputHandlerTest, AFullQueueHoldsItsSendersWithoutTheHandlersLock) {
  std::vector<std::string> payloads;
  for (int i = 0; i < 150; ++i) {
    payloads.push_back(element("elementCreated", key_json("c" + std::to_string(i), "img"), box(i, 0, 10, 10)));
  }
  // Waits for the capacity and not for 150: the remaining 50 senders are held until a frame makes
  // room. Reading the count takes the handler's lock, which works only if the waiting senders do
  // not hold it.
  send(payloads, kInputQueueCapacity);
  ASSERT_TRUE(frame());
  // The main canvas plus one for each queued event. Events that move up while the frame runs are
  // left for the next one.
  EXPECT_EQ(st().canvases.size(), 1 + kInputQueueCapacity) << "a frame applies what was queued when it began";
  // The places freed by the frame let the other 150 - 100 = 50 in.
  ASSERT_TRUE(wait_until([&] { return queued() == 50; }));
  ASSERT_TRUE(frame());
  EXPECT_EQ(st().canvases.size(), 151u);
}

TEST_F(InputHandlerTest, OnlyTheMainWindowsReportsAreHeardAndOnlyWhileListening) {
  ASSERT_TRUE(shell_.shell().emit_from("panel-x", "graphics-input",
                                       element("elementCreated", key_json("from-panel", "img"), box(0, 0, 10, 10))));
  // Stopping removes the listener, and its id is cleared with it.
  ASSERT_TRUE(runtime_.block_on(handler_->on_tick_stop(state_)));
  EXPECT_FALSE(handler_state().listener_id);
  ASSERT_TRUE(shell_.shell().emit_from("main", "graphics-input",
                                       element("elementCreated", key_json("unheard", "img"), box(0, 0, 10, 10))));
  // Registering again after a stop works, and what was emitted in between is not delivered later.
  ASSERT_TRUE(runtime_.block_on(handler_->on_register(state_, runtime_.executor())));
  // The total of 1 fits only if neither the other window's report nor the unheard one was queued.
  send({element("elementCreated", key_json("heard", "img"), box(0, 0, 10, 10))}, 1);
  ASSERT_TRUE(frame());
  EXPECT_NE(canvas("heard", "img"), nullptr);
  EXPECT_EQ(canvas("unheard", "img"), nullptr);
  EXPECT_EQ(canvas("from-panel", "img"), nullptr);
}

TEST(PanelClip, VisibleFractionsByTable) {
  // The four numbers are the left, top, right and bottom bounds of the visible part, as fractions
  // of the element.
  struct Case {
    DomRect element;
    std::optional<std::array<float, 4>> uv;  // none: out of sight
  };
  // Spans 100 to 300 on both axes.
  const DomRect panel{100, 100, 200, 200, 100, 300, 300, 100};
  // A cut is measured from the element's own start. For the first case that is (100 - 50) / 100 =
  // 0.5 as the left bound, for the second (300 - 250) / 100 = 0.5 as the right bound.
  const Case cases[] = {
      {{50, 150, 100, 50, 150, 150, 200, 50}, std::array<float, 4>{0.5f, 0, 1, 1}},      // left half cut
      {{250, 150, 100, 50, 150, 350, 200, 250}, std::array<float, 4>{0, 0, 0.5f, 1}},    // right half cut
      {{150, 50, 50, 100, 50, 200, 150, 150}, std::array<float, 4>{0, 0.5f, 1, 1}},      // top half cut
      {{150, 150, 50, 50, 150, 200, 200, 150}, std::array<float, 4>{0, 0, 1, 1}},        // inside
      {{300, 150, 50, 50, 150, 350, 200, 300}, std::nullopt},                            // touches the right edge
      {{0, 0, 50, 50, 0, 50, 50, 0}, std::nullopt},                                      // wholly outside
      {{std::nan(""), 150, 50, 50, 150, 200, 200, 150}, std::array<float, 4>{0, 0, 1, 1}},  // NaN x: the panel's
  };
  for (const Case& c : cases) {
    PanelElementCoordinates e{CanvasKey{"k", std::nullopt, std::nullopt}, c.element, {}};
    PanelCoordinates p{"p", {800, 600}, panel, {}};
    const auto clipped = input_handler::clip_to_panel(e, p);
    // Whether a result exists is asserted first, since both sides are dereferenced below.
    ASSERT_EQ(clipped.has_value(), c.uv.has_value()) << c.element.x;
    if (!clipped) continue;
    EXPECT_EQ(clipped->geometry().uv_rect, *c.uv) << c.element.x;
    EXPECT_EQ(clipped->viewport, (Size2D{800, 600}));
  }
  // Degenerate element sizes give finite 32-bit bounds, never a conversion fault.
  PanelElementCoordinates tiny{CanvasKey{"k", std::nullopt, std::nullopt}, {150, 150, 1e-300, 50, 150, 200, 200, 0}, {}};
  const auto clipped = input_handler::clip_to_panel(tiny, PanelCoordinates{"p", {800, 600}, panel, {}});
  ASSERT_TRUE(clipped);
  EXPECT_TRUE(std::isfinite(clipped->uv_min[0]));
}

TEST(QuotedPayload, CutAtACharacterBoundary) {
  EXPECT_EQ(input_handler::quoted_payload("short"), "short");
  // Exactly 512 bytes still fit and get no dots; the dots are added after the cut and do not count
  // towards the limit.
  EXPECT_EQ(input_handler::quoted_payload(std::string(512, 'a')), std::string(512, 'a'));
  EXPECT_EQ(input_handler::quoted_payload(std::string(513, 'a')), std::string(512, 'a') + "...");
  // "é" is two bytes: a cut inside it steps back before it.
  EXPECT_EQ(input_handler::quoted_payload("ab\xc3\xa9z", 3), "ab...");
}

}  // namespace
}  // namespace graphics_engine::testing
