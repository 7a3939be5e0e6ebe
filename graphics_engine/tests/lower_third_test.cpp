// The lower-third overlay on the main canvas through the real message handler on llvmpipe: a
// studio with a comment, a banner or a ticker to show gets the page's texture and its uniform,
// later syncs keep them, a studio with nothing to show drops them, and a media layer that cannot
// give the texture costs the overlay alone. The texture is taken by the message step after the
// media layer answered. A fake media stream manager answers the texture requests.
#include "fixture.hpp"

#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/graphics_engine_state/frame.hpp"
#include "graphics_engine/graphics_engine_state/messages.hpp"
#include "graphics_engine/source_resources.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/errors/events.hpp"
#include "shared_lib/studio/overlay_state.hpp"

#include <mutex>

namespace graphics_engine::testing {
namespace {

namespace studio = shared_lib::studio;
namespace events = shared_lib::media_stream::events;
namespace mse = events::media_state_events;
using shared_lib::errors::ErrorCode;

constexpr const char* kId = "lower-third";

class LowerThirdTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure()) return;
    runtime_.start();
    auto [tx, rx] = platform::runtime::unbounded_channel<mse::MediaStreamCommand>();
    media_.media_stream = tx;
    runtime_.spawn(serve(std::move(rx)));
    layouts_ = gpu_pipeline::create_bind_group_layouts(device_);
    state_.gpu = GpuResources{device_, queue_, adapter_, layouts_.texture, layouts_, nullptr, layouts_};
    state_.font_system = std::make_shared<source_textures::FontSystemSlot>();
    auto [sender, receiver] = graphics_channel();
    sender_.emplace(std::move(sender));
    state_.message_receiver = receiver;
    CanvasState main;
    main.key = CanvasKey{std::string(kMainCanvas), std::nullopt, std::nullopt};
    main.studio = std::make_shared<platform::runtime::RwLock<studio::StudioState>>(
        studio::StudioState::new_default());
    main.media_events = media_;
    state_.canvases.emplace(main.key, std::move(main));
  }
  void TearDown() override {
    media_.media_stream.reset();
    runtime_.stop();
  }

  // The media stream manager's side: a page texture of 1920x1080, or the manager's error.
  boost::asio::awaitable<void> serve(platform::runtime::MpscReceiver<mse::MediaStreamCommand> rx) {
    for (;;) {
      auto command = co_await rx.receive();
      if (!command) co_return;
      auto* request = std::get_if<mse::RequestVideoTexture>(&*command);
      if (!request) continue;
      std::lock_guard lock(mutex_);
      requests_.push_back(*request->request);
      if (!answer_texture_) {
        request->reply.send(shared_lib::errors::ApplicationError::generic(
            ErrorCode::NotFound, "Video track not found for source", request->request->source.id()));
        continue;
      }
      auto reply = std::make_shared<mse::VideoTexture>();
      reply->key = shared_lib::media_stream::MediaTrackKey{kId, "", shared_lib::media_stream::MediaStreamSourceType::Browser,
                                                           shared_lib::media_stream::MediaTrackKind::Video, std::nullopt};
      reply->texture = std::make_shared<gpu::Texture>(make_target(1920, 1080));
      reply->width = 1920;
      reply->height = 1080;
      request->reply.send(std::move(reply));
    }
  }

  Result<void> sync(std::vector<studio::Source> changed = {}) {
    message::SyncResources m;
    m.changed_sources = std::make_shared<const std::vector<studio::Source>>(std::move(changed));
    auto [tx, rx] = platform::runtime::oneshot<Result<void>>();
    m.reply = std::move(tx);
    EXPECT_FALSE(sender_->try_send({std::move(m)}));
    runtime_.block_on(message_handler(state_, context_));
    return runtime_.block_on(shared_lib::errors::events::receive_notification(std::move(rx)));
  }

  // The message steps after a sync, until the media layer's answer for the overlay, if one was
  // asked for, has been taken.
  void settle() {
    ASSERT_TRUE(run_prepared_until(runtime_, state_, [&] { return !state_.prepared->pending(kId); }));
  }

  CanvasState& main() { return *main_canvas(state_); }
  studio::StudioState& doc() { return **main().studio->try_write(); }
  std::vector<mse::VideoTextureRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void answer_with_error() {
    std::lock_guard lock(mutex_);
    answer_texture_ = false;
  }

  // What the overlay leaves on the main canvas: its texture, its uniform and its path set.
  bool overlay_present() {
    return main().resources.contains(kId) && main().node_uniforms.contains("/lower-third") &&
           main().node_paths.contains(kId);
  }
  bool overlay_absent() {
    return !main().resources.contains(kId) && !main().node_uniforms.contains("/lower-third") &&
           !main().node_paths.contains(kId);
  }

  platform::runtime::Runtime runtime_{{1, 1, "lower_third"}};
  MediaEventsHandle media_;
  BindGroupLayouts layouts_;
  GraphicsEngineState state_;
  MessageHandlerContext context_;
  std::optional<GraphicsSender> sender_;
  std::mutex mutex_;
  std::vector<mse::VideoTextureRequest> requests_;
  bool answer_texture_ = true;
};

studio::Source shape(const std::string& id) {
  studio::ShapeSource s;
  s.id = id;
  s.color = {0, 1, 0, 1};
  s.width = 40;
  s.height = 20;
  return studio::Source{s};
}

// The three things the overlay shows, each alone.
enum class Shown { Comment, Banner, Ticker };

void show(studio::StudioState& doc, Shown what) {
  if (what == Shown::Comment) {
    studio::CommentSource c;
    c.id = "comment-1";
    c.author.name = "Ada";
    doc.graph.sources.insert_or_assign(c.id, studio::Source{c});
    doc.settings.active_comment_id = c.id;
    return;
  }
  studio::SceneSource scene;
  scene.id = "scene-1";
  doc.graph.sources.insert_or_assign(scene.id, studio::Source{scene});
  studio::BannerSource b;
  b.id = "banner-1";
  b.content = "Hello";
  b.banner_type = what == Shown::Banner ? studio::BannerType::Banner : studio::BannerType::Ticker;
  const studio::Source banner{b};
  doc.graph.sources.insert_or_assign(b.id, banner);
  auto node = studio::graph::Node::for_source(banner, scene.id, 0);
  doc.graph.nodes.insert_or_assign(node.id, node);
  doc.settings.active_scene_id = scene.id;
}

void show_nothing(studio::StudioState& doc) {
  doc.settings.active_comment_id.reset();
  doc.settings.active_scene_id = "no-scene";
}

TEST_F(LowerThirdTest, EachShownPartGetsThePageTextureOnceAndNothingToShowDropsIt) {
  for (const auto& [what, name] : {std::pair{Shown::Comment, "comment"}, std::pair{Shown::Banner, "banner"},
                                   std::pair{Shown::Ticker, "ticker"}}) {
    SCOPED_TRACE(name);
    show_nothing(doc());
    show(doc(), what);
    ASSERT_TRUE(studio::overlay_state(doc()).any()) << "the test studio shows something";
    const std::size_t asked = requests().size();

    ASSERT_TRUE(sync());
    settle();
    ASSERT_TRUE(overlay_present());
    ASSERT_EQ(requests().size(), asked + 1);
    // The page's own source: the built-in lower-third browser source on the programme canvas.
    const auto request = requests().back();
    EXPECT_EQ(request.key.source_id, kId);
    EXPECT_EQ(request.key.canvas_key.canvas_id, kMainCanvas);
    const auto* page = request.source.get_if<studio::BrowserSource>();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->id, kId);
    EXPECT_TRUE(page->url.starts_with("file://")) << page->url;
    EXPECT_TRUE(page->url.ends_with("/browsersource-assets/lower-thirds.html")) << page->url;
    EXPECT_EQ(page->video.width, 1920u);
    EXPECT_EQ(page->video.height, 1080u);

    const SourceTexture& texture = main().resources.at(kId);
    EXPECT_EQ(texture.width, 1920u);
    EXPECT_EQ(texture.height, 1080u);
    EXPECT_EQ(main().node_paths.at(kId), (std::set<std::string>{"/lower-third"}));
    // Drawn over the whole programme: identity, opaque, uncropped, at the texture's size.
    const NodeUniforms& block = main().node_uniforms.at("/lower-third").block;
    const NodeUniforms identity;
    EXPECT_EQ(block.transform, identity.transform);
    EXPECT_EQ(block.parent_rect, identity.parent_rect);
    EXPECT_EQ(block.crop, identity.crop);
    EXPECT_EQ(block.crop_mode, identity.crop_mode);
    EXPECT_EQ(block.alpha, 1.0f);
    EXPECT_EQ(block.border_width, 0u);
    EXPECT_EQ(block.size, (std::array<float, 2>{1920.0f, 1080.0f}));
    EXPECT_EQ(block.corner_radius, identity.corner_radius);
    EXPECT_EQ(block.overflow, 0u);

    // Still shown: the same texture, nothing asked again.
    const gpu::Texture first = texture.texture;
    ASSERT_TRUE(sync());
    settle();
    ASSERT_TRUE(overlay_present());
    EXPECT_EQ(requests().size(), asked + 1);
    EXPECT_TRUE(main().resources.at(kId).texture == first);

    // Nothing to show: texture, uniform and path set go; twice in a row is fine.
    show_nothing(doc());
    ASSERT_TRUE(sync());
    EXPECT_TRUE(overlay_absent());
    ASSERT_TRUE(sync());
    EXPECT_TRUE(overlay_absent());
    EXPECT_EQ(requests().size(), asked + 1);
  }
}

TEST_F(LowerThirdTest, ATextureTheMediaLayerCannotGiveCostsTheOverlayAlone) {
  show(doc(), Shown::Banner);
  answer_with_error();
  ASSERT_TRUE(sync({shape("shape-1")}));
  EXPECT_TRUE(main().resources.contains("shape-1")) << "the changed sources do not wait for the overlay";
  settle();
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_TRUE(overlay_absent()) << "the media layer's error leaves nothing";

  // The next sync asks again, and a texture now lands.
  {
    std::lock_guard lock(mutex_);
    answer_texture_ = true;
  }
  ASSERT_TRUE(sync());
  settle();
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_TRUE(overlay_present());

  // Nothing to show: the overlay step asks nothing and the changed sources get their textures.
  show_nothing(doc());
  const std::size_t asked = requests().size();
  ASSERT_TRUE(sync({shape("shape-2")}));
  EXPECT_EQ(requests().size(), asked);
  EXPECT_TRUE(main().resources.contains("shape-2"));
  EXPECT_TRUE(overlay_absent());
}

}  // namespace
}  // namespace graphics_engine::testing
