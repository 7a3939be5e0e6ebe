// Video textures of sources: asks the media stream manager for the texture of a source's video
// track and wraps it in a drawable record; on the programme canvas also opens a texture stream
// on it. Log target "graphics_engine::gpu_pipeline::texture".
// Thread-safety: a step of a compositor task; keeps no state.
#pragma once

#include "graphics_engine/engine.hpp"
#include "shared_lib/media_stream/manager/video_texture.hpp"

#include <boost/asio/awaitable.hpp>

namespace graphics_engine::gpu_pipeline::texture {

struct VideoTextureContext {
  gpu::Device device;
  gpu::Queue queue;
  std::uint32_t device_id = 0;  // the adapter's PCI device id
  gpu::BindGroupLayout texture_layout;
  std::chrono::nanoseconds timeout = std::chrono::seconds(2);
  std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::steady_clock();
};

// Browser, devices, file and screen sources only. The wait for the answer ends after
// `context.timeout` with Graphics Timeout "Timed out waiting for video texture" (id: the source).
boost::asio::awaitable<Result<SourceTexture>> create_video_texture(shared_lib::studio::Source source,
                                                                   CanvasKey canvas_key,
                                                                   MediaEventsHandle media_events,
                                                                   VideoTextureContext context);

}  // namespace graphics_engine::gpu_pipeline::texture
