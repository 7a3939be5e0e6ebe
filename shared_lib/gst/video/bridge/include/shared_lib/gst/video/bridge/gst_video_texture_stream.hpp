// Texture streams: a texture the compositor renders, offered to other pipelines (recorder,
// publisher, output windows) on an inter-pipeline channel (the media layer names it after a
// track key).
//
//   appsrc (BGRA at the texture's size, 30/1, is-live, format time, max-buffers 1,
//           leaky-type downstream, block false) ! queue ! intersink producer-name=<channel>
//
// Frames are pushed, never pulled: each frame read back by the render thread
// (`gpu_interop::read_back_pending`) is pushed once, in its own buffer, stamped with the
// appsrc's running time. A stream on a texture that a source's frame slot fills pushes that
// slot's frames directly, without the upload-and-readback round trip. A slow consumer loses the
// oldest frame; the render thread never waits.
//
// Thread-safety: create, update and drop a stream on one task at a time (the media stream
// manager's). Pushes run on the render thread or on the publishing source's streaming thread
// and share only the stream's immutable sink record.
#pragma once

#include <memory>
#include <string>

#include "platform/gpu/gpu.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/gpu_interop/frame_slot.hpp"
#include "shared_lib/gpu_interop/readback.hpp"
#include "shared_lib/gst/gobject_ptr.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"

namespace shared_lib::gst::video::bridge {

class GstVideoTextureStream {
 public:
  // The pipeline "video_texture_stream::<channel>" on the shared clock, in Null, reading
  // `texture` (caps with colorimetry sRGB) into the intersink of producer name `channel`.
  static Result<std::unique_ptr<GstVideoTextureStream>> create(std::string channel, platform::gpu::Texture texture,
                                                               platform::gpu::Device device);
  ~GstVideoTextureStream();
  GstVideoTextureStream(const GstVideoTextureStream&) = delete;
  GstVideoTextureStream& operator=(const GstVideoTextureStream&) = delete;

  // Follows a new texture (new caps at its size, without colorimetry) and, when it differs, a
  // new channel: the intersink's producer name changes with it.
  Result<void> update_resources(platform::gpu::Texture texture, platform::gpu::Device device, std::string channel);

  const std::string& channel() const { return channel_; }
  const pipeline::GstreamerPipeline& pipeline() const { return pipeline_; }
  GstElement* app_src() const { return app_src_.get(); }
  GstElement* inter_sink() const { return inter_sink_.get(); }
  // Whether the stream takes a source's frames directly.
  bool takes_slot_frames() const { return static_cast<bool>(slot_subscription_active_); }

  struct Sink;

 private:
  GstVideoTextureStream(std::string channel, pipeline::GstreamerPipeline pipeline, ElementRef app_src,
                        ElementRef inter_sink)
      : channel_(std::move(channel)), pipeline_(std::move(pipeline)), app_src_(std::move(app_src)),
        inter_sink_(std::move(inter_sink)) {}
  void attach(platform::gpu::Texture texture, const platform::gpu::Device& device);

  std::string channel_;
  pipeline::GstreamerPipeline pipeline_;
  ElementRef app_src_;
  ElementRef inter_sink_;
  std::shared_ptr<Sink> sink_;
  gpu_interop::ReadbackRegistration readback_;
  gpu_interop::FrameSlot::Subscription slot_subscription_;
  bool slot_subscription_active_ = false;
};

// The stream's appsrc caps: BGRA at `width`x`height`, 30/1, with colorimetry sRGB when asked.
GstCaps* texture_stream_caps(std::uint32_t width, std::uint32_t height, bool srgb);

}  // namespace shared_lib::gst::video::bridge
