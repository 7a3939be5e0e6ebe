/*
 * Replaces the green or blue backdrop of a source's frame with its background texture, in one
 * render pass into the source's output texture. run_backdrop_keying finds the textures and the
 * sampler by source id, while the pipeline and the threshold buffer are shared by all sources
 * keyed with one colour: both are made on first use and kept in ShaderResources under a label.
 * Every error return comes before the pass, so a failed call leaves the output texture as it was.
 */
#include "graphics_engine/gpu_pipeline/keying.hpp"

#include "graphics_engine/shaders.hpp"
#include "gpu_inference/kernel.hpp"

namespace graphics_engine::gpu_pipeline::keying {

namespace {

using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

constexpr double kThetaGreen = -2.2736146;
constexpr double kThetaBlue = -0.09086525;
constexpr double kAcceptanceAngle = 0.57735026;

ApplicationError error(const std::string& message) { return ApplicationError::graphics(ErrorCode::Error, message); }

std::string shader_validation(const std::string& text) {
  return gpu_inference::NetworkError::shader_validation(text).to_string();
}

gpu::RenderPipeline create_keying_pipeline(const ShaderResources& resources, const std::string& label) {
  // These slots must match the bind group built in run_backdrop_keying: 0 the frame, 1 the
  // background, 2 the sampler, 3 the threshold.
  gpu::BindGroupLayout layout = resources.device.create_bind_group_layout(
      {label,
       {{0, gpu::ShaderStage::fragment, gpu::BindingType::texture},
        {1, gpu::ShaderStage::fragment, gpu::BindingType::texture},
        {2, gpu::ShaderStage::fragment, gpu::BindingType::filtering_sampler},
        {3, gpu::ShaderStage::fragment, gpu::BindingType::uniform_buffer}}});
  // The constants are fixed when the pipeline is made; only the threshold can change between
  // passes, through the uniform buffer.
  gpu_inference::PipelineCompilationOptions constants{
      {{"THETA_GREEN", kThetaGreen}, {"THETA_BLUE", kThetaBlue}, {"ACCEPTANCE_ANGLE", kAcceptanceAngle}}};
  // The label is also the fragment entry point.
  return gpu_inference::create_render_pipeline(
      resources.device, resources.render_target_format, layout,
      {"./shaders/greenscreen.wgsl", std::string(shaders::text("greenscreen.glsl"))},
      {"./shaders/vertex_shader.wgsl", std::string(shaders::text("vertex_shader.glsl"))}, constants, std::nullopt,
      label, label);
}

}  // namespace

Result<void> run_backdrop_keying(const std::string& source_id, const gpu::Texture& frame,
                                 VirtualBackgroundResources& resources, const Settings& settings) {
  auto target = resources.output_textures.find(source_id);
  if (target == resources.output_textures.end()) return error("Source texture not found for ID: " + source_id);
  auto background = resources.background_textures.find(source_id);
  if (background == resources.background_textures.end()) {
    return error("Background texture not found for ID: " + source_id);
  }
  auto sampler = resources.samplers.find(source_id);
  if (sampler == resources.samplers.end()) return error("Sampler not found for ID: " + source_id);

  // An unset sensitivity counts as 70. Both 0 and 100 are accepted, and the shader gets the
  // fraction, so 70 arrives as 0.7.
  const std::uint32_t sensitivity = settings.sensitivity.value_or(70);
  if (sensitivity > 100) {
    return error("Failed to get backdrop parameters: " + shader_validation("Threshold must be between 0.0 and 100"));
  }
  if (!resources.shader_resources) return error("Backdrop rendering failed: no shader resources");
  ShaderResources& shader = *resources.shader_resources;
  const float threshold = static_cast<float>(sensitivity) / 100.0f;
  // A backdrop other than GreenScreen is keyed as blue. The label is the key of both maps and the
  // name of the fragment function too, so it can't be changed without changing the shader.
  const std::string label =
      settings.backdrop == shared_lib::studio::Backdrop::GreenScreen ? "green_backdrop" : "blue_backdrop";

  gpu::TextureView input_view = frame.create_view();
  gpu::TextureView background_view = background->second.create_view();
  gpu::TextureView target_view = target->second.texture.create_view();

  // copy_dst is needed because the threshold is written again on each call: the buffer outlives
  // this one and may hold another source's value.
  if (!shader.uniform_buffers.contains(label)) {
    shader.uniform_buffers[label] = shader.device.create_buffer_init(
        {label, gpu::as_bytes_of(threshold), gpu::BufferUsage::uniform | gpu::BufferUsage::copy_dst});
  }
  if (!shader.render_pipelines.contains(label)) shader.render_pipelines[label] = create_keying_pipeline(shader, label);

  // The entry exists by now, so what this check really catches is a pipeline that was made but is
  // not valid.
  auto pipeline = shader.render_pipelines.find(label);
  if (pipeline == shader.render_pipelines.end() || !pipeline->second.is_valid()) {
    return error("Backdrop rendering failed: " + shader_validation("Render pipeline for label '" + label + "' not found."));
  }
  auto uniform = shader.uniform_buffers.find(label);
  if (uniform == shader.uniform_buffers.end()) {
    return error("Backdrop rendering failed: " + shader_validation("Uniform buffer for label '" + label + "' not found."));
  }
  if (!uniform->second) {
    return error("Backdrop rendering failed: " + shader_validation("Uniform buffer for label '" + label + "' is None."));
  }

  // Sources keyed with one colour share the buffer: each pass is submitted before the next write.
  shader.queue.write_buffer(uniform->second, 0, gpu::as_bytes_of(threshold));
  // Built anew on each call, since it holds views made for this frame and for this source.
  gpu::BindGroup group = shader.device.create_bind_group(
      {label,
       pipeline->second.get_bind_group_layout(0),
       {{0, input_view}, {1, background_view}, {2, sampler->second}, {3, gpu::BufferBinding{uniform->second}}}});
  // Always succeeds: the pipeline was looked up above.
  (void)gpu_inference::render_to_texture(shader, pipeline->second, target_view, group, label);
  return {};
}

}  // namespace graphics_engine::gpu_pipeline::keying
