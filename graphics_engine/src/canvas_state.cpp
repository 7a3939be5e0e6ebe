/*
 * Builds the GPU objects a canvas holds, fills the uniform blocks its nodes are drawn with, and
 * moves its transitions forward in time. The create functions share a pattern: they make buffers
 * or textures on the device, tie them to a bind group of the given layout and return the record,
 * leaving it to the caller to store it. The functions that advance transitions or compare studio
 * write counts change the state passed in, and they report or mark a change so that a frame can be
 * drawn for it. Nothing here takes a lock, so the caller must already have exclusive use of the
 * state it passes.
 */
#include "graphics_engine/canvas_state.hpp"

#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "shared_lib/utils/debug.hpp"

#include <cmath>

namespace graphics_engine {

// Ids are put between quotes without escaping, so the text suits logs but cannot be parsed back
// reliably. A key with only a canvas id gives: CanvasKey { canvas_id: "main", source_id: None,
// node_id: None }.
std::string debug_text(const CanvasKey& key) {
  auto optional = [](const std::optional<std::string>& v) {
    return v ? "Some(\"" + *v + "\")" : std::string("None");
  };
  return "CanvasKey { canvas_id: \"" + key.canvas_id + "\", source_id: " + optional(key.source_id) +
         ", node_id: " + optional(key.node_id) + " }";
}

// Hands a waiting size out once: the first call makes it current and clears it, and a second call
// returns none. With nothing waiting, the current size stays as it was.
std::optional<std::pair<std::uint32_t, std::uint32_t>> PendingSize::take() {
  auto taken = std::exchange(pending, std::nullopt);
  if (taken) current = *taken;
  return taken;
}

Result<const GpuResources*> GpuResources::get(const GraphicsEngineState& state) {
  if (!state.gpu) {
    return shared_lib::errors::ApplicationError::graphics(shared_lib::errors::ErrorCode::Error,
                                                          "GPU resources not initialized");
  }
  // The pointer leads into the state itself, so it must not be kept beyond the moment the state's
  // GPU resources are replaced or dropped.
  return &*state.gpu;
}

}  // namespace graphics_engine

namespace graphics_engine::canvas_state {

using gpu_pipeline::QuadVertex;

// With copy_dst, later vertices can be written into the same buffer as long as they fit its size.
gpu::Buffer create_vertex_buffer(const std::string& id, const gpu::Device& device,
                                 const std::vector<QuadVertex>& vertices) {
  return device.create_buffer_init({"vertex_buffer_" + id, gpu_pipeline::bytes_of(vertices),
                                    gpu::BufferUsage::vertex | gpu::BufferUsage::copy_dst});
}

// Eight vertices give 0,1,2, 1,3,2, 4,5,6, 5,7,6. Vertices left over after the last full group of
// four get no indices, and fewer than four give an empty list.
std::vector<std::uint32_t> quad_indices(std::size_t vertex_count) {
  std::vector<std::uint32_t> indices;
  for (std::uint32_t k = 0; (k + 1) * 4 <= vertex_count; ++k) {
    const std::uint32_t b = 4 * k;
    // The two triangles share the edge from b + 1 to b + 2, so the four vertices must come in Z
    // order, row by row, and not around the outline.
    indices.insert(indices.end(), {b, b + 1, b + 2, b + 1, b + 3, b + 2});
  }
  return indices;
}

// The contents depend on the vertex count alone, so a buffer stays right when vertices move but
// not when quads are added. Without copy_dst it cannot be rewritten, and another count needs a new
// buffer.
gpu::Buffer create_index_buffer(const std::string& id, const gpu::Device& device, std::size_t vertex_count) {
  const auto indices = quad_indices(vertex_count);
  return device.create_buffer_init({"index_buffer_" + id, gpu_pipeline::bytes_of(indices), gpu::BufferUsage::index});
}

// The layout must have the texture at binding 0 and the sampler at binding 1.
gpu::BindGroup create_texture_bind_group(const std::string& id, const gpu::TextureView& view,
                                         const gpu::Sampler& sampler, const gpu::Device& device,
                                         const gpu::BindGroupLayout& layout) {
  return device.create_bind_group({"texture_bind_group_" + id, layout, {{0, view}, {1, sampler}}});
}

// A zero side is raised to 1, because a texture cannot have an empty side. The usage allows it as
// an attachment only, so shaders cannot sample this depth.
gpu::TextureView create_depth_texture(const std::string& label, const gpu::Device& device, std::uint32_t width,
                                      std::uint32_t height) {
  gpu::Texture texture = device.create_texture({label, {std::max(width, 1u), std::max(height, 1u), 1}, 1, 1,
                                                gpu::TextureFormat::depth32float, gpu::TextureUsage::render_attachment});
  return texture.create_view();
}

// The description's usage must include texture_binding, since the view goes straight into a bind
// group that is sampled.
TextureRecord create_texture(const TextureDescription& description, const gpu::Device& device,
                             const BindGroupLayouts& layouts) {
  TextureRecord record;
  record.label = description.label;
  record.texture = device.create_texture({description.label, description.size, 1, 1, description.format, description.usage});
  record.view = record.texture.create_view();
  record.sampler = gpu_pipeline::create_source_sampler(device);
  record.bind_group = create_texture_bind_group(description.label, record.view, record.sampler, device, layouts.texture);
  return record;
}

// The entry keeps the block beside the buffer it was uploaded to. As the buffer accepts copies,
// new values can be written to it while the bind group stays the same.
UniformEntry create_uniform_entry(const std::string& label, const NodeUniforms& block, const gpu::Device& device,
                                  const BindGroupLayouts& layouts) {
  UniformEntry entry;
  entry.block = block;
  entry.buffer = device.create_buffer_init(
      {label, gpu::as_bytes_of(block), gpu::BufferUsage::uniform | gpu::BufferUsage::copy_dst});
  entry.bind_group = device.create_bind_group({label, layouts.uniform, {{0, gpu::BufferBinding{entry.buffer}}}});
  return entry;
}

// The output texture is drawn into, sampled and copied from, hence its three usages. The quad and
// the uniform both carry the pixel size, so a new size needs the whole set built again. Both sides
// must be above zero; they are not raised here.
OutputBuffers create_output_buffers(const gpu::Device& device, std::uint32_t width, std::uint32_t height,
                                    const BindGroupLayouts& layouts, MediaEventsHandle media_events) {
  OutputBuffers out;
  out.texture = create_texture({"output_buffer_texture", {width, height, 1}, gpu::TextureFormat::bgra8unorm,
                                gpu::TextureUsage::texture_binding | gpu::TextureUsage::render_attachment |
                                    gpu::TextureUsage::copy_src},
                               device, layouts);
  const auto vertices = gpu_pipeline::quad_vertices(static_cast<float>(width), static_cast<float>(height));
  out.vertex_buffer = device.create_buffer_init({"output_buffer_vertex_buffer", gpu_pipeline::bytes_of(vertices),
                                                 gpu::BufferUsage::vertex | gpu::BufferUsage::copy_dst});
  const std::vector<std::uint32_t> indices{0, 1, 2, 1, 3, 2};
  out.index_buffer = device.create_buffer_init(
      {"output_buffer_index_buffer", gpu_pipeline::bytes_of(indices), gpu::BufferUsage::index});
  NodeUniforms block;
  block.alpha = 1;
  block.size = {static_cast<float>(width), static_cast<float>(height)};
  out.uniform = create_uniform_entry("output_buffer_uniform", block, device, layouts);
  out.media_events = std::move(media_events);
  out.width = width;
  out.height = height;
  return out;
}

// The pass starts from transparent black, so what the texture held before is lost. The depth view
// must have the same size as the record's texture.
gpu::RenderPassEncoder create_texture_render_pass(const TextureRecord& record, gpu::CommandEncoder& encoder,
                                                  const gpu::TextureView& depth) {
  return encoder.begin_render_pass({record.label,
                                    {{record.view, gpu::LoadOp::clear, gpu::StoreOp::store, {0, 0, 0, 0}}},
                                    gpu::RenderPassDepthStencilAttachment{depth},
                                    std::nullopt});
}

// The new record shows the same picture, as its bind group views the source's texture, but it has
// vertex and index buffers of its own. Its vertices can therefore be changed without touching the
// source's.
SourceTexture create_canvas_resources(const SourceTexture& source, const gpu::Device& device,
                                      const gpu::BindGroupLayout& texture_layout) {
  SourceTexture copy;
  copy.id = source.id;
  copy.vertices = source.vertices;
  copy.texture = source.texture;
  // A source without vertices gets a zero-length buffer instead of an upload of no data.
  copy.vertex_buffer = copy.vertices.empty()
                           ? device.create_buffer({"vertex_buffer_" + source.id, 0,
                                                   gpu::BufferUsage::vertex | gpu::BufferUsage::copy_dst})
                           : create_vertex_buffer(source.id, device, copy.vertices);
  copy.index_buffer = create_index_buffer(source.id, device, copy.vertices.size());
  copy.bind_group = create_texture_bind_group(source.id, source.texture.create_view(),
                                              gpu_pipeline::create_source_sampler(device), device, texture_layout);
  copy.depth_step = gpu_pipeline::depth_step_of(copy.vertices);
  copy.width = source.width;
  copy.height = source.height;
  copy.rebuild_quad = source.rebuild_quad;
  return copy;
}

shared_lib::errors::ApplicationError not_drawable_error(std::string_view kind_name) {
  return shared_lib::errors::ApplicationError::graphics(shared_lib::errors::ErrorCode::InvalidType,
                                                        std::string(kind_name) + " is not a drawable source");
}

void upsert_canvas_resources(std::map<std::string, SourceTexture>& resources, const std::string& source_id,
                             SourceTexture texture) {
  resources.insert_or_assign(source_id, std::move(texture));
}

// The keys are copied, so the list stays valid while the caller adds or removes canvases during a
// walk over it.
std::vector<CanvasKey> canvas_keys(const std::map<CanvasKey, CanvasState, CanvasKeyLess>& canvases) {
  std::vector<CanvasKey> keys;
  keys.reserve(canvases.size());
  for (const auto& [key, canvas] : canvases) keys.push_back(key);
  return keys;
}

// A node without graphics keeps the block's default crop, border, corner radius and overflow; the
// transform, parent corners, alpha and size are set in either case.
NodeUniforms node_uniforms(const shared_lib::studio::Node& node, const shared_lib::studio::graph::Mat4& transform,
                           const std::array<std::array<float, 2>, 4>& parent_corners, float alpha,
                           std::pair<float, float> source_size, float depth) {
  namespace crop = shared_lib::studio::crop;
  NodeUniforms u;
  std::copy(transform.begin(), transform.end(), u.transform.begin());
  // Element 14 is the z translation of a column-major matrix. It must be set after the copy, which
  // would otherwise overwrite the depth.
  u.transform[14] = depth;
  for (std::size_t i = 0; i < 4; ++i) u.parent_rect[i] = {parent_corners[i][0], parent_corners[i][1], 0, 1};
  u.alpha = alpha;
  u.size = {source_size.first, source_size.second};
  if (const auto& g = node.graphics) {
    // A user crop has no branch that sets the mode, because this starting value is already its
    // own.
    std::uint32_t mode = gpu_pipeline::kUserCropMode;
    if (std::holds_alternative<crop::Fit>(g->crop)) {
      mode = gpu_pipeline::kFitCropMode;
    } else if (std::holds_alternative<crop::Fill>(g->crop)) {
      mode = gpu_pipeline::kFillCropMode;
    } else if (const auto* c = std::get_if<crop::UserCrop>(&g->crop)) {
      u.crop = {c->left, c->right, c->top, c->bottom};
    } else if (const auto* r = std::get_if<crop::Rect>(&g->crop)) {
      mode = gpu_pipeline::kRectCropMode;
      // The same four numbers hold edges for a user crop and x, y, width, height for a rectangle,
      // so they can only be read together with the crop mode.
      u.crop = {r->x, r->y, r->width, r->height};
    }
    u.crop_mode = {mode, mode, mode, mode};
    if (g->border) {
      u.border_width = g->border->width;
      u.border_color = g->border->color;
    }
    if (g->corner_radius) {
      // The corners go clockwise from the top left; the shader has to read them in this order.
      const auto& r = *g->corner_radius;
      u.corner_radius = {r.top_left, r.top_right, r.bottom_right, r.bottom_left};
    }
    u.overflow = g->overflow == shared_lib::studio::Overflow::Hidden ? gpu_pipeline::kOverflowHidden
                                                                     : gpu_pipeline::kOverflowVisible;
  }
  return u;
}

// Whole milliseconds only: 16,666,667 ns gives 16, and anything under a millisecond gives 0. The
// time must not be negative, as the unsigned casts would turn it into a huge value.
float frame_milliseconds(std::chrono::nanoseconds dt) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(dt);
  const auto nanos = (dt - seconds).count();
  const std::uint64_t ms = static_cast<std::uint64_t>(seconds.count()) * 1000 + static_cast<std::uint64_t>(nanos) / 1000000;
  return static_cast<float>(ms);
}

// Each canvas remembers the write count it last saw, so one write marks the frame once and not on
// every call. A canvas without a studio is passed over.
void mark_studio_writes(GraphicsEngineState& state) {
  for (auto& [key, canvas] : state.canvases) {
    if (!canvas.studio) continue;
    const std::uint64_t writes = canvas.studio->writes();
    if (writes == canvas.studio_writes_seen) continue;
    canvas.studio_writes_seen = writes;
    state.frame_changes.mark();
  }
}

// The duration counts in milliseconds: with 400, a 16 ms frame moves progress from 0.5 to 0.54. A
// finished transition stays at 1 and returns false from then on.
bool advance_transition(shared_lib::studio::Transition& transition, std::chrono::nanoseconds dt) {
  const float ms = frame_milliseconds(dt);
  if (ms == 0.0f) return false;
  const float before = transition.last_progress;
  const bool scroll = std::holds_alternative<shared_lib::studio::animation::InfiniteScroll>(transition.animation_type);
  // A zero duration would divide to infinity (a scroll's fraction of it is NaN): it is over at once.
  if (transition.duration == 0) {
    if (!scroll) transition.last_progress = 1.0f;
  } else {
    const float progress = transition.last_progress + ms / static_cast<float>(transition.duration);
    if (scroll) {
      // Keeping only the fraction makes the scroll wrap without a jump: 0.98 plus 0.04 becomes
      // 0.02.
      transition.last_progress = progress - std::floor(progress);
    } else {
      transition.last_progress = std::min(progress, 1.0f);
    }
  }
  // The walk draws a transition from its progress alone. A progress that is not a number is
  // never equal: such a transition counts as moving.
  return !(transition.last_progress == before);
}

bool advance_source_transition(TransitionState& state, const std::string& source_id, std::chrono::nanoseconds dt) {
  auto it = state.sources.find(source_id);
  return it != state.sources.end() && advance_transition(it->second, dt);
}

bool advance_node_transitions(TransitionState& state, const std::string& node_id, std::chrono::nanoseconds dt) {
  auto it = state.nodes.find(node_id);
  if (it == state.nodes.end()) return false;
  bool moved = false;
  // The advance stands before the "or" on purpose: the other way round, the first transition that
  // moved would keep the rest from being advanced in this frame.
  for (auto& [kind, running] : it->second) moved = advance_transition(running.transition, dt) || moved;
  return moved;
}

}  // namespace graphics_engine::canvas_state
