// A media stream manager for tests on a real runtime: it answers every video texture request with
// a texture of the size the requesting source states, so sources with video get their texture
// without a media pipeline.
#pragma once

#include "graphics_engine/engine.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/runtime/runtime.hpp"

#include <atomic>
#include <cstddef>
#include <memory>

namespace graphics_engine::testing {

class FakeMediaManager {
 public:
  // Serves on `runtime` until the handle's sender and all its copies are gone.
  FakeMediaManager(platform::runtime::Runtime& runtime, platform::gpu::Device device);

  const MediaEventsHandle& handle() const { return handle_; }
  std::size_t requests() const { return requests_->load(); }

 private:
  MediaEventsHandle handle_;
  std::shared_ptr<std::atomic<std::size_t>> requests_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace graphics_engine::testing
