// Drawing a canvas: the depth counter, the node uniform fill, source-texture and full-quad draws,
// the effects and blur resources of the main canvas, the effects pre-pass of a scene, and the
// three layers of one canvas (active scene, leaving scene, lower-third).
// Log targets: graphics_engine::graphics_engine_state{,::canvas_state::{resources,
// pre_render_resources,depth_counter}}.
// Thread-safety: run with the engine state locked by the caller (message handler, pre-tick,
// tick); GPU calls are posted to the render thread.
#pragma once

#include "graphics_engine/engine.hpp"

#include <boost/asio/awaitable.hpp>

namespace graphics_engine {

// The depth handed to each draw of a pass, lowered by each draw's step; checked when dropped.
class DepthCounter {
 public:
  static constexpr float kStart = 0.99999988f;  // 1 − 2^-23
  DepthCounter() = default;
  DepthCounter(const DepthCounter&) = delete;
  DepthCounter& operator=(const DepthCounter&) = delete;
  ~DepthCounter() { check(); }
  float value = kStart;
  // The depth of the next source-texture draw: never below 0 (NaN counts as 0).
  float clamped() const { return value > 0.0f ? value : 0.0f; }
  // "Depth limit reached! <value>" once the value went below 0.
  void check() const;
};

// The uniform block from a render state at depth `depth`; `size` is kept.
void fill_uniform(NodeUniforms& block, const RenderNodeState& state, float depth);

namespace canvas_state {

bool is_drawable(const studio::Source& source);

// Graphics NotFound "Uniform mut not found" (id: the path).
Result<UniformEntry*> uniform_mut(CanvasState& canvas, const std::string& path);
// The uniform of the node's first path that has one; "Any uniform not found".
Result<const UniformEntry*> any_uniform(const CanvasState& canvas, const std::string& node_id);
void insert_uniform(CanvasState& canvas, const std::string& node_id, const std::string& path, UniformEntry uniform);
// Writes the source's size into every path's uniform of the node (CPU copies only).
Result<void> node_uniform(CanvasState& canvas, const std::string& node_id, const studio::Source& source);
// Everything the canvas keeps for a node: uniforms, kind transitions, scene and effects resources.
void remove_node(CanvasState& canvas, const std::string& node_id);

// Draws `index_count` indices of what is bound with the pipeline of `variants` that gives the
// pixels of `block` at the least cost, then sets the full one back for the pass's next draw (the
// pipeline node passes are begun with); without variants, with the pass's pipeline.
void draw_node(gpu::RenderPassEncoder& pass, const gpu_pipeline::NodePipelines* variants, const NodeUniforms& block,
               std::uint32_t index_count);
// Sets bind group 0 and the buffers; false (nothing set) without vertices.
bool bind(const SourceTexture& texture, gpu::RenderPassEncoder& pass);
// Draws the source's texture (or `preset`) with the path's uniform at `depth`; the depth step used.
// A source without its texture is drawn as nothing: one with video while the media layer has not
// answered with its texture (its media is not ready, which is no fault), silently; any other is
// reported once.
Result<float> draw_source_texture(CanvasState& canvas, const std::string& path, const studio::Source& source,
                                  const RenderNodeState& state, float depth, gpu::RenderPassEncoder& pass,
                                  const gpu::Queue& queue, const SourceTexture* preset = nullptr);
// The drawable rule, the alpha rule, then the draw; lowers the counter by the step on success.
void draw_entry(CanvasState& canvas, const RenderEntry& entry, DepthCounter& counter, gpu::RenderPassEncoder& pass,
                const gpu::Queue& queue, const SourceTexture* preset = nullptr);
// Replaces the quads and their buffers; unchanged vertices create nothing.
Result<void> create_quad_buffers(SourceTexture& texture, std::vector<gpu_pipeline::QuadVertex> vertices,
                                 const gpu::Device& device);
// Stores a kind transition so that it continues from where the old one of that kind stands.
void set_kind_transition(CanvasState& canvas, const std::string& node_id, studio::Transition transition);

EffectsTexture create_effects_texture(const std::string& label, std::uint32_t width, std::uint32_t height,
                                      gpu::TextureFormat format, const gpu::Device& device,
                                      const BindGroupLayouts& layouts);
void create_effects_resources(PreRenderResources& pre, const std::string& path, const std::string& node_id,
                              std::uint32_t width, std::uint32_t height, const gpu::Device& device,
                              const BindGroupLayouts& layouts);
std::set<std::string> remove_effects_resources(PreRenderResources& pre, const std::string& node_id);
void create_blur_uniform(PreRenderResources& pre, const std::string& path, float radius, const gpu::Device& device,
                         const BindGroupLayouts& blur_layouts);

}  // namespace canvas_state

namespace pre_render_resources {

// A pass into the newest-image texture of the path's pair; none (logged) without one.
std::optional<gpu::RenderPassEncoder> effects_pass(gpu::CommandEncoder& encoder, PreRenderResources& pre,
                                                   const std::string& path);
void scene(PreRenderResources& pre, const std::string& scene_key, const std::string& uniform_key,
           const RenderNodeState& state, DepthCounter& counter, gpu::RenderPassEncoder& pass, const gpu::Queue& queue);
void draw_scene_texture(PreRenderResources& pre, const std::string& scene_key, gpu::RenderPassEncoder& pass);
void node_effects(PreRenderResources& pre, const std::string& path, DepthCounter& counter,
                  gpu::RenderPassEncoder& pass, const gpu::Queue& queue);
void blur(PreRenderResources& pre, const std::string& path, float radius, DepthCounter& counter,
          gpu::RenderPassEncoder& pass, const gpu::Queue& queue);

}  // namespace pre_render_resources

// What the passes of one canvas draw with.
struct DrawContext {
  const gpu::Device& device;
  const gpu::Queue& queue;
  const gpu::RenderPipeline& render_pipeline;
  const gpu::BindGroup& projection;
  const gpu::RenderPipeline* blur_horizontal = nullptr;
  const gpu::RenderPipeline* blur_vertical = nullptr;
};

// The effects pre-pass of one scene: each node with effects into its pair, then its blurs.
void render_into_textures(const std::string& scene_id, const studio::StudioState& studio, CanvasState& canvas,
                          gpu::CommandEncoder& encoder, const DrawContext& context, std::uint32_t width,
                          std::uint32_t height);

// Draws the walk of `root_id` by the canvas rules (effects and nested scenes from the main
// canvas's pre-render textures).
void draw_scene_entries(const std::string& root_id, const studio::StudioState& studio, CanvasState& canvas,
                        const RenderNodeState& start, DepthCounter& counter, gpu::RenderPassEncoder& pass,
                        const gpu::Queue& queue);

// One canvas's picture: the active scene, the leaving scene, the lower-third.
boost::asio::awaitable<void> render_node(CanvasState& canvas, gpu::RenderPassEncoder& pass, const gpu::Queue& queue,
                                         std::uint32_t width, std::uint32_t height);

}  // namespace graphics_engine
