/*
 * Builds the GStreamer chain that turns a media element's output into frames for the compositor's
 * texture. Probes on the converter fix the alpha of padded formats; the appsink callback then
 * wraps each sample as a frame and gives it to SourceState::on_frame, which publishes it to the
 * slot or, on a size change, drops the texture and tells the listener. SourceState::create_texture
 * makes the replacement when the compositor asks again. ExternalTextureSource runs the same
 * SourceState without a pipeline, fed by publish.
 */
#include "shared_lib/gst/video/bridge/gst_texture_source.hpp"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/log/log.hpp"
#include "shared_lib/gst/call_async.hpp"

namespace shared_lib::gst::video::bridge {

namespace gpu = platform::gpu;
using errors::ApplicationError;
using errors::ErrorCode;

namespace {

spdlog::logger& logger() { return platform::log::get("shared_lib::gst::video::bridge::gst_texture_source"); }

std::string settings_text(const VideoSettings& s) {
  return fmt::format("VideoSettings {{ width: {}, height: {}, framerate: {}, bitrate: {}, stream_id: {} }}", s.width,
                     s.height, s.framerate, s.bitrate, s.stream_id ? "Some(\"" + *s.stream_id + "\")" : "None");
}

std::string key_text(const VideoTextureKey& key) {
  return fmt::format("VideoTextureKey {{ canvas_id: \"{}\", source_id: \"{}\", device_id: {} }}",
                     key.canvas_key.canvas_id, key.source_id, key.device_id);
}

Result<ElementRef> make(const char* factory) {
  if (GstElement* element = gst_element_factory_make(factory, nullptr)) return ElementRef::share(element);
  return ApplicationError::generic(ErrorCode::NotFound, std::string("Failed to create element ") + factory);
}

// Opaque frames from formats with a padding byte.
//
// The converter carries the padding byte of BGRx-like input (BGRx, RGBx, xRGB, xBGR) over into
// BGRA's alpha, and the screen capture leaves that byte 0: a shared screen or window would be
// drawn fully transparent. The converter's input format is noted from its caps; while it is
// such a format, the frames leaving the converter get an opaque alpha. Frames of other formats
// pass untouched (real alpha is kept; the converter already makes the others opaque).
// Both probes run on the chain's one streaming thread.
struct PaddedInput {
  // False until the first caps event; each later one overwrites it, so a source that switches from
  // BGRx to NV12 ends the alpha writes again.
  std::atomic<bool> padded{false};
};

// Three 8-bit components fill 3 of a pixel's 4 bytes, which leaves one for padding. BGRx passes;
// BGR fails with its 3 bytes per pixel, and BGRA because it has alpha.
bool has_padding_byte(const GstVideoInfo& info) {
  const GstVideoFormatInfo* f = info.finfo;
  return f != nullptr && GST_VIDEO_FORMAT_INFO_IS_RGB(f) && !GST_VIDEO_FORMAT_INFO_HAS_ALPHA(f) &&
         GST_VIDEO_FORMAT_INFO_N_PLANES(f) == 1 && GST_VIDEO_FORMAT_INFO_PSTRIDE(f, 0) == 4 &&
         GST_VIDEO_FORMAT_INFO_DEPTH(f, 0) == 8;
}

GstPadProbeReturn note_input_format(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  GstVideoInfo video;
  const bool padded = caps != nullptr && gst_video_info_from_caps(&video, caps) && has_padding_byte(video);
  (*static_cast<std::shared_ptr<PaddedInput>*>(data))->padded = padded;
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn make_opaque(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  if (!(*static_cast<std::shared_ptr<PaddedInput>*>(data))->padded) return GST_PAD_PROBE_OK;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  GstVideoInfo out;
  const bool known = caps != nullptr && gst_video_info_from_caps(&out, caps);
  if (caps != nullptr) gst_caps_unref(caps);
  // The loop below writes one byte in every four, so the output must be a single plane of 4-byte
  // pixels with an alpha component; anything else passes unchanged.
  if (!known || !GST_VIDEO_INFO_HAS_ALPHA(&out) || GST_VIDEO_INFO_N_PLANES(&out) != 1 ||
      GST_VIDEO_INFO_COMP_PSTRIDE(&out, 0) != 4) {
    return GST_PAD_PROBE_OK;
  }
  // Other holders may share the buffer. gst_buffer_make_writable consumes the old reference and
  // may return a different buffer, so the probe info must point at the result before any return,
  // or the pad would go on with a reference already given up.
  GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &out, buffer, GST_MAP_WRITE)) return GST_PAD_PROBE_OK;
  const auto width = static_cast<std::size_t>(GST_VIDEO_FRAME_WIDTH(&frame));
  const auto height = static_cast<std::size_t>(GST_VIDEO_FRAME_HEIGHT(&frame));
  const auto stride = static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
  auto* alpha = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)) +
                GST_VIDEO_FRAME_COMP_POFFSET(&frame, GST_VIDEO_COMP_A);
  // Rows may end in padding, so each one starts a full stride after the last. With BGRA, alpha is
  // at offset 3: a 1920-pixel row is written at bytes 3, 7 and so on up to 3 + 4 * 1919 = 7679.
  for (std::size_t y = 0; y < height; ++y, alpha += stride) {
    for (std::size_t x = 0; x < width; ++x) alpha[4 * x] = 0xff;
  }
  gst_video_frame_unmap(&frame);
  return GST_PAD_PROBE_OK;
}

// Each probe owns a heap copy of the shared pointer, deleted when the probe goes away.
// Precondition: the element has a static pad of that name.
void add_pad_probe(GstElement* element, const char* pad_name, GstPadProbeType type, GstPadProbeCallback callback,
                   const std::shared_ptr<PaddedInput>& input) {
  GstPad* pad = gst_element_get_static_pad(element, pad_name);
  gst_pad_add_probe(pad, type, callback, new std::shared_ptr<PaddedInput>(input),
                    [](gpointer data) { delete static_cast<std::shared_ptr<PaddedInput>*>(data); });
  gst_object_unref(pad);
}

// The converter of the chain makes the frames of padded formats opaque (see PaddedInput).
void keep_padded_frames_opaque(GstElement* converter) {
  // Caps events travel in order with the buffers, so the sink probe has stored the flag for a
  // format before a frame converted from it reaches the src probe.
  auto input = std::make_shared<PaddedInput>();
  add_pad_probe(converter, "sink", GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &note_input_format, input);
  add_pad_probe(converter, "src", GST_PAD_PROBE_TYPE_BUFFER, &make_opaque, input);
}

}  // namespace

namespace detail {

// With a texture and settings at 1920x1080, a 1280x720 frame stores the new size, takes out the
// texture and keys, clears the slot and leads to one listener call per key. That frame is not
// published, and later 1280x720 frames find no texture, so they are discarded until create_texture
// has run.
void SourceState::on_frame(std::shared_ptr<gpu_interop::VideoFrame> frame) {
  if (!frame) return;
  std::vector<VideoTextureKey> resized;
  std::optional<gpu_interop::SharedTexture> dropped;
  const std::uint32_t width = frame->width, height = frame->height;
  {
    std::lock_guard lock(mutex);
    // The flag starts out true, so frames that arrive before the first create_texture land here
    // even at the configured size; there are no keys yet, so they record their size and nobody is
    // told.
    if (width != settings.width || height != settings.height || recreate_on_next_frame) {
      settings.width = width;
      settings.height = height;
      dropped = std::exchange(texture, std::nullopt);
      resized = std::exchange(keys, {});
      // Cleared in the same locked step that drops the texture, so that a frame of the old size is
      // not left waiting for the next texture.
      slot->clear();
    } else if (texture) {
      slot->publish(std::move(frame));
    }
  }
  // Dropped outside the lock: GPU handles are released without holding up create_texture.
  dropped.reset();
  // The mutex is not recursive: with it released, a listener that calls create_texture does not
  // deadlock.
  if (on_resize) {
    for (const auto& key : resized) on_resize(key, width, height);
  }
}

Result<SourceTexture> SourceState::create_texture(const VideoTextureKey& key, const gpu::Device& device,
                                                  const gpu::Queue& queue) {
  // Held to the end, so two canvases asking at once cannot both find no texture and make two. The
  // second gets the first one's texture, and its device and queue go unused.
  std::lock_guard lock(mutex);
  if (!texture) {
    if (logger().should_log(spdlog::level::debug)) logger().debug("Creating texture for key {}", key_text(key));
    const std::uint32_t width = settings.width, height = settings.height;
    gpu::Texture made = device.create_texture(
        {key.source_id, {width, height, 1}, 1, 1, gpu::TextureFormat::bgra8unorm,
         gpu::TextureUsage::copy_dst | gpu::TextureUsage::copy_src | gpu::TextureUsage::texture_binding |
             gpu::TextureUsage::render_attachment});
    // Opaque black until the first frame.
    std::vector<std::uint32_t> black(std::size_t(width) * height, 0xFF000000u);
    // On a little-endian machine 0xFF000000 lies in memory as 00 00 00 FF: blue, green and red 0,
    // alpha 255. At 1920x1080 this is 7680 bytes per row, 8,294,400 in all.
    queue.write_texture({made, 0, {}}, std::as_bytes(std::span(black)), {0, width * 4, height}, {width, height, 1});
    texture = gpu_interop::SharedTexture{made, device, queue, made.create_view(),
                                         gpu_interop::register_upload(slot, made, device), true};
    // has_media_frames was just set to true, so this clears the flag: from now on frames of the
    // stored size go to the slot instead of dropping the texture.
    recreate_on_next_frame = !texture->has_media_frames;
    logger().debug("Created texture for source {}", name);
  }
  // on_frame empties the list along with the texture, so after a resize each canvas registers
  // again by asking.
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  return SourceTexture{texture->texture, settings.width, settings.height};
}

VideoSettings SourceState::video_settings() const {
  std::lock_guard lock(mutex);
  return settings;
}

}  // namespace detail

namespace {

// Each path after the pull releases the sample. A failure returns GST_FLOW_ERROR, which ends the
// streaming instead of skipping one frame.
GstFlowReturn on_new_sample(GstAppSink* sink, gpointer data) {
  auto& state = **static_cast<std::shared_ptr<detail::SourceState>*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) {
    logger().error("Failed to get sample from app sink");
    return GST_FLOW_ERROR;
  }
  if (!gst_sample_get_buffer(sample)) {
    gst_sample_unref(sample);
    logger().error("Failed to get buffer from sample");
    return GST_FLOW_ERROR;
  }
  auto frame = gpu_interop::frame_from_sample(sample);
  gst_sample_unref(sample);
  if (!frame) {
    logger().error("Failed to read the frame of source {}", state.name);
    return GST_FLOW_ERROR;
  }
  state.on_frame(std::move(frame));
  return GST_FLOW_OK;
}

}  // namespace

Result<GstTextureSource> GstTextureSource::create(std::string name, ResizeListener on_resize,
                                                  ElementRef source, VideoSettings settings,
                                                  TextureSourceBehavior behavior) {
  const double rate = settings.framerate;
  // NaN makes all three comparisons false, so isfinite has to catch it. The upper bound is 2^31,
  // one more than the largest gint a GStreamer fraction can hold as numerator.
  if (!std::isfinite(rate) || rate <= 0 || rate >= 2147483648.0) {
    return ApplicationError::generic(ErrorCode::InvalidType,
                                     "Failed to create texture source " + name + ": invalid framerate");
  }
  if (!source) return ApplicationError::generic(ErrorCode::InvalidType, "Failed to create texture source " + name + ": no source element");
  auto made = pipeline::GstreamerPipeline::create({.name = name + "::d3d-pipeline",
                                                   .use_shared_clock = false,
                                                   .disable_start_time = behavior == TextureSourceBehavior::GraphDriven});
  if (!made) return std::move(made).error();
  pipeline::GstreamerPipeline pipe = *made;

  GstCaps* caps = video::settings::to_caps(settings, behavior);
  std::vector<const char*> factories;
  if (behavior == TextureSourceBehavior::GraphDriven) {
    factories = {"queue", "videoscale", "videoconvert", "capsfilter", "appsink"};
  } else {
    factories = {"queue", "videoconvertscale", "videorate", "appsink"};
  }
  // The source is at index 0, which puts the converter at 3 in the GraphDriven chain (after queue
  // and videoscale) and at 2 in the other. A change to the factory lists must keep those indexes
  // right and the capsfilter next to last.
  std::vector<ElementRef> chain{source};
  for (const char* factory : factories) {
    auto element = make(factory);
    if (!element) {
      gst_caps_unref(caps);
      return std::move(element).error();
    }
    chain.push_back(*element);
  }
  GstElement* app_sink = chain.back().get();
  // The element that turns the source's format into BGRA.
  keep_padded_frames_opaque(chain[behavior == TextureSourceBehavior::GraphDriven ? 3 : 2].get());
  // on_new_sample pulls each sample as it is announced, so room for one is enough. Without
  // enable-last-sample the sink holds no extra reference to the latest buffer.
  g_object_set(app_sink, "caps", caps, "max-buffers", 1u, "enable-last-sample", FALSE, nullptr);
  if (behavior == TextureSourceBehavior::GraphDriven) g_object_set(chain[chain.size() - 2].get(), "caps", caps, nullptr);
  gst_caps_unref(caps);
  for (const auto& element : chain) {
    if (!gst_bin_add(GST_BIN(pipe.pipeline()), GST_ELEMENT(gst_object_ref(element.get())))) {
      return ApplicationError::generic(ErrorCode::Error,
                                       "Failed to add element " + object_name(element.get()) + " to " + pipe.name());
    }
  }
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    if (!gst_element_link(chain[i].get(), chain[i + 1].get())) {
      return ApplicationError::generic(ErrorCode::Error, "Failed to link " + object_name(chain[i].get()) + " to " +
                                                             object_name(chain[i + 1].get()));
    }
  }

  auto state = std::make_shared<detail::SourceState>();
  state->name = std::move(name);
  state->on_resize = std::move(on_resize);
  state->settings = std::move(settings);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_new_sample;
  // The callbacks own a shared pointer to the state, deleted when the appsink lets go of them, so
  // a frame that arrives after the last handle is gone still finds it alive.
  gst_app_sink_set_callbacks(GST_APP_SINK(app_sink), &callbacks, new std::shared_ptr<detail::SourceState>(state),
                             [](gpointer data) { delete static_cast<std::shared_ptr<detail::SourceState>*>(data); });
  return GstTextureSource(std::move(state), std::move(pipe), chain.back(), behavior);
}

Result<GstTextureSource> create_convert_pipeline(std::string name, ResizeListener on_resize, ElementRef source,
                                                 VideoSettings settings, TextureSourceBehavior behavior) {
  return GstTextureSource::create(std::move(name), std::move(on_resize), std::move(source), std::move(settings),
                                  behavior);
}

boost::asio::awaitable<Result<SourceTexture>> GstTextureSource::create_texture(VideoTextureKey key, gpu::Device device,
                                                                               gpu::Queue queue) {
  co_return state_->create_texture(key, device, queue);
}

// The timeout of 0 returns at once, so while a change to Playing is still under way this says
// false.
bool GstTextureSource::is_active() const {
  GstState current = GST_STATE_VOID_PENDING;
  gst_element_get_state(pipeline_.pipeline(), &current, nullptr, 0);
  return current == GST_STATE_PLAYING;
}

// The state changes run on GStreamer's call-async thread: Null waits for the streaming threads.
boost::asio::awaitable<Result<void>> GstTextureSource::activate() { return shared_lib::gst::change_state(pipeline_, GST_STATE_PLAYING); }

boost::asio::awaitable<Result<void>> GstTextureSource::deactivate() { return shared_lib::gst::change_state(pipeline_, GST_STATE_NULL); }

// Both handles point at the same SourceState, so a key registered or a size changed through one
// shows in the other.
std::unique_ptr<TextureSource> GstTextureSource::clone_box() const {
  return std::unique_ptr<TextureSource>(new GstTextureSource(*this));
}

boost::asio::awaitable<Result<void>> GstTextureSource::update_video_settings(VideoSettings settings) {
  if (behavior_ == TextureSourceBehavior::GraphDriven) {
    // Covers the settings and the caps together, so two updates at once cannot leave the caps of
    // one with the settings of the other. Nothing is awaited under the lock, since a resumed
    // coroutine could be on a thread that does not own it.
    std::lock_guard lock(state_->mutex);
    if (!(settings == state_->settings)) {
      state_->settings = std::move(settings);
      GstCaps* caps = video::settings::to_caps(state_->settings, behavior_);
      gst_app_sink_set_caps(GST_APP_SINK(app_sink_.get()), caps);
      gst_caps_unref(caps);
      if (logger().should_log(spdlog::level::debug)) {
        logger().debug("Updated {} video settings: {}", state_->name, settings_text(state_->settings));
      }
    }
  }
  co_return Result<void>{};
}

std::string GstTextureSource::debug_text() const {
  GstState current = GST_STATE_VOID_PENDING;
  gst_element_get_state(pipeline_.pipeline(), &current, nullptr, 0);
  std::lock_guard lock(state_->mutex);
  return fmt::format(
      "GstTextureSource {{ name: \"{}\", pipeline: GstreamerPipeline {{ name: \"{}\", state: {} }}, video_settings: {}, "
      "keys: {}, behavior: {}, recreate_on_next_frame: {} }}",
      state_->name, pipeline_.name(), pipeline::state_name(current), settings_text(state_->settings),
      state_->keys.size(), video::settings::behavior_name(behavior_), state_->recreate_on_next_frame);
}

// External sources.

ExternalTextureSource::ExternalTextureSource(std::string name, ResizeListener on_resize, VideoSettings settings)
    : state_(std::make_shared<detail::SourceState>()) {
  state_->name = std::move(name);
  state_->on_resize = std::move(on_resize);
  state_->settings = std::move(settings);
}

boost::asio::awaitable<Result<SourceTexture>> ExternalTextureSource::create_texture(VideoTextureKey key,
                                                                                    gpu::Device device,
                                                                                    gpu::Queue queue) {
  co_return state_->create_texture(key, device, queue);
}

// There is no pipeline to start or stop: publish works before activate and after deactivate alike.
boost::asio::awaitable<Result<void>> ExternalTextureSource::activate() { co_return Result<void>{}; }
boost::asio::awaitable<Result<void>> ExternalTextureSource::deactivate() { co_return Result<void>{}; }
// The size follows the published frames through on_frame, so the argument is dropped and the call
// still succeeds.
boost::asio::awaitable<Result<void>> ExternalTextureSource::update_video_settings(VideoSettings) {
  co_return Result<void>{};
}

std::unique_ptr<TextureSource> ExternalTextureSource::clone_box() const {
  return std::unique_ptr<TextureSource>(new ExternalTextureSource(state_));
}

std::string ExternalTextureSource::debug_text() const {
  std::lock_guard lock(state_->mutex);
  return fmt::format("ExternalTextureSource {{ name: \"{}\", video_settings: {} }}", state_->name,
                     settings_text(state_->settings));
}

}  // namespace shared_lib::gst::video::bridge
