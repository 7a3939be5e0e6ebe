/*
 * Gathers bind group layouts into one shared, comparable handle that a pipeline descriptor can
 * name.
 */
#pragma once

// The bind group layouts of a pipeline, by group index.

#include "platform/gpu/bind_group_layout.hpp"

#include <memory>
#include <vector>

namespace platform::gpu {

struct PipelineLayoutDescriptor {
  std::string label;
  // The position in this vector is the group index, so reordering moves the shader slots: binding
  // 2 of the second layout is slot 1 * 8 + 2 = 10.
  std::vector<BindGroupLayout> bind_group_layouts;
};

class PipelineLayout {
 public:
  PipelineLayout() = default;
  explicit PipelineLayout(std::shared_ptr<detail::PipelineLayoutState> state) : state_(std::move(state)) {}

  explicit operator bool() const { return state_ != nullptr; }
  bool is_valid() const;
  const std::string& label() const;

  const std::shared_ptr<detail::PipelineLayoutState>& state() const { return state_; }
  bool operator==(const PipelineLayout&) const = default;

 private:
  std::shared_ptr<detail::PipelineLayoutState> state_;
};

}  // namespace platform::gpu
