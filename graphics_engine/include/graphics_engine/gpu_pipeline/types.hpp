// The values every drawn quad shares: the vertex layout, the node uniform block, the drawable
// record of a texture and the projection record.
// Thread-safety: plain values holding shared GPU handles (usable from any thread).
#pragma once

#include "platform/gpu/gpu.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace graphics_engine::gpu_pipeline {

// Vertex of a drawn quad: position in the source's pixels (y downward), texture coordinate
// (0, 0 top left) and a colour no shader reads.
struct QuadVertex {
  std::array<float, 3> position{};
  std::array<float, 2> tex_coords{};
  std::array<float, 3> color{1, 1, 1};
  bool operator==(const QuadVertex&) const = default;
};
static_assert(sizeof(QuadVertex) == 32);

// The node shader's uniform block, byte for byte as std140 lays it out.
struct NodeUniforms {
  std::array<float, 16> transform{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::array<std::array<float, 4>, 4> parent_rect{};  // top-left, top-right, bottom-right, bottom-left
  std::array<float, 4> crop{};
  std::array<std::uint32_t, 4> crop_mode{};
  float alpha = 1;
  std::uint32_t border_width = 0;
  std::array<float, 2> size{};
  std::array<float, 4> corner_radius{};  // top-left, top-right, bottom-right, bottom-left
  std::array<float, 3> border_color{};
  std::uint32_t overflow = 0;
};
static_assert(sizeof(NodeUniforms) == 208);
static_assert(offsetof(NodeUniforms, crop) == 128 && offsetof(NodeUniforms, crop_mode) == 144);
static_assert(offsetof(NodeUniforms, alpha) == 160 && offsetof(NodeUniforms, size) == 168);
static_assert(offsetof(NodeUniforms, corner_radius) == 176 && offsetof(NodeUniforms, border_color) == 192);
static_assert(offsetof(NodeUniforms, overflow) == 204);

inline constexpr std::uint32_t kUserCropMode = 0;
inline constexpr std::uint32_t kFitCropMode = 1;
inline constexpr std::uint32_t kFillCropMode = 2;
inline constexpr std::uint32_t kRectCropMode = 3;
inline constexpr std::uint32_t kOverflowVisible = 0;
inline constexpr std::uint32_t kOverflowHidden = 1;

// 2^-23: one step of the depth counter.
inline constexpr float kDepthStep = 1.1920929e-7f;

// The drawable resources of one texture.
struct SourceTexture {
  std::string id;
  std::vector<QuadVertex> vertices;
  platform::gpu::Texture texture;  // shared with the source and every canvas showing it
  platform::gpu::BindGroup bind_group;
  platform::gpu::Buffer vertex_buffer;
  platform::gpu::Buffer index_buffer;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float depth_step = kDepthStep;
  bool rebuild_quad = true;
};

// The pixel-to-clip matrix of a render target and its bind group.
struct ProjectionRecord {
  platform::gpu::Buffer buffer;
  platform::gpu::BindGroup bind_group;
};

// The layouts of the node shader's groups 0 (texture), 1 (node) and 2 (projection); the blur
// pipelines have their own three of the same shape.
struct BindGroupLayouts {
  platform::gpu::BindGroupLayout texture;
  platform::gpu::BindGroupLayout uniform;
  platform::gpu::BindGroupLayout projection;
};

// The quad of a w x h texture: bottom-left, bottom-right, top-left, top-right.
std::vector<QuadVertex> quad_vertices(float w, float h, std::array<float, 3> color = {1, 1, 1});
// Column-major: (2/w, 0, 0, 0), (0, -2/h, 0, 0), (0, 0, 1, 0), (-1, 1, 0, 1).
std::array<float, 16> projection_matrix(float w, float h);
// |smallest z| + 2^-23; NaN z values are passed over; no vertices count as z = 0.
float depth_step_of(const std::vector<QuadVertex>& vertices);

template <typename T>
std::span<const std::byte> bytes_of(const std::vector<T>& values) {
  return std::as_bytes(std::span<const T>(values));
}

}  // namespace graphics_engine::gpu_pipeline
