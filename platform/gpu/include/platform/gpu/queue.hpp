#pragma once

// The device's one queue. Writes and submits act in call order: a write made after a submit
// is not seen by that submit's commands; one made before is, even if the commands were
// recorded earlier.

#include "platform/gpu/command_buffer.hpp"
#include "platform/gpu/command_encoder.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace platform::gpu {

class Queue {
 public:
  Queue() = default;
  explicit Queue(std::shared_ptr<detail::DeviceCore> core) : core_(std::move(core)) {}

  explicit operator bool() const { return core_ != nullptr; }

  // Copies `data` now; a write past the buffer's end is reported and dropped.
  void write_buffer(const Buffer& buffer, uint64_t offset, std::span<const std::byte> data) const;
  // Any row pitch of at least width × texel size.
  void write_texture(const ImageCopyTexture& destination, std::span<const std::byte> data,
                     const TextureDataLayout& layout, Extent3d size) const;
  // Replays the command buffers; one that uses an invalid object is dropped whole.
  void submit(std::vector<CommandBuffer> command_buffers) const;
  void submit(CommandBuffer command_buffer) const;
  // Runs `callback` on the render thread when the work submitted so far is done.
  void on_submitted_work_done(std::function<void()> callback) const;
  // Nanoseconds per timestamp tick.
  float get_timestamp_period() const { return 1.0f; }

  // Names the device: equal for every queue handle of one device.
  const std::shared_ptr<detail::DeviceCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::DeviceCore> core_;
};

template <typename T>
std::span<const std::byte> as_bytes_of(const T& value) {
  return std::as_bytes(std::span<const T>(&value, 1));
}

}  // namespace platform::gpu
