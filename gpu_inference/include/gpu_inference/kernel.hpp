// Kernel text, compute pipelines and the passes every kernel and post-processing shader uses.
//
// Kernels are GLSL 4.50 compute text generated at run time in a fixed frame: an optional f16
// marker, the kernel's declarations, the shared helper library, the invocation globals and
// `main`. Bindings follow the GPU layer's rule (slot = group * 8 + binding); every kernel uses
// group 0, so a variable's slot is its position. f16 tensors are packed halves (two per uint)
// computed in f32: each storage variable gets `<name>_load(i)` and `<name>_store(i, v)` that
// convert, so kernel bodies are written once for every element type.
#pragma once

#include "gpu_inference/shader_resources.hpp"

#include "platform/gpu/device.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gpu_inference {

// One tensor a kernel reads or writes: (name, type text). "array<vec4<f32>>" (also f16, u32, and
// the scalar arrays) is a storage variable with `<name>_load` and `<name>_store`;
// "texel_buffer<vec4<f32>>" (also f16, u32) is read-only, fetched as texels, with `<name>_load`
// only: software rasterisers gather texels several times faster than storage elements.
using IOVar = std::pair<std::string, std::string>;

struct BindGroupDecls {
  std::vector<IOVarsBindGroupProperties> properties;
  std::string text;
};

// Numbers the variables from 0 in group 0 and declares each; an unknown type text fails with
// ShaderStringCreation.
Result<BindGroupDecls> bind_group_decls(std::vector<IOVar> variables);

// The complete kernel text around `declarations` and `body` (the statements of main).
std::string wgsl_index_helpers(uint32_t x, uint32_t y, uint32_t z, bool f16, const std::string& declarations,
                               const std::string& body);

// Statements that replace the vec4 `variable` by its activation ("relu", "relu6", "sigmoid",
// "softmax", "hard_swish" = x · relu6(x + 3) / 6); any other name fails with ShaderStringCreation.
Result<std::string> wgsl_activation(const std::string& activation, const std::string& variable);

platform::gpu::ComputePipeline create_compute_pipeline(const platform::gpu::Device& device, const std::string& text,
                                                       const std::string& label);

struct CompiledKernel {
  platform::gpu::ComputePipeline pipeline;
  uint32_t uniform_binding = 0;
  std::vector<IOVarsBindGroupProperties> properties;
};

// What a tensor binds to a kernel's variable as: its texels for a texel_buffer variable, else its
// storage.
platform::gpu::BindingResource tensor_binding(const IOVarsBindGroupProperties& variable, const Tensor& tensor);

// Files the pipeline's group-0 layout and the kernel under the label.
void register_compiled(ShaderResources& ctx, const std::string& label, CompiledKernel kernel);

// Runs the kernel filed under `kernel_label` once on `tensors` (in the order of its storage
// variables), with the uniform buffer filed under `uniform_label` when there is one.
Status run_compute_pass(ShaderResources& ctx, const std::vector<TensorPtr>& tensors,
                        const std::vector<uint32_t>& workgroups, const std::string& kernel_label,
                        const std::string& uniform_label);

// A shader module description: GLSL text and its label (the file name).
struct ShaderSource {
  std::string label;
  std::string code;
};

struct PipelineCompilationOptions {
  std::vector<platform::gpu::ConstantEntry> constants;
};

// A full-screen pass: no vertex buffers, entry "vs_main", replace blending, back faces culled.
platform::gpu::RenderPipeline create_render_pipeline(
    const platform::gpu::Device& device, platform::gpu::TextureFormat target_format,
    const platform::gpu::BindGroupLayout& layout, const ShaderSource& fragment, const ShaderSource& vertex,
    const std::optional<PipelineCompilationOptions>& fragment_options,
    const std::optional<PipelineCompilationOptions>& vertex_options, const std::string& label,
    const std::optional<std::string>& fragment_entry = std::nullopt);

// Draws the six vertices of the full-screen pass. The target is not cleared first: the pipelines
// made by create_render_pipeline replace what they draw, and the pass covers every texel once
// (a clear would cost a software rasterizer a second write of the whole target).
Status render_to_texture(ShaderResources& ctx, const platform::gpu::RenderPipeline& pipeline,
                         const platform::gpu::TextureView& target, const platform::gpu::BindGroup& bind_group,
                         const std::string& label);

// The channel-offset copy kernel of concatenation.
Result<CompiledKernel> build_concat_kernel(const platform::gpu::Device& device, TensorDataType type,
                                           const std::string& label);

// The embedded GLSL of the post-processing passes by file name ("vertex_shader.glsl", ...);
// empty when unknown.
std::string embedded_shader(const std::string& name);

}  // namespace gpu_inference
