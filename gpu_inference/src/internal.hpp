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
// GLSL: `resize_taps(o, in_size, out_size, sampling)`, the four input pixels (plane indices of
// rows i0, i0 + 1 by columns j0, j0 + 1, clamped to the plane) and their weights for output
// pixel o (row, column) of a bilinear resize; sampling as ResizeSampling.
inline const char* resize_taps_glsl() {
  return R"(struct ResizeTaps { uvec4 pixels; vec4 weights; };
ResizeTaps resize_taps(uvec2 o, uvec2 in_size, uvec2 out_size, uint sampling) {
  float ip = (float(o.x) + 0.5) * float(in_size.x) / float(out_size.x) - 0.5;
  float jp = (float(o.y) + 0.5) * float(in_size.y) / float(out_size.y) - 0.5;
  if (sampling == 1u) {
    ip = out_size.x > 1u ? float(o.x) * float(in_size.x - 1u) / float(out_size.x - 1u) : 0.0;
    jp = out_size.y > 1u ? float(o.y) * float(in_size.y - 1u) / float(out_size.y - 1u) : 0.0;
  } else if (sampling == 2u) {
    ip = float(o.x) * float(in_size.x) / float(out_size.x);
    jp = float(o.y) * float(in_size.y) / float(out_size.y);
  }
  float i0 = floor(ip), j0 = floor(jp), i1 = i0 + 1.0, j1 = j0 + 1.0;
  // Clamped while still signed: edges repeat the border.
  ivec2 last = ivec2(in_size) - ivec2(1);
  uint r0 = uint(clamp(int(i0), 0, last.x)), r1 = uint(clamp(int(i1), 0, last.x));
  uint c0 = uint(clamp(int(j0), 0, last.y)), c1 = uint(clamp(int(j1), 0, last.y));
  ResizeTaps taps;
  taps.pixels = uvec4(r0 * in_size.y + c0, r0 * in_size.y + c1, r1 * in_size.y + c0, r1 * in_size.y + c1);
  taps.weights = vec4((i1 - ip) * (j1 - jp), (i1 - ip) * (jp - j0), (ip - i0) * (j1 - jp), (ip - i0) * (jp - j0)) /
                 ((i1 - i0) * (j1 - j0));
  return taps;
}
)";
}

// GLSL: the head of a kernel whose invocation computes a run of R output pixels along a row of
// one output channel vector `c`: the run's place (row, first column col0), its zeroed
// accumulators acc[R], and the loop over the kernel's rows up to the input row `inputRow` it
// reads, rows outside the input skipped (zero padding). The caller goes on inside that loop.
inline std::string row_run_head(uint32_t run, uint32_t kernel_rows, uint32_t stride) {
  return "  const uint R = " + std::to_string(run) + "u, KH = " + std::to_string(kernel_rows) +
         "u, S = " + std::to_string(stride) + "u;\n" + R"(
  uvec3 in_dims = UNIFORMS.input_dims.xyz, out_dims = UNIFORMS.output_dims.xyz;
  uint c4 = out_dims.z, runs = (out_dims.y + R - 1u) / R;
  uint i = GlobalID.x;
  uint c = i % c4, run = (i / c4) % runs, row = i / (c4 * runs);
  if (row >= out_dims.x) return;
  uint col0 = run * R;
  vec4 acc[R];
  for (uint j = 0u; j < R; ++j) acc[j] = vec4(0.0);
  for (uint wRow = 0u; wRow < KH; ++wRow) {
    // Before the start the unsigned coordinate wraps and fails the test: zero padding.
    uint inputRow = row * S + wRow - UNIFORMS.params.y;
    if (inputRow >= in_dims.x) continue;
)";
}

inline std::string uniform_decl(uint32_t binding, const std::string& fields) {
  return "layout(std140, binding = " + std::to_string(binding) + ") uniform Uniforms {\n" + fields + "} UNIFORMS;\n";
}

}  // namespace gpu_inference::detail
