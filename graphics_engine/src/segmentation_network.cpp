#include "graphics_engine/inference.hpp"

#include <cstdio>
#include <cstdlib>

namespace graphics_engine {

namespace {

namespace gpu = platform::gpu;
using gpu_inference::NetworkError;
using gpu_inference::TensorDataType;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

// Seed of the synthetic model's weights: every run loads the same network.
constexpr std::uint32_t kSyntheticModelSeed = 1;

ApplicationError model_error(const NetworkError& error) {
  return ApplicationError::graphics(ErrorCode::Error, "Failed to create BackgroundEffnetV1 model: " + error.to_string());
}

// The range arrives as float products (−0.498 × 1.992); six digits give back the intended
// constants, so the input layer's label and values stay those of the model.
float six_digits(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", static_cast<double>(value));
  return std::strtof(text, nullptr);
}

}  // namespace

std::shared_ptr<ShaderResources> create_shader_resources(const gpu::Device& device) {
  if (!device || !device.has_feature(gpu::Feature::bgra8unorm_storage)) return nullptr;
  return std::make_shared<ShaderResources>(device);
}

ModelData builtin_model(TensorDataType type) { return gpu_inference::embedded_model(type); }

ModelData synthetic_segmentation_model(TensorDataType type) { return gpu_inference::synthetic_model_files(type, kSyntheticModelSeed); }

Result<std::shared_ptr<const SegmentationNetwork>> create_segmentation_network(const gpu::Device& device,
                                                                              const gpu::Queue& queue,
                                                                              const ModelSource& model) {
  const bool f16 = device.has_feature(gpu::Feature::shader_f16);
  const TensorDataType type = f16 ? TensorDataType::F16 : TensorDataType::F32;
  ModelData data = model(type);

  auto program = gpu_inference::ForwardProgram::deserialize(data.program);
  if (!program) return model_error(NetworkError::weights_read());
  if (program->input_height == 0 || program->input_width == 0 || program->output_height == 0 ||
      program->output_width == 0) {
    return model_error(NetworkError::invalid_tensor_shape("The model's input or mask size is zero."));
  }
  // The layer list with its per-layer options (padding, activations), the weights, the program.
  auto loaded = gpu_inference::load_model(device, queue, data, type);
  if (!loaded) return model_error(loaded.error());

  auto network = std::make_shared<SegmentationNetwork>();
  network->output_texture = device.create_texture(
      {"Output Texture",
       {program->output_width, program->output_height, 1},
       1,
       1,
       gpu::TextureFormat::bgra8unorm,
       gpu::TextureUsage::copy_src | gpu::TextureUsage::copy_dst | gpu::TextureUsage::texture_binding |
           gpu::TextureUsage::storage_binding | gpu::TextureUsage::render_attachment});
  network->loaded_weights = std::move(loaded->network);
  // The program's range [min, max] as (pixel − offset) × scale.
  const float scale = six_digits(program->range_max - program->range_min);
  // + 0 turns a range starting at 0 into offset 0, not −0.
  const float offset = scale != 0.0f ? six_digits(-program->range_min / scale) + 0.0f : 0.0f;
  network->input_scale.fill(scale);
  network->input_offset.fill(offset);
  network->input_width = program->input_width;
  network->input_height = program->input_height;
  network->is_f16 = f16;
  network->program = std::move(*program);
  return std::shared_ptr<const SegmentationNetwork>(std::move(network));
}

}  // namespace graphics_engine
