/*
 * Plain descriptor values gather everything a render pipeline needs, and a shared handle stands
 * for the built result. The vertex and fragment states each name a shader module, an entry point
 * and constants, and the pipeline descriptor joins them with primitive, depth and blend settings.
 * The defaults give an opaque triangle list with no culling and no depth test. Copies of the
 * handle share one state object, and a default-constructed handle is empty.
 */
#pragma once

// A render pipeline: vertex and fragment stages of GLSL modules plus fixed-function state.
// Without a layout, its bind group layouts come from the linked program ("auto" layout).

#include "platform/gpu/bind_group_layout.hpp"
#include "platform/gpu/pipeline_layout.hpp"
#include "platform/gpu/shader_module.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace platform::gpu {

enum class VertexFormat { float32, float32x2, float32x3, float32x4, uint32, uint32x2, uint32x4 };
enum class VertexStepMode { vertex, instance };

struct VertexAttribute {
  VertexFormat format = VertexFormat::float32x4;
  uint64_t offset = 0;
  uint32_t shader_location = 0;
};

// One vertex buffer slot; its index in VertexState::buffers is the slot given to
// set_vertex_buffer. Offsets and stride are in bytes: a float32x3 at offset 0 followed by a
// float32x2 at offset 12 needs an array_stride of 20.
struct VertexBufferLayout {
  uint64_t array_stride = 0;
  VertexStepMode step_mode = VertexStepMode::vertex;
  std::vector<VertexAttribute> attributes;
};

struct VertexState {
  ShaderModule module;
  std::string entry_point = "main";
  std::vector<ConstantEntry> constants;
  std::vector<VertexBufferLayout> buffers;
};

enum class BlendFactor { zero, one, src, one_minus_src, src_alpha, one_minus_src_alpha, dst, one_minus_dst, dst_alpha, one_minus_dst_alpha };
enum class BlendOperation { add, subtract, reverse_subtract, min, max };

struct BlendComponent {
  BlendFactor src_factor = BlendFactor::one;
  BlendFactor dst_factor = BlendFactor::zero;
  BlendOperation operation = BlendOperation::add;
};

struct BlendState {
  BlendComponent color;
  BlendComponent alpha;
  // Source over destination, straight alpha.
  static BlendState alpha_blending() {
    // The alpha source factor is one, not src_alpha, so coverage is not multiplied by itself:
    // alpha 0.5 over an empty target stores 0.5, where src_alpha would store 0.25.
    return {{BlendFactor::src_alpha, BlendFactor::one_minus_src_alpha, BlendOperation::add},
            {BlendFactor::one, BlendFactor::one_minus_src_alpha, BlendOperation::add}};
  }
  // The default factors one and zero with add give source * 1 + destination * 0, the source
  // unchanged.
  static BlendState replace() { return {}; }
};

struct ColorTargetState {
  TextureFormat format = TextureFormat::bgra8unorm;
  std::optional<BlendState> blend;  // none: replace
};

struct FragmentState {
  ShaderModule module;
  std::string entry_point = "main";
  std::vector<ConstantEntry> constants;
  std::vector<ColorTargetState> targets;
};

enum class PrimitiveTopology { triangle_list, triangle_strip, line_list, point_list };
enum class FrontFace { ccw, cw };
enum class CullMode { none, front, back };

struct PrimitiveState {
  PrimitiveTopology topology = PrimitiveTopology::triangle_list;
  FrontFace front_face = FrontFace::ccw;
  CullMode cull_mode = CullMode::none;
};

struct DepthStencilState {
  TextureFormat format = TextureFormat::depth32float;
  bool depth_write_enabled = false;
  CompareFunction depth_compare = CompareFunction::always;
};

struct RenderPipelineDescriptor {
  std::string label;
  std::optional<PipelineLayout> layout;  // none: from the program
  VertexState vertex;
  PrimitiveState primitive;
  // When none, the depth test and depth writes are both turned off.
  std::optional<DepthStencilState> depth_stencil;
  std::optional<FragmentState> fragment;
};

class RenderPipeline {
 public:
  RenderPipeline() = default;
  explicit RenderPipeline(std::shared_ptr<detail::RenderPipelineState> state) : state_(std::move(state)) {}

  explicit operator bool() const { return state_ != nullptr; }
  bool is_valid() const;
  const std::string& label() const;
  // The layout of group `index`: the explicit one, or the one read from the program.
  BindGroupLayout get_bind_group_layout(uint32_t index) const;

  const std::shared_ptr<detail::RenderPipelineState>& state() const { return state_; }
  // Compares the shared state pointers, so two pipelines built from equal descriptors still
  // differ.
  bool operator==(const RenderPipeline&) const = default;

 private:
  std::shared_ptr<detail::RenderPipelineState> state_;
};

}  // namespace platform::gpu
