// Small helpers shared by the layer operations.
#pragma once

#include "gpu_inference/kernel.hpp"

#include "platform/gpu/queue.hpp"

#include <functional>

namespace gpu_inference {
namespace gpu = platform::gpu;
}  // namespace gpu_inference

namespace gpu_inference::detail {

// Creates the uniform block under the label unless one is filed; a filed one is never rewritten.
template <class Block>
void ensure_uniform(ShaderResources& ctx, const std::string& label, const Block& block) {
  if (!ctx.uniform_buffers.contains(label)) create_uniform_buffer(ctx, label, platform::gpu::as_bytes_of(block));
}

// Builds, compiles and files the kernel unless the label is filed.
inline Status ensure_kernel(ShaderResources& ctx, const std::string& label,
                            const std::function<Result<CompiledKernel>()>& build) {
  if (ctx.compute_pipelines.contains(label)) return ok();
  auto kernel = build();
  if (!kernel) return std::move(kernel).error();
  register_compiled(ctx, label, std::move(kernel).value());
  return ok();
}

inline std::string vec4_array(TensorDataType type) { return std::string("array<vec4<") + type_name(type) + ">>"; }
// A tensor the kernel only reads.
inline std::string texel_array(TensorDataType type) { return std::string("texel_buffer<vec4<") + type_name(type) + ">>"; }
inline std::string scalar_array(TensorDataType type) { return std::string("array<") + type_name(type) + ">"; }
inline uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }
// Statements that round the vec4 `v` as a half-precision tensor would store it (none for f32).
inline std::string round_half(bool f16, const std::string& v) {
  if (!f16) return "";
  return "    " + v + " = vec4(unpackHalf2x16(packHalf2x16(" + v + ".xy)), unpackHalf2x16(packHalf2x16(" + v +
         ".zw)));\n";
}
inline std::string uniform_decl(uint32_t binding, const std::string& fields) {
  return "layout(std140, binding = " + std::to_string(binding) + ") uniform Uniforms {\n" + fields + "} UNIFORMS;\n";
}

}  // namespace gpu_inference::detail
