/*
 * Describes a compute pipeline as one shader stage plus an optional layout, and wraps the
 * resulting shared state in a handle that is cheap to copy.
 */
#pragma once

// A compute pipeline from GLSL text given at run time.

#include "platform/gpu/bind_group_layout.hpp"
#include "platform/gpu/pipeline_layout.hpp"
#include "platform/gpu/shader_module.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace platform::gpu {

struct ProgrammableStage {
  ShaderModule module;
  std::string entry_point = "main";
  std::vector<ConstantEntry> constants;
};

struct ComputePipelineDescriptor {
  std::string label;
  std::optional<PipelineLayout> layout;  // none: from the program
  ProgrammableStage compute;
};

class ComputePipeline {
 public:
  ComputePipeline() = default;
  explicit ComputePipeline(std::shared_ptr<detail::ComputePipelineState> state) : state_(std::move(state)) {}

  // Tells only whether the handle refers to a state; a non-null handle can still be invalid, so
  // check is_valid for that.
  explicit operator bool() const { return state_ != nullptr; }
  bool is_valid() const;
  const std::string& label() const;
  BindGroupLayout get_bind_group_layout(uint32_t index) const;

  const std::shared_ptr<detail::ComputePipelineState>& state() const { return state_; }
  // Compares the state pointers, so copies of one handle are equal.
  bool operator==(const ComputePipeline&) const = default;

 private:
  std::shared_ptr<detail::ComputePipelineState> state_;
};

}  // namespace platform::gpu
