// A video track's picture handed to the compositor as a GPU texture.
//
// A source keeps one texture, made on the compositor's device at the source's size, and the
// canvas keys it was handed out for. When its frames change size it drops the texture and
// tells its owner's resize listener once per key (the media layer turns that into the UI's
// "sourceResized" event); the compositor then asks again and gets a texture of the new size.
//
// Thread-safety: every operation may be called from any thread. A source's size, keys,
// texture, recreate flag and newest frame sit under one briefly held mutex; the listener is
// called after it is released. No operation waits on the GPU or on the render thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/gpu_interop/frame_slot.hpp"
#include "shared_lib/gpu_interop/upload.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/media_types/media_types.hpp"
#include "shared_lib/media_types/texture_key.hpp"

namespace shared_lib::gst::video::bridge {

using ::shared_lib::media_types::VideoSettings;
using ::shared_lib::media_types::VideoTextureKey;

// Told that a source's frames changed size: once per canvas key its dropped texture was handed
// out for, with the new size. Called on the thread that brought the frame (a streaming thread,
// the owner's publishing thread) with no lock of the source held; it must not block. An empty
// listener: nobody is told.
using ResizeListener = std::function<void(const VideoTextureKey& key, std::uint32_t width, std::uint32_t height)>;

struct SourceTexture {
  platform::gpu::Texture texture;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class TextureSource {
 public:
  virtual ~TextureSource() = default;

  // The source's texture for `key`'s canvas: made black at the settings' size on `device`
  // when there is none, else the current one; the key is registered once.
  virtual boost::asio::awaitable<Result<SourceTexture>> create_texture(VideoTextureKey key,
                                                                       platform::gpu::Device device,
                                                                       platform::gpu::Queue queue) = 0;
  virtual bool is_active() const = 0;
  virtual boost::asio::awaitable<Result<void>> activate() = 0;
  virtual boost::asio::awaitable<Result<void>> deactivate() = 0;
  virtual std::optional<pipeline::GstreamerPipeline> pipeline() const = 0;
  // A handle to the same source: every field shared.
  virtual std::unique_ptr<TextureSource> clone_box() const = 0;
  // A copy of the current settings.
  virtual VideoSettings video_settings() const = 0;
  virtual boost::asio::awaitable<Result<void>> update_video_settings(VideoSettings settings) = 0;
  virtual std::string debug_text() const = 0;
};

namespace detail {

// The state shared by a source's handles and its frame handler.
struct SourceState {
  std::string name;
  ResizeListener on_resize;
  const std::shared_ptr<gpu_interop::FrameSlot> slot = gpu_interop::FrameSlot::create();

  mutable std::mutex mutex;
  VideoSettings settings;
  std::vector<VideoTextureKey> keys;
  std::optional<gpu_interop::SharedTexture> texture;
  bool recreate_on_next_frame = true;

  // A new frame: of another size (or with the flag set) it drops the texture, empties the
  // slot and the keys and tells the listener of each key; otherwise it fills the slot while a
  // texture is there.
  void on_frame(std::shared_ptr<gpu_interop::VideoFrame> frame);
  Result<SourceTexture> create_texture(const VideoTextureKey& key, const platform::gpu::Device& device,
                                       const platform::gpu::Queue& queue);
  VideoSettings video_settings() const;
};

}  // namespace detail

}  // namespace shared_lib::gst::video::bridge
