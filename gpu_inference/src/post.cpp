/*
 * Runs the render passes that blend an image with a background under a mask and blur an image
 * under a mask. Shader text comes from an asset bundle linked into the program and is looked up by
 * name. Pipelines live in ctx.render_pipelines under a label and are created the first time that
 * label is needed, while texture views and bind groups are made anew on each call. The blur draws
 * twice with one pipeline, and a uniform block per pass selects the direction.
 */
#include "gpu_inference/post.hpp"

#include "internal.hpp"

#include "platform/shell/assets.hpp"

// C linkage keeps these names unmangled, so they have to match the symbols of the embedded data
// exactly.
extern "C" const char gpu_inference_shaders[];
extern "C" const std::size_t gpu_inference_shaders_size;

namespace gpu_inference {

namespace {

// The bundle is parsed once, on first use, and the static's initialisation is thread-safe. A
// failed load is not retried: the default-constructed Assets then stays for the life of the
// process.
const platform::shell::Assets& shader_assets() {
  static const platform::shell::Assets assets = [] {
    auto loaded = platform::shell::Assets::load(std::string_view(gpu_inference_shaders, gpu_inference_shaders_size));
    return loaded ? std::move(loaded).value() : platform::shell::Assets();
  }();
  return assets;
}

// Pairs a path-style name with the embedded text; nothing is read from that path here.
ShaderSource shader(const std::string& name) { return {"./shaders/" + name, embedded_shader(name)}; }

// Describes one binding visible to the fragment stage alone. The size matters for uniform buffers;
// texture and sampler entries leave it at 0.
gpu::BindGroupLayoutEntry entry(uint32_t binding, gpu::BindingType type, uint64_t size = 0) {
  gpu::BindGroupLayoutEntry e;
  e.binding = binding;
  e.visibility = gpu::ShaderStage::fragment;
  e.type = type;
  e.min_binding_size = size;
  return e;
}

// Tells a label that was never registered from one registered with an empty buffer, so the message
// shows which setup step is missing.
Result<gpu::Buffer> uniform_buffer(ShaderResources& ctx, const std::string& label) {
  auto it = ctx.uniform_buffers.find(label);
  if (it == ctx.uniform_buffers.end()) {
    return NetworkError::shader_validation("Uniform buffer for label '" + label + "' not found.");
  }
  if (!it->second) return NetworkError::shader_validation("Uniform buffer for label '" + label + "' is None.");
  return it->second;
}

// Callers create the pipeline before asking for it, so a miss here means that the label used for
// storing differs from the one used for reading.
Result<gpu::RenderPipeline> render_pipeline(ShaderResources& ctx, const std::string& label) {
  auto it = ctx.render_pipelines.find(label);
  if (it == ctx.render_pipelines.end()) {
    return NetworkError::shader_validation("Render pipeline for label '" + label + "' not found.");
  }
  return it->second;
}

}  // namespace

// An unknown name gives an empty string, not an error.
std::string embedded_shader(const std::string& name) {
  auto found = shader_assets().get(name);
  return found ? found->body : std::string();
}

// Draws image, mask and background into target in one pass.
Status blend_2d(ShaderResources& ctx, const gpu::Texture& image, const gpu::Texture& mask,
                const gpu::Texture& background, const gpu::Texture& target, const gpu::Sampler& sampler) {
  // The comparison becomes a constant compiled into the pipeline, so each outcome needs its own
  // label. A 1280 × 720 image drawn to a 640 × 360 target uses the resampled variant.
  const bool same_size = image.width() == target.width() && image.height() == target.height();
  const std::string label = same_size ? "Blend 2D Shader" : "Blend 2D Shader Resampled";
  auto image_view = image.create_view(), mask_view = mask.create_view(), background_view = background.create_view(),
       target_view = target.create_view();
  if (!ctx.render_pipelines.contains(label)) {
    // Binding numbers 0 to 3 have to agree with the shader and with the bind group made below.
    auto layout = ctx.device.create_bind_group_layout(
        {label,
         {entry(0, gpu::BindingType::texture), entry(1, gpu::BindingType::texture), entry(2, gpu::BindingType::texture),
          entry(3, gpu::BindingType::filtering_sampler)}});
    ctx.render_pipelines[label] = create_render_pipeline(ctx.device, ctx.render_target_format, layout,
                                                         shader("blend_2d.glsl"), shader("vertex_shader.glsl"),
                                                         PipelineCompilationOptions{{{"same_size", same_size ? 1.0 : 0.0}}},
                                                         std::nullopt, label);
  }
  auto pipeline = render_pipeline(ctx, label);
  if (!pipeline) return std::move(pipeline).error();
  // The group refers to this call's views, so unlike the pipeline it is not kept in ctx.
  auto group = ctx.device.create_bind_group(
      {"Blend 2D Bind Group",
       pipeline->get_bind_group_layout(0),
       {{0, image_view}, {1, mask_view}, {2, background_view}, {3, sampler}}});
  return render_to_texture(ctx, *pipeline, target_view, group, label);
}

// Blurs in two one-dimensional passes: image to intermediate along x, then intermediate to target
// along y. The intermediate texture is written by the first pass and sampled by the second, so it
// must be a different texture from image and target.
Status masked_blur_2d(ShaderResources& ctx, const gpu::Texture& image, const gpu::Texture& mask,
                      const gpu::Texture& intermediate, const gpu::Texture& target, const gpu::Sampler& sampler) {
  const std::string radius = std::to_string(kBlurRadius);
  const std::string label = "Masked Blur 2D Shader " + radius;
  const std::string x_label = "Masked Blur 2D Uniforms X " + radius, y_label = "Masked Blur 2D Uniforms Y " + radius;
  // Sigma is the square of the radius; a radius of 4 would give 16.
  const float sigma = static_cast<float>(kBlurRadius * kBlurRadius);
  auto image_view = image.create_view(), mask_view = mask.create_view(), intermediate_view = intermediate.create_view();
  // The position of sigma selects the axis: first component for the horizontal pass, second for
  // the vertical one.
  float x_block[4] = {sigma, 0, 0, 0};
  detail::ensure_uniform(ctx, x_label, x_block);
  if (!ctx.render_pipelines.contains(label)) {
    // The 16 bytes for binding 3 are the four floats of x_block and y_block.
    auto layout = ctx.device.create_bind_group_layout(
        {"Masked Blur 2D Shader",
         {entry(0, gpu::BindingType::texture), entry(1, gpu::BindingType::texture),
          entry(2, gpu::BindingType::filtering_sampler), entry(3, gpu::BindingType::uniform_buffer, 16)}});
    // The radius is a pipeline constant, which is why it is part of the pipeline label.
    PipelineCompilationOptions options{{{"blur_radius", static_cast<double>(kBlurRadius)}}};
    ctx.render_pipelines[label] =
        create_render_pipeline(ctx.device, ctx.render_target_format, layout, shader("blur_2d.glsl"),
                               shader("vertex_shader.glsl"), options, std::nullopt, "Masked Blur 2D Shader");
  }
  auto pipeline = render_pipeline(ctx, label);
  if (!pipeline) return std::move(pipeline).error();
  auto x_buffer = uniform_buffer(ctx, x_label);
  if (!x_buffer) return std::move(x_buffer).error();
  auto x_group = ctx.device.create_bind_group(
      {"Masked Blur 2D Bind Group",
       pipeline->get_bind_group_layout(0),
       {{0, image_view}, {1, mask_view}, {2, sampler}, {3, gpu::BufferBinding{*x_buffer, 0, 0}}}});
  auto horizontal = render_to_texture(ctx, *pipeline, intermediate_view, x_group, label);
  if (!horizontal) return horizontal;
  // The vertical pass has its own label and buffer, so writing its direction leaves the horizontal
  // pass's values intact.
  float y_block[4] = {0, sigma, 0, 0};
  detail::ensure_uniform(ctx, y_label, y_block);
  auto target_view = target.create_view();
  auto y_buffer = uniform_buffer(ctx, y_label);
  if (!y_buffer) return std::move(y_buffer).error();
  // Only binding 0 and the uniform buffer differ from the first pass; the mask is applied in both.
  auto y_group = ctx.device.create_bind_group(
      {"Masked Blur 2D Bind Group",
       pipeline->get_bind_group_layout(0),
       {{0, intermediate_view}, {1, mask_view}, {2, sampler}, {3, gpu::BufferBinding{*y_buffer, 0, 0}}}});
  return render_to_texture(ctx, *pipeline, target_view, y_group, label);
}

}  // namespace gpu_inference
