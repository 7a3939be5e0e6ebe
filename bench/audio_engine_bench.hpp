// What the audio engine benchmarks share: the media framework with no sound server (the monitor
// plays into its fallback sink, the machine stays quiet), a runtime to await on, and a stand-in
// for the media stream manager that answers the engine's two track requests with live tone
// bridges, as the engine tests do.
#pragma once

#include <gst/gst.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "audio_engine/audio_engine.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/gst/audio/bridge.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/media_stream/manager/video_texture.hpp"

namespace audio_engine_bench {

namespace mse = shared_lib::media_stream::events::media_state_events;
namespace studio = shared_lib::studio;
using shared_lib::media_stream::MediaTrackKey;

// The static initialiser runs the set-up on the first call and later calls return the stored
// result, so a failed start is not tried again in the same process.
inline bool init_media() {
  static const bool done = [] {
    // Must come before the framework starts; the last argument overwrites a PULSE_SERVER inherited
    // from the environment.
    setenv("PULSE_SERVER", "unix:/nonexistent/quorvinta-bench-no-server", 1);
    return shared_lib::gst::init_media_framework(shared_lib::gst::prepare_registry_environment())
        .has_value();
  }();
  return done;
}

// Built and started on first use, then never deleted, so no destructor of it runs at process exit.
inline platform::runtime::Runtime& runtime() {
  static platform::runtime::Runtime* rt = [] {
    auto* r = new platform::runtime::Runtime(platform::runtime::Runtime::Options{
        .workers = 2, .blocking_threads = 1, .name = "bench"});
    r->start();
    return r;
  }();
  return *rt;
}

// The stream id takes the same form as in devices(): "tone0" gives "stream-tone0" in both.
inline MediaTrackKey key_for(const std::string& source_id) {
  return MediaTrackKey{source_id, "local", shared_lib::media_stream::MediaStreamSourceType::Devices,
                       shared_lib::media_stream::MediaTrackKind::Audio, "stream-" + source_id};
}

inline studio::Source devices(const std::string& id) {
  studio::DevicesSource source;
  source.id = id;
  source.stream_id = "stream-" + id;
  source.audio = studio::AudioSourceData::make("mic");
  // Vod is the only mix named here; audio_mix_bench asks for monitoring apart from this, through
  // the monitored ids of its studio diff.
  source.audio->mixers = {studio::AudioMixerId::Vod};
  return studio::Source{std::move(source)};
}

// Live tones by source id, each a bridge pipeline whose tee gives a channel per request.
class ToneSources {
 public:
  ToneSources() {
    auto [sender, receiver] = platform::runtime::unbounded_channel<mse::MediaStreamCommand>();
    sender_ = std::make_shared<mse::Sender>(std::move(sender));
    // The coroutine gets its own reference to the table, which therefore stays alive for it even
    // after this object is destroyed.
    runtime().spawn(serve(std::move(receiver), table_));
  }
  ~ToneSources() {
    std::lock_guard lock(table_->mutex);
    for (auto& [id, tone] : table_->tones) (void)runtime().block_on(tone->deactivate());
  }
  ToneSources(const ToneSources&) = delete;
  ToneSources& operator=(const ToneSources&) = delete;

  // Blocks until the bridge is active and only then enters it in the table, so a request never
  // finds a tone that is still starting. The lock is taken after that wait, leaving serve() free
  // meanwhile.
  bool add(const std::string& source_id, double hz) {
    GstElement* tone = gst_element_factory_make("audiotestsrc", nullptr);
    // A live audiotestsrc produces at the pace of the clock. The call is variadic, so the numbers
    // must be doubles to match these properties.
    g_object_set(tone, "is-live", TRUE, "freq", hz, "volume", 0.1, nullptr);
    auto made = shared_lib::gst::audio::bridge::create_bridge_pipeline("tone_" + source_id, tone);
    if (!made) return false;
    auto bridge = std::make_shared<shared_lib::gst::audio::bridge::InterAudioSource>(std::move(*made));
    if (!runtime().block_on(bridge->activate())) return false;
    std::lock_guard lock(table_->mutex);
    table_->tones[source_id] = std::move(bridge);
    return true;
  }
  audio_engine::MediaEvents events() const { return audio_engine::MediaEvents{sender_, {}}; }

 private:
  struct Table {
    // Guards both the tones and the counter.
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<shared_lib::gst::audio::bridge::InterAudioSource>> tones;
    int opened = 0;
  };
  // Parameters are taken by value because the coroutine outlives the constructor that spawns it.
  // Commands are answered one at a time; kinds other than the two below get no reply.
  static boost::asio::awaitable<void> serve(platform::runtime::MpscReceiver<mse::MediaStreamCommand> receiver,
                                            std::shared_ptr<Table> table) {
    for (;;) {
      auto next = co_await receiver.receive();
      if (!next) co_return;
      // Taken after the await and released before the next one: a std::mutex must be unlocked by
      // the thread that locked it, and the coroutine may resume on another worker.
      std::lock_guard lock(table->mutex);
      if (auto* key = std::get_if<mse::RequestSourceTrack>(&*next)) {
        // Stays null for an unknown source, whereas the audio track request below answers with a
        // NotFound error.
        std::shared_ptr<mse::AudioTrack> reply;
        if (table->tones.contains(key->source.id())) {
          reply = std::make_shared<mse::AudioTrack>(mse::AudioTrack{key_for(key->source.id()), nullptr});
        }
        key->reply.send(std::move(reply));
      } else if (auto* open = std::get_if<mse::RequestAudioTrack>(&*next)) {
        const std::string id = open->source.id();
        auto found = table->tones.find(id);
        if (found == table->tones.end()) {
          open->reply.send(shared_lib::errors::ApplicationError::generic(
              shared_lib::errors::ErrorCode::NotFound, "Audio track not found for source", id));
          continue;
        }
        // The counter runs over all sources, so two requests for one tone get different names,
        // such as endings "::1" and "::2".
        auto channel = found->second->create_sink_bin(key_for(id).to_channel_name() + "::" +
                                                      std::to_string(++table->opened),
                                                      open->sink);
        if (!channel) {
          open->reply.send(std::move(channel).error());
        } else {
          open->reply.send(std::make_shared<mse::AudioTrack>(mse::AudioTrack{key_for(id), *channel}));
        }
      }
    }
  }

  std::shared_ptr<Table> table_ = std::make_shared<Table>();
  std::shared_ptr<mse::Sender> sender_;
};

}  // namespace audio_engine_bench
