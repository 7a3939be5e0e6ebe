// The helpers as their callers run them: a studio document behind its lock, the collaboration
// link joined through the scripted client (sends observed), a real settings store in a temporary
// directory, and engine channels the test drains. The compositor stand-in read-locks the studio
// before each answer, as the real one does between its message passes. The engines and the store
// note each message in one list, so the order of a push can be read back.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "../../../multiplayer/tests/link_fixture.hpp"
#include "Quorvinta/commands/studio/display_names.hpp"
#include "Quorvinta/commands/studio/utils.hpp"
#include "platform/shell/store.hpp"

namespace Quorvinta::commands::studio::testing {

namespace sl = shared_lib::studio;
namespace mse = shared_lib::media_stream::events::media_state_events;
namespace wse = shared_lib::media_stream::events::webrtc_events;
namespace gm = graphics_engine::message;
using shared_lib::errors::ErrorCode;
using shared_lib::errors::ErrorType;

inline constexpr const char* kLocal = "me";
inline constexpr const char* kPeer = "peer";

// ---- Documents ---------------------------------------------------------------------------

inline sl::Source camera(const std::string& id, const std::string& client, std::uint32_t w = 1920,
                         std::uint32_t h = 1080, const std::string& cam = "cam-a", const std::string& mic = "mic-a") {
  sl::DevicesSource s;
  s.id = id;
  s.key = "k";
  s.name = "Camera";
  s.client_id = client;
  s.stream_id = "stream-" + id;
  s.audio = sl::AudioSourceData::make(mic);
  sl::VideoSourceData video;
  video.device_name = cam;
  video.width = w;
  video.height = h;
  s.video = video;
  return sl::Source{std::move(s)};
}

inline sl::Source layout(const std::string& id) {
  sl::LayoutSource s;
  s.id = id;
  s.key = "k";
  s.width = 1920;
  s.height = 1080;
  return sl::Source{std::move(s)};
}

inline sl::Node node(const std::string& id, const std::string& source, const std::string& parent,
                     std::uint32_t sort_order, sl::GraphicsNodeData graphics = {}) {
  sl::Node n;
  n.id = id;
  n.key = "k";
  n.name = id;
  n.sort_order = sort_order;
  n.source_id = source;
  n.parent_source_id = parent;
  n.graphics = graphics;
  return n;
}

inline sl::Client client(const std::string& id, const std::string& name, std::optional<std::string> headline = {},
                         std::optional<std::string> avatar = {}) {
  sl::Client c;
  c.id = id;
  c.key = "k";
  c.display_name = name;
  c.display_name_headline = std::move(headline);
  c.avatar_url = std::move(avatar);
  return c;
}

// ---- The fixture --------------------------------------------------------------------------

class HelpersTest : public Quorvinta::multiplayer::test::LinkFixture {
 protected:
  // Keep: the reply slot waits in `Seen::kept_media` for the test.
  enum class MediaAnswer { Ok, Error, Drop, Keep };

  struct TextRequest {
    std::optional<std::string> id;
    std::string text;
    std::uint32_t width = 0, height = 0;
  };
  // What a SyncResources carried, without its reply slot.
  struct Synced {
    std::shared_ptr<const std::vector<sl::Source>> changed_sources;
    std::shared_ptr<const std::vector<sl::Node>> changed_nodes;
    std::shared_ptr<const std::vector<sl::Source>> removed_sources;
    std::shared_ptr<const std::vector<sl::Node>> removed_nodes;
    std::vector<sl::NodeTransition> node_transitions;
    std::vector<sl::NodeTransition> kind_transitions;
    bool local = false;
  };
  static Synced synced(const gm::SyncResources& m) {
    return Synced{m.changed_sources, m.changed_nodes, m.removed_sources, m.removed_nodes, m.node_transitions,
                  m.kind_transitions, m.local};
  }
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> order;
    std::vector<Synced> syncs;
    std::vector<TextRequest> texts;
    std::vector<std::string> avatars;
    std::vector<audio_engine::message::ApplyStudioDiff> audio;
    std::vector<std::shared_ptr<const sl::StudioState>> media;
    std::vector<wse::StudioSynced> webrtc;
    std::vector<shared_lib::media_stream::events::ReplySlot<void>> kept_media;
  };
  // Widths the compositor stand-in answers, by text (100 for others).
  struct Layouts {
    std::mutex mutex;
    std::map<std::string, std::uint32_t> widths;
    std::uint32_t height = 30;
  };

  void SetUp() override {
    link_ = join();
    sent_before_ = link_->sent().size();
    studio_ = std::make_shared<platform::runtime::RwLock<sl::StudioState>>(sl::StudioState::new_default());
    scene_id_ = doc().settings.active_scene_id;

    std::string pattern = (std::filesystem::temp_directory_path() / "qv-studio-helpers-XXXXXX").string();
    dir_ = g_mkdtemp(pattern.data());
    stores_.emplace(dir_, rt_, [this](std::string_view, std::string_view, const auto*) {
      note_queued_compositor();
      std::lock_guard lock(seen_->mutex);
      seen_->order.push_back("store");
    });
    auto store = stores_->open("audio_engine_settings.json");
    ASSERT_TRUE(store);

    auto [gtx, grx] = graphics_engine::graphics_channel();
    graphics_rx_ = grx;
    auto [wtx, wrx] = platform::runtime::unbounded_channel<wse::WebrtcCommand>();
    webrtc_rx_ = std::make_shared<platform::runtime::MpscReceiver<wse::WebrtcCommand>>(std::move(wrx));
    auto [mtx, mrx] = platform::runtime::unbounded_channel<mse::MediaStreamCommand>();
    rt_.spawn(serve_media(std::move(mrx), webrtc_rx_, seen_, media_answer_));

    context_.studio = studio_;
    context_.events = sink_;
    context_.multiplayer = *manager_;
    context_.link = context();
    context_.graphics = std::make_shared<graphics_engine::GraphicsSender>(std::move(gtx));
    context_.webrtc_sender = std::make_shared<wse::Sender>(std::move(wtx));
    context_.media_stream_sender = std::make_shared<mse::Sender>(std::move(mtx));
    context_.audio = [this, seen = seen_](audio_engine::AudioMessageBody body) {
      note_queued_compositor();
      std::lock_guard lock(seen->mutex);
      seen->order.push_back("audio");
      if (auto* diff = std::get_if<audio_engine::message::ApplyStudioDiff>(&body)) seen->audio.push_back(*diff);
      auto [tx, rx] = platform::runtime::oneshot<shared_lib::Result<void>>();
      tx.send(shared_lib::Result<void>{});
      return std::move(rx);
    };
    context_.audio_settings = std::make_shared<Quorvinta::store::SharedStore>(
        Quorvinta::store::StoreHandle{.name = std::string(Quorvinta::store::kAudioEngineSettings),
                                      .backend = Quorvinta::store::file_backend(*store),
                                      .file = dir_ / "audio_engine_settings.json"});
    // The settings record is there from the start, as a run before left it: a push then writes
    // it once, where a fresh store has its default written first, and an engine's note could
    // fall between the two writes.
    {
      auto locked = Quorvinta::store::lock_store(*context_.audio_settings);
      ASSERT_TRUE(locked);
      ASSERT_TRUE(Quorvinta::store::read_audio_engine_settings(**locked));
    }
    {
      std::lock_guard lock(seen_->mutex);
      seen_->order.clear();
    }
    context_.local_client_id = kLocal;
    sink_->listen(std::string(sl::kStudioEventName), [this](std::string_view) { ++studio_events_; });
  }
  void TearDown() override {
    {
      std::lock_guard lock(seen_->mutex);
      graphics_rx_.reset();
    }
    stores_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The compositor answers from now on (else its messages wait in the queue for the test).
  void start_compositor() {
    std::shared_ptr<graphics_engine::MessageReceiver> rx;
    {
      std::lock_guard lock(seen_->mutex);
      rx = std::exchange(graphics_rx_, nullptr);
    }
    rt_.spawn(serve_compositor(std::move(rx), studio_, seen_, layouts_));
  }
  // Takes what waits for a compositor that is not running, as if it had just read it.
  void note_queued_compositor() {
    std::lock_guard lock(seen_->mutex);
    if (!graphics_rx_) return;
    while (auto next = graphics_rx_->try_receive()) {
      if (auto* sync = std::get_if<gm::SyncResources>(&next->value)) {
        seen_->order.push_back("compositor");
        seen_->syncs.push_back(synced(*sync));
      }
    }
  }
  std::vector<Synced> syncs() {
    note_queued_compositor();
    std::lock_guard lock(seen_->mutex);
    return seen_->syncs;
  }
  // The newest sync once more than `before` have reached the compositor (at most 10 s): a
  // compositor that is served takes its messages on the runtime, after the push returned.
  std::optional<Synced> sync_after(std::size_t before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto all = syncs();
      if (all.size() > before) return all.back();
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::yield();
    }
  }

  sl::StudioState& doc() { return **studio_->try_write(); }
  // The fixture's context for helpers that hold it as their steps run: not owned, it outlives them.
  std::shared_ptr<StudioCommandContext> shared_context() { return {std::shared_ptr<void>(), &context_}; }
  sl::StudioState snapshot() { return *rt_.block_on(studio_->read()); }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }

  // Who heard what, in order; a store written twice in a row (a fresh record, then the
  // change) counts once.
  std::vector<std::string> order() {
    std::lock_guard lock(seen_->mutex);
    std::vector<std::string> out;
    for (const auto& who : seen_->order)
      if (out.empty() || out.back() != who) out.push_back(who);
    return out;
  }
  // The edit records the link was given since the test began.
  std::vector<sl::StateChange> edits() {
    std::vector<sl::StateChange> out;
    auto sent = link_->sent();
    for (std::size_t i = sent_before_; i < sent.size(); ++i) {
      if (auto* change = std::get_if<sl::StateChange>(&sent[i].body.value)) out.push_back(*change);
    }
    return out;
  }
  // Sends reach the scripted client through the link's socket task: wait for `n` of them.
  std::vector<sl::StateChange> wait_edits(std::size_t n) {
    EXPECT_TRUE(Quorvinta::multiplayer::test::wait_until([&] { return edits().size() >= n; })) << "edits sent: " << edits().size();
    return edits();
  }
  std::unordered_set<std::string> monitored() {
    auto ids = audio_engine_settings::get_monitored_source_ids(*context_.audio_settings);
    EXPECT_TRUE(ids);
    return ids ? *ids : std::unordered_set<std::string>{};
  }

  template <class T>
  static ::testing::AssertionResult fails_with(const shared_lib::Result<T>& r, ErrorType type, ErrorCode code,
                                               const std::string& message) {
    if (r) return ::testing::AssertionFailure() << "succeeded";
    const auto& inner = r.error().inner();
    if (inner.error_type != type || inner.error_code != code || inner.message != message) {
      return ::testing::AssertionFailure() << "failed with " << r.error().to_string();
    }
    return ::testing::AssertionSuccess();
  }

  std::shared_ptr<Quorvinta::multiplayer::testing::ScriptedClient> link_;
  std::size_t sent_before_ = 0;
  std::shared_ptr<platform::runtime::RwLock<sl::StudioState>> studio_;
  std::string scene_id_;
  std::filesystem::path dir_;
  std::optional<platform::shell::StoreCollection> stores_;
  std::shared_ptr<graphics_engine::MessageReceiver> graphics_rx_;
  std::shared_ptr<platform::runtime::MpscReceiver<wse::WebrtcCommand>> webrtc_rx_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<Layouts> layouts_ = std::make_shared<Layouts>();
  std::shared_ptr<std::atomic<MediaAnswer>> media_answer_ = std::make_shared<std::atomic<MediaAnswer>>(MediaAnswer::Ok);
  std::atomic<int> studio_events_{0};
  StudioCommandContext context_;

 private:
  static boost::asio::awaitable<void> serve_media(
      platform::runtime::MpscReceiver<mse::MediaStreamCommand> receiver,
      std::shared_ptr<platform::runtime::MpscReceiver<wse::WebrtcCommand>> webrtc, std::shared_ptr<Seen> seen,
      std::shared_ptr<std::atomic<MediaAnswer>> answer) {
    for (;;) {
      auto next = co_await receiver.receive();
      if (!next) co_return;
      auto* sync = std::get_if<mse::SyncMediaStreams>(&*next);
      if (sync == nullptr) continue;
      {
        std::lock_guard lock(seen->mutex);
        // WebRTC is told before the media stream manager is asked.
        while (auto told = webrtc->try_receive()) {
          if (auto* synced = std::get_if<wse::StudioSynced>(&*told)) {
            seen->order.push_back("webrtc");
            seen->webrtc.push_back(*synced);
          }
        }
        seen->order.push_back("media");
        seen->media.push_back(sync->studio);
      }
      switch (answer->load()) {
        case MediaAnswer::Ok: sync->reply.send(shared_lib::Result<void>{}); break;
        case MediaAnswer::Error:
          sync->reply.send(shared_lib::errors::ApplicationError::device(ErrorCode::Error, "Stream failed"));
          break;
        case MediaAnswer::Drop: {
          auto dropped = std::move(sync->reply);
        } break;
        case MediaAnswer::Keep: {
          std::lock_guard lock(seen->mutex);
          seen->kept_media.push_back(std::move(sync->reply));
        } break;
      }
    }
  }

  static boost::asio::awaitable<void> serve_compositor(
      std::shared_ptr<graphics_engine::MessageReceiver> receiver,
      std::shared_ptr<platform::runtime::RwLock<sl::StudioState>> studio, std::shared_ptr<Seen> seen,
      std::shared_ptr<Layouts> layouts) {
    for (;;) {
      auto next = co_await receiver->receive();
      if (!next) co_return;
      // As the real compositor does between its message passes.
      auto frame_guard = co_await studio->read();
      frame_guard.unlock();
      auto measure = [&seen, &layouts](const std::optional<std::string>& id, const std::string& text, std::uint32_t w,
                                       std::uint32_t h) {
        std::lock_guard lock(seen->mutex);
        seen->texts.push_back({id, text, w, h});
        std::lock_guard widths(layouts->mutex);
        auto width = layouts->widths.find(text);
        return graphics_engine::TextMeasurement{id.value_or("fresh"),
                                                width == layouts->widths.end() ? 100u : width->second,
                                                layouts->height, 24.0f};
      };
      if (auto* name = std::get_if<gm::UpdateDisplayName>(&next->value)) {
        name->reply.send(measure(name->id, name->text, name->width, name->height));
      } else if (auto* text = std::get_if<gm::UpdateTextSource>(&next->value)) {
        text->reply.send(measure(text->id, text->text, 0, 0));
      } else if (auto* avatar = std::get_if<gm::CreateAudioAvatar>(&next->value)) {
        {
          std::lock_guard lock(seen->mutex);
          seen->avatars.push_back(avatar->image_url);
        }
        if (avatar->image_url.find("missing") != std::string::npos) {
          avatar->reply.send(shared_lib::errors::ApplicationError::graphics(ErrorCode::NotFound, "Image not found"));
        } else {
          avatar->reply.send(graphics_engine::assets::LoadedImage{400, 200, {}});
        }
      } else if (auto* sync = std::get_if<gm::SyncResources>(&next->value)) {
        // Noted before the answer: the caller reads what was synced as soon as it is answered.
        {
          std::lock_guard lock(seen->mutex);
          seen->order.push_back("compositor");
          seen->syncs.push_back(synced(*sync));
        }
        sync->reply.send(shared_lib::Result<void>{});
      }
    }
  }
};

}  // namespace Quorvinta::commands::studio::testing
