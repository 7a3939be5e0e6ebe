// The pre-tick's steps and the video textures of sources, with the media layer's real channels
// and a fake media stream manager answering on the runtime.

#include "fixture.hpp"
#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/gpu_pipeline/texture.hpp"
#include "graphics_engine/pre_tick.hpp"
#include "platform/gpu/testing.hpp"
#include "platform/log/capture.hpp"
#include "platform/runtime/runtime.hpp"

#include <atomic>
#include <mutex>

namespace graphics_engine::testing {
namespace {

namespace studio = shared_lib::studio;
namespace events = shared_lib::media_stream::events;
namespace mse = events::media_state_events;
using shared_lib::errors::ErrorKind;
using shared_lib::media_stream::MediaStreamSourceType;
using shared_lib::media_stream::MediaTrackKey;

// How the fake manager answers one request.
enum class Answer { texture, error, hold };

// Pairs the engine state with serve(), a coroutine that plays the media stream manager. Tests
// choose its answer through answer_, track_type_ and size_, call the step under test, then look at
// requests_ or at the emitted events.
class PreTick : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    runtime_.start();
    // The sending end goes into media_, where the code under test finds it; the receiving end
    // moves into serve(), which runs on the runtime started above.
    auto [tx, rx] = platform::runtime::unbounded_channel<mse::MediaStreamCommand>();
    media_.media_stream = tx;
    media_.internal = emitter_;
    runtime_.spawn(serve(std::move(rx)));
    GraphicsEngine::Options options;
    options.device = device_;
    options.queue = queue_;
    // The engine subscribes here, before a test sends anything, so update events wait in this
    // receiver until a pre-tick step takes them.
    options.receiver = emitter_->subscribe();
    // Short, so that the test with a silent manager ends quickly; context() passes the same limit.
    options.video_texture_timeout = std::chrono::milliseconds(200);
    engine_ = std::make_shared<GraphicsEngine>(std::move(options));
    state_ = std::make_shared<platform::runtime::RwLock<GraphicsEngineState>>();
    // The guard is held to the end of SetUp. The engine has to exist first because its layouts
    // fill the GPU resources and the output buffers.
    auto state = state_->try_write();
    (*state)->gpu = GpuResources{device_, queue_, adapter_, engine_->layouts.texture, engine_->layouts};
    (*state)->output_buffers = std::make_shared<platform::runtime::RwLock<OutputBuffers>>(
        canvas_state::create_output_buffers(device_, 1920, 1080, engine_->layouts, media_));
  }
  // The runtime stops while mutex_, requests_ and held_ still exist, as serve() uses them from the
  // runtime's threads.
  void TearDown() override {
    media_.media_stream.reset();
    runtime_.stop();
  }

  // The receiver is taken by value, so it lives in the coroutine's frame for as long as the loop
  // runs. An empty receive ends the loop.
  boost::asio::awaitable<void> serve(platform::runtime::MpscReceiver<mse::MediaStreamCommand> rx) {
    for (;;) {
      auto command = co_await rx.receive();
      if (!command) co_return;
      auto* request = std::get_if<mse::RequestVideoTexture>(&*command);
      if (!request) continue;
      // No co_await follows while the lock is held; it is released at the end of each iteration,
      // before the next receive can suspend the coroutine.
      std::lock_guard lock(mutex_);
      // Recorded before the reply goes out, so a caller that has its answer also finds its request
      // in the list.
      requests_.push_back(*request->request);
      switch (answer_) {
        case Answer::texture: {
          auto reply = std::make_shared<mse::VideoTexture>();
          // The key is fixed except for the track type, which a test sets to play a camera,
          // browser, guest or internal track.
          reply->key = MediaTrackKey{"track", "client", track_type_, shared_lib::media_stream::MediaTrackKind::Video, "s1"};
          reply->texture = std::make_shared<gpu::Texture>(make_target(size_.first, size_.second));
          reply->width = size_.first;
          reply->height = size_.second;
          request->reply.send(std::move(reply));
          break;
        }
        case Answer::error:
          request->reply.send(shared_lib::errors::ApplicationError::graphics(shared_lib::errors::ErrorCode::NotFound,
                                                                             "No video track for source"));
          break;
        case Answer::hold:
          // The reply slot is kept alive without an answer, so the caller gets neither a reply nor
          // a dropped slot and has to run into its timeout.
          held_.push_back(std::move(request->reply));
          break;
      }
    }
  }

  gpu_pipeline::texture::VideoTextureContext context() {
    return {device_, queue_, 0, engine_->layouts.texture, std::chrono::milliseconds(200)};
  }

  // Runs the whole exchange: block_on waits while serve() answers on the runtime, and the result
  // is the finished texture or the error.
  Result<SourceTexture> create(const studio::Source& source, const std::string& canvas_id) {
    return runtime_.block_on(gpu_pipeline::texture::create_video_texture(source, CanvasKey{canvas_id, {}, {}}, media_, context()));
  }

  // Takes the lock because serve() appends to the list from another thread.
  std::size_t request_count() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

  // Every event of the kind the subscription has seen so far.
  template <class Event>
  std::vector<Event> drain(events::internal_events::Subscription& subscription) {
    std::vector<Event> seen;
    // Takes what is queued and does not wait, so call it after the step has finished. Events of
    // other kinds are removed too, and a second drain for another kind would miss them.
    while (auto e = subscription.try_receive()) {
      if (auto* hit = std::get_if<Event>(&*e)) seen.push_back(*hit);
    }
    return seen;
  }

  platform::runtime::Runtime runtime_{{2, 1, "pre-tick"}};
  std::shared_ptr<events::internal_events::MediaStreamEmitter> emitter_ =
      std::make_shared<events::internal_events::MediaStreamEmitter>(nullptr);
  MediaEventsHandle media_;
  std::shared_ptr<GraphicsEngine> engine_;
  EngineStateHandle state_;
  std::mutex mutex_;
  std::vector<mse::VideoTextureRequest> requests_;
  std::vector<events::ReplySlot<std::shared_ptr<mse::VideoTexture>>> held_;
  // Set this, track_type_ and size_ before sending a request; serve() reads them when it answers.
  Answer answer_ = Answer::texture;
  MediaStreamSourceType track_type_ = MediaStreamSourceType::Devices;
  std::pair<std::uint32_t, std::uint32_t> size_{1920, 1080};
};

// The stream id is built from the source id, so "cam" gives "stream-cam", which the texture stream
// test expects in the event.
studio::Source camera(const std::string& id) {
  studio::DevicesSource d;
  d.id = id;
  d.stream_id = "stream-" + id;
  d.video = studio::VideoSourceData{};
  return studio::Source{d};
}

studio::Source browser(const std::string& id) {
  studio::BrowserSource b;
  b.id = id;
  b.stream_id = "stream-" + id;
  return studio::Source{b};
}

TEST_F(PreTick, VideoTextureQuadOfTheReply) {
  auto created = create(camera("cam"), "panel");
  ASSERT_TRUE(created) << created.error().to_string();
  // The corners run bottom left, bottom right, top left, top right, with y pointing down: y = 1080
  // goes with v = 1. The tint is white, which leaves the video's colours as they are.
  const std::vector<gpu_pipeline::QuadVertex> expected{
      {{0, 1080, 0}, {0, 1}, {1, 1, 1}}, {{1920, 1080, 0}, {1, 1}, {1, 1, 1}},
      {{0, 0, 0}, {0, 0}, {1, 1, 1}}, {{1920, 0, 0}, {1, 0}, {1, 1, 1}}};
  EXPECT_EQ(created->vertices, expected);
  // This is 2 to the power of -23, the step of a flat quad whose vertices all have z = 0.
  EXPECT_EQ(created->depth_step, 1.1920929e-7f);
  EXPECT_TRUE(created->rebuild_quad);
  EXPECT_EQ(created->width, 1920u);
  EXPECT_EQ(created->bind_group.label(), "texture_bind_group_cam");
  EXPECT_EQ(created->vertex_buffer.label(), "vertex_buffer_cam");
  const auto indices = gpu::testing::read_buffer(device_, created->index_buffer);
  // The buffer comes back as bytes: 24 of them make six 32-bit indices.
  std::vector<std::uint32_t> values(indices.size() / 4);
  std::memcpy(values.data(), indices.data(), indices.size());
  EXPECT_EQ(values, (std::vector<std::uint32_t>{0, 1, 2, 1, 3, 2}));
  // The list is read directly here and not through request_count(), so the test takes the lock
  // itself.
  std::lock_guard lock(mutex_);
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].key.source_id, "cam");
  EXPECT_EQ(requests_[0].key.canvas_key.canvas_id, "panel");
  EXPECT_EQ(requests_[0].key.device_id, 0u);  // the PCI id of llvmpipe
}

TEST_F(PreTick, TextureStreamOnlyForOwnMediaOnTheProgrammeCanvas) {
  struct Case {
    const char* name;
    studio::Source source;
    std::string canvas;
    MediaStreamSourceType track;
    bool stream;
  };
  // Source, canvas and track type vary separately. The remote guest is a camera source on the main
  // canvas like the first case, and differs by the track type in the manager's reply, which is
  // enough to stop the stream.
  const Case cases[] = {
      {"camera on main", camera("cam"), "main-canvas", MediaStreamSourceType::Devices, true},
      {"camera on a panel", camera("cam"), "panel", MediaStreamSourceType::Devices, false},
      {"browser track", browser("web"), "main-canvas", MediaStreamSourceType::Browser, false},
      {"remote guest", camera("guest"), "main-canvas", MediaStreamSourceType::InboundWebrtc, false},
      {"internal track", camera("int"), "main-canvas", MediaStreamSourceType::Internal, false},
      {"lower third", browser("lower-third"), "main-canvas", MediaStreamSourceType::Screen, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new subscription for each case sees none of the earlier events, so the count below belongs
    // to this case alone.
    auto subscription = emitter_->subscribe();
    track_type_ = c.track;
    ASSERT_TRUE(create(c.source, c.canvas));
    const auto streams = drain<events::internal_events::CreateTextureStream>(subscription);
    ASSERT_EQ(streams.size(), c.stream ? 1u : 0u);
    if (c.stream) {
      EXPECT_TRUE(streams[0].need_publishing);
      EXPECT_EQ(streams[0].stream_id, "stream-cam");
      // The name comes from the key in the manager's reply, not from the source.
      EXPECT_EQ(streams[0].key.name, "track");
      ASSERT_TRUE(streams[0].texture);
    }
  }
}

TEST_F(PreTick, RefusalsAndManagerErrorsReachTheCaller) {
  // Opens the log down to debug level. Otherwise the check at the end, that no "Created texture"
  // message appears, could pass because the message was filtered out.
  platform::log::ScopedFilter filter("graphics_engine=debug");
  platform::log::ScopedCapture capture;
  for (auto source : {studio::Source{studio::TextSource{}}, studio::Source{studio::ImageSource{}}}) {
    auto refused = create(source, "main-canvas");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind()->tag, ErrorKind::Tag::InvalidType);
    EXPECT_EQ(refused.error().inner().message, "Unsupported source type for video texture creation");
  }
  EXPECT_EQ(request_count(), 0u) << "refused before any send";

  answer_ = Answer::error;
  auto failed = create(camera("cam"), "main-canvas");
  ASSERT_FALSE(failed);
  // The manager's own message and kind arrive unchanged, so a caller can tell a missing track from
  // a timeout.
  EXPECT_EQ(failed.error().inner().message, "No video track for source");
  EXPECT_EQ(failed.error().kind()->tag, ErrorKind::Tag::NotFound);
  for (const auto& r : capture.records()) EXPECT_FALSE(r.message.starts_with("Created texture for video source ")) << r.message;
}

TEST_F(PreTick, AStalledManagerTimesOut) {
  answer_ = Answer::hold;
  auto stalled = create(camera("cam"), "main-canvas");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().variant(), shared_lib::errors::ApplicationError::Variant::Graphics);
  EXPECT_EQ(stalled.error().kind()->tag, ErrorKind::Tag::Timeout);
  EXPECT_EQ(stalled.error().inner().message, "Timed out waiting for video texture");
  // The error names the source that was waited for.
  EXPECT_EQ(stalled.error().inner().id, std::optional<std::string>("cam"));
}

TEST_F(PreTick, RepeatedUpdatesRecreateOnceAndAGoneSourceIsSkipped) {
  auto studio_state = std::make_shared<platform::runtime::RwLock<studio::StudioState>>();
  for (const char* id : {"cam", "other"}) {
    (*studio_state->try_write())->graph.sources.emplace(id, camera(id));
  }
  const CanvasKey main{"main-canvas", {}, {}};
  {
    // The guard ends with this block, because apply_video_texture_updates receives the handle and
    // has to lock the state itself.
    auto state = state_->try_write();
    (*state)->canvases[main] = CanvasState{studio_state, media_};
  }
  auto update = [&](const char* source) {
    // The event goes through the emitter and waits in the engine's receiver from SetUp.
    events::internal_events::send(*emitter_, events::internal_events::VideoTextureUpdatedEvent{{main, source, 0}});
  };
  update("cam");
  update("cam");
  update("cam");
  // "gone" is not in the studio's graph, so no request may be sent for it.
  update("gone");
  update("other");
  auto applied = runtime_.block_on(pre_tick::apply_video_texture_updates(*engine_, state_));
  ASSERT_TRUE(applied);
  // The answers are taken by the message steps that follow, not by the pre-tick.
  auto state = state_->try_write();
  // A reference into the canvas, so the condition below sees the entries as the prepared messages
  // add them.
  const auto& resources = (*state)->canvases.at(main).resources;
  ASSERT_TRUE(run_prepared_until(runtime_, **state, [&] { return resources.contains("cam") && resources.contains("other"); }));
  // Five updates led to two requests: the three for "cam" were merged, and the unknown source was
  // dropped before the manager was asked.
  EXPECT_EQ(request_count(), 2u) << "cam once, other once, gone never";
  EXPECT_FALSE(resources.contains("gone"));
}

TEST_F(PreTick, OutputResizeAppliesTheLastSizeAndAnnouncesTheTextureOnce) {
  // Subscribed before the resize, since drain() returns what this subscription has received.
  auto subscription = emitter_->subscribe();
  const CanvasKey main{"main-canvas", {}, {}};
  {
    auto state = state_->try_write();
    CanvasState canvas;
    canvas.pre_render = PreRenderResources{};
    // A scene texture of the old size, which the resize has to replace.
    canvas.pre_render->scene_textures["B"] =
        canvas_state::create_texture({"scene_texture_B", {1920, 1080, 1}}, device_, engine_->layouts);
    canvas.pre_render->scene_uniforms["n"] =
        canvas_state::create_uniform_entry("scene_uniform_n", {}, device_, engine_->layouts);
    (*state)->canvases[main] = std::move(canvas);
    auto pending = (*state)->output_size->try_write();
    (*pending)->pending = std::pair{640u, 360u};
    (*pending)->pending = std::pair{1280u, 720u};  // set again before the frame
  }
  platform::log::ScopedCapture capture;
  {
    // The guard is limited to this block, as the state is locked again further down. The steps
    // take the state by reference and work under this lock.
    auto state = state_->try_write();
    auto resized = runtime_.block_on(pre_tick::resize_output(*engine_, **state));
    ASSERT_TRUE(resized);
    auto size = runtime_.block_on(pre_tick::read_output_size(**state));
    EXPECT_EQ(size, (std::pair{1280u, 720u}));
  }
  int logged = 0;
  // The comparison adds 1 for each matching record. The size of 640 x 360 was overwritten before
  // the frame and is not applied.
  for (const auto& r : capture.records()) logged += r.message == "Resizing output to: 1280x720";
  EXPECT_EQ(logged, 1);
  auto state = state_->try_write();
  auto output = (*state)->output_buffers->try_read();
  EXPECT_EQ((*output)->width, 1280u);
  EXPECT_EQ((*output)->texture.texture.width(), 1280u);
  const auto updates = drain<events::internal_events::UpdateTextureStream>(subscription);
  ASSERT_EQ(updates.size(), 1u);
  // The announced texture must be the new output texture itself; an event with the old one would
  // leave the stream on a texture that is no longer drawn.
  EXPECT_EQ(*updates[0].texture, (*output)->texture.texture);
  EXPECT_EQ(updates[0].key, shared_lib::media_stream::static_track_key());
  const auto& pre = *(*state)->canvases.at(main).pre_render;
  // The texture is created again at the new size and keeps its label.
  EXPECT_EQ(pre.scene_textures.at("B").texture.width(), 1280u);
  EXPECT_EQ(pre.scene_textures.at("B").label, "scene_texture_B");
  const auto block = gpu::testing::read_buffer(device_, pre.scene_uniforms.at("n").buffer);
  float size[2];
  // The block's size is read as two floats from byte 168. The offset follows the layout of the
  // uniform block, so a field added or moved before it changes this number.
  std::memcpy(size, block.data() + 168, 8);
  EXPECT_EQ(size[0], 1280.0f);
  EXPECT_EQ(size[1], 720.0f);
}

TEST_F(PreTick, ASizeSetBeforeTheGpuIsUpIsKeptAndAZeroSurfaceBecomesOnePixel) {
  auto state = state_->try_write();
  // Takes the GPU resources out and leaves the state without any; they are put back below for the
  // second attempt.
  auto gpu = std::exchange((*state)->gpu, std::nullopt);
  (*(*state)->output_size->try_write())->pending = std::pair{800u, 600u};
  // Having no GPU counts as success, and the pending size stays for a later frame.
  ASSERT_TRUE(runtime_.block_on(pre_tick::resize_output(*engine_, **state)));
  EXPECT_TRUE((*(*state)->output_size->try_read())->pending.has_value()) << "not consumed without a GPU";
  (*state)->gpu = gpu;
  ASSERT_TRUE(runtime_.block_on(pre_tick::resize_output(*engine_, **state)));
  // With the GPU back, the same pending size is applied without being set again.
  EXPECT_EQ((*(*state)->output_size->try_read())->current, (std::pair{800u, 600u}));

  (*(*state)->surface_size->try_write())->pending = std::pair{0u, 0u};
  runtime_.block_on(pre_tick::resize_surface(*engine_, **state));
  auto pipeline = engine_->pipeline_state->try_read();
  // Width and height are each raised from 0 to 1.
  EXPECT_EQ((*pipeline)->surface_config.width, 1u);
  EXPECT_EQ((*pipeline)->surface_config.height, 1u);
}

// Needs neither a GPU nor a runtime, so it uses no fixture.
TEST(Transitions, AdvanceByWholeMillisecondsOfTheFrame) {
  using namespace std::chrono_literals;
  auto transition = [](studio::AnimationType type, float progress) {
    studio::Transition t;
    t.animation_type = type;
    t.duration = 2000;
    t.last_progress = progress;
    return t;
  };
  struct Case {
    const char* name;
    studio::Transition start;
    std::chrono::nanoseconds dt;
    float expected;
  };
  // The frame time is cut to whole milliseconds: 33.9 ms counts as 33, and 33 / 2000 = 0.0165,
  // while 999 µs counts as 0. In the last two cases 0.99 + 100 / 2000 = 1.04, which a fade clamps
  // to 1 and an infinite scroll wraps to 0.04.
  const Case cases[] = {
      {"33 ms of 2000", transition(studio::animation::Fade{}, 0), 33ms + 900us, 0.0165f},
      {"below a millisecond", transition(studio::animation::Fade{}, 0.25f), 999us, 0.25f},
      {"clamped at 1", transition(studio::animation::Fade{}, 0.99f), 100ms, 1.0f},
      {"scroll wraps", transition(studio::animation::InfiniteScroll{}, 0.99f), 100ms, 0.04f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the cases are const and advance_transition changes its argument.
    studio::Transition t = c.start;
    canvas_state::advance_transition(t, c.dt);
    EXPECT_NEAR(t.last_progress, c.expected, 1e-5);
  }
  studio::Transition instant = transition(studio::animation::Fade{}, 0);
  instant.duration = 0;
  canvas_state::advance_transition(instant, 1ms);
  EXPECT_EQ(instant.last_progress, 1.0f) << "a zero duration ends at once instead of dividing by zero";
}

TEST_F(PreTick, CanvasTransitionsFollowTheActiveSceneAndRootSource) {
  auto studio_state = std::make_shared<platform::runtime::RwLock<studio::StudioState>>();
  {
    auto doc = studio_state->try_write();
    (*doc)->settings.active_scene_id = "scene";
    studio::SceneSource scene;
    scene.id = "scene";
    scene.width = 1920;
    scene.height = 1080;
    (*doc)->graph.sources.emplace("scene", studio::Source{scene});
    studio::ShapeSource shape;
    shape.id = "shape";
    shape.width = 10;
    shape.height = 10;
    (*doc)->graph.sources.emplace("shape", studio::Source{shape});
    // Node "n" places the shape in the active scene, which makes its transitions part of what the
    // canvas shows.
    studio::Node node;
    node.id = "n";
    node.source_id = "shape";
    node.parent_source_id = "scene";
    node.graphics = studio::GraphicsNodeData{};
    (*doc)->graph.nodes.emplace("n", node);
  }
  CanvasState canvas{studio_state, media_};
  studio::Transition t;
  t.duration = 1000;
  canvas.transitions.sources["scene"] = t;
  // Two transitions of one node under different kinds; both must advance, not just the first.
  canvas.transitions.nodes["n"][0] = KindTransition{0, {}, t};
  canvas.transitions.nodes["n"][1] = KindTransition{1, {}, t};
  // No node of this id is in the graph, so its transition has to stand still.
  canvas.transitions.nodes["elsewhere"][0] = KindTransition{0, {}, t};
  // 100 ms of a 1000 ms transition move the progress by 0.1.
  runtime_.block_on(pre_tick::advance_canvas_transitions(canvas, std::chrono::milliseconds(100)));
  EXPECT_NEAR(canvas.transitions.sources["scene"].last_progress, 0.1f, 1e-6);
  EXPECT_NEAR(canvas.transitions.nodes["n"][1].transition.last_progress, 0.1f, 1e-6);
  EXPECT_EQ(canvas.transitions.nodes["elsewhere"][0].transition.last_progress, 0.0f);
}

}  // namespace
}  // namespace graphics_engine::testing
