// A media stream manager for tests on a real runtime: it answers every video texture request with
// a texture of the size the requesting source states, so sources with video get their texture
// without a media pipeline. A source it is told to hold stands for one the media layer is still
// building: its requests are answered only once it is released.
#pragma once

#include "graphics_engine/engine.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/runtime/runtime.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace graphics_engine::testing {

class FakeMediaManager {
 public:
  // Serves on `runtime` until the handle's sender and all its copies are gone.
  FakeMediaManager(platform::runtime::Runtime& runtime, platform::gpu::Device device);

  const MediaEventsHandle& handle() const { return handle_; }
  std::size_t requests() const;
  // Requests for `source_id` from now on wait unanswered.
  void hold(const std::string& source_id);
  // Answers the requests held for `source_id`, and those to come; how many were held.
  std::size_t release(const std::string& source_id);

  struct Shared;

 private:
  MediaEventsHandle handle_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace graphics_engine::testing
