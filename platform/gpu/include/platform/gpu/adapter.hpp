#pragma once

// The GL implementation behind an instance: its features, limits and identity.

#include "platform/gpu/device.hpp"
#include "platform/gpu/types.hpp"

#include <memory>

namespace platform::gpu {

class Adapter {
 public:
  Adapter() = default;
  explicit Adapter(std::shared_ptr<detail::InstanceState> instance) : instance_(std::move(instance)) {}

  explicit operator bool() const { return instance_ != nullptr; }
  Feature features() const;
  const Limits& limits() const;
  const AdapterInfo& get_info() const;

  // Makes the device and its context. Requiring a feature the adapter lacks gives an invalid
  // device (see Device::is_valid).
  Device request_device(const DeviceDescriptor& descriptor = {}) const;

 private:
  std::shared_ptr<detail::InstanceState> instance_;
};

}  // namespace platform::gpu
