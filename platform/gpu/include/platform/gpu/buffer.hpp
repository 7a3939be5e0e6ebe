#pragma once

// A GPU buffer. A shared handle usable from any thread (see device.hpp for the threading rules).

#include "platform/gpu/types.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <span>

namespace platform::gpu {

struct BufferDescriptor {
  std::string label;
  uint64_t size = 0;  // 0 is allowed: such a buffer draws nothing
  BufferUsage usage = BufferUsage::none;
};

enum class MapState { unmapped, pending, mapped };
enum class MapAsyncStatus { success, error, aborted };
using MapCallback = std::function<void(MapAsyncStatus)>;

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::shared_ptr<detail::BufferState> state) : state_(std::move(state)) {}

  explicit operator bool() const { return state_ != nullptr; }
  // False once creation has failed (the failure was reported to the device).
  bool is_valid() const;
  const std::string& label() const;
  uint64_t size() const;
  BufferUsage usage() const;

  // Reads the buffer back once the GPU work submitted before this call is done. The callback
  // runs on the render thread, or is posted to `executor` when one is given.
  void map_async(MapMode mode, uint64_t offset, uint64_t size, MapCallback callback);
  void map_async(MapMode mode, uint64_t offset, uint64_t size, boost::asio::any_io_executor executor,
                 MapCallback callback);
  MapState map_state() const;
  // The mapped bytes (offset relative to the buffer); empty unless mapped.
  std::span<const std::byte> get_mapped_range(uint64_t offset = 0, uint64_t size = UINT64_MAX) const;
  void unmap();
  // Frees the storage now; later uses make the command buffers that use it invalid.
  void destroy();

  const std::shared_ptr<detail::BufferState>& state() const { return state_; }
  bool operator==(const Buffer&) const = default;

 private:
  std::shared_ptr<detail::BufferState> state_;
};

}  // namespace platform::gpu
