// One of the four mixes: a pipeline "AudioMixer::<name>" of audiomixer (output blocks of
// kOutputBlock, kMonitorOutputBlock for the monitor) → capsfilter (F32LE 48000 Hz stereo
// interleaved) → tee, on the shared clock. vod, streaming and twitch publish the mix on the
// channel of their static track key (the recorder reads vod's); the monitor plays it on the
// local output ("monitor_sink") and feeds the echo reference ("AudioDspProvider").
//
// Thread-safety: lives in the engine state, on the audio loop's task (state write lock held).
#pragma once

#include <gst/gst.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "audio_engine/audio_engine_state/audio_mixer/mixer_source.hpp"
#include "platform/runtime/rw_lock.hpp"
#include "shared_lib/gst/bridge_channel.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/media_stream/events/channels.hpp"
#include "shared_lib/media_types/media_types.hpp"
#include "shared_lib/studio/source.hpp"

namespace audio_engine {

using shared_lib::studio::AudioMixerId;
using shared_lib::studio::Source;

// "vod", "streaming", "twitch", "monitor".
std::string_view mixer_name(AudioMixerId id);
inline constexpr AudioMixerId kMixerIds[] = {AudioMixerId::Vod, AudioMixerId::Streaming,
                                            AudioMixerId::Twitch, AudioMixerId::Monitor};

// F32LE, 48000 Hz, 2 channels, interleaved, 128000 bit/s, no stream id.
shared_lib::media_types::AudioSettings mix_settings();

// The audiomixer's output block: half the mixer's wake-ups of 10 ms blocks (and 10 ms more
// latency); an input's buffers reach its pad as its source delivers them, and a block is mixed
// once every pad covers it or its time is up. The monitor keeps 10 ms blocks: with 20 ms ones
// its local output on a PulseAudio null sink now and then stayed silent after its first input
// came in.
inline constexpr std::chrono::milliseconds kOutputBlock{20};
inline constexpr std::chrono::milliseconds kMonitorOutputBlock{10};

// The monitor's two branch ends.
inline constexpr std::string_view kMonitorSinkName = "monitor_sink";
inline constexpr std::string_view kEchoReferenceName = "AudioDspProvider";

// Hands a new channel on a local source's audio to the WebRTC publisher: the track key, the
// source's stream id and the channel.
using PublishAudioTrack = std::function<void(const shared_lib::media_stream::MediaTrackKey&,
                                             const std::string&, ChannelPtr)>;

// What the engine reaches of the media layer.
struct MediaEvents {
  std::shared_ptr<shared_lib::media_stream::events::media_state_events::Sender> media_stream;
  // None until a WebRTC publisher is registered: no channel is then requested for it (each
  // would add an unread branch to the source's pipeline).
  PublishAudioTrack publish_audio_track;
};

// How long a join (audio_engine_state.hpp) waits for the media stream manager's answer to a
// track request, outside the engine's state; then the request fails with Timeout "The media
// stream manager did not answer in time", and the source stays out of the mix until a later
// change set asks again.
inline constexpr std::chrono::seconds kMediaReplyTimeout{10};

// Both take copies: the tasks outlive their callers' temporaries.
// The source's audio track key, none while its stream has no audio track.
boost::asio::awaitable<Result<std::optional<shared_lib::media_stream::MediaTrackKey>>>
get_audio_track_key(Source source, MediaEvents events);
// A new, unlinked channel on the source's audio track, owned by the caller, with the key. The
// channel ends in an intersink: its reader in the mix is pushed what the source renders.
boost::asio::awaitable<Result<std::pair<shared_lib::media_stream::MediaTrackKey, ChannelPtr>>>
request_audio_track(Source source, MediaEvents events);

class AudioMixer {
 public:
  using SettingsHandle = std::shared_ptr<platform::runtime::RwLock<shared_lib::media_types::AudioSettings>>;

  // Builds the mix (not started). A monitor sink that cannot reach READY (no sound server) is
  // replaced by "fakesink sync=true" of the same name, with one warning.
  static Result<std::unique_ptr<AudioMixer>> create(AudioMixerId id);
  AudioMixer(const AudioMixer&) = delete;
  AudioMixer& operator=(const AudioMixer&) = delete;

  // vod and monitor: to Playing, then the output channel linked. streaming and twitch: nothing.
  boost::asio::awaitable<Result<void>> activate();
  // A new input for the source (muted, except on the monitor); an existing one stays, with a
  // warning. A failure leaves no input, no request pad and no consumer bin behind. Asks the
  // media stream manager for the channel and waits for it: for tests; the engine asks outside
  // its state and attaches the answer (attach).
  boost::asio::awaitable<Result<void>> add_source(Source source, MediaEvents events);
  // As add_source, with the channel the manager answered (owned by the mix from now on).
  boost::asio::awaitable<Result<void>> attach(std::string source_id, shared_lib::media_stream::MediaTrackKey key,
                                              ChannelPtr channel);
  // Removing a missing input succeeds.
  Result<void> remove_source(const std::string& source_id);

  std::string_view name() const { return mixer_name(id); }

  shared_lib::gst::BridgeSourceOutput output;
  shared_lib::gst::pipeline::GstreamerPipeline pipeline;
  std::map<std::string, std::unique_ptr<MixerSource>> sources;
  shared_lib::gst::ElementRef tee;
  shared_lib::gst::ElementRef mixer;
  SettingsHandle settings;
  ChannelPtr output_bin;  // none for the monitor
  bool is_monitor = false;
  AudioMixerId id;
  // The reader of an input's channel; tests put a reader of their own here.
  ConsumerFactory consumer = default_consumer;
  // How long adding an input waits for its first data: none, the mix goes on while the input
  // is silence (see MixerSource::activate); tests set a wait to see the outcome.
  std::chrono::milliseconds first_data_wait{0};

 private:
  AudioMixer(AudioMixerId id_in, shared_lib::gst::pipeline::GstreamerPipeline pipeline_in);
};

}  // namespace audio_engine
