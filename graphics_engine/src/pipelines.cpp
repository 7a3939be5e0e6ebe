/*
 * Makes the GPU objects the compositor draws with: quads, bind group layouts, node and blur
 * pipelines, samplers, the projection uniform and source textures. Node and blur pipelines share
 * one contract: bind groups 0, 1 and 2 are texture, uniform and projection, and the vertices are
 * QuadVertex records in pixels, which the projection maps to clip space. Node pipelines come in
 * variants, and NodePipelines::for_block picks the one that does no more fragment work than a
 * block needs. The functions keep no state of their own; the caller owns what they return.
 */
#include "graphics_engine/gpu_pipeline/pipelines.hpp"

#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/shaders.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace graphics_engine::gpu_pipeline {

// The corners come as bottom left, bottom right, top left, top right, with y and v both growing
// downwards. The pipelines draw triangle lists, so four vertices need an index buffer to become
// two triangles.
std::vector<QuadVertex> quad_vertices(float w, float h, std::array<float, 3> color) {
  return {QuadVertex{{0, h, 0}, {0, 1}, color}, QuadVertex{{w, h, 0}, {1, 1}, color},
          QuadVertex{{0, 0, 0}, {0, 0}, color}, QuadVertex{{w, 0, 0}, {1, 0}, color}};
}

// Column by column, this gives x' = 2x/w - 1 and y' = 1 - 2y/h, with z unchanged. For 1920 by
// 1080, (0, 0) maps to (-1, 1), (960, 540) to the centre and (1920, 1080) to (1, -1). Both sizes
// must be above zero.
std::array<float, 16> projection_matrix(float w, float h) {
  return {2.0f / w, 0, 0, 0, 0, -2.0f / h, 0, 0, 0, 0, 1, 0, -1, 1, 0, 1};
}

float depth_step_of(const std::vector<QuadVertex>& vertices) {
  float smallest = 0;
  bool any = false;
  for (const auto& v : vertices) {
    const float z = v.position[2];
    if (std::isnan(z)) continue;
    smallest = any ? std::min(smallest, z) : z;
    any = true;
  }
  return std::fabs(smallest) + kDepthStep;
}

// The blur flag changes only the labels; the entries are the same for both sets. The uniform
// blocks are visible to both stages, the texture and its sampler to the fragment stage alone.
BindGroupLayouts create_bind_group_layouts(const gpu::Device& device, bool blur) {
  const std::string prefix = blur ? "blur_" : "";
  const auto both = gpu::ShaderStage::vertex | gpu::ShaderStage::fragment;
  BindGroupLayouts layouts;
  layouts.texture = device.create_bind_group_layout(
      {prefix + "texture_bind_group_layout",
       {{0, gpu::ShaderStage::fragment, gpu::BindingType::texture},
        {1, gpu::ShaderStage::fragment, gpu::BindingType::filtering_sampler}}});
  layouts.uniform = device.create_bind_group_layout(
      {prefix + "uniform_bind_group_layout", {{0, both, gpu::BindingType::uniform_buffer}}});
  layouts.projection = device.create_bind_group_layout(
      {prefix + "projection_bind_group_layout", {{0, both, gpu::BindingType::uniform_buffer}}});
  return layouts;
}

namespace {

gpu::VertexBufferLayout quad_vertex_layout() {
  // A vertex is 32 bytes: three floats of position at 0, two of texture coordinates at 12, three
  // of colour at 20. Any change to QuadVertex has to be repeated here and in the shader's input
  // locations.
  return {32, gpu::VertexStepMode::vertex,
          {{gpu::VertexFormat::float32x3, 0, 0}, {gpu::VertexFormat::float32x2, 12, 1},
           {gpu::VertexFormat::float32x3, 20, 2}}};
}

// The fixed-function state the node and blur pipelines share.
void common_state(gpu::RenderPipelineDescriptor& d) {
  d.primitive = {gpu::PrimitiveTopology::triangle_list, gpu::FrontFace::ccw, gpu::CullMode::none};
  // Smaller depths win, and a fragment at a depth equal to the stored one is dropped, so
  // overlapping quads need different depths to stack in a fixed order.
  d.depth_stencil = gpu::DepthStencilState{gpu::TextureFormat::depth32float, true, gpu::CompareFunction::less};
}

}  // namespace

namespace {

// The node pipeline with the fragment stages `constants` turn off (none: the whole shader).
gpu::RenderPipeline node_pipeline(const gpu::Device& device, gpu::TextureFormat format, const BindGroupLayouts& layouts,
                                  const gpu::ShaderModule& vertex, const gpu::ShaderModule& fragment, std::string label,
                                  std::vector<gpu::ConstantEntry> constants, bool depth = true) {
  // A layout's place in this list is its group index, so the projection is group 2, where
  // pre_render_scenes binds it.
  gpu::PipelineLayout layout = device.create_pipeline_layout(
      {"Render Pipeline Layout", {layouts.texture, layouts.uniform, layouts.projection}});
  gpu::RenderPipelineDescriptor d;
  d.label = std::move(label);
  d.layout = layout;
  d.vertex = {vertex, "vs_main", {}, {quad_vertex_layout()}};
  d.fragment = gpu::FragmentState{fragment, "fs_main", std::move(constants), {{format, gpu::BlendState::alpha_blending()}}};
  common_state(d);
  // A render pass without a depth attachment needs a pipeline without a depth state, and the other
  // way round.
  if (!depth) d.depth_stencil.reset();
  return device.create_render_pipeline(d);
}

std::pair<gpu::ShaderModule, gpu::ShaderModule> node_modules(const gpu::Device& device) {
  // Both stages get the same declarations in front of their own text, so they can't disagree about
  // what they share.
  const std::string declarations(shaders::text("node_declarations.glsl"));
  return {device.create_shader_module({"Shader Module", declarations + "\n" + std::string(shaders::text("node_vertex.glsl"))}),
          device.create_shader_module({"Shader Module", declarations + "\n" + std::string(shaders::text("node_fragment.glsl"))})};
}

// The shader's `sane_radius`: a corner is drawn round only for a finite radius above 0.
bool rounds(float radius) { return std::isfinite(radius) && radius > 0.0f; }

}  // namespace

gpu::RenderPipeline create_render_pipeline(const gpu::Device& device, gpu::TextureFormat format,
                                           const BindGroupLayouts& layouts) {
  auto [vertex, fragment] = node_modules(device);
  return node_pipeline(device, format, layouts, vertex, fragment, "Render Pipeline", {});
}

// The shader modules are made once and shared; the variants differ in the constants that switch
// fragment stages off with 0, and the last also in its depth state. All have the same layout, so
// bind groups made for one fit the others.
NodePipelines create_node_pipelines(const gpu::Device& device, gpu::TextureFormat format,
                                    const BindGroupLayouts& layouts) {
  auto [vertex, fragment] = node_modules(device);
  const gpu::ConstantEntry no_clipping{"NODE_CLIPPING", 0}, no_edges{"NODE_EDGES", 0};
  NodePipelines variants;
  variants.full = node_pipeline(device, format, layouts, vertex, fragment, "Render Pipeline", {});
  variants.edges = node_pipeline(device, format, layouts, vertex, fragment, "Render Pipeline without clipping",
                                 {no_clipping});
  variants.clipping = node_pipeline(device, format, layouts, vertex, fragment, "Render Pipeline without edges",
                                    {no_edges});
  variants.plain = node_pipeline(device, format, layouts, vertex, fragment, "Render Pipeline without clipping or edges",
                                 {no_clipping, no_edges});
  // for_block does not return this variant: a caller drawing without depth has to pick it itself.
  variants.plain_without_depth = node_pipeline(device, format, layouts, vertex, fragment,
                                               "Render Pipeline without clipping, edges or depth",
                                               {no_clipping, no_edges}, false);
  return variants;
}

// Leaves out a stage only when the block can't show its effect. With visible overflow, no border
// and all radii 0, the result is plain; one radius of 0.05 makes it edges, and clipping on top
// makes it full. The tests must stay in line with the shader's own, or a variant would drop
// something the full shader draws.
const gpu::RenderPipeline& NodePipelines::for_block(const NodeUniforms& block) const {
  const bool clips = block.overflow != kOverflowVisible;
  bool edges = block.border_width != 0;
  // Negative, infinite and NaN radii don't count as round, while any border width other than 0
  // asks for the edge stage.
  for (float radius : block.corner_radius) edges = edges || rounds(radius);
  if (clips) return edges ? full : clipping;
  // The local flag hides the member of the same name, hence this->.
  return edges ? this->edges : plain;
}

// Both stages come from one module. The entry point selects the fragment function, which is how
// one shader text serves the horizontal and the vertical pass.
gpu::RenderPipeline create_blur_pipeline(std::string_view entry_point, const gpu::Device& device,
                                         gpu::TextureFormat format, const BindGroupLayouts& blur_layouts) {
  gpu::ShaderModule module = device.create_shader_module({"blur.wgsl", std::string(shaders::text("blur.glsl"))});
  gpu::PipelineLayout layout = device.create_pipeline_layout(
      {"blur_pipeline_layout", {blur_layouts.texture, blur_layouts.uniform, blur_layouts.projection}});
  gpu::RenderPipelineDescriptor d;
  d.label = std::string(entry_point) + "_blur_render_pipeline";
  d.layout = layout;
  d.vertex = {module, "vs_main", {}, {quad_vertex_layout()}};
  d.fragment = gpu::FragmentState{module, std::string(entry_point), {}, {{format, gpu::BlendState::alpha_blending()}}};
  common_state(d);
  return device.create_render_pipeline(d);
}

ProjectionRecord create_projection_uniform(std::uint32_t width, std::uint32_t height, const gpu::Device& device,
                                           const BindGroupLayouts& layouts) {
  const auto matrix = projection_matrix(static_cast<float>(width), static_cast<float>(height));
  ProjectionRecord record;
  // copy_dst lets resize_output write a new matrix into this same buffer, so the bind group made
  // here stays valid when the output size changes.
  record.buffer = device.create_buffer_init(
      {"uniform_buffer_projection", gpu::as_bytes_of(matrix), gpu::BufferUsage::uniform | gpu::BufferUsage::copy_dst});
  // The node-uniform layout's single entry equals the projection layout's.
  record.bind_group = device.create_bind_group(
      {"uniform_bind_group_projection", layouts.uniform, {{0, gpu::BufferBinding{record.buffer}}}});
  return record;
}

gpu::Sampler create_source_sampler(const gpu::Device& device) {
  gpu::SamplerDescriptor d;
  d.mag_filter = d.min_filter = d.mipmap_filter = gpu::FilterMode::linear;
  d.lod_min_clamp = 0;
  d.lod_max_clamp = 32;
  // Anisotropy 2 would change nothing for the compositor's isotropic quads on a GPU, but Mesa's
  // software rasteriser filters anisotropic samplers with a Gaussian footprint at every scale,
  // which softens every picture by about a texel. Plain bilinear filtering is what the
  // compositor means.
  d.max_anisotropy = 1;
  return device.create_sampler(d);
}

// Apart from its label, it differs from create_source_sampler only in the mip filter, which makes
// no difference for a texture with a single mip level.
gpu::Sampler create_virtual_background_sampler(const gpu::Device& device) {
  gpu::SamplerDescriptor d;
  d.label = "virtual background sampler";
  d.mag_filter = d.min_filter = gpu::FilterMode::linear;
  d.mipmap_filter = gpu::FilterMode::nearest;
  d.lod_min_clamp = 0;
  d.lod_max_clamp = 32;
  d.max_anisotropy = 1;
  return device.create_sampler(d);
}

// Expects tightly packed RGBA rows of 4 * width bytes: a picture 640 wide has 2560 bytes a row.
// Empty pixels make a texture of the given size and write nothing into it.
gpu::Texture write_texture(const std::string& id, std::span<const std::byte> pixels, std::uint32_t width,
                           std::uint32_t height, const gpu::Device& device, const gpu::Queue& queue) {
  gpu::Texture texture = device.create_texture({"texture_" + id, {width, height, 1}, 1, 1, gpu::TextureFormat::rgba8unorm,
                                                gpu::TextureUsage::copy_dst | gpu::TextureUsage::texture_binding});
  if (!pixels.empty()) queue.write_texture({texture, 0, {}}, pixels, {0, 4 * width, height}, {width, height, 1});
  return texture;
}

namespace {

// View, sampler, bind group, buffers and sizes of a four-vertex quad over `texture`.
SourceTexture quad_record(const std::string& id, gpu::Texture texture, const gpu::Device& device,
                          const gpu::BindGroupLayout& texture_layout, std::uint32_t width, std::uint32_t height,
                          std::array<float, 3> color) {
  SourceTexture record;
  record.id = id;
  // The view has to be taken here, before the texture is moved into the record below.
  record.bind_group = canvas_state::create_texture_bind_group(id, texture.create_view(), create_source_sampler(device),
                                                              device, texture_layout);
  record.texture = std::move(texture);
  record.vertices = quad_vertices(static_cast<float>(width), static_cast<float>(height), color);
  record.vertex_buffer = canvas_state::create_vertex_buffer(id, device, record.vertices);
  record.index_buffer = canvas_state::create_index_buffer(id, device, 4);
  record.width = width;
  record.height = height;
  // All vertices of a new quad have z 0, so this is the value depth_step_of would give for them.
  record.depth_step = kDepthStep;
  record.rebuild_quad = true;
  return record;
}

// Truncates rather than rounds: 0.5 gives 127.5 and so 127, 1.0 gives 255. NaN passes through the
// clamp, and converting it to an integer is undefined, so it is turned into 0 first.
std::uint8_t channel_byte(float c) {
  const float v = std::clamp(c * 255.0f, 0.0f, 255.0f);
  return std::isnan(v) ? 0 : static_cast<std::uint8_t>(v);
}

}  // namespace

SourceTexture create_image_quad(const std::string& id, const gpu::Device& device, const gpu::Queue& queue,
                                const gpu::BindGroupLayout& texture_layout, std::uint32_t width,
                                std::uint32_t height, std::array<float, 3> color) {
  std::vector<std::uint8_t> pixels;
  // Counted in 64 bits, because 65536 by 65536 would wrap to 0 in 32. A zero side gives no pixels,
  // and write_texture then skips the upload.
  const std::uint64_t count = static_cast<std::uint64_t>(width) * height;
  if (count > 0) {
    pixels.reserve(count * 4);
    // The fill is opaque and of one colour; the same colour also goes into the quad's vertices.
    const std::array<std::uint8_t, 4> texel{channel_byte(color[0]), channel_byte(color[1]), channel_byte(color[2]), 255};
    for (std::uint64_t i = 0; i < count; ++i) pixels.insert(pixels.end(), texel.begin(), texel.end());
  }
  gpu::Texture texture = write_texture(id, std::as_bytes(std::span(pixels)), width, height, device, queue);
  return quad_record(id, std::move(texture), device, texture_layout, width, height, color);
}

// Keeps the viewport inside the target, as a render pass requires, and at least one pixel long on
// each axis. On a target 1920 wide, a start of 2000 with width 100 becomes 1919 and 1, and a start
// of -10 with width 5000 becomes 0 and 1920. A negative start moves to 0 without shortening the
// extent.
Viewport clamped_viewport(const ViewportRect& rect, std::uint32_t target_width, std::uint32_t target_height) {
  auto axis = [](double at, double extent, std::uint32_t target) {
    // A target of 0 counts as 1, so that size - 1 below is never negative.
    const double size = std::max<std::uint32_t>(target, 1);
    const double start = std::min(std::max(at, 0.0), size - 1);
    const double available = size - start;
    const double length = std::min(std::max(extent, 1.0), available);
    return std::pair{static_cast<float>(start), static_cast<float>(length)};
  };
  auto [x, width] = axis(rect.x, rect.width, target_width);
  auto [y, height] = axis(rect.y, rect.height, target_height);
  return {x, y, width, height};
}

void set_clamped_viewport(const ViewportRect& rect, gpu::RenderPassEncoder& pass, std::uint32_t target_width,
                          std::uint32_t target_height) {
  const Viewport v = clamped_viewport(rect, target_width, target_height);
  pass.set_viewport(v.x, v.y, v.width, v.height, 0.0f, 1.0f);
}

}  // namespace graphics_engine::gpu_pipeline

namespace graphics_engine::canvas_state {

// Unlike the textures of write_texture, this one can also be a render target and uses bgra8unorm.
// No pixels are written here; the caller fills it later. The quad's colour is white.
SourceTexture create_source_texture_resources(const std::string& id, const gpu::Device& device,
                                              const gpu::BindGroupLayout& texture_layout, std::uint32_t width,
                                              std::uint32_t height) {
  gpu::Texture texture = device.create_texture(
      {"texture_" + id, {width, height, 1}, 1, 1, gpu::TextureFormat::bgra8unorm,
       gpu::TextureUsage::copy_dst | gpu::TextureUsage::texture_binding | gpu::TextureUsage::render_attachment});
  return gpu_pipeline::quad_record(id, std::move(texture), device, texture_layout, width, height, {1, 1, 1});
}

}  // namespace graphics_engine::canvas_state
