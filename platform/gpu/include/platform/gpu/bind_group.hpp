#pragma once

// A set of resources bound together at one group index.

#include "platform/gpu/bind_group_layout.hpp"
#include "platform/gpu/buffer.hpp"
#include "platform/gpu/sampler.hpp"
#include "platform/gpu/texture_view.hpp"

#include <memory>
#include <variant>
#include <vector>

namespace platform::gpu {

struct BufferBinding {
  Buffer buffer;
  uint64_t offset = 0;
  uint64_t size = 0;  // 0: to the end of the buffer
};

// The texel layout a texel_buffer binding reads the buffer's bytes as.
enum class TexelFormat : uint8_t { rgba32float, rg32uint, rgba32uint };

// The whole of a STORAGE buffer, read as texels of `format` (at most max_texel_buffer_elements).
struct TexelBufferBinding {
  Buffer buffer;
  TexelFormat format = TexelFormat::rgba32float;
};

using BindingResource = std::variant<BufferBinding, Sampler, TextureView, TexelBufferBinding>;

struct BindGroupEntry {
  uint32_t binding = 0;
  BindingResource resource;
};

struct BindGroupDescriptor {
  std::string label;
  BindGroupLayout layout;
  std::vector<BindGroupEntry> entries;
};

class BindGroup {
 public:
  BindGroup() = default;
  explicit BindGroup(std::shared_ptr<detail::BindGroupState> state) : state_(std::move(state)) {}

  explicit operator bool() const { return state_ != nullptr; }
  bool is_valid() const;
  const std::string& label() const;

  const std::shared_ptr<detail::BindGroupState>& state() const { return state_; }
  bool operator==(const BindGroup&) const = default;

 private:
  std::shared_ptr<detail::BindGroupState> state_;
};

}  // namespace platform::gpu
