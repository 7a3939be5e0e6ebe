#pragma once

// Records passes and copies into a command buffer. Recording touches no GPU state: the queue
// replays the commands at submit, so a write made after recording and before submit is seen.

#include "platform/gpu/command_buffer.hpp"
#include "platform/gpu/compute_pass_encoder.hpp"
#include "platform/gpu/render_pass_encoder.hpp"
#include "platform/gpu/texture.hpp"

#include <memory>

namespace platform::gpu {

struct CommandEncoderDescriptor {
  std::string label;
};

struct ImageCopyTexture {
  Texture texture;
  uint32_t mip_level = 0;
  Origin3d origin;
};

struct TextureDataLayout {
  uint64_t offset = 0;
  uint32_t bytes_per_row = 0;
  uint32_t rows_per_image = 0;
};

struct ImageCopyBuffer {
  Buffer buffer;
  TextureDataLayout layout;  // bytes_per_row: a multiple of 256
};

class CommandEncoder {
 public:
  CommandEncoder() = default;
  explicit CommandEncoder(std::shared_ptr<detail::RecordingState> recording) : recording_(std::move(recording)) {}

  explicit operator bool() const { return recording_ != nullptr; }

  RenderPassEncoder begin_render_pass(const RenderPassDescriptor& descriptor);
  ComputePassEncoder begin_compute_pass(const ComputePassDescriptor& descriptor = {});
  void copy_buffer_to_buffer(const Buffer& source, uint64_t source_offset, const Buffer& destination,
                             uint64_t destination_offset, uint64_t size);
  void copy_texture_to_buffer(const ImageCopyTexture& source, const ImageCopyBuffer& destination, Extent3d copy_size);
  void write_timestamp(const QuerySet& query_set, uint32_t query_index);
  void resolve_query_set(const QuerySet& query_set, uint32_t first_query, uint32_t query_count,
                         const Buffer& destination, uint64_t destination_offset);
  // Ends recording. A recording error (reported here, once) makes an invalid command buffer.
  CommandBuffer finish();

 private:
  std::shared_ptr<detail::RecordingState> recording_;
};

}  // namespace platform::gpu
