// What the compositor uses of the GPU inference engine: its resource record (pipelines and
// uniform buffers cached by label), the loaded segmentation network and the two operations
// that need the network's kernels. The engine's own types take these names' places when it
// joins; until then the operations are injected (`InferenceHooks`) and absent by default, so
// no source gets a virtual background and keying waits for a network, as on a device without
// one.
// Thread-safety: records are used by one frame at a time under the compositor's locks.
#pragma once

#include "platform/gpu/gpu.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/studio/source.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace graphics_engine {

using shared_lib::Result;

struct VirtualBackgroundResources;

// The inference engine's record: device, queue, target format and the registries by label.
struct ShaderResources {
  platform::gpu::Device device;
  platform::gpu::Queue queue;
  platform::gpu::TextureFormat render_target_format = platform::gpu::TextureFormat::bgra8unorm;
  std::map<std::string, platform::gpu::RenderPipeline> render_pipelines;
  std::map<std::string, platform::gpu::Buffer> uniform_buffers;  // an empty handle: no buffer
};

// The loaded model with its mask texture and the constants of the virtual background pass.
struct SegmentationNetwork {
  platform::gpu::Texture output_texture;  // "Output Texture", 256 x 256 bgra8unorm
  std::shared_ptr<const void> loaded_weights;  // the engine's weights, opaque here
  std::array<float, 4> input_scale{1.992f, 1.992f, 1.992f, 1.992f};
  std::array<float, 4> input_offset{0.498f, 0.498f, 0.498f, 0.498f};
  std::uint32_t input_width = 512;
  std::uint32_t input_height = 512;
  bool is_f16 = false;
  float bilateral_spatial_factor = 2.0f;
  float bilateral_color_sigma = 0.5f;
  float bilateral_step_factor = 0.5f;
};

struct InferenceHooks {
  // The segmentation-network stage of registration.
  std::function<Result<std::shared_ptr<const SegmentationNetwork>>(const platform::gpu::Device&,
                                                                   const platform::gpu::Queue&)>
      create_segmentation_network;
  // The virtual background pass of one source (blur, or image without backdrop).
  std::function<Result<void>(const SegmentationNetwork&, const std::string& source_id,
                             const platform::gpu::Texture& frame, VirtualBackgroundResources&,
                             const shared_lib::studio::VirtualBackgroundData&)>
      run_virtual_background;
};

}  // namespace graphics_engine
