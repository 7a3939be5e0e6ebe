// The engine record every kernel and pass receives: device, queue, tensor pool and the
// registries of kernels, bindings, uniform buffers and render pipelines, filed by label.
#pragma once

#include "gpu_inference/tensor.hpp"

#include "platform/gpu/device.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace gpu_inference {

struct IOVarsBindGroupProperties {
  std::string name;
  std::string var_type;
  uint32_t binding = 0;
  uint32_t group = 0;
  bool operator==(const IOVarsBindGroupProperties&) const = default;
};

struct ShaderResources {
  ShaderResources(platform::gpu::Device device, platform::gpu::TextureFormat render_target_format =
                                                    platform::gpu::TextureFormat::bgra8unorm);
  ShaderResources(const ShaderResources&) = delete;
  ShaderResources& operator=(const ShaderResources&) = delete;
  // The pool goes first, then every registry entry.
  ~ShaderResources();

  platform::gpu::Device device;
  platform::gpu::Queue queue;
  platform::gpu::TextureFormat render_target_format;
  TensorPool tensor_pool;
  std::unordered_map<std::string, platform::gpu::ComputePipeline> compute_pipelines;
  std::unordered_map<std::string, platform::gpu::RenderPipeline> render_pipelines;
  std::unordered_map<std::string, std::shared_ptr<const std::vector<IOVarsBindGroupProperties>>> bind_group_properties;
  std::unordered_map<std::string, std::optional<uint32_t>> uniform_bindings;
  std::unordered_map<std::string, platform::gpu::Buffer> uniform_buffers;
  std::unordered_map<std::string, platform::gpu::BindGroupLayout> bind_group_layouts;
  platform::gpu::QuerySet query_set;
  platform::gpu::Buffer resolve_buffer;
  bool timestamp_queries = false;
  bool timing_enabled = false;
  float total_gpu_ms = 0.0f;
  // Compute dispatches recorded so far (what a frame costs on a slow device).
  uint64_t dispatch_count = 0;

  // Pool shortcuts for callers that hold the record.
  Result<TensorPtr> take(std::vector<uint32_t> shape, TensorDataType type) {
    return tensor_pool.take(std::move(shape), type, device);
  }
  void give_back(const TensorPtr& tensor) { tensor_pool.insert_by_shape(tensor); }
};

// Creates the uniform block (UNIFORM | COPY_DST, exactly the contents' size) and files it,
// replacing an earlier one of the label.
void create_uniform_buffer(ShaderResources& ctx, const std::string& label, std::span<const std::byte> contents);
// Files the pipeline, its storage variables and its uniform binding under the kernel label.
void register_kernel(ShaderResources& ctx, const std::string& label, platform::gpu::ComputePipeline pipeline,
                     std::vector<IOVarsBindGroupProperties> properties, uint32_t uniform_binding);
// Called after every pass; timing is never switched on, so it reads nothing.
float read_timestamps(ShaderResources& ctx, const std::string& label);

}  // namespace gpu_inference
