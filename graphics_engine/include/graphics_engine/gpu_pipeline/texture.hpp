// Video textures of sources: asks the media stream manager for the texture of a source's video
// track and wraps its answer in a drawable record; on the programme canvas also opens a texture
// stream on it. Log target "graphics_engine::gpu_pipeline::texture".
// Thread-safety: steps of a compositor task; keeps no state.
#pragma once

#include "graphics_engine/engine.hpp"
#include "shared_lib/errors/events.hpp"
#include "shared_lib/media_stream/manager/video_texture.hpp"

#include <boost/asio/awaitable.hpp>

namespace graphics_engine::gpu_pipeline::texture {

struct VideoTextureContext {
  gpu::Device device;
  gpu::Queue queue;
  std::uint32_t device_id = 0;  // the adapter's PCI device id
  gpu::BindGroupLayout texture_layout;
  // How long the answer is awaited (off the frame: see graphics_engine_state/video_textures.hpp).
  std::chrono::nanoseconds timeout = shared_lib::errors::events::kEngineReplyDeadline;
  std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::steady_clock();
};

using VideoTextureAnswer = Result<std::shared_ptr<shared_lib::media_stream::events::media_state_events::VideoTexture>>;
using VideoTextureReceiver = platform::runtime::OneshotReceiver<VideoTextureAnswer>;

// Whether the source's picture is a video texture of the media layer: browser, devices, file and
// screen sources.
bool has_video_texture(shared_lib::studio::SourceKind kind);

// Sends the media layer the request for the texture of `source` on the canvas, and returns at
// once with the receiver of its answer. Any other kind of source fails with Graphics InvalidType
// "Unsupported source type for video texture creation" before anything is sent; a missing or
// closed media channel is its error.
Result<VideoTextureReceiver> request_video_texture(const shared_lib::studio::Source& source,
                                                   const CanvasKey& canvas_key, const MediaEventsHandle& media_events,
                                                   const VideoTextureContext& context);

// The drawable record over the media layer's answer (its error unchanged; one without a texture
// fails with Graphics Error "Video texture reply without a texture"). On the programme canvas the
// texture stream of the track is opened too, for tracks the programme publishes.
Result<SourceTexture> video_texture_record(VideoTextureAnswer answer, const shared_lib::studio::Source& source,
                                           const CanvasKey& canvas_key, const MediaEventsHandle& media_events,
                                           const VideoTextureContext& context);

// Both, the answer awaited for `context.timeout`: Graphics Timeout "Timed out waiting for video
// texture" (id: the source) past it. For callers that may wait; a frame never does.
boost::asio::awaitable<Result<SourceTexture>> create_video_texture(shared_lib::studio::Source source,
                                                                   CanvasKey canvas_key,
                                                                   MediaEventsHandle media_events,
                                                                   VideoTextureContext context);

}  // namespace graphics_engine::gpu_pipeline::texture
