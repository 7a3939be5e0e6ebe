/*
 * Feeds a compositor texture into an intersink so that other pipelines can read it as live BGRA
 * video. create builds the appsrc chain, and attach connects it to the texture in one of two ways:
 * listening to the frame slot that fills the texture, or registering a GPU readback. Both end in
 * Sink::push, which stamps the buffer and gives it to the appsrc. update_resources sets new caps
 * and attaches again, with a new Sink for each texture.
 */
#include "shared_lib/gst/video/bridge/gst_video_texture_stream.hpp"

#include <gst/app/gstappsrc.h>

#include <cstring>

#include "platform/log/log.hpp"
#include "shared_lib/gpu_interop/upload.hpp"
#include "shared_lib/gst/bridge_channel.hpp"

namespace shared_lib::gst::video::bridge {

namespace gpu = platform::gpu;
using errors::ApplicationError;
using errors::ErrorCode;

namespace {

spdlog::logger& logger() { return platform::log::get("shared_lib::gst::video::bridge::gst_video_texture_stream"); }

// Meant for failed pushes: GST_FLOW_OK has no case of its own and would come out as "Error", like
// GST_FLOW_ERROR.
std::string_view flow_name(GstFlowReturn flow) {
  switch (flow) {
    case GST_FLOW_FLUSHING: return "Flushing";
    case GST_FLOW_EOS: return "Eos";
    case GST_FLOW_NOT_LINKED: return "NotLinked";
    case GST_FLOW_NOT_NEGOTIATED: return "NotNegotiated";
    case GST_FLOW_NOT_SUPPORTED: return "NotSupported";
    case GST_FLOW_CUSTOM_ERROR: return "CustomError";
    case GST_FLOW_CUSTOM_ERROR_1: return "CustomError1";
    case GST_FLOW_CUSTOM_ERROR_2: return "CustomError2";
    default: return "Error";
  }
}

}  // namespace

// What a push needs: the appsrc and the size its caps announce. Immutable once made.
struct GstVideoTextureStream::Sink {
  ElementRef app_src;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool playing() const {
    // GST_STATE is a plain field guarded by the object lock. Reading it this way does not wait for
    // a state change in progress; until that is done, the old state is seen.
    GST_OBJECT_LOCK(app_src.get());
    const bool result = GST_STATE(app_src.get()) == GST_STATE_PLAYING;
    GST_OBJECT_UNLOCK(app_src.get());
    return result;
  }

  // Stamps the running time and pushes, taking the buffer's reference; never blocks.
  void push(GstBuffer* frame) const {
    GstElement* element = app_src.get();
    GstClock* clock = gst_element_get_clock(element);
    const GstClockTime base = gst_element_get_base_time(element);
    const GstClockTime now = clock ? gst_clock_get_time(clock) : GST_CLOCK_TIME_NONE;
    if (clock) gst_object_unref(clock);
    // The element has no clock or valid base time until its pipeline has handed them out. The
    // times are unsigned, so a clock behind the base would wrap to a huge timestamp. The buffer is
    // owned here and must be released on this path.
    if (!clock || !GST_CLOCK_TIME_IS_VALID(now) || !GST_CLOCK_TIME_IS_VALID(base) || now < base) {
      logger().error("Failed to get clock time, not pushing buffer");
      gst_buffer_unref(frame);
      return;
    }
    // Clock 5.0 s and base time 2.0 s give a timestamp of 3.0 s. The caller's buffer must be
    // writable, since its fields are changed here.
    GST_BUFFER_PTS(frame) = now - base;
    GST_BUFFER_DTS(frame) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(frame) = GST_CLOCK_TIME_NONE;
    // Takes over the buffer even when the push fails, so there is no unref after it.
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(element), frame);
    if (flow != GST_FLOW_OK) logger().error("Failed to push buffer to appsrc: {}", flow_name(flow));
  }

  // A source's frame: its own buffer sharing the frame's memory, or tight rows copied out.
  void push_slot_frame(const gpu_interop::FramePtr& frame) const {
    // The caps announce one fixed size, so a frame of another size is skipped.
    if (frame->width != width || frame->height != height || !playing()) return;
    const std::size_t row = std::size_t(width) * 4;
    GstBuffer* buffer = nullptr;
    // The caps carry no stride, so readers expect rows of width * 4 bytes. At 1920x1080, a stride
    // of 7680 and offset 0 allow a new buffer over the same 8,294,400 bytes; a stride of 7936
    // means copying 1080 rows. Either way the buffer is new, so push can stamp it without changing
    // the frame other listeners see.
    if (frame->stride == row && frame->offset == 0) {
      buffer = gst_buffer_copy_region(frame->buffer, GST_BUFFER_COPY_MEMORY, 0, row * height);
    } else {
      buffer = gst_buffer_new_allocate(nullptr, row * height, nullptr);
      GstMapInfo in, out;
      if (!gst_buffer_map(frame->buffer, &in, GST_MAP_READ)) {
        gst_buffer_unref(buffer);
        return;
      }
      gst_buffer_map(buffer, &out, GST_MAP_WRITE);
      for (std::uint32_t y = 0; y < height; ++y) {
        std::memcpy(out.data + y * row, in.data + frame->offset + std::size_t(y) * frame->stride, row);
      }
      gst_buffer_unmap(buffer, &out);
      gst_buffer_unmap(frame->buffer, &in);
    }
    if (buffer) push(buffer);
  }
};

GstCaps* texture_stream_caps(std::uint32_t width, std::uint32_t height, bool srgb) {
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT, gint(width),
                                      "height", G_TYPE_INT, gint(height), "framerate", GST_TYPE_FRACTION, 30, 1,
                                      nullptr);
  if (srgb) gst_caps_set_simple(caps, "colorimetry", G_TYPE_STRING, "sRGB", nullptr);
  return caps;
}

Result<std::unique_ptr<GstVideoTextureStream>> GstVideoTextureStream::create(std::string channel, gpu::Texture texture,
                                                                             gpu::Device device) {
  auto made = pipeline::GstreamerPipeline::create({.name = "video_texture_stream::" + channel, .use_shared_clock = true});
  if (!made) return std::move(made).error();
  GstElement* app_src = gst_element_factory_make("appsrc", nullptr);
  GstElement* queue = gst_element_factory_make("queue", nullptr);
  GstElement* inter_sink = gst_element_factory_make("intersink", nullptr);
  // Elements start with a floating reference; ref_sink turns it into an owned one, so the unref
  // frees those that were made.
  if (!app_src || !queue || !inter_sink) {
    for (GstElement* element : {app_src, queue, inter_sink}) {
      if (element) gst_object_unref(gst_object_ref_sink(element));
    }
    return ApplicationError::generic(ErrorCode::NotFound, "Failed to create the elements of texture stream " + channel);
  }
  GstCaps* caps = texture_stream_caps(texture.width(), texture.height(), true);
  g_object_set(app_src, "caps", caps, "stream-type", GST_APP_STREAM_TYPE_STREAM, "format", GST_FORMAT_TIME, "block",
               FALSE, "is-live", TRUE, "max-buffers", guint64(1), "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);
  gst_caps_unref(caps);
  GValue types = G_VALUE_INIT;
  gst_value_array_init(&types, std::size(bridge_channel::kForwardedEventTypes));
  for (GstEventType type : bridge_channel::kForwardedEventTypes) {
    GValue entry = G_VALUE_INIT;
    g_value_init(&entry, GST_TYPE_EVENT_TYPE);
    g_value_set_enum(&entry, type);
    // Takes over the entry's contents, so just the outer array needs an unset.
    gst_value_array_append_and_take_value(&types, &entry);
  }
  g_object_set(inter_sink, "producer-name", channel.c_str(), nullptr);
  g_object_set_property(G_OBJECT(inter_sink), "event-types", &types);
  g_value_unset(&types);
  ElementRef src_ref = ElementRef::share(app_src), sink_ref = ElementRef::share(inter_sink);
  gst_bin_add_many(GST_BIN(made->pipeline()), app_src, queue, inter_sink, nullptr);
  if (!gst_element_link_many(app_src, queue, inter_sink, nullptr)) {
    return ApplicationError::generic(ErrorCode::Error, "Failed to link the elements of texture stream " + channel);
  }
  std::unique_ptr<GstVideoTextureStream> stream(
      new GstVideoTextureStream(std::move(channel), *made, std::move(src_ref), std::move(sink_ref)));
  // Comes last because frames may arrive as soon as it is done; until the pipeline plays,
  // playing() turns them away.
  stream->attach(std::move(texture), device);
  return stream;
}

GstVideoTextureStream::~GstVideoTextureStream() {
  // No push reaches the appsrc once the stream is gone.
  readback_ = {};
  slot_subscription_.reset();
}

void GstVideoTextureStream::attach(gpu::Texture texture, const gpu::Device& device) {
  // Both old connections go before a new one is made, so the stream is never fed by two textures
  // at once.
  readback_ = {};
  slot_subscription_.reset();
  slot_subscription_active_ = false;
  // The callbacks hold their own pointer to this record, so a push still running on another thread
  // keeps the old one, with its matching size, alive.
  auto sink = std::make_shared<Sink>(Sink{app_src_, texture.width(), texture.height()});
  sink_ = sink;
  if (auto slot = gpu_interop::slot_for(texture)) {
    slot_subscription_ = slot->listen([sink](const gpu_interop::FramePtr& frame) { sink->push_slot_frame(frame); });
    slot_subscription_active_ = true;
    return;
  }
  readback_ = gpu_interop::register_readback(std::move(texture), device,
                                             {[sink] { return sink->playing(); },
                                              [sink](GstBuffer* frame) { sink->push(frame); }});
}

Result<void> GstVideoTextureStream::update_resources(gpu::Texture texture, gpu::Device device, std::string channel) {
  logger().debug("Updating resources for video texture stream: {}", channel_);
  GstCaps* caps = texture_stream_caps(texture.width(), texture.height(), false);
  // Set before attach, so that frames of the new size are pushed after the caps that describe
  // them.
  gst_app_src_set_caps(GST_APP_SRC(app_src_.get()), caps);
  gst_caps_unref(caps);
  attach(std::move(texture), device);
  if (channel != channel_) {
    logger().debug("Updating key for video texture stream: {}", channel);
    channel_ = std::move(channel);
    g_object_set(inter_sink_.get(), "producer-name", channel_.c_str(), nullptr);
  }
  return {};
}

}  // namespace shared_lib::gst::video::bridge
