#pragma once

// Recorded commands, replayed by Queue::submit.

#include "platform/gpu/types.hpp"

#include <memory>

namespace platform::gpu {

class CommandBuffer {
 public:
  CommandBuffer() = default;
  explicit CommandBuffer(std::shared_ptr<detail::CommandBufferState> state) : state_(std::move(state)) {}

  explicit operator bool() const { return state_ != nullptr; }
  // False when recording failed; such a buffer is dropped at submit.
  bool is_valid() const;

  const std::shared_ptr<detail::CommandBufferState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::CommandBufferState> state_;
};

}  // namespace platform::gpu
