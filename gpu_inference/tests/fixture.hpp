// A device on surfaceless llvmpipe with f16 offered (packed halves), and the engine record.
#pragma once

#include "gpu_inference/reference.hpp"
#include "gpu_inference/shader_resources.hpp"

#include "platform/gpu/gpu.hpp"
#include "platform/gpu/testing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>

namespace gpu_inference {

// Each test gets its own device, a ShaderResources on it and a list of the errors the device
// reported. Tests upload host tensors, run a layer on ctx_ and read the result back; TearDown
// fails a test whose values matched but whose device reported an error.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto adapter = instance_.request_adapter();
    ASSERT_TRUE(adapter.has_value()) << "no EGL/GL 4.5 adapter";
    device_ = adapter->request_device({"inference test", platform::gpu::Feature::shader_f16});
    ASSERT_TRUE(device_.is_valid());
    device_.set_error_callback([this](platform::gpu::ErrorType, const std::string& message) {
      std::lock_guard lock(mutex_);
      reports_.push_back(message);
    });
    ctx_ = std::make_unique<ShaderResources>(device_);
  }

  void TearDown() override {
    // Released before the check, so errors raised while the resources go away are still counted.
    ctx_.reset();
    EXPECT_TRUE(reports().empty()) << reports().front();
  }

  std::vector<std::string> reports() {
    // Polled before locking: the error callback takes the same mutex, so a report delivered inside
    // the poll would deadlock.
    device_.poll(true);
    std::lock_guard lock(mutex_);
    return reports_;
  }

  TensorPtr upload(const reference::HostTensor& values, TensorDataType type) {
    auto created = Tensor::create(device_, values.shape, type);
    EXPECT_TRUE(created.has_value());
    auto tensor = std::make_shared<Tensor>(std::move(created).value());
    reference::write(device_.queue(), *tensor, values);
    return tensor;
  }

  reference::HostTensor read(const TensorPtr& tensor) { return reference::read(device_, *tensor); }

  platform::gpu::Instance instance_{platform::gpu::InstanceDescriptor{nullptr, true}};
  platform::gpu::Device device_;
  std::unique_ptr<ShaderResources> ctx_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

// Relative tolerance with an absolute floor near zero.
inline ::testing::AssertionResult close_to(const reference::HostTensor& expected, const reference::HostTensor& actual,
                                           float tolerance) {
  // The loop indexes both arrays by the expected size, so unequal shapes must leave here.
  if (expected.shape != actual.shape) return ::testing::AssertionFailure() << "shapes differ";
  for (size_t i = 0; i < expected.data.size(); ++i) {
    float e = expected.data[i], a = actual.data[i];
    // Written as a negated <= so that a NaN on either side fails. With tolerance 1e-3, an expected
    // 50 allows 0.05 and an expected 0.01 allows 0.001; tolerance 0 demands equal values.
    if (!(std::fabs(e - a) <= tolerance * std::max(1.0f, std::fabs(e)))) {
      return ::testing::AssertionFailure() << "value " << i << ": expected " << e << ", got " << a;
    }
  }
  return ::testing::AssertionSuccess();
}

// Rounding to a half costs up to 2^-11, about 4.9e-4 relative, so 2e-3 leaves room for about four
// such errors.
inline float tolerance(TensorDataType type) { return type == TensorDataType::F16 ? 2e-3f : 1e-4f; }

}  // namespace gpu_inference
