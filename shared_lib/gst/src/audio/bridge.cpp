/*
 * Builds GStreamer audio pipelines that end in a tee, so that one source can feed several sinks
 * through inter sink bins. Bytes handed to an AppSrcAudioSource get timestamps and enter through
 * an appsrc; an InterAudioSource is fed by a source element inside its own pipeline. Both inherit
 * state, volume and mute control from AudioBridgeSource, which works through the virtual pipeline
 * and volume element. The factory functions create the elements, add them all to the pipeline,
 * then link them in chain order. Settings sit behind a shared asynchronous lock and change when a
 * refresh reads the tee's negotiated caps.
 */
#include "shared_lib/gst/audio/bridge.hpp"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/log/log.hpp"
#include "shared_lib/gst/call_async.hpp"
#include "shared_lib/gst/utils.hpp"

namespace shared_lib::gst::audio::bridge {

using errors::ApplicationError;
using errors::ErrorCode;
using media_types::AudioCodec;
using media_types::AudioLayout;
using media_types::SampleFormat;

namespace {

spdlog::logger& logger() { return platform::log::get(kLogTarget); }

// `owner` serves only as the error's context. An empty `name` is passed on as null, which lets
// GStreamer generate a unique element name. A null element means the factory is unknown or could
// not create it, for example because its plugin is not installed.
Result<ElementRef> make_element(const char* factory, const std::string& owner,
                                const std::string& name = {}) {
  GstElement* element =
      gst_element_factory_make(factory, name.empty() ? nullptr : name.c_str());
  if (!element) {
    return ApplicationError::generic(ErrorCode::NotFound,
                                     std::string("Failed to create element ") + factory, owner);
  }
  return ElementRef::share(element);
}

// The factory functions below all get their pipeline here, so they share the name prefix and the
// clock options.
Result<pipeline::GstreamerPipeline> make_pipeline(std::string_view name) {
  return pipeline::GstreamerPipeline::create(
      {.name = pipeline_name(name), .use_shared_clock = true, .disable_start_time = true});
}

// Bytes of one sample of one channel. Unknown gives 0, which makes the frame size in
// create_appsrc_source 0 as well and so turns off frame counting in push_samples.
std::uint32_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::S16LE:
    case SampleFormat::S16BE:
      return 2;
    case SampleFormat::S24LE:
      return 3;
    case SampleFormat::F32LE:
    case SampleFormat::F32BE:
      return 4;
    case SampleFormat::Unknown:
      break;
  }
  return 0;
}

// Compares against the output of format_text, so the spelling in caps is defined in one place. A
// new SampleFormat must be added to this list, or its text is read back as Unknown.
SampleFormat format_from_text(std::string_view text) {
  for (auto format : {SampleFormat::S16LE, SampleFormat::S16BE, SampleFormat::S24LE,
                      SampleFormat::F32LE, SampleFormat::F32BE}) {
    if (media_types::format_text(format) == text) return format;
  }
  return SampleFormat::Unknown;
}

AudioLayout layout_from_text(std::string_view text) {
  if (text == "interleaved") return AudioLayout::Interleaved;
  if (text == "non-interleaved") return AudioLayout::NonInterleaved;
  return AudioLayout::Unknown;
}

// T must be the exact C type of the property, because g_object_get writes through an untyped
// pointer: gdouble for "volume", gboolean for "mute". A float or a bool here would be overrun. An
// element error is passed on unchanged, so callers can hand in volume_element() directly.
template <class T>
Result<T> read_property(const Result<ElementRef>& element, const char* property) {
  if (!element) return element.error();
  T value{};
  g_object_get(element->get(), property, &value, nullptr);
  return value;
}

}  // namespace

std::string pipeline_name(std::string_view name) {
  return "audio_bridge::" + std::string(name);
}

// Goes through all structures of the caps, and a later one overwrites what an earlier one set. A
// field that is absent or not fixed, such as a rate range, leaves its value as it was. Null caps
// give Raw with zeros and Unknown, plus the stream id.
AudioSettings settings_from_caps(const GstCaps* caps, std::optional<std::string> stream_id) {
  AudioSettings settings{AudioCodec::Raw, 0, 0, 0, AudioLayout::Unknown, SampleFormat::Unknown,
                         std::move(stream_id)};
  if (!caps) return settings;
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GstStructure* s = gst_caps_get_structure(caps, i);
    if (const gchar* format = gst_structure_get_string(s, "format")) {
      settings.format = format_from_text(format);
    }
    if (const gchar* layout = gst_structure_get_string(s, "layout")) {
      settings.layout = layout_from_text(layout);
    }
    // The structure's name is the media type; one that mimetype_from_str does not recognise keeps
    // the earlier codec.
    if (auto codec = media_types::mimetype_from_str(gst_structure_get_name(s))) {
      settings.mimetype = *codec;
    }
    gint value = 0;
    if (gst_structure_get_int(s, "rate", &value)) settings.sample_rate = std::uint32_t(value);
    if (gst_structure_get_int(s, "channels", &value)) settings.channels = std::uint32_t(value);
  }
  return settings;
}

// The tee and the handle are taken by value, so they live in the coroutine frame across the
// suspension. `log_target` is only a view, and its text must outlive the coroutine. Without a sink
// pad the settings stay untouched; with a pad but no negotiated caps they are replaced by the
// empty ones.
boost::asio::awaitable<void> refresh_settings_from_tee(ElementRef tee, SettingsHandle settings,
                                                       std::string_view log_target) {
  GstPad* pad = gst_element_get_static_pad(tee.get(), "sink");
  if (!pad) {
    platform::log::get(log_target).error("Failed find sink on output");
    co_return;
  }
  std::optional<std::string> stream_id;
  // The stream id is a newly allocated string, or null before the pad has seen a stream-start
  // event.
  if (gchar* id = gst_pad_get_stream_id(pad)) {
    stream_id = id;
    g_free(id);
  }
  GstCaps* caps = gst_pad_get_current_caps(pad);
  AudioSettings fresh = settings_from_caps(caps, std::move(stream_id));
  if (caps) gst_caps_unref(caps);
  gst_object_unref(pad);
  // The write lock is taken only after the pad and caps are released and the new value is
  // complete, so readers are held up for one move assignment.
  auto guard = co_await settings->write();
  *guard = std::move(fresh);
}

// ---- AudioBridgeSource ----

bool AudioBridgeSource::is_active() const {
  // A timeout of 0 returns at once with the state reached so far. During an asynchronous change to
  // Playing this is still the earlier state, so the answer is false until the change completes.
  GstState current = GST_STATE_VOID_PENDING;
  gst_element_get_state(pipeline().pipeline(), &current, nullptr, 0);
  return current == GST_STATE_PLAYING;
}

boost::asio::awaitable<Result<void>> AudioBridgeSource::activate() {
  return change_state(pipeline(), GST_STATE_PLAYING);
}

boost::asio::awaitable<Result<void>> AudioBridgeSource::deactivate() {
  return change_state(pipeline(), GST_STATE_NULL);
}

Result<ChannelPtr> AudioBridgeSource::create_sink_bin(std::optional<std::string> channel_name,
                                                      std::optional<BridgeChannelKind> sink) const {
  return create_inter_sink_bin(output(), std::move(channel_name), sink);
}

// Returns the value applied rather than the one asked for: 12.0 gives 10.0 and -1.0 gives 0.0. The
// finite check comes first because std::clamp passes NaN through unchanged.
Result<float> AudioBridgeSource::set_volume(float volume) const {
  if (!std::isfinite(volume)) {
    return ApplicationError::generic(ErrorCode::InvalidType, "Volume must be a finite number",
                                     name());
  }
  auto element = volume_element();
  if (!element) return std::move(element).error();
  const float clamped = std::clamp(volume, 0.0f, 10.0f);
  // The property is a double and the call is variadic, so the cast states the type that GObject
  // will read.
  g_object_set(element->get(), "volume", gdouble(clamped), nullptr);
  return clamped;
}

Result<float> AudioBridgeSource::volume() const {
  auto value = read_property<gdouble>(volume_element(), "volume");
  if (!value) return std::move(value).error();
  return float(*value);
}

// The result is read back from the element, so it reports the element's state after the change.
Result<bool> AudioBridgeSource::set_mute(bool mute) const {
  auto element = volume_element();
  if (!element) return std::move(element).error();
  g_object_set(element->get(), "mute", gboolean(mute), nullptr);
  return is_muted();
}

Result<bool> AudioBridgeSource::is_muted() const {
  auto value = read_property<gboolean>(volume_element(), "mute");
  if (!value) return std::move(value).error();
  return *value != FALSE;
}

void debug_fmt(::shared_lib::utils::debug::Formatter& f, const AudioBridgeSource& v) {
  f.debug_struct("AudioBridge").field("name", v.name()).finish();
}

// ---- AppSrcAudioSource ----

AppSrcAudioSource::AppSrcAudioSource(std::string name, pipeline::GstreamerPipeline pipeline,
                                     ElementRef app_src, ElementRef volume, ElementRef tee,
                                     SettingsHandle settings, std::uint32_t rate,
                                     std::uint32_t frame_bytes)
    : name_(std::move(name)),
      pipeline_(std::move(pipeline)),
      output_{pipeline_.downgrade(), tee, BridgeChannelKind::Audio},
      app_src_(std::move(app_src)),
      volume_(std::move(volume)),
      tee_(std::move(tee)),
      settings_(std::move(settings)),
      rate_(rate),
      frame_bytes_(frame_bytes),
      clock_(std::make_shared<PushClock>()) {}

boost::asio::awaitable<void> AppSrcAudioSource::refresh_settings() {
  return refresh_settings_from_tee(tee_, settings_, kLogTarget);
}

// The copy shares the elements, the settings lock and the PushClock. Buffers pushed through any
// copy therefore continue one timeline instead of each starting its own.
std::unique_ptr<AudioBridgeSource> AppSrcAudioSource::clone_box() const {
  return std::unique_ptr<AudioBridgeSource>(new AppSrcAudioSource(*this));
}

Result<ElementRef> AppSrcAudioSource::volume_element() const {
  if (!volume_) {
    return ApplicationError::audio(ErrorCode::NotFound, "Volume element not found", name_);
  }
  return volume_;
}

// Stamps the samples with the pipeline's running time, then counts frames from that anchor, so
// that jitter in the calls does not reach the timestamps. With 48000 Hz and 4 byte frames, 1920
// bytes are 480 frames, and the next buffer starts 10,000,000 ns later. Without a usable clock the
// buffer goes out unstamped.
Result<void> AppSrcAudioSource::push_samples(std::vector<std::uint8_t> samples) const {
  // The vector moves to the heap and becomes the buffer's memory without a copy. The lambda
  // deletes it when the last reference to that memory goes, which may be long after this call and
  // on another thread. The read-only flag makes an element that wants to write take a copy.
  auto* owned = new std::vector<std::uint8_t>(std::move(samples));
  owned->shrink_to_fit();
  const gsize size = owned->size();
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, owned->data(), size, 0, size, owned,
      [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); });

  // Running time is clock time minus base time. It stays empty when the element has no clock yet,
  // when either time is invalid, or when the clock is behind the base time, where the unsigned
  // subtraction would wrap.
  std::optional<GstClockTime> running;
  GstElement* src = app_src_.get();
  if (GstClock* clock = gst_element_get_clock(src)) {
    const GstClockTime base = gst_element_get_base_time(src);
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    if (GST_CLOCK_TIME_IS_VALID(base) && GST_CLOCK_TIME_IS_VALID(now) && now >= base) {
      running = now - base;
    }
  }
  if (running && rate_ > 0 && frame_bytes_ > 0) {
    // Whole frames only; the division drops an incomplete one at the end from the count.
    const std::uint64_t frames = size / frame_bytes_;
    // The anchor and the frame count must change together, since copies of this source share them.
    std::lock_guard lock(clock_->mutex);
    GstClockTime pts = 0;
    bool discont = false;
    if (clock_->anchor) {
      pts = *clock_->anchor + gst_util_uint64_scale(clock_->frames, GST_SECOND, rate_);
    }
    // The distance between the expected and the actual running time, taken larger minus smaller
    // because GstClockTime is unsigned.
    const GstClockTime drift = !clock_->anchor ? 0
                               : pts > *running ? pts - *running
                                                : *running - pts;
    // The first buffer sets the anchor. Later ones move it only when the counted time has drifted
    // past the threshold in either direction, for instance after a pause in the input. Only such a
    // move is flagged as a discontinuity; the first anchor is not.
    if (!clock_->anchor || drift > kReanchorThreshold) {
      discont = clock_->anchor.has_value();
      clock_->anchor = *running;
      clock_->frames = 0;
      pts = *running;
    }
    // The end is computed from the anchor and the duration taken as a difference, so rounding
    // never adds up and each buffer ends exactly where the next begins. At 44100 Hz with 1024
    // frames per buffer, the ends lie at 23219954 and 46439909 ns, giving durations of 23219954
    // and 23219955.
    const GstClockTime end =
        *clock_->anchor + gst_util_uint64_scale(clock_->frames + frames, GST_SECOND, rate_);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = end - pts;
    if (discont) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    clock_->frames += frames;
  } else if (running) {
    // With no usable rate or frame size there is nothing to count, so the buffer gets the current
    // running time and no duration.
    GST_BUFFER_PTS(buffer) = *running;
  }

  // The push takes over the buffer reference even when it fails, so it must not be released here.
  // Errors such as flushing or end of stream are negative flow values.
  const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
  if (flow < GST_FLOW_OK) {
    return ApplicationError::audio(ErrorCode::Error, "Failed to send sample to source",
                                   std::nullopt, errors::make_source(gst_flow_get_name(flow)));
  }
  return {};
}

// Builds appsrc, queue2, volume, level and tee, in that order. The level element sits behind the
// volume and so measures the adjusted signal. The pipeline is left unstarted; the caller activates
// it.
Result<AppSrcAudioSource> create_appsrc_source(std::string name, const AudioSettings& settings) {
  auto pipeline = make_pipeline(name);
  if (!pipeline) return std::move(pipeline).error();

  GstCaps* caps = media_types::to_caps(settings);
  if (logger().should_log(spdlog::level::debug)) {
    gchar* text = gst_caps_to_string(caps);
    logger().debug("Creating audio source with caps: {}", text);
    g_free(text);
  }
  auto app_src = make_element("appsrc", name);
  if (!app_src) {
    gst_caps_unref(caps);
    return std::move(app_src).error();
  }
  // The time format is what gives the timestamps of push_samples a meaning, and a live source does
  // not hold up the state change for a preroll buffer. The appsrc keeps its own reference to the
  // caps.
  g_object_set(app_src->get(), "caps", caps, "stream-type", GST_APP_STREAM_TYPE_STREAM, "format",
               GST_FORMAT_TIME, "is-live", TRUE, "max-time", kAppSrcMaxTime, nullptr);
  // Once `max-time` is queued, the oldest buffers are dropped, so the delay stays bounded. The
  // enum value is set by its text name.
  gst_util_set_object_arg(G_OBJECT(app_src->get()), "leaky-type", "downstream");
  gst_caps_unref(caps);

  auto level = make_element("level", name, "level::" + name);
  if (!level) return std::move(level).error();
  g_object_set(level->get(), "post-messages", FALSE, "interval", kLevelInterval, nullptr);
  auto volume = make_element("volume", name, "volume::" + name);
  if (!volume) return std::move(volume).error();
  auto queue = make_element("queue2", name);
  if (!queue) return std::move(queue).error();
  g_object_set(queue->get(), "use-buffering", TRUE, nullptr);
  auto tee = make_element("tee", name);
  if (!tee) return std::move(tee).error();
  // Without this, a tee with no linked branch returns a not-linked error, which would stop the
  // source before the first sink is attached.
  g_object_set(tee->get(), "allow-not-linked", TRUE, nullptr);

  const std::vector<GstElement*> chain{app_src->get(), queue->get(), volume->get(), level->get(),
                                       tee->get()};
  if (auto added = utils::add_elements(*pipeline, chain); !added) return std::move(added).error();
  if (auto linked = utils::link_elements(chain); !linked) return std::move(linked).error();

  // Bytes of one frame over all channels: 2 channels of S16LE give 4. It is passed on only for
  // interleaved audio; otherwise 0 selects the uncounted path of push_samples.
  const std::uint32_t frame_bytes = settings.channels * sample_bytes(settings.format);
  return AppSrcAudioSource(std::move(name), std::move(*pipeline), std::move(*app_src),
                           std::move(*volume), std::move(*tee),
                           std::make_shared<SettingsLock>(settings), settings.sample_rate,
                           settings.layout == AudioLayout::Interleaved ? frame_bytes : 0);
}

// ---- InterAudioSource ----

InterAudioSource::InterAudioSource(std::string name, pipeline::GstreamerPipeline pipeline,
                                   ElementRef source, ElementRef tee, SettingsHandle settings,
                                   ElementRef volume, ChannelQueue channels)
    : name_(std::move(name)),
      pipeline_(std::move(pipeline)),
      output_{pipeline_.downgrade(), tee, BridgeChannelKind::Audio, channels},
      source_(std::move(source)),
      tee_(std::move(tee)),
      settings_(std::move(settings)),
      volume_(std::move(volume)) {}

boost::asio::awaitable<void> InterAudioSource::refresh_settings() {
  return refresh_settings_from_tee(tee_, settings_, kLogTarget);
}

std::unique_ptr<AudioBridgeSource> InterAudioSource::clone_box() const {
  return std::unique_ptr<AudioBridgeSource>(new InterAudioSource(*this));
}

Result<ElementRef> InterAudioSource::volume_element() const {
  if (!volume_) {
    return ApplicationError::audio(ErrorCode::NotFound, "Volume element not found", name_);
  }
  return volume_;
}

Result<InterAudioSource> create_inter_audio_source(std::string name,
                                                   const std::string& channel_name) {
  auto source = make_element("interaudiosrc", name);
  if (!source) return std::move(source).error();
  g_object_set(source->get(), "channel", channel_name.c_str(), nullptr);
  return create_bridge_pipeline(std::move(name), source->get());
}

// Works with any source element, and takes its own reference before the caller's can go. The
// volume comes first and the level meter last before the tee, behind the conversion to the mix
// format.
Result<InterAudioSource> create_bridge_pipeline(std::string name, GstElement* source_element) {
  ElementRef source = ElementRef::share(source_element);
  auto pipeline = make_pipeline(name);
  if (!pipeline) return std::move(pipeline).error();

  // Not every source element has this property, and setting an unknown one only logs a warning. It
  // is therefore looked up first; the GParamSpec belongs to the class and is not released.
  GParamSpec* param =
      g_object_class_find_property(G_OBJECT_GET_CLASS(source.get()), "do-timestamp");
  if (param && param->value_type == G_TYPE_BOOLEAN) {
    g_object_set(source.get(), "do-timestamp", TRUE, nullptr);
  }
  auto convert = make_element("audioconvert", name);
  if (!convert) return std::move(convert).error();
  auto resample = make_element("audioresample", name);
  if (!resample) return std::move(resample).error();
  auto format = make_element("capsfilter", name);
  if (!format) return std::move(format).error();
  // The filter pins the format at the tee to the mix settings, and audioconvert and audioresample
  // ahead of it make other inputs fit.
  GstCaps* caps = media_types::to_caps(media_types::MIX_AUDIO_SETTINGS);
  g_object_set(format->get(), "caps", caps, nullptr);
  gst_caps_unref(caps);
  auto level = make_element("level", name, "level::" + name);
  if (!level) return std::move(level).error();
  g_object_set(level->get(), "interval", kLevelInterval, "post-messages", FALSE, nullptr);
  auto volume = make_element("volume", name, "volume::" + name);
  if (!volume) return std::move(volume).error();
  auto tee = make_element("tee", name);
  if (!tee) return std::move(tee).error();
  g_object_set(tee->get(), "allow-not-linked", TRUE, nullptr);

  const std::vector<GstElement*> chain{source.get(),  volume->get(), convert->get(),
                                       resample->get(), format->get(), level->get(),
                                       tee->get()};
  if (auto added = utils::add_elements(*pipeline, chain); !added) return std::move(added).error();
  if (auto linked = utils::link_elements(chain); !linked) return std::move(linked).error();

  // These are placeholders with zero rate and channels until refresh_settings reads the caps
  // negotiated at the tee.
  AudioSettings initial{AudioCodec::Raw, 0, 0, 0, AudioLayout::Unknown, SampleFormat::Unknown,
                        std::nullopt};
  // The live source's own streaming thread runs the chain to the tee and the channels' sinks
  // that never wait; a waiting sink's channel has a leaky queue of its own.
  return InterAudioSource(std::move(name), std::move(*pipeline), std::move(source),
                          std::move(*tee), std::make_shared<SettingsLock>(std::move(initial)),
                          std::move(*volume), ChannelQueue::Shared);
}

// Unlike the other factories, this one returns a bridge that is already Playing. Its chain has no
// volume element, so volume and mute calls fail with NotFound. It also has no resampler, and
// audioconvert does not change the sample rate.
boost::asio::awaitable<Result<InterAudioSource>> create_dsp_provider_bridge() {
  const std::string name(kDspProviderName);
  auto source = bridge_channel::create_intersrc(name);
  if (!source) co_return std::move(source).error();
  const AudioSettings settings = media_types::DEFAULT_AUDIO_SETTINGS;
  auto pipeline = make_pipeline(name);
  if (!pipeline) co_return std::move(pipeline).error();
  auto convert = make_element("audioconvert", name);
  if (!convert) co_return std::move(convert).error();
  auto filter = make_element("capsfilter", name);
  if (!filter) co_return std::move(filter).error();
  GstCaps* caps = media_types::to_caps(settings);
  g_object_set(filter->get(), "caps", caps, nullptr);
  gst_caps_unref(caps);
  auto tee = make_element("tee", name);
  if (!tee) co_return std::move(tee).error();
  g_object_set(tee->get(), "allow-not-linked", TRUE, nullptr);

  const std::vector<GstElement*> chain{source->get(), convert->get(), filter->get(), tee->get()};
  if (auto added = utils::add_elements(*pipeline, chain); !added) {
    co_return std::move(added).error();
  }
  if (auto linked = utils::link_elements(chain); !linked) co_return std::move(linked).error();

  InterAudioSource bridge(name, std::move(*pipeline), std::move(*source), std::move(*tee),
                          std::make_shared<SettingsLock>(settings), ElementRef(), ChannelQueue::Own);
  auto activating = bridge.activate();
  auto activated = co_await std::move(activating);
  if (!activated) co_return std::move(activated).error();  // the bridge's release sets Null
  co_return std::move(bridge);
}

// Creates a source that listens on the same channel as `channel_element`, by copying that
// element's "channel" property.
Result<ElementRef> create_interaudiosrc(GstElement* channel_element, BridgeChannelKind kind,
                                        bool with_buffer_times) {
  auto element = make_element("interaudiosrc", std::string(bridge_channel::name(kind)));
  if (!element) return element;
  gchar* channel = nullptr;
  g_object_get(channel_element, "channel", &channel, nullptr);
  // The string from g_object_get is a copy that must be freed, and g_free accepts null.
  g_object_set(element->get(), "channel", channel ? channel : "", nullptr);
  g_free(channel);
  if (with_buffer_times) {
    // In nanoseconds: 60 ms of buffer, 40 ms of latency and 20 ms per period. The casts are needed
    // because the variadic call reads 64-bit values.
    g_object_set(element->get(), "buffer-time", static_cast<guint64>(60000000), "latency-time",
                 static_cast<guint64>(40000000), "period-time", static_cast<guint64>(20000000),
                 nullptr);
  }
  return element;
}

}  // namespace shared_lib::gst::audio::bridge
