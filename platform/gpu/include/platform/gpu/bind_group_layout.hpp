#pragma once

// The shape of a bind group. In GLSL, binding b of group g is slot g * 8 + b of its class
// (uniform blocks, textures, storage blocks, images).

#include "platform/gpu/types.hpp"

#include <memory>
#include <vector>

namespace platform::gpu {

// The slot that GLSL uses for binding `binding` of group `group`.
constexpr uint32_t gl_slot(uint32_t group, uint32_t binding) { return group * 8 + binding; }

enum class BindingType {
  uniform_buffer,
  storage_buffer,
  read_only_storage_buffer,
  filtering_sampler,
  non_filtering_sampler,
  texture,          // float sample type, 2-D
  storage_texture,  // write-only, 2-D
  // A storage buffer the shader only reads, as texels (GLSL samplerBuffer / usamplerBuffer, a
  // texture slot); its entry is a TexelBufferBinding. Software rasterisers gather texels much
  // faster than storage-block elements.
  texel_buffer,
};

struct BindGroupLayoutEntry {
  uint32_t binding = 0;
  ShaderStage visibility = ShaderStage::none;
  BindingType type = BindingType::uniform_buffer;
  TextureFormat storage_texture_format = TextureFormat::undefined;  // for storage_texture
  uint64_t min_binding_size = 0;
};

struct BindGroupLayoutDescriptor {
  std::string label;
  std::vector<BindGroupLayoutEntry> entries;
};

class BindGroupLayout {
 public:
  BindGroupLayout() = default;
  explicit BindGroupLayout(std::shared_ptr<detail::BindGroupLayoutState> state) : state_(std::move(state)) {}

  explicit operator bool() const { return state_ != nullptr; }
  bool is_valid() const;
  const std::string& label() const;

  const std::shared_ptr<detail::BindGroupLayoutState>& state() const { return state_; }
  bool operator==(const BindGroupLayout&) const = default;

 private:
  std::shared_ptr<detail::BindGroupLayoutState> state_;
};

}  // namespace platform::gpu
