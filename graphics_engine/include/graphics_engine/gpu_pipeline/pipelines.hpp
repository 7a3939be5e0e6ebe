// The render pipelines every canvas draws with: the main node pipeline and the two blur passes,
// plus the small GPU helpers of the compositor (projection, image quads, clamped viewport).
// Log target "graphics_engine::gpu_pipeline". Thread-safety: any thread (GPU calls are posted
// to the render thread); nothing here keeps state.
#pragma once

#include "graphics_engine/gpu_pipeline/types.hpp"
#include "shared_lib/errors/application.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace graphics_engine::gpu_pipeline {

namespace gpu = platform::gpu;

// The layouts the compositor makes at start: "texture_bind_group_layout",
// "uniform_bind_group_layout", "projection_bind_group_layout" (or the "blur_" ones).
BindGroupLayouts create_bind_group_layouts(const gpu::Device& device, bool blur = false);

// "Render Pipeline": the node shader, QuadVertex buffer, alpha-over blending, depth32float less
// with writes, triangle list, counter-clockwise front, no culling.
gpu::RenderPipeline create_render_pipeline(const gpu::Device& device, gpu::TextureFormat format,
                                           const BindGroupLayouts& layouts);
// The node shader's pipelines: "Render Pipeline" (the one above, the pipeline every node pass
// is begun with) and its variants without the fragment stages that a draw's uniforms may turn
// off: the clipping to the parent (overflow visible), and the corners, border and edge smoothing
// (no border, no corner rounder than 0). A variant gives a draw that turns its stages off the
// pixels of the whole shader, and costs a software rasterizer less: it runs every instruction of
// a fragment shader, whatever the uniforms select.
struct NodePipelines {
  gpu::RenderPipeline full;
  gpu::RenderPipeline edges;     // "Render Pipeline without clipping"
  gpu::RenderPipeline clipping;  // "Render Pipeline without edges"
  gpu::RenderPipeline plain;     // "Render Pipeline without clipping or edges"
  // "Render Pipeline without clipping, edges or depth": for a pass without a depth attachment
  // whose one draw needs none of these (nothing earlier to be in front of).
  gpu::RenderPipeline plain_without_depth;

  // The cheapest of them that draws `block` as the whole shader does.
  const gpu::RenderPipeline& for_block(const NodeUniforms& block) const;
};
NodePipelines create_node_pipelines(const gpu::Device& device, gpu::TextureFormat format,
                                    const BindGroupLayouts& layouts);

// "<entry>_blur_render_pipeline" from "blur.wgsl", entry "fs_horizontal" or "fs_vertical".
gpu::RenderPipeline create_blur_pipeline(std::string_view entry_point, const gpu::Device& device,
                                         gpu::TextureFormat format, const BindGroupLayouts& blur_layouts);

// "uniform_buffer_projection" holding the matrix for width x height, and its bind group.
ProjectionRecord create_projection_uniform(std::uint32_t width, std::uint32_t height,
                                           const gpu::Device& device, const BindGroupLayouts& layouts);

// "texture_" + id, rgba8unorm, filled with the tightly packed RGBA bytes.
gpu::Texture write_texture(const std::string& id, std::span<const std::byte> pixels, std::uint32_t width,
                           std::uint32_t height, const gpu::Device& device, const gpu::Queue& queue);
// A solid-colour texture of width x height (channels × 255, clamped, truncated) as a quad.
SourceTexture create_image_quad(const std::string& id, const gpu::Device& device, const gpu::Queue& queue,
                                const gpu::BindGroupLayout& texture_layout, std::uint32_t width,
                                std::uint32_t height, std::array<float, 3> color);

struct ViewportRect {
  double x = 0, y = 0, width = 0, height = 0;
};
struct Viewport {
  float x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Viewport&) const = default;
};
// The viewport kept inside a width x height target (at least one pixel). A zero-sized target
// counts as 1 x 1.
Viewport clamped_viewport(const ViewportRect& rect, std::uint32_t target_width, std::uint32_t target_height);
void set_clamped_viewport(const ViewportRect& rect, gpu::RenderPassEncoder& pass, std::uint32_t target_width,
                          std::uint32_t target_height);

// The sampler of every SourceTexture: clamp, linear, lod 0..32 (no anisotropy: see the source).
gpu::Sampler create_source_sampler(const gpu::Device& device);

// The sampler of a camera's virtual background passes: clamp, linear, lod 0..32, no anisotropy,
// and the nearest mip level. Their textures have one level, so that filter changes no sample,
// but it keeps Mesa's software rasteriser on its fast bilinear path (linear mip filtering
// doubles the cost of every sample there).
gpu::Sampler create_virtual_background_sampler(const gpu::Device& device);

}  // namespace graphics_engine::gpu_pipeline
