// The audio engine's test peers: a stand-in for the media stream manager that answers the
// engine's two track requests with real bridges of test tones, studio documents built from a
// few sources and nodes, and an engine on a runtime of the test's own.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio_engine/audio_engine.hpp"
#include "audio_support.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing/wait.hpp"
#include "shared_lib/errors/events.hpp"
#include "shared_lib/gst/audio/bridge.hpp"
#include "shared_lib/media_stream/manager/video_texture.hpp"
#include "test_support.hpp"

namespace audio_engine::testing {

namespace mse = shared_lib::media_stream::events::media_state_events;
namespace studio = shared_lib::studio;
using shared_lib::media_stream::MediaStreamSourceType;
using shared_lib::media_stream::MediaTrackKey;
using shared_lib::media_stream::MediaTrackKind;

// Both kinds of request are answered with the key made here, so a source's key and its channel
// name always agree. The id "mic" gives the stream id "stream-mic", the same form that devices()
// writes into the document.
inline MediaTrackKey key_for(const std::string& source_id) {
  return MediaTrackKey{source_id, "local", MediaStreamSourceType::Devices, MediaTrackKind::Audio,
                       "stream-" + source_id};
}

// Answers RequestSourceTrack and RequestAudioTrack from a table of live tone bridges.
class FakeMediaStreams {
 public:
  // Shared by the serving coroutine on the runtime and the test's own thread, so the mutex guards
  // every field. It is held by shared_ptr because the coroutine keeps its own reference.
  struct Table {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<shared_lib::gst::audio::bridge::InterAudioSource>> tones;
    std::vector<std::string> requests;  // "key:<id>" or "open:<id>"
    // Applies to RequestAudioTrack only: a source with a tone still gets its key, so a test can
    // let the first request succeed and the second fail.
    bool refuse_open = false;
    std::set<std::string> refused;
    bool silent = false;  // requests are kept unanswered, as by a manager that never ticks
    // Kept in order of arrival. The commands carry their reply ends, so whoever sent them goes on
    // waiting.
    std::vector<mse::MediaStreamCommand> unanswered;
  };

  // Spawns at once on the runtime, which the fixture has therefore started beforehand. The table
  // exists by then because its member initializer runs before this body.
  explicit FakeMediaStreams(platform::runtime::Runtime& runtime) : runtime_(runtime) {
    auto [sender, receiver] = platform::runtime::unbounded_channel<mse::MediaStreamCommand>();
    sender_ = std::make_shared<mse::Sender>(std::move(sender));
    runtime_.spawn(serve(std::move(receiver), table_));
  }

  // A live tone of `hz` for the source's audio track.
  void add_tone(const std::string& source_id, double hz) {
    GstElement* tone = gst_element_factory_make("audiotestsrc", nullptr);
    // The property values pass through varargs, so "freq" and "volume" must be real doubles; an
    // integer literal would be misread. A sine at volume 0.5 has an RMS of about 0.354, or −9
    // dBFS, well above the −30 dBFS that the output tests count as loud.
    g_object_set(tone, "is-live", TRUE, "freq", hz, "volume", 0.5, nullptr);
    auto made = shared_lib::gst::audio::bridge::create_bridge_pipeline("tone_" + source_id, tone);
    // A failed assertion returns from this helper only. The source then has no entry in the table
    // and requests for it are answered as for an unknown source.
    ASSERT_TRUE(made) << made.error().to_string();
    auto bridge = std::make_shared<shared_lib::gst::audio::bridge::InterAudioSource>(std::move(*made));
    // Activation is waited for before the lock is taken, so the serving coroutine is never held up
    // by it and only sees bridges that are already running.
    auto activated = runtime_.block_on(bridge->activate());
    ASSERT_TRUE(activated);
    std::lock_guard lock(table_->mutex);
    table_->tones[source_id] = std::move(bridge);
  }
  std::shared_ptr<shared_lib::gst::audio::bridge::InterAudioSource> tone(const std::string& id) {
    std::lock_guard lock(table_->mutex);
    // Throws std::out_of_range for an id that has no tone.
    return table_->tones.at(id);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(table_->mutex);
    return table_->requests;
  }
  void refuse_open(bool refuse) {
    // Read when a request is answered, not when it arrives: a request held during silence is
    // judged by the setting in force once the manager speaks again.
    std::lock_guard lock(table_->mutex);
    table_->refuse_open = refuse;
  }
  // Refuses the channels of this source only.
  void refuse_open_for(const std::string& source_id) {
    std::lock_guard lock(table_->mutex);
    table_->refused.insert(source_id);
  }
  // A silent manager keeps the requests it is sent; speaking again, it answers them first.
  void go_silent(bool silent) {
    std::lock_guard lock(table_->mutex);
    table_->silent = silent;
    if (silent) return;
    // The held commands are answered under the same lock that ends the silence, so the serving
    // coroutine cannot put a newer command ahead of them. They run on the caller's thread, through
    // answer_locked because the mutex is not recursive.
    auto held = std::move(table_->unanswered);
    table_->unanswered.clear();
    for (auto& command : held) answer_locked(*table_, command);
  }
  std::size_t unanswered() {
    // Held commands are counted here only; they enter requests() when they are answered.
    std::lock_guard lock(table_->mutex);
    return table_->unanswered.size();
  }
  const std::shared_ptr<mse::Sender>& sender() const { return sender_; }

 private:
  // Static, with its parameters taken by value: they live in the coroutine's frame, so it needs
  // nothing from the FakeMediaStreams object itself.
  static boost::asio::awaitable<void> serve(platform::runtime::MpscReceiver<mse::MediaStreamCommand> receiver,
                                            std::shared_ptr<Table> table) {
    for (;;) {
      auto next = co_await receiver.receive();
      if (!next) co_return;
      {
        // No lock is held across the co_await above: the coroutine may resume on another worker,
        // and a std::mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(table->mutex);
        if (table->silent) {
          table->unanswered.push_back(std::move(*next));
          continue;
        }
      }
      std::lock_guard lock(table->mutex);
      answer_locked(*table, *next);
    }
  }
  // The caller holds table.mutex. Commands of other kinds are neither recorded nor answered.
  static void answer_locked(Table& table, mse::MediaStreamCommand& command) {
    if (auto* key = std::get_if<mse::RequestSourceTrack>(&command)) {
      table.requests.push_back("key:" + key->source.id());
      // Stays null for a source without a tone, which is the answer "no such track". A known
      // source gets its key with a null channel; the channel comes only with the second request.
      std::shared_ptr<mse::AudioTrack> reply;
      if (table.tones.contains(key->source.id())) {
        reply = std::make_shared<mse::AudioTrack>(mse::AudioTrack{key_for(key->source.id()), nullptr});
      }
      key->reply.send(std::move(reply));
    } else if (auto* open = std::get_if<mse::RequestAudioTrack>(&command)) {
      const std::string id = open->source.id();
      table.requests.push_back("open:" + id);
      auto found = table.tones.find(id);
      // An unknown source, a general refusal and a refusal of this source all give the same
      // NotFound error, so the engine cannot tell them apart.
      if (found == table.tones.end() || table.refuse_open || table.refused.contains(id)) {
        open->reply.send(shared_lib::errors::ApplicationError::generic(
            shared_lib::errors::ErrorCode::NotFound, "Audio track not found for source", id));
        return;
      }
      // The number makes each channel name unique: opening one source twice gives names ending in
      // "::1" and "::2", so a rejoin does not clash with a channel that is still alive. The count
      // runs on across the tests of one process.
      const std::string name = key_for(id).to_channel_name() + "::" + std::to_string(++counter());
      auto channel = found->second->create_sink_bin(name, open->sink);
      if (!channel) {
        open->reply.send(std::move(channel).error());
      } else {
        open->reply.send(std::make_shared<mse::AudioTrack>(mse::AudioTrack{key_for(id), *channel}));
      }
    }
  }
  static int& counter() {
    static int value = 0;
    return value;
  }

  platform::runtime::Runtime& runtime_;
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
  std::shared_ptr<mse::Sender> sender_;
};

// ---- Studio documents ---------------------------------------------------------------------

inline studio::Source devices(const std::string& id, studio::source::AudioMixers mixers = {studio::AudioMixerId::Vod},
                              bool removed = false) {
  studio::DevicesSource source;
  source.id = id;
  source.stream_id = "stream-" + id;
  source.audio = studio::AudioSourceData::make("mic");
  source.audio->mixers = std::move(mixers);
  if (removed) source.error = studio::source::SourceError::DeviceRemovedError;
  return studio::Source{std::move(source)};
}
inline studio::Source scene(const std::string& id) {
  studio::SceneSource source;
  source.id = id;
  return studio::Source{std::move(source)};
}
inline studio::Source text(const std::string& id) {
  studio::TextSource source;
  source.id = id;
  return studio::Source{std::move(source)};
}
inline studio::Node node(const std::string& id, const std::string& source_id,
                         const std::string& parent, bool active = true) {
  studio::Node n;
  n.id = id;
  n.source_id = source_id;
  n.parent_source_id = parent;
  n.active = active;
  return n;
}

inline studio::StudioState document(const std::string& active_scene, std::vector<studio::Source> sources,
                                    std::vector<studio::Node> nodes) {
  studio::StudioState state;
  state.settings.active_scene_id = active_scene;
  for (auto& source : sources) {
    // Copied out first, because the source is moved into the same emplace call that needs its id.
    std::string id = source.id();
    state.graph.sources.emplace(std::move(id), std::move(source));
  }
  for (auto& n : nodes) state.graph.insert_node(std::move(n));
  return state;
}

// ---- The engine ---------------------------------------------------------------------------

struct EngineFixture : ::testing::Test {
  // Declared first and so destroyed last, after everything that runs on it.
  platform::runtime::Runtime runtime{{.workers = 2, .blocking_threads = 1, .name = "engine"}};
  // Optional because its constructor spawns a coroutine, which has to wait until SetUp has started
  // the runtime.
  std::optional<FakeMediaStreams> media;
  std::shared_ptr<studio::InProcessEventSink> app = std::make_shared<studio::InProcessEventSink>();
  std::shared_ptr<const shared_lib::media_stream::events::internal_events::MediaStreamEmitter> emitter =
      std::make_shared<shared_lib::media_stream::events::internal_events::MediaStreamEmitter>(app);
  StudioHandle studio = std::make_shared<platform::runtime::RwLock<studio::StudioState>>();
  std::shared_ptr<AudioEngine> engine;
  std::mutex published_mutex;
  std::vector<std::string> published;  // "<channel>|<stream id>"
  // Read once in start_engine, so a test sets it before that call.
  bool with_publisher = false;

  void SetUp() override {
    runtime.start();
    media.emplace(runtime);
  }
  void TearDown() override {
    // The engine is null when a test never started it or its creation failed. Destroying it needs
    // a running runtime, so the order is engine, media, then runtime.
    if (engine) runtime.block_on(engine->destroy());
    engine.reset();
    media.reset();
    runtime.stop();
  }

  void start_engine() {
    MediaEvents events{media->sender(), {}};
    if (with_publisher) {
      events.publish_audio_track = [this](const MediaTrackKey& key, const std::string& stream_id,
                                          ChannelPtr channel) {
        std::lock_guard lock(published_mutex);
        // An entry has three parts, the last telling whether a channel came along, as in
        // "name|stream|none" for a null one.
        published.push_back(key.name + "|" + stream_id + "|" + (channel ? "channel" : "none"));
      };
    }
    auto made = runtime.block_on(AudioEngine::create(std::move(events), studio, emitter));
    // On failure this leaves only start_engine, with the engine null, so tests check the engine
    // before using it.
    ASSERT_TRUE(made) << made.error().to_string();
    engine = std::move(*made);
  }

  // Changes the document only and sends the engine nothing; a test follows it with a message such
  // as SyncNodeRefs or a diff.
  void set_document(studio::StudioState state) {
    // The lambda captures nothing and takes its arguments by value, since a coroutine's captures
    // live in the lambda object while its parameters live in the frame.
    auto write = [](StudioHandle handle, studio::StudioState next) -> boost::asio::awaitable<void> {
      auto guard = co_await handle->write();
      *guard = std::move(next);
    };
    runtime.block_on(write(studio, std::move(state)));
  }

  // Blocks until the engine has reported on the message. Joins can still be under way then;
  // joined() waits for those.
  Result<void> send(AudioMessageBody body) {
    return runtime.block_on(
        shared_lib::errors::events::receive_notification<void>(engine->send_message(std::move(body))));
  }
  Result<void> diff(std::vector<studio::Source> changed, std::vector<studio::Source> removed = {},
                    std::unordered_set<std::string> monitored = {}) {
    // Leaves the studio document as it is, so a test that needs both calls set_document first.
    return send(message::ApplyStudioDiff{
        std::make_shared<const std::vector<studio::Source>>(std::move(changed)),
        std::make_shared<const std::vector<studio::Source>>(std::move(removed)),
        std::make_shared<const std::unordered_set<std::string>>(std::move(monitored))});
  }

  // Runs `f` on the engine state under its read lock.
  template <class F>
  auto inspect(F f) {
    using T = decltype(f(std::declval<const AudioEngineState&>()));
    auto task = [](StateHandle state, F fn) -> boost::asio::awaitable<T> {
      // The guard lasts until `f` has returned, so `f` should copy out what the test needs rather
      // than return pointers into the state.
      auto guard = co_await state->read();
      co_return fn(*guard);
    };
    return runtime.block_on(task(engine->state(), std::move(f)));
  }

  // Waits until no join is under way (every answer of the manager has been handled).
  bool joined() {
    // Takes the read lock anew for each poll and gives false after 20 seconds. It is true at once
    // when no join has begun, so call it after the message that starts one.
    return platform::runtime::testing::wait_until(
        [&] { return inspect([](const AudioEngineState& s) { return s.joining.empty(); }); }, std::chrono::seconds(20));
  }

  // mix → (source id → muted), for every input.
  std::map<std::string, std::map<std::string, bool>> inputs() {
    return inspect([](const AudioEngineState& s) {
      std::map<std::string, std::map<std::string, bool>> out;
      for (const auto& [id, mix] : s.mixers) {
        // Made before the inputs are looped over, so a mix without inputs appears with an empty
        // map instead of being absent.
        auto& row = out[std::string(mix->name())];
        for (const auto& [source_id, input] : mix->sources) row[source_id] = input->is_muted();
      }
      return out;
    });
  }
};

}  // namespace audio_engine::testing
