/*
 * A descriptor of addressing, filtering and level-of-detail values, and a shared handle to the
 * sampler made from such values. The defaults clamp at the edges and take the nearest texel.
 */
#pragma once

// A sampler. In a bind group it serves every texture of that group.

#include "platform/gpu/types.hpp"

#include <memory>

namespace platform::gpu {

struct SamplerDescriptor {
  std::string label;
  AddressMode address_mode_u = AddressMode::clamp_to_edge;
  AddressMode address_mode_v = AddressMode::clamp_to_edge;
  AddressMode address_mode_w = AddressMode::clamp_to_edge;
  FilterMode mag_filter = FilterMode::nearest;
  FilterMode min_filter = FilterMode::nearest;
  FilterMode mipmap_filter = FilterMode::nearest;
  float lod_min_clamp = 0.0f;
  float lod_max_clamp = 32.0f;
  uint16_t max_anisotropy = 1;
};

class Sampler {
 public:
  Sampler() = default;
  explicit Sampler(std::shared_ptr<detail::SamplerState> state) : state_(std::move(state)) {}

  explicit operator bool() const { return state_ != nullptr; }
  bool is_valid() const;
  const std::string& label() const;

  const std::shared_ptr<detail::SamplerState>& state() const { return state_; }
  // Identity, not settings: copies of one handle are equal, while samplers created separately from
  // the same descriptor are not.
  bool operator==(const Sampler&) const = default;

 private:
  std::shared_ptr<detail::SamplerState> state_;
};

}  // namespace platform::gpu
