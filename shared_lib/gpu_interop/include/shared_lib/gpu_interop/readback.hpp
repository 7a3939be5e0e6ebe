// Rendered textures into media pipelines: after each frame the render thread copies each
// registered texture whose consumer wants frames into the next of three map-read buffers, and
// hands the oldest completed one, copied tightly (row 0 first) into a buffer of a GstBufferPool,
// to the consumer. It never waits for the GPU: a copy still in flight is picked up a frame
// later, and when all three buffers are busy the frame is not copied.
//
// Thread-safety: registrations are made and dropped on any thread. `read_back_pending` runs on
// the render thread (called elsewhere, it posts itself there); the consumer's callbacks run
// there too and must not block.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>

#include "platform/gpu/gpu.hpp"

namespace shared_lib::gpu_interop {

struct ReadbackConsumer {
  // Whether a copy is wanted now (the stream plays).
  std::function<bool()> wants_frames;
  // Takes the reference of one tightly packed BGRA frame of the texture's size.
  std::function<void(GstBuffer* frame)> push;
};

class ReadbackRegistration {
 public:
  struct Entry;
  ReadbackRegistration() = default;
  explicit ReadbackRegistration(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
  ReadbackRegistration(ReadbackRegistration&&) noexcept = default;
  ReadbackRegistration& operator=(ReadbackRegistration&& other) noexcept;
  ~ReadbackRegistration();
  explicit operator bool() const { return entry_ != nullptr; }

 private:
  std::shared_ptr<Entry> entry_;
};

// The texture needs COPY_SRC usage and a four-byte format.
ReadbackRegistration register_readback(platform::gpu::Texture texture, const platform::gpu::Device& device,
                                       ReadbackConsumer consumer);

// Once per rendered frame, after rendering: copies and hands out frames as described above.
void read_back_pending(const platform::gpu::Device& device);

// Copies of a 256-byte aligned readback row pitch.
std::uint32_t readback_pitch(std::uint32_t width);

}  // namespace shared_lib::gpu_interop
