// Helpers that make the GPU objects of a canvas: quad buffers, bind groups, depth and render
// textures, a canvas's copy of a source's resources, the output buffers, node uniforms and the
// transition advance.
// Thread-safety: any thread (GPU calls are posted to the render thread); the records passed in
// are guarded by the caller's locks.
#pragma once

#include "graphics_engine/engine.hpp"

#include <string>
#include <string_view>

namespace graphics_engine::canvas_state {

// "vertex_buffer_" + id with the vertices; vertex and copy-destination.
gpu::Buffer create_vertex_buffer(const std::string& id, const gpu::Device& device,
                                 const std::vector<gpu_pipeline::QuadVertex>& vertices);
// "index_buffer_" + id: 4k, 4k+1, 4k+2, 4k+1, 4k+3, 4k+2 per full group of four; empty below 4.
gpu::Buffer create_index_buffer(const std::string& id, const gpu::Device& device, std::size_t vertex_count);
std::vector<std::uint32_t> quad_indices(std::size_t vertex_count);
// "texture_bind_group_" + id: binding 0 the view, binding 1 the sampler.
gpu::BindGroup create_texture_bind_group(const std::string& id, const gpu::TextureView& view,
                                         const gpu::Sampler& sampler, const gpu::Device& device,
                                         const gpu::BindGroupLayout& layout);
// A depth32float render attachment, each side at least 1.
gpu::TextureView create_depth_texture(const std::string& label, const gpu::Device& device, std::uint32_t width,
                                      std::uint32_t height);

struct TextureDescription {
  std::string label;
  gpu::Extent3d size;
  gpu::TextureFormat format = gpu::TextureFormat::bgra8unorm;
  gpu::TextureUsage usage = gpu::TextureUsage::texture_binding | gpu::TextureUsage::render_attachment;
};
TextureRecord create_texture(const TextureDescription& description, const gpu::Device& device,
                             const BindGroupLayouts& layouts);
// A node uniform entry: the block written into a new buffer, with its group-1 bind group.
UniformEntry create_uniform_entry(const std::string& label, const NodeUniforms& block, const gpu::Device& device,
                                  const BindGroupLayouts& layouts);
OutputBuffers create_output_buffers(const gpu::Device& device, std::uint32_t width, std::uint32_t height,
                                    const BindGroupLayouts& layouts, MediaEventsHandle media_events);

// A render pass into the record's texture (cleared to transparent) with the given depth target.
gpu::RenderPassEncoder create_texture_render_pass(const TextureRecord& record, gpu::CommandEncoder& encoder,
                                                  const gpu::TextureView& depth);

// A canvas's own copy of a source's resources: same texture, new buffers and bind group.
SourceTexture create_canvas_resources(const SourceTexture& source, const gpu::Device& device,
                                      const gpu::BindGroupLayout& texture_layout);
// An empty bgra8unorm render-target texture "texture_" + id as a quad.
SourceTexture create_source_texture_resources(const std::string& id, const gpu::Device& device,
                                              const gpu::BindGroupLayout& texture_layout, std::uint32_t width,
                                              std::uint32_t height);
// Graphics InvalidType "<kind> is not a drawable source".
shared_lib::errors::ApplicationError not_drawable_error(std::string_view kind_name);

void upsert_canvas_resources(std::map<std::string, SourceTexture>& resources, const std::string& source_id,
                             SourceTexture texture);
std::vector<CanvasKey> canvas_keys(const std::map<CanvasKey, CanvasState, CanvasKeyLess>& canvases);

// The uniform block of a node drawn at `depth`: transform with its z translation replaced,
// parent corners, crop, opacity, border, size, radii and overflow.
NodeUniforms node_uniforms(const shared_lib::studio::Node& node, const shared_lib::studio::graph::Mat4& transform,
                           const std::array<std::array<float, 2>, 4>& parent_corners, float alpha,
                           std::pair<float, float> source_size, float depth);

// Whole milliseconds of a frame time as a float: seconds × 1000 + nanoseconds / 1e6.
float frame_milliseconds(std::chrono::nanoseconds dt);
// Marks the state's next frame when a canvas's studio document was written since it was last
// looked at: commands, the studio listener and the media events write it outside the engine,
// with or without a message to it.
void mark_studio_writes(GraphicsEngineState& state);

// Each advance says whether a progress moved (a transition in progress, or a scroll): the frame
// then shows something new.
bool advance_transition(shared_lib::studio::Transition& transition, std::chrono::nanoseconds dt);
bool advance_source_transition(TransitionState& state, const std::string& source_id, std::chrono::nanoseconds dt);
bool advance_node_transitions(TransitionState& state, const std::string& node_id, std::chrono::nanoseconds dt);

}  // namespace graphics_engine::canvas_state
