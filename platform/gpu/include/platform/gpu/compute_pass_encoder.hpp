/*
 * Collects the pipeline, bind groups and dispatches of a compute pass in a recording state that
 * the encoder holds by shared pointer.
 */
#pragma once

// Records the commands of one compute pass. Writes are visible to every later command.

#include "platform/gpu/bind_group.hpp"
#include "platform/gpu/compute_pipeline.hpp"
#include "platform/gpu/render_pass_encoder.hpp"

#include <memory>
#include <optional>

namespace platform::gpu {

struct ComputePassDescriptor {
  std::string label;
  std::optional<PassTimestampWrites> timestamp_writes;
};

class ComputePassEncoder {
 public:
  ComputePassEncoder() = default;
  explicit ComputePassEncoder(std::shared_ptr<detail::RecordingState> recording) : recording_(std::move(recording)) {}
  // Declaring the moves removes copying, so a pass is handed on, not duplicated; the moved-from
  // encoder is left with a null recording.
  ComputePassEncoder(ComputePassEncoder&&) = default;
  ComputePassEncoder& operator=(ComputePassEncoder&&) = default;
  ~ComputePassEncoder();

  void set_pipeline(const ComputePipeline& pipeline);
  void set_bind_group(uint32_t index, const BindGroup& group);
  // The arguments count workgroups, not invocations: (8, 4) starts 8 * 4 * 1 = 32 groups.
  void dispatch_workgroups(uint32_t x, uint32_t y = 1, uint32_t z = 1);
  void end();

 private:
  std::shared_ptr<detail::RecordingState> recording_;
};

}  // namespace platform::gpu
