#pragma once

// GLSL 4.50 text, compiled per stage when a pipeline uses it.
//
// The text may start with its own #version line; otherwise "#version 450 core" is put first.
// After it come, in order: one "#define NAME value" per overridable constant, the stage macro
// (STAGE_VERTEX, STAGE_FRAGMENT or STAGE_COMPUTE) and "#define <entry point> main" when the entry
// point is not "main"; a #line directive keeps the info log's line numbers those of the text.
// So one module holds several entry points, each stage's inputs and outputs under its macro.

#include "platform/gpu/types.hpp"

#include <memory>

namespace platform::gpu {

struct ShaderModuleDescriptor {
  std::string label;
  std::string code;
};

class ShaderModule {
 public:
  ShaderModule() = default;
  explicit ShaderModule(std::shared_ptr<detail::ShaderModuleState> state) : state_(std::move(state)) {}

  explicit operator bool() const { return state_ != nullptr; }
  const std::string& label() const;

  const std::shared_ptr<detail::ShaderModuleState>& state() const { return state_; }
  bool operator==(const ShaderModule&) const = default;

 private:
  std::shared_ptr<detail::ShaderModuleState> state_;
};

// An overridable constant of a pipeline stage.
struct ConstantEntry {
  std::string key;
  double value = 0;
};

}  // namespace platform::gpu
