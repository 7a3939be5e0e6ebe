// Audio bridge sources: one small pipeline per audio track ("audio_bridge::<name>") that takes
// the audio from where it comes from, applies the source's volume and mute, measures its level
// and ends in a tee, from which consumers draw bridge channels (`create_sink_bin`).
//
// Three kinds: AppSrcAudioSource (fed by the program through push_samples), InterAudioSource
// (built around a source element the caller supplies) and, in loopback.hpp, the loopback
// capture that embeds an AppSrcAudioSource.
//
// Thread-safety: a source object belongs to one holder; `clone_box` makes further holders that
// share the pipeline, the elements and the settings handle, so every clone sees a volume change
// made through another. push_samples may be called from any thread (the appsrc accepts buffers
// from any thread). activate and deactivate run the state change on GStreamer's call-async
// thread, so they never block a runtime worker. The settings sit behind an asynchronous
// reader-writer lock; refresh_settings holds the write lock only while it replaces the value.
#pragma once

#include <gst/gst.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/rw_lock.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/bridge_channel.hpp"
#include "shared_lib/gst/gobject_ptr.hpp"
#include "shared_lib/gst/media_types.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/utils/debug.hpp"

namespace shared_lib::gst::audio::bridge {

using media_types::AudioSettings;
using SettingsLock = platform::runtime::RwLock<AudioSettings>;
using SettingsHandle = std::shared_ptr<SettingsLock>;
using ChannelPtr = std::shared_ptr<bridge_channel::GstBridgeChannel>;

// The log target of the bridges.
inline constexpr std::string_view kLogTarget = "shared_lib::gst::audio::bridge";
// Level elements post one measurement per interval once a pipeline monitor switches them on.
inline constexpr guint64 kLevelInterval = 35 * GST_MSECOND;
// The most audio a bridge appsrc queues before it drops the oldest.
inline constexpr guint64 kAppSrcMaxTime = 200 * GST_MSECOND;
// Push time stamps further than this from the running time re-anchor to it.
inline constexpr GstClockTime kReanchorThreshold = 40 * GST_MSECOND;

// "audio_bridge::<name>".
std::string pipeline_name(std::string_view name);

// The settings that pad caps tell: mimetype Raw, rate 0, channels 0, layout and format
// Unknown and bitrate 0, each overridden by every caps structure in turn that has the field;
// the stream id is the given one. A null caps changes nothing but the stream id.
AudioSettings settings_from_caps(const GstCaps* caps, std::optional<std::string> stream_id);

// The interface every audio source feeding the mixes shares.
class AudioBridgeSource {
 public:
  virtual ~AudioBridgeSource() = default;

  virtual const pipeline::GstreamerPipeline& pipeline() const = 0;
  virtual const std::string& name() const = 0;
  virtual SettingsHandle settings() const = 0;
  // Re-reads the format from the caps on the tee's input.
  virtual boost::asio::awaitable<void> refresh_settings() = 0;
  // The pipeline's current state is Playing.
  virtual bool is_active() const;
  // Pipeline to Playing; its state-change error unchanged.
  virtual boost::asio::awaitable<Result<void>> activate();
  // Pipeline to Null.
  virtual boost::asio::awaitable<Result<void>> deactivate();
  virtual const BridgeSourceOutput& output() const = 0;
  // A stopped channel from the tee (`create_inter_sink_bin`), named or with a random UUID,
  // ending in an interaudiosink unless another sink is asked for.
  Result<ChannelPtr> create_sink_bin(std::optional<std::string> channel_name = std::nullopt,
                                     std::optional<BridgeChannelKind> sink = std::nullopt) const;

  virtual std::unique_ptr<AudioBridgeSource> clone_box() const = 0;

  // The volume part. Without a volume element every operation fails with the source's own
  // error (volume_element's).
  virtual Result<ElementRef> volume_element() const = 0;
  // Clamps to [0, 10] and returns what was set; a value that is not finite is refused
  // (InvalidType) and nothing changes.
  Result<float> set_volume(float volume) const;
  Result<float> volume() const;
  // Sets "mute" and returns it read back.
  Result<bool> set_mute(bool mute) const;
  Result<bool> is_muted() const;

  // The concrete source behind the interface, or null.
  template <class T>
  T* as_any() {
    return dynamic_cast<T*>(this);
  }
  template <class T>
  const T* as_any() const {
    return dynamic_cast<const T*>(this);
  }
};

using AudioBridgeSourcePtr = std::unique_ptr<AudioBridgeSource>;

// "AudioBridge" with the name as its only field.
void debug_fmt(::shared_lib::utils::debug::Formatter& f, const AudioBridgeSource& v);

// Replaces the settings behind `settings` with what the tee's "sink" pad tells; logs "Failed
// find sink on output" under `log_target` when the tee has no such pad.
boost::asio::awaitable<void> refresh_settings_from_tee(ElementRef tee, SettingsHandle settings,
                                                       std::string_view log_target);

// appsrc → queue2 → volume → level → tee, fed by push_samples.
class AppSrcAudioSource final : public AudioBridgeSource {
 public:
  const pipeline::GstreamerPipeline& pipeline() const override { return pipeline_; }
  const std::string& name() const override { return name_; }
  SettingsHandle settings() const override { return settings_; }
  boost::asio::awaitable<void> refresh_settings() override;
  const BridgeSourceOutput& output() const override { return output_; }
  std::unique_ptr<AudioBridgeSource> clone_box() const override;
  Result<ElementRef> volume_element() const override;

  const ElementRef& app_src() const { return app_src_; }
  const ElementRef& tee() const { return tee_; }

  // Pushes interleaved samples in the caps' format, taken over without a copy. Time stamps
  // run on from the first push: PTS = running time of the first push + frames pushed / rate,
  // each buffer with its duration, so bursts of pushes stay contiguous; a PTS more than 40 ms
  // off the running time re-anchors to it and marks the buffer DISCONT. Without a running
  // time (the pipeline not playing) buffers go out without PTS. A refused push ("Failed to
  // send sample to source") loses the samples; the source stays usable.
  Result<void> push_samples(std::vector<std::uint8_t> samples) const;

 private:
  friend Result<AppSrcAudioSource> create_appsrc_source(std::string name,
                                                        const AudioSettings& settings);
  // The time-stamp counter of the pipeline, shared by the clones.
  struct PushClock {
    std::mutex mutex;
    std::optional<GstClockTime> anchor;  // running time of the counter's start
    std::uint64_t frames = 0;            // frames pushed since the anchor
  };

  AppSrcAudioSource(std::string name, pipeline::GstreamerPipeline pipeline, ElementRef app_src,
                    ElementRef volume, ElementRef tee, SettingsHandle settings,
                    std::uint32_t rate, std::uint32_t frame_bytes);

  std::string name_;
  pipeline::GstreamerPipeline pipeline_;
  BridgeSourceOutput output_;
  ElementRef app_src_;
  ElementRef volume_;
  ElementRef tee_;
  SettingsHandle settings_;
  std::uint32_t rate_;         // frames per second of the caps
  std::uint32_t frame_bytes_;  // bytes of one frame of the caps (0: unknown, no durations)
  std::shared_ptr<PushClock> clock_;
};

// A source element the caller supplies → volume → audioconvert → audioresample → capsfilter
// (the mixes' format, MIX_AUDIO_SETTINGS) → level → tee: the one conversion of the source,
// shared by every mix that reads it. The source's own streaming thread runs it all, no queue
// in between, and also the intersinks of the channels (ChannelQueue::Shared), which hand each
// buffer on without waiting; an interaudiosink's channel, whose sink waits on the clock, has a
// leaky queue of its own, so no sink ever holds the source. The source must be live. (The DSP
// provider: intersrc → audioconvert → capsfilter → tee, without volume; its channels have
// queues of their own.)
class InterAudioSource final : public AudioBridgeSource {
 public:
  const pipeline::GstreamerPipeline& pipeline() const override { return pipeline_; }
  const std::string& name() const override { return name_; }
  SettingsHandle settings() const override { return settings_; }
  boost::asio::awaitable<void> refresh_settings() override;
  const BridgeSourceOutput& output() const override { return output_; }
  std::unique_ptr<AudioBridgeSource> clone_box() const override;
  // NotFound "Volume element not found" (id the name) for a source without one.
  Result<ElementRef> volume_element() const override;

  const ElementRef& source() const { return source_; }
  const ElementRef& tee() const { return tee_; }

 private:
  friend Result<InterAudioSource> create_bridge_pipeline(std::string name, GstElement* source);
  friend boost::asio::awaitable<Result<InterAudioSource>> create_dsp_provider_bridge();

  InterAudioSource(std::string name, pipeline::GstreamerPipeline pipeline, ElementRef source,
                   ElementRef tee, SettingsHandle settings, ElementRef volume,
                   ChannelQueue channels);

  std::string name_;
  pipeline::GstreamerPipeline pipeline_;
  BridgeSourceOutput output_;
  ElementRef source_;
  ElementRef tee_;
  SettingsHandle settings_;
  ElementRef volume_;  // empty for the DSP provider
};

// Callers pass ids, never URLs: the name becomes the pipeline's name and log text.
Result<AppSrcAudioSource> create_appsrc_source(std::string name, const AudioSettings& settings);
// An "interaudiosrc" on `channel_name` (element defaults otherwise) as the source element.
Result<InterAudioSource> create_inter_audio_source(std::string name,
                                                   const std::string& channel_name);
// `source` must not be in a pipeline yet; a floating reference is taken over. Its
// "do-timestamp" is set when it has one.
Result<InterAudioSource> create_bridge_pipeline(std::string name, GstElement* source);

// The consumer of an audio bridge channel: an "interaudiosrc" on the channel element's
// "channel". With buffer times: buffer-time 60 ms, latency-time 40 ms, period-time 20 ms (each
// period is a clock wait and a wake-up of the mixer: 10 ms periods cost twice the wake-ups,
// far shorter ones a sixth of a core per input).
Result<ElementRef> create_interaudiosrc(GstElement* channel_element, BridgeChannelKind kind,
                                        bool with_buffer_times);

// The echo reference: "AudioDspProvider" reading the monitor mix's intersink of that producer
// name, converted to S16LE 48000 Hz stereo interleaved, already active. A failure releases the
// half-built pipeline.
inline constexpr std::string_view kDspProviderName = "AudioDspProvider";
boost::asio::awaitable<Result<InterAudioSource>> create_dsp_provider_bridge();

}  // namespace shared_lib::gst::audio::bridge
