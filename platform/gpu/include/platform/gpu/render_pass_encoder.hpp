/*
 * Describes a render pass by its attachments and optional timestamps, then records state changes
 * and draws into a shared recording state. The draws use the pipeline, bind groups and buffers set
 * before them, so those calls come first.
 */
#pragma once

// Records the commands of one render pass. Used by one thread at a time; records only.

#include "platform/gpu/bind_group.hpp"
#include "platform/gpu/buffer.hpp"
#include "platform/gpu/query_set.hpp"
#include "platform/gpu/render_pipeline.hpp"
#include "platform/gpu/texture_view.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace platform::gpu {

enum class LoadOp { clear, load };
enum class StoreOp { store, discard };
// A uint16 index reaches vertex 65535 at most; larger meshes need uint32 or a base_vertex.
enum class IndexFormat { uint16, uint32 };

struct RenderPassColorAttachment {
  TextureView view;
  LoadOp load_op = LoadOp::clear;
  StoreOp store_op = StoreOp::store;
  // Matters only when load_op is clear; load keeps the texture's earlier contents.
  Color clear_value;
};

struct RenderPassDepthStencilAttachment {
  TextureView view;
  LoadOp depth_load_op = LoadOp::clear;
  StoreOp depth_store_op = StoreOp::store;
  // 1.0 is the far end of the 0..1 depth range, so with a less-than test anything nearer passes.
  float depth_clear_value = 1.0f;
};

// Compute passes use this type too. Either index may be left empty to stamp just one end of the
// pass.
struct PassTimestampWrites {
  QuerySet query_set;
  std::optional<uint32_t> beginning_of_pass_write_index;
  std::optional<uint32_t> end_of_pass_write_index;
};

struct RenderPassDescriptor {
  std::string label;
  std::vector<RenderPassColorAttachment> color_attachments;
  std::optional<RenderPassDepthStencilAttachment> depth_stencil_attachment;
  std::optional<PassTimestampWrites> timestamp_writes;
};

class RenderPassEncoder {
 public:
  RenderPassEncoder() = default;
  explicit RenderPassEncoder(std::shared_ptr<detail::RecordingState> recording) : recording_(std::move(recording)) {}
  // Moving empties the source's pointer, so only the destination still holds the recording when
  // the two are destroyed.
  RenderPassEncoder(RenderPassEncoder&&) = default;
  RenderPassEncoder& operator=(RenderPassEncoder&&) = default;
  // Ends the pass if `end` was not called.
  ~RenderPassEncoder();

  void set_pipeline(const RenderPipeline& pipeline);
  void set_bind_group(uint32_t index, const BindGroup& group);
  void set_vertex_buffer(uint32_t slot, const Buffer& buffer, uint64_t offset = 0, uint64_t size = 0);
  void set_index_buffer(const Buffer& buffer, IndexFormat format, uint64_t offset = 0, uint64_t size = 0);
  // Pixels from the top-left corner; depth 0..1.
  void set_viewport(float x, float y, float width, float height, float min_depth, float max_depth);
  void set_scissor_rect(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
  void draw(uint32_t vertex_count, uint32_t instance_count = 1, uint32_t first_vertex = 0, uint32_t first_instance = 0);
  // base_vertex is added to each index after it is read: index 5 with base_vertex 100 fetches
  // vertex 105. It is signed, so it can also shift indices down.
  void draw_indexed(uint32_t index_count, uint32_t instance_count = 1, uint32_t first_index = 0,
                    int32_t base_vertex = 0, uint32_t first_instance = 0);
  // Lets the pass finish before the encoder object goes out of scope.
  void end();

 private:
  std::shared_ptr<detail::RecordingState> recording_;
};

}  // namespace platform::gpu
