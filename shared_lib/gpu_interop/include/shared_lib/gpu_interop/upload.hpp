// Media frames into GPU textures: a source's FrameSlot is registered against the texture the
// compositor samples, and the render thread uploads each slot's newest unseen frame once per
// frame, before rendering.
//
// Thread-safety: registrations are made and dropped on any thread. `upload_pending` belongs on
// the render thread (the compositor's pre-tick); elsewhere its writes are posted there.
#pragma once

#include <memory>

#include "platform/gpu/gpu.hpp"
#include "shared_lib/gpu_interop/frame_slot.hpp"

namespace shared_lib::gpu_interop {

// While it lives, `upload_pending` on the device's queue fills its texture from its slot.
class UploadRegistration {
 public:
  struct Entry;
  UploadRegistration() = default;
  explicit UploadRegistration(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
  explicit operator bool() const { return entry_ != nullptr; }

 private:
  std::shared_ptr<Entry> entry_;
};

UploadRegistration register_upload(std::shared_ptr<FrameSlot> slot, platform::gpu::Texture texture,
                                   const platform::gpu::Device& device);

// The texture a media source hands to the compositor, with what made it and its registration.
struct SharedTexture {
  platform::gpu::Texture texture;
  platform::gpu::Device device;
  platform::gpu::Queue queue;
  platform::gpu::TextureView view;
  UploadRegistration registration;
  bool has_media_frames = false;  // made to receive a source's frames
};

// Writes each registered slot's newest unseen frame into its texture (GstVideoMeta stride),
// skipping the frames in between. A frame whose size differs from its texture's is never
// uploaded. Only registrations of `queue`'s device are served. Whether any texture was written.
bool upload_pending(const platform::gpu::Queue& queue);

// The slot registered for `texture`, or null: streams on such textures take the slot's frames
// directly instead of reading the texture back.
std::shared_ptr<FrameSlot> slot_for(const platform::gpu::Texture& texture);

}  // namespace shared_lib::gpu_interop
