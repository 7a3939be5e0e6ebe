// Texture streams: the compositor's rendered frames fed into a media pipeline through an app
// source. Frames cross in system memory: the render thread reads its texture back into a
// buffer and publishes it in the stream's frame slot; the app source's need-data handler pushes
// the latest frame, by reference.
//
// Thread-safety: TextureFrames may be published to and read from any thread. The need-data
// handler runs on the app source's streaming thread and uses only its own copy of the
// resources, which stays valid until its callbacks are replaced or the app source is released.
#pragma once

#include <gst/app/gstappsrc.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/gobject_ptr.hpp"
#include "shared_lib/gst/media_types.hpp"

namespace shared_lib::gst::video {

// The latest frame of one compositor texture, in system memory.
class TextureFrames {
 public:
  TextureFrames(media_types::PixelFormat format, std::uint32_t width, std::uint32_t height)
      : format_(format), width_(width), height_(height) {}
  ~TextureFrames();
  TextureFrames(const TextureFrames&) = delete;
  TextureFrames& operator=(const TextureFrames&) = delete;

  // Replaces the latest frame; takes the caller's reference.
  void publish(GstBuffer* frame);
  // A new reference to the latest frame, or null before the first.
  GstBuffer* latest() const;

  media_types::PixelFormat format() const { return format_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  const media_types::PixelFormat format_;
  const std::uint32_t width_;
  const std::uint32_t height_;
  mutable std::mutex mutex_;
  GstBuffer* latest_ = nullptr;
};

struct TextureStreamResources {
  std::shared_ptr<TextureFrames> texture;  // keeps the texture's frames alive
};

// A texture stream's app source and its current resources.
struct TextureStream {
  ElementRef appsrc;
  TextureStreamResources resources;
};

TextureStreamResources resolve_resources(std::shared_ptr<TextureFrames> texture);

// Raw video caps of the texture: "RGBA" or "BGRA" at its size and `framerate`/1.
GstCaps* texture_caps(const TextureStreamResources& resources, int framerate);

// Replaces the app source's callbacks with a need-data handler that owns a copy of the
// stream's resources.
Result<void> install_need_data(TextureStream& stream);

// The need-data body: pushes the latest frame (a reference, never a copy). Nothing is pushed
// before the first frame.
void push_texture(GstAppSrc* appsrc, const TextureStreamResources& resources);

}  // namespace shared_lib::gst::video
