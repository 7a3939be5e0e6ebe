#pragma once

// Plain values of the GPU API: formats, usages, descriptors' common parts and limits.
// WebGPU's names in snake_case. Every type here is a value: copy it anywhere.

#include <cstdint>
#include <functional>
#include <string>

namespace platform::gpu {

namespace detail {
struct DeviceCore;
struct BufferState;
struct TextureState;
struct TextureViewState;
struct SamplerState;
struct BindGroupLayoutState;
struct BindGroupState;
struct PipelineLayoutState;
struct ShaderModuleState;
struct RenderPipelineState;
struct ComputePipelineState;
struct QuerySetState;
struct RecordingState;
struct CommandBufferState;
struct SurfaceState;
struct InstanceState;
}  // namespace detail

// Bit sets with the usual operators.
#define PLATFORM_GPU_FLAGS(Name)                                                       \
  constexpr Name operator|(Name a, Name b) {                                           \
    return static_cast<Name>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));     \
  }                                                                                    \
  constexpr bool any(Name a, Name b) { return (static_cast<uint32_t>(a) & static_cast<uint32_t>(b)) != 0; }

enum class BufferUsage : uint32_t {
  none = 0,
  map_read = 1 << 0,
  map_write = 1 << 1,
  copy_src = 1 << 2,
  copy_dst = 1 << 3,
  index = 1 << 4,
  vertex = 1 << 5,
  uniform = 1 << 6,
  storage = 1 << 7,
  indirect = 1 << 8,
  query_resolve = 1 << 9,
};
PLATFORM_GPU_FLAGS(BufferUsage)

enum class TextureUsage : uint32_t {
  none = 0,
  copy_src = 1 << 0,
  copy_dst = 1 << 1,
  texture_binding = 1 << 2,
  storage_binding = 1 << 3,
  render_attachment = 1 << 4,
};
PLATFORM_GPU_FLAGS(TextureUsage)

enum class ShaderStage : uint32_t { none = 0, vertex = 1, fragment = 2, compute = 4 };
PLATFORM_GPU_FLAGS(ShaderStage)

enum class MapMode : uint32_t { read = 1, write = 2 };

// bgra8unorm is stored as RGBA8; its CPU transfers carry bytes B, G, R, A as in WebGPU.
enum class TextureFormat { undefined, bgra8unorm, rgba8unorm, depth32float };

// Bytes per texel of a format.
uint32_t texel_size(TextureFormat format);

enum class Feature : uint32_t {
  none = 0,
  timestamp_query = 1 << 0,
  shader_f16 = 1 << 1,
  bgra8unorm_storage = 1 << 2,
};
PLATFORM_GPU_FLAGS(Feature)
#undef PLATFORM_GPU_FLAGS

struct Limits {
  uint32_t max_texture_dimension_2d = 8192;
  uint32_t max_bind_groups = 4;
  uint32_t max_bindings_per_bind_group = 8;
  uint64_t max_uniform_buffer_binding_size = 65536;
  uint64_t max_storage_buffer_binding_size = 134217728;
  uint64_t max_buffer_size = 268435456;
  uint32_t min_uniform_buffer_offset_alignment = 256;
  uint32_t min_storage_buffer_offset_alignment = 256;
  uint32_t max_compute_workgroup_storage_size = 16384;
  uint32_t max_compute_invocations_per_workgroup = 256;
  uint32_t max_compute_workgroup_size_x = 256;
  uint32_t max_compute_workgroup_size_y = 256;
  uint32_t max_compute_workgroup_size_z = 64;
  uint32_t max_compute_workgroups_per_dimension = 65535;
  uint32_t max_texel_buffer_elements = 65536;
};

struct AdapterInfo {
  std::string name;     // GL_RENDERER
  std::string vendor;   // GL_VENDOR
  std::string driver;   // GL_VERSION
  uint32_t device = 0;  // PCI device id; 0 when unknown (llvmpipe)
};

struct Extent3d {
  uint32_t width = 1;
  uint32_t height = 1;
  uint32_t depth_or_array_layers = 1;
};

struct Origin3d {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t z = 0;
};

struct Color {
  double r = 0, g = 0, b = 0, a = 0;
};

enum class CompareFunction { undefined, never, less, equal, less_equal, greater, not_equal, greater_equal, always };
enum class AddressMode { clamp_to_edge, repeat, mirror_repeat };
enum class FilterMode { nearest, linear };

enum class ErrorType { validation, out_of_memory, internal };

// Reports reach the device's error callback on the render thread, one per failure.
using ErrorCallback = std::function<void(ErrorType type, const std::string& message)>;

}  // namespace platform::gpu
