/*
 * Turns a studio's scene graph into GPU draw calls. A RenderWalk yields nodes with their computed
 * state; fill_uniform packs that state into a uniform block, and the draw binds the texture at
 * group 0 and the uniform at group 1. The caller sets the pipeline and the projection at group 2
 * beforehand. Uniforms are stored per path, and node_paths leads from a node id to its paths, so
 * both maps have to change together. Nodes with effects go through render_into_textures first, and
 * its passes must be encoded before the pass in which node_effects samples their result. A
 * DepthCounter runs down through a pass and gives later draws a smaller depth.
 */
#include "graphics_engine/graphics_engine_state/canvas_draw.hpp"

#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/gpu_pipeline/texture.hpp"
#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "shared_lib/studio/overlay_state.hpp"

#include <cmath>

namespace graphics_engine {

namespace {

using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using studio::SourceKind;

spdlog::logger& resources_logger() {
  return platform::log::get("graphics_engine::graphics_engine_state::canvas_state::resources");
}
spdlog::logger& pre_render_logger() {
  return platform::log::get("graphics_engine::graphics_engine_state::canvas_state::pre_render_resources");
}

// Depth that one full quad takes from the counter; ordinary source textures take their own
// depth_step instead.
constexpr float kStep = gpu_pipeline::kDepthStep;

// Draws the shared six-index quad of pre with the given texture and state. fill_uniform leaves the
// block's size alone, so the caller has to have set it before coming here.
void full_quad_draw(const RenderNodeState& state, const TextureRecord& texture, UniformEntry& uniform,
                    const PreRenderResources& pre, DepthCounter& counter, gpu::RenderPassEncoder& pass,
                    const gpu::Queue& queue) {
  fill_uniform(uniform.block, state, counter.clamped());
  queue.write_buffer(uniform.buffer, 0, gpu::as_bytes_of(uniform.block));
  pass.set_bind_group(1, uniform.bind_group);
  pass.set_bind_group(0, texture.bind_group);
  pass.set_vertex_buffer(0, pre.vertex_buffer);
  pass.set_index_buffer(pre.index_buffer, gpu::IndexFormat::uint32);
  pass.draw_indexed(6);
  counter.value -= kStep;
}

}  // namespace

// A depth of exactly 0 still passes. A negative one is reported, and neither the counter nor the
// drawing is stopped by it.
void DepthCounter::check() const {
  if (value < 0.0f) {
    platform::log::get("graphics_engine::graphics_engine_state::canvas_state::depth_counter")
        .error("Depth limit reached! {}", value);
  }
}

// Fills a uniform block from a node's state, without touching u.size: that field belongs to the
// caller. Blocks are reused from frame to frame, so the optional parts (crop, border, corner
// radii) are reset when they are off instead of keeping the last frame's values.
void fill_uniform(NodeUniforms& u, const RenderNodeState& s, float depth) {
  namespace crop = studio::crop;
  std::copy(s.transform.begin(), s.transform.end(), u.transform.begin());
  // Element 14 is the z translation of a column-major matrix. It has to be written after the copy,
  // which would otherwise overwrite the depth with the transform's own value.
  u.transform[14] = depth;
  for (std::size_t i = 0; i < 4; ++i) u.parent_rect[i] = {s.clip_quad[i][0], s.clip_quad[i][1], 0.0f, 1.0f};
  // A user crop with four zeros is the starting point and stays in force when s.crop holds none of
  // the kinds tested below. The mode also says how u.crop is to be read: left, right, top, bottom
  // for a user crop, but x, y, width, height for a rect.
  std::uint32_t mode = gpu_pipeline::kUserCropMode;
  u.crop = {0, 0, 0, 0};
  if (std::holds_alternative<crop::Fit>(s.crop)) {
    mode = gpu_pipeline::kFitCropMode;
  } else if (std::holds_alternative<crop::Fill>(s.crop)) {
    mode = gpu_pipeline::kFillCropMode;
  } else if (const auto* c = std::get_if<crop::UserCrop>(&s.crop)) {
    u.crop = {c->left, c->right, c->top, c->bottom};
  } else if (const auto* r = std::get_if<crop::Rect>(&s.crop)) {
    mode = gpu_pipeline::kRectCropMode;
    u.crop = {r->x, r->y, r->width, r->height};
  }
  u.crop_mode = {mode, mode, mode, mode};
  // An opacity outside 0..1 would over-brighten the blend.
  u.alpha = std::isnan(s.alpha) ? 0.0f : std::clamp(s.alpha, 0.0f, 1.0f);
  // The flag has to be exactly 1; a different value counts as off, here and for the corner radii
  // below.
  if (s.border_enabled == 1) {
    u.border_width = s.border_width;
    u.border_color = s.border_color;
  } else {
    u.border_width = 0;
    u.border_color = {0, 0, 0};
  }
  u.corner_radius = s.corner_radius_enabled == 1 ? s.corner_radius : std::array<float, 4>{};
  u.overflow = s.clipped ? gpu_pipeline::kOverflowHidden : gpu_pipeline::kOverflowVisible;
}

namespace canvas_state {

// Decides whether draw_entry may draw a source as a textured quad. Scenes are not among the listed
// kinds and fall to the default, because their picture is drawn by pre_render_resources::scene.
bool is_drawable(const studio::Source& source) {
  switch (source.kind()) {
    case SourceKind::Browser:
    case SourceKind::Image:
    case SourceKind::Screen:
    case SourceKind::Shape:
    case SourceKind::Text:
      return true;
    case SourceKind::Devices: {
      const auto& d = *source.get_if<studio::DevicesSource>();
      // A camera needs all three: a video part, not muted, and no error on the device.
      return d.video && !d.video->mute && !d.error;
    }
    case SourceKind::File:
      return source.get_if<studio::FileSource>()->video.has_value();
    default:
      return false;
  }
}

// The pointer refers into canvas.node_uniforms, so use it before the entry is erased or replaced.
Result<UniformEntry*> uniform_mut(CanvasState& canvas, const std::string& path) {
  auto it = canvas.node_uniforms.find(path);
  if (it == canvas.node_uniforms.end()) {
    return ApplicationError::graphics(ErrorCode::NotFound, "Uniform mut not found", path);
  }
  return &it->second;
}

// A node can be reached along several paths, each with its own uniform. This returns the first one
// found in the order of the path set and passes over paths that have no uniform; NotFound means
// that none of them has one.
Result<const UniformEntry*> any_uniform(const CanvasState& canvas, const std::string& node_id) {
  auto paths = canvas.node_paths.find(node_id);
  if (paths != canvas.node_paths.end()) {
    for (const auto& path : paths->second) {
      auto it = canvas.node_uniforms.find(path);
      if (it != canvas.node_uniforms.end()) return &it->second;
    }
  }
  return ApplicationError::graphics(ErrorCode::NotFound, "Any uniform not found", node_id);
}

// Writes both maps in one step: remove_node finds uniforms through node_paths, so a uniform stored
// without its path there would stay behind. An entry already present under the path is replaced.
void insert_uniform(CanvasState& canvas, const std::string& node_id, const std::string& path, UniformEntry uniform) {
  canvas.node_paths[node_id].insert(path);
  canvas.node_uniforms.insert_or_assign(path, std::move(uniform));
}

// Refreshes the source size in the uniform block of each path of the node. It changes the CPU copy
// and writes no GPU buffer; the next draw uploads the block. A source without a picture of its own
// returns success before its size is asked for.
Result<void> node_uniform(CanvasState& canvas, const std::string& node_id, const studio::Source& source) {
  bool refreshable = false;
  switch (source.kind()) {
    case SourceKind::Browser: case SourceKind::Image: case SourceKind::Screen: case SourceKind::Shape:
    case SourceKind::Text:
      refreshable = true;
      break;
    case SourceKind::Devices: {
      const auto& d = *source.get_if<studio::DevicesSource>();
      // Unlike is_drawable, this does not look at the device's error, so a failing camera still
      // gets its size refreshed while it is not drawn.
      refreshable = d.video && !d.video->mute;
      break;
    }
    case SourceKind::File:
      refreshable = source.get_if<studio::FileSource>()->video.has_value();
      break;
    default:
      break;
  }
  if (!refreshable) return {};
  auto size = source.size_f32();
  if (!size) return ApplicationError(size.error());
  auto paths = canvas.node_paths.find(node_id);
  if (paths == canvas.node_paths.end()) {
    // A node with no paths at all is an error, whereas a single path without a uniform is logged
    // below and skipped, so the remaining paths are still updated.
    return ApplicationError::graphics(ErrorCode::NotFound, "Node paths not found", node_id);
  }
  for (const auto& path : paths->second) {
    auto it = canvas.node_uniforms.find(path);
    if (it == canvas.node_uniforms.end()) {
      resources_logger().error("Uniform not found for node path: {}", path);
      continue;
    }
    it->second.block.size = {size->first, size->second};
  }
  return {};
}

// Drops what the canvas keeps for a node: paths, uniforms, transitions and pre-render entries.
// Parts that do not exist are passed over, so a second call for the same id does nothing.
void remove_node(CanvasState& canvas, const std::string& node_id) {
  // Extracting takes the path set out of the map but keeps it readable, so it can drive the
  // erasing of the uniforms.
  if (auto paths = canvas.node_paths.extract(node_id)) {
    for (const auto& path : paths.mapped()) canvas.node_uniforms.erase(path);
  }
  canvas.transitions.nodes.erase(node_id);
  if (canvas.pre_render) {
    canvas.pre_render->scene_uniforms.erase(node_id);
    // Blur uniforms share their keys with the effects textures, but remove_effects_resources does
    // not erase them; it hands back the paths it removed so that this loop can.
    for (const auto& path : remove_effects_resources(*canvas.pre_render, node_id)) {
      canvas.pre_render->blur_uniforms.erase(path);
    }
  }
}

// Draws with the pipeline variant that suits the block, so the block must be filled first. The
// full pipeline is expected to be bound on entry and is bound again on exit, which lets the other
// draws in the pass rely on it. With null variants, the draw uses whatever pipeline is set.
void draw_node(gpu::RenderPassEncoder& pass, const gpu_pipeline::NodePipelines* variants, const NodeUniforms& block,
               std::uint32_t index_count) {
  const gpu::RenderPipeline* variant = nullptr;
  if (variants && &variants->for_block(block) != &variants->full) variant = &variants->for_block(block);
  if (variant) pass.set_pipeline(*variant);
  pass.draw_indexed(index_count);
  if (variant) pass.set_pipeline(variants->full);
}

// Returns false without touching the pass when the texture has no vertices; the caller must then
// skip its draw, as the previous texture's buffers would still be bound.
bool bind(const SourceTexture& texture, gpu::RenderPassEncoder& pass) {
  if (texture.vertices.empty()) return false;
  pass.set_bind_group(0, texture.bind_group);
  pass.set_vertex_buffer(0, texture.vertex_buffer);
  pass.set_index_buffer(texture.index_buffer, gpu::IndexFormat::uint32);
  return true;
}

// Draws one source and returns the depth it used up. A return of 0 means nothing was drawn for now
// (no texture yet, or a camera changing its resolution) and leaves the caller's counter in place.
// A preset texture replaces the lookup in canvas.resources. Errors come from a source without a
// size or a path without a uniform.
Result<float> draw_source_texture(CanvasState& canvas, const std::string& path, const studio::Source& source,
                                  const RenderNodeState& state, float depth, gpu::RenderPassEncoder& pass,
                                  const gpu::Queue& queue, const SourceTexture* preset) {
  auto size = source.size();
  if (!size) return ApplicationError(size.error());
  const SourceTexture* texture = preset;
  if (!texture) {
    auto it = canvas.resources.find(source.id());
    if (it == canvas.resources.end()) {
      // A video texture comes only with the media layer's answer, which reports its own failure.
      if (!gpu_pipeline::texture::has_video_texture(source.kind()) && canvas.missing_textures.insert(source.id()).second) {
        // The insert in the condition succeeds just the first time for an id, so a texture missing
        // for many frames is logged once while the id stays in the set. Video kinds fail the first
        // test and are not entered.
        resources_logger().warn("Cannot draw texture for source {}, not found", platform::log::peer_text(source.id(), 64));
      }
      return 0.0f;
    }
    texture = &it->second;
  }
  // A camera whose new resolution has not reached its texture yet.
  if (source.kind() == SourceKind::Devices && (texture->width != size->first || texture->height != size->second)) {
    return 0.0f;
  }
  const bool has_vertices = bind(*texture, pass);
  auto uniform = uniform_mut(canvas, path);
  if (!uniform) return std::move(uniform).error();
  UniformEntry& u = **uniform;
  // Set here because fill_uniform does not write the size. The block has to be complete before it
  // is uploaded, and before draw_node picks a pipeline from its contents.
  u.block.size = {static_cast<float>(size->first), static_cast<float>(size->second)};
  fill_uniform(u.block, state, depth);
  queue.write_buffer(u.buffer, 0, gpu::as_bytes_of(u.block));
  pass.set_bind_group(1, u.bind_group);
  if (has_vertices) {
    // Four vertices form one quad and are drawn with six indices: 8 vertices give 8 / 4 * 6 = 12.
    draw_node(pass, canvas.node_pipelines.get(), u.block, static_cast<std::uint32_t>(texture->vertices.size() / 4 * 6));
  }
  return texture->depth_step;
}

void draw_entry(CanvasState& canvas, const RenderEntry& entry, DepthCounter& counter, gpu::RenderPassEncoder& pass,
                const gpu::Queue& queue, const SourceTexture* preset) {
  // The alpha test is written as a negation so that a NaN opacity is skipped along with zero and
  // negative ones.
  if (!is_drawable(*entry.source) || !(entry.state.alpha > 0.0f)) return;
  auto step = draw_source_texture(canvas, entry.path, *entry.source, entry.state, counter.clamped(), pass, queue, preset);
  // Counts down from the clamped depth that the draw really used. A failed draw leaves the counter
  // where it was.
  if (step) counter.value = counter.clamped() - *step;
}

// Gives a texture new vertices and rebuilds its GPU buffers if they differ from the present ones.
// The length is checked before anything changes, so an error leaves the texture as it was. An
// empty list for a texture that has no vertices also counts as equal and creates no buffers.
Result<void> create_quad_buffers(SourceTexture& texture, std::vector<gpu_pipeline::QuadVertex> vertices,
                                 const gpu::Device& device) {
  if (vertices.size() % 4 != 0) {
    return ApplicationError::graphics(ErrorCode::Error, "Vertices must be a multiple of 4");
  }
  if (vertices.size() == texture.vertices.size()) {
    bool same = true;
    for (std::size_t i = 0; same && i < vertices.size(); ++i) {
      const auto& a = vertices[i];
      const auto& b = texture.vertices[i];
      same = a.position == b.position && a.tex_coords == b.tex_coords && a.color == b.color;
    }
    if (same) return {};
  }
  // Has to be measured before the move on the next line empties the vector; the lines after it
  // read texture.vertices for the same reason.
  texture.depth_step = gpu_pipeline::depth_step_of(vertices);
  texture.vertices = std::move(vertices);
  // With no vertices a zero-length buffer stands in for the real one; bind refuses such a texture,
  // so it is not drawn from.
  texture.vertex_buffer = texture.vertices.empty()
                              ? device.create_buffer({"vertex_buffer_" + texture.id, 0,
                                                      gpu::BufferUsage::vertex | gpu::BufferUsage::copy_dst})
                              : create_vertex_buffer(texture.id, device, texture.vertices);
  texture.index_buffer = create_index_buffer(texture.id, device, texture.vertices.size());
  return {};
}

// Stores a transition for a node, one record per transition kind. If a record of that kind exists,
// the new transition is adjusted to pick up where the old one is, so that an interrupted animation
// does not jump. base_values are written when the record is created and are not touched by later
// replacements.
void set_kind_transition(CanvasState& canvas, const std::string& node_id, studio::Transition n) {
  namespace a = studio::animation;
  auto& inner = canvas.transitions.nodes[node_id];
  const std::uint32_t kind = transition_kind(n);
  auto existing = inner.find(kind);
  if (existing != inner.end()) {
    const studio::Transition& o = existing->second.transition;
    const float p = o.last_progress;
    // p is the raw progress and e the eased one. Positions are computed from e, because that is
    // what was on screen.
    const float e = eased_value(o.easing, p);
    const bool o_scroll = std::holds_alternative<a::InfiniteScroll>(o.animation_type);
    const bool o_back = o.direction == studio::AnimationDirection::Backwards;
    const bool n_back = n.direction == studio::AnimationDirection::Backwards;
    // Continues one two-axis animation with another in the same direction. Going forwards, the new
    // start becomes the point reached: from 0 to 100 at e = 0.25 the new one starts at 25 and
    // keeps its own end. Going backwards, the endpoints stay and the progress is mirrored: p = 0.3
    // gives 0.7.
    auto continue_xy = [&](const auto& old_kind, auto& new_kind) {
      if (o_back) {
        n.last_progress = 1 - p;
      } else {
        new_kind.start.x = old_kind.start.x + e * (old_kind.end.x - old_kind.start.x);
        new_kind.start.y = old_kind.start.y + e * (old_kind.end.y - old_kind.start.y);
      }
    };
    if (!o_scroll && p >= 1.0f && o_back) {
      // It had finished hiding: the new one starts afresh.
    } else if (o_back != n_back) {
      // A change of direction is tested before the animation types, so two translates running in
      // opposite directions also come here. The eased position is mirrored: e = 0.3 lets the new
      // one begin at 0.7 of its way.
      n.last_progress = 1 - e;
    } else if (auto* nt = std::get_if<a::Translate>(&n.animation_type);
               nt && std::holds_alternative<a::Translate>(o.animation_type)) {
      continue_xy(std::get<a::Translate>(o.animation_type), *nt);
    } else if (auto* ns = std::get_if<a::Scale>(&n.animation_type);
               ns && std::holds_alternative<a::Scale>(o.animation_type)) {
      continue_xy(std::get<a::Scale>(o.animation_type), *ns);
    } else if (auto* nc = std::get_if<a::CornerRadius>(&n.animation_type);
               nc && std::holds_alternative<a::CornerRadius>(o.animation_type)) {
      const auto& oc = std::get<a::CornerRadius>(o.animation_type);
      if (o_back) {
        n.last_progress = 1 - p;
      } else {
        for (std::size_t i = 0; i < 4; ++i) nc->start[i] = oc.start[i] + e * (oc.end[i] - oc.start[i]);
      }
    } else {
      // Other pairs have no shared endpoints to blend, so just the raw progress is carried over.
      n.last_progress = p;
    }
    // Must come last: o is a reference into this very record, and the assignment replaces what it
    // refers to.
    existing->second.transition = std::move(n);
    return;
  }
  KindTransition record;
  record.kind = kind;
  // Records the endpoints as first given, and has to read n before it is moved below. Translate
  // and scale use four slots (start x, start y, end x, end y) followed by zeros; corner radii use
  // four for the start and four for the end. Other types leave base_values at their default.
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, a::Translate> || std::is_same_v<K, a::Scale>) {
          record.base_values = {k.start.x, k.start.y, k.end.x, k.end.y, 0, 0, 0, 0};
        } else if constexpr (std::is_same_v<K, a::CornerRadius>) {
          for (std::size_t i = 0; i < 4; ++i) {
            record.base_values[i] = k.start[i];
            record.base_values[4 + i] = k.end[i];
          }
        }
      },
      n.animation_type);
  record.transition = std::move(n);
  inner.emplace(kind, std::move(record));
}

// Makes two textures of equal size and format, so that an effect can read one while it writes the
// other, then swap.
EffectsTexture create_effects_texture(const std::string& label, std::uint32_t width, std::uint32_t height,
                                      gpu::TextureFormat format, const gpu::Device& device,
                                      const BindGroupLayouts& layouts) {
  EffectsTexture pair;
  pair.label = label;
  pair.textures[0] = create_texture({label + "_ping", {width, height, 1}, format}, device, layouts);
  pair.textures[1] = create_texture({label + "_pong", {width, height, 1}, format}, device, layouts);
  return pair;
}

// Can be called repeatedly for the same path: an existing pair and uniform are kept, even if width
// or height differ from before. To change the size, remove the node's effects resources first.
void create_effects_resources(PreRenderResources& pre, const std::string& path, const std::string& node_id,
                              std::uint32_t width, std::uint32_t height, const gpu::Device& device,
                              const BindGroupLayouts& layouts) {
  if (!pre.effects_textures.contains(path)) {
    pre.effects_textures.emplace(
        path, create_effects_texture("effects_texture_" + path, width, height, pre.format, device, layouts));
  }
  if (!pre.effects_uniforms.contains(path)) {
    NodeUniforms block;
    block.size = {static_cast<float>(width), static_cast<float>(height)};
    pre.effects_uniforms.emplace(path, create_uniform_entry("effects_uniform_" + path, block, device, layouts));
  }
  pre.effects_paths[node_id].insert(path);
}

// Returns the paths that were removed, or an empty set for a node without effects, so the caller
// can clear other maps that use the same keys.
std::set<std::string> remove_effects_resources(PreRenderResources& pre, const std::string& node_id) {
  auto node = pre.effects_paths.extract(node_id);
  if (!node) return {};
  for (const auto& path : node.mapped()) {
    pre.effects_textures.erase(path);
    pre.effects_uniforms.erase(path);
  }
  return std::move(node.mapped());
}

void create_blur_uniform(PreRenderResources& pre, const std::string& path, float radius, const gpu::Device& device,
                         const BindGroupLayouts& blur_layouts) {
  BlurUniform uniform;
  uniform.radius = radius;
  // copy_dst is needed because blur() writes the radius into this buffer again before each blur
  // draw.
  uniform.buffer = device.create_buffer_init(
      {"blur_uniform_buffer_" + path, gpu::as_bytes_of(radius), gpu::BufferUsage::uniform | gpu::BufferUsage::copy_dst});
  uniform.bind_group = device.create_bind_group(
      {"blur_uniform_bind_group_" + path, blur_layouts.uniform, {{0, gpu::BufferBinding{uniform.buffer}}}});
  pre.blur_uniforms.insert_or_assign(path, std::move(uniform));
}

}  // namespace canvas_state

namespace pre_render_resources {

// Opens a pass on textures[1 - index]. The rule for the pair is that this side holds the newest
// picture, and node_effects later samples the same side. The caller has to end the pass before it
// opens another on the encoder.
std::optional<gpu::RenderPassEncoder> effects_pass(gpu::CommandEncoder& encoder, PreRenderResources& pre,
                                                   const std::string& path) {
  auto it = pre.effects_textures.find(path);
  if (it == pre.effects_textures.end()) {
    pre_render_logger().error("Missing node effects texture {}", path);
    return std::nullopt;
  }
  return canvas_state::create_texture_render_pass(it->second.textures[1 - it->second.index], encoder,
                                                  pre.depth_texture);
}

// Draws the pre-rendered picture of a scene as one quad. The texture is found by the scene's
// source id and the uniform by the node id, so two nodes showing the same scene share a picture
// but are placed separately.
void scene(PreRenderResources& pre, const std::string& scene_key, const std::string& uniform_key,
           const RenderNodeState& state, DepthCounter& counter, gpu::RenderPassEncoder& pass, const gpu::Queue& queue) {
  auto texture = pre.scene_textures.find(scene_key);
  if (texture == pre.scene_textures.end()) {
    pre_render_logger().error("Missing scene texture {}", scene_key);
    return;
  }
  auto uniform = pre.scene_uniforms.find(uniform_key);
  if (uniform == pre.scene_uniforms.end()) {
    pre_render_logger().error("Missing scene uniform {}", scene_key);
    return;
  }
  // The texture spans the output; the node's transform places its scene's own pixels.
  RenderNodeState placed = state;
  const float tw = static_cast<float>(texture->second.texture.width());
  const float th = static_cast<float>(texture->second.texture.height());
  // With a scene 960 wide and a texture 1920 wide, to_source[0] is 0.5. The scaling is needed
  // because the block's size is set to the texture's size below, not to the scene's. The test also
  // keeps a zero size out of the divisions; the plain transform is used then.
  if (state.size[0] > 0 && state.size[1] > 0 && tw > 0 && th > 0) {
    studio::graph::Mat4 to_source = studio::graph::kIdentity;
    to_source[0] = state.size[0] / tw;
    to_source[5] = state.size[1] / th;
    placed.transform = studio::graph::multiply_transforms(state.transform, to_source);
  }
  uniform->second.block.size = {tw, th};
  full_quad_draw(placed, texture->second, uniform->second, pre, counter, pass, queue);
}

// Draws the scene's quad without binding a uniform or counting depth: the caller must have bound
// its own uniform at group 1.
void draw_scene_texture(PreRenderResources& pre, const std::string& scene_key, gpu::RenderPassEncoder& pass) {
  auto texture = pre.scene_textures.find(scene_key);
  if (texture == pre.scene_textures.end()) {
    pre_render_logger().error("Missing scene texture {}", scene_key);
    return;
  }
  pass.set_bind_group(0, texture->second.bind_group);
  pass.set_vertex_buffer(0, pre.vertex_buffer);
  pass.set_index_buffer(pre.index_buffer, gpu::IndexFormat::uint32);
  pass.draw_indexed(6);
}

void node_effects(PreRenderResources& pre, const std::string& path, DepthCounter& counter,
                  gpu::RenderPassEncoder& pass, const gpu::Queue& queue) {
  auto texture = pre.effects_textures.find(path);
  if (texture == pre.effects_textures.end()) {
    pre_render_logger().error("Missing node effects texture {}", path);
    return;
  }
  auto uniform = pre.effects_uniforms.find(path);
  if (uniform == pre.effects_uniforms.end()) {
    pre_render_logger().error("Missing node effects uniform: {}", path);
    return;
  }
  // The node's transform and opacity were already applied when it was drawn into the texture, so
  // the finished picture is placed with an identity state; using the node's state would apply them
  // twice.
  const RenderNodeState state = RenderNodeState::start(studio::graph::kIdentity);
  full_quad_draw(state, texture->second.textures[1 - texture->second.index], uniform->second, pre, counter, pass,
                 queue);
}

void blur(PreRenderResources& pre, const std::string& path, float radius, DepthCounter& counter,
          gpu::RenderPassEncoder& pass, const gpu::Queue& queue) {
  auto texture = pre.effects_textures.find(path);
  if (texture == pre.effects_textures.end()) {
    pre_render_logger().error("Missing node effects texture {}", path);
    return;
  }
  auto uniform = pre.blur_uniforms.find(path);
  if (uniform == pre.blur_uniforms.end()) {
    pre_render_logger().error("Missing blur uniform {}", path);
    return;
  }
  // Reads textures[index], so the caller must have flipped the index to the side that was written
  // last and must be drawing into the other side.
  pass.set_bind_group(0, texture->second.textures[texture->second.index].bind_group);
  uniform->second.radius = radius;
  queue.write_buffer(uniform->second.buffer, 0, gpu::as_bytes_of(radius));
  pass.set_bind_group(1, uniform->second.bind_group);
  pass.set_vertex_buffer(0, pre.vertex_buffer);
  pass.set_index_buffer(pre.index_buffer, gpu::IndexFormat::uint32);
  pass.draw_indexed(6);
  counter.value -= kStep;
}

}  // namespace pre_render_resources

// Draws each node that has effects into its own texture pair and then runs its active blurs over
// it. Does nothing without pre-render resources.
void render_into_textures(const std::string& scene_id, const studio::StudioState& studio, CanvasState& canvas,
                          gpu::CommandEncoder& encoder, const DrawContext& context, std::uint32_t width,
                          std::uint32_t height) {
  if (!canvas.pre_render) return;
  PreRenderResources& pre = *canvas.pre_render;
  const auto theme = studio.settings.theme;
  const RenderNodeState start = RenderNodeState::for_target(width, height);
  RenderWalk walk(studio, scene_id, start, &canvas.transitions.nodes, theme);
  while (auto item = walk.next()) {
    // Nodes without effects need no texture of their own; draw_item draws them straight into the
    // target pass.
    if (!item->node->graphics || item->node->graphics->effects.empty()) continue;
    const std::string& path = item->path;
    // A path without its pair (or blur uniform) is skipped for the frame, logged by the lookup.
    if (!pre.effects_textures.contains(path)) {
      pre_render_logger().error("Missing node effects texture {}", path);
      continue;
    }
    {
      // The optional holds a value here, as the pair was found just above.
      auto pass = pre_render_resources::effects_pass(encoder, pre, path);
      pass->set_pipeline(context.render_pipeline);
      pass->set_bind_group(2, context.projection);
      // Each off-screen pass counts its depth from the start, independently of the pass that later
      // shows the result.
      DepthCounter counter;
      if (item->source->kind() == SourceKind::Scene) {
        pre_render_resources::scene(pre, item->source->id(), item->node->id, item->state, counter, *pass,
                                    context.queue);
      } else {
        auto node = studio.graph.node_or_err(item->node->id);
        auto source = node ? studio.graph.source_or_err((*node)->source_id)
                           : Result<const studio::Source*, shared_lib::errors::GraphError>(node.error());
        if (node && source) {
          // The inner walk begins at the node itself with the state already computed for it, so
          // the node and what lies below it land in the same texture.
          RenderEntry first{item->path, *node, *source, item->state, RenderEntryKind::Descend, item->ancestors};
          RenderWalk inner(studio, std::move(first), &canvas.transitions.nodes, theme);
          while (auto sub = inner.next()) {
            if (!sub->node->graphics) continue;
            // draw_entry is called directly, not draw_item: for the node itself draw_item would go
            // to node_effects and sample the texture this pass is writing.
            canvas_state::draw_entry(canvas, *sub, counter, *pass, context.queue);
          }
        }
      }
      pass->end();
    }
    // Without both blur pipelines the unblurred picture stays in textures[1 - index], where
    // node_effects still finds it.
    if (!context.blur_horizontal || !context.blur_vertical) continue;
    for (const auto& effect : item->node->graphics->effects) {
      const auto* blur = std::get_if<studio::BlurEffect>(&effect);
      if (!blur || !blur->active) continue;
      // Two passes bring the result back to the expected side. With index 0 the node was drawn
      // into texture 1. Horizontal: index becomes 1, reads 1, writes 0. Vertical: index becomes 0,
      // reads 0, writes 1. Afterwards textures[1 - index] is texture 1 again, now blurred.
      for (const gpu::RenderPipeline* pipeline : {context.blur_horizontal, context.blur_vertical}) {
        EffectsTexture& pair = pre.effects_textures.at(path);
        const std::uint32_t old = pair.index;
        // The flip comes before the call to blur(), which samples textures[pair.index]; the old
        // index names the target.
        pair.index = 1 - old;
        gpu::RenderPassEncoder pass = canvas_state::create_texture_render_pass(pair.textures[old], encoder, pre.depth_texture);
        pass.set_pipeline(*pipeline);
        pass.set_bind_group(2, context.projection);
        DepthCounter counter;
        pre_render_resources::blur(pre, path, blur->radius, counter, pass, context.queue);
        pass.end();
      }
    }
  }
}

namespace {

// Chooses how one entry is drawn. item.node->graphics must be set, which the caller checks.
// Effects are tested before the scene kind, so a scene with effects shows its treated texture.
// Without pre-render resources a scene reaches draw_entry, which skips it.
void draw_item(CanvasState& canvas, const RenderEntry& item, DepthCounter& counter, gpu::RenderPassEncoder& pass,
               const gpu::Queue& queue) {
  const auto& g = *item.node->graphics;
  if (canvas.pre_render) {
    if (!g.effects.empty()) {
      pre_render_resources::node_effects(*canvas.pre_render, item.path, counter, pass, queue);
      return;
    }
    if (item.source->kind() == SourceKind::Scene) {
      pre_render_resources::scene(*canvas.pre_render, item.source->id(), item.node->id, item.state, counter, pass,
                                  queue);
      return;
    }
  }
  if (const auto* devices = item.source->get_if<studio::DevicesSource>();
      devices && devices->video && devices->virtual_background) {
    // A camera with a virtual background is not drawn while the canvas has no virtual background
    // state. If that state exists but holds no output for this device, the null preset makes
    // draw_source_texture use the source's own texture.
    if (!canvas.virtual_background) return;
    const auto& outputs = canvas.virtual_background->output_textures;
    auto out = outputs.find(devices->id);
    canvas_state::draw_entry(canvas, item, counter, pass, queue, out == outputs.end() ? nullptr : &out->second);
    return;
  }
  canvas_state::draw_entry(canvas, item, counter, pass, queue);
}

}  // namespace

// Draws a scene's nodes in walk order. The counter belongs to the caller, so several scenes can be
// stacked in one pass, and start carries the state the whole scene begins with.
void draw_scene_entries(const std::string& root_id, const studio::StudioState& studio, CanvasState& canvas,
                        const RenderNodeState& start, DepthCounter& counter, gpu::RenderPassEncoder& pass,
                        const gpu::Queue& queue) {
  RenderWalk walk(studio, root_id, start, &canvas.transitions.nodes, studio.settings.theme);
  while (auto item = walk.next()) {
    if (item->node->graphics) draw_item(canvas, *item, counter, pass, queue);
  }
}

// Draws the active scene, then a scene that is on its way out, then the lower third, all on one
// counter so that each has a smaller depth than the one before. The read lock on the studio is
// held throughout, since the walk works on nodes and sources inside it.
boost::asio::awaitable<void> render_node(CanvasState& canvas, gpu::RenderPassEncoder& pass, const gpu::Queue& queue,
                                         std::uint32_t width, std::uint32_t height) {
  if (!canvas.studio) co_return;
  auto studio_guard = co_await canvas.studio->read();
  const studio::StudioState& studio = *studio_guard;
  DepthCounter counter;
  const RenderNodeState start = RenderNodeState::for_target(width, height);
  draw_scene_entries(studio.settings.active_scene_id, studio, canvas, start, counter, pass, queue);

  if (canvas.leaving_source_id) {
    // A copy, because canvas.leaving_source_id is reset below while the id is still in use.
    const std::string leaving = *canvas.leaving_source_id;
    const studio::Source* scene = studio.graph.get_source(leaving);
    if (!scene) {
      canvas.leaving_source_id.reset();
    } else {
      RenderNodeState state = start;
      bool running = false;
      auto transition = canvas.transitions.sources.find(leaving);
      if (transition != canvas.transitions.sources.end()) {
        apply_transition(transition->second, *scene, state);
        // An infinite scroll does not count as running, as it has no end to wait for. A leaving
        // scene with such a transition, or with none, is drawn this once and then dropped; others
        // go in the frame that finds their progress at 1.
        running = transition->second.last_progress < 1.0f &&
                  !std::holds_alternative<studio::animation::InfiniteScroll>(transition->second.animation_type);
      }
      draw_scene_entries(leaving, studio, canvas, state, counter, pass, queue);
      if (!running) {
        canvas.transitions.sources.erase(leaving);
        canvas.leaving_source_id.reset();
      }
    }
  }

  const auto overlay = studio::overlay_state(studio);
  // One texture serves the comment, the ticker and the banner, so a single active one is enough to
  // draw it. It comes last and has an identity state, independent of the scene's transition.
  if ((overlay.comment || overlay.ticker || overlay.banner) && canvas.resources.contains("lower-third")) {
    auto uniform = canvas_state::uniform_mut(canvas, "/lower-third");
    if (uniform) {
      UniformEntry& u = **uniform;
      fill_uniform(u.block, RenderNodeState::start(studio::graph::kIdentity), counter.clamped());
      queue.write_buffer(u.buffer, 0, gpu::as_bytes_of(u.block));
      pass.set_bind_group(1, u.bind_group);
      const SourceTexture& texture = canvas.resources.at("lower-third");
      if (canvas_state::bind(texture, pass)) {
        pass.draw_indexed(static_cast<std::uint32_t>(texture.vertices.size() / 4 * 6));
      }
      counter.value -= texture.depth_step;
    }
  }
}

}  // namespace graphics_engine
