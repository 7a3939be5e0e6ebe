// Tensors in GPU storage buffers and the pool that reuses them by shape.
#pragma once

#include "gpu_inference/error.hpp"
#include "gpu_inference/half.hpp"

#include "platform/gpu/device.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace gpu_inference {

// Codes are those of the layer list's "d" field.
enum class TensorDataType : uint8_t { F32 = 0, F16 = 1, U32 = 2 };

// "f32", "f16" or "u32".
const char* type_name(TensorDataType type);
uint32_t bytes_per_element(TensorDataType type);


struct Tensor {
  std::vector<uint32_t> shape;
  std::vector<uint32_t> strides;
  std::string label;
  platform::gpu::Buffer buffer;
  uint32_t element_count = 0;
  bool destroyed = false;
  TensorDataType data_type = TensorDataType::F32;

  // 1 to 4 non-zero dimensions; the buffer holds the elements rounded up to 256 bytes.
  static Result<Tensor> create(const platform::gpu::Device& device, std::vector<uint32_t> shape, TensorDataType type);
};

using TensorPtr = std::shared_ptr<Tensor>;

// "Tensor: 144,256,16: f16"
std::string tensor_label(const std::vector<uint32_t>& shape, TensorDataType type);

class TensorPool {
 public:
  TensorPool() = default;
  TensorPool(const TensorPool&) = delete;
  TensorPool& operator=(const TensorPool&) = delete;
  // Destroys every pooled buffer no one else holds.
  ~TensorPool() { release(); }

  // "144,256,16:f16"
  static std::string shape_key(const std::vector<uint32_t>& shape, TensorDataType type);

  // The most recently given back tensor of the key, else a new one within the memory limit.
  Result<TensorPtr> take(std::vector<uint32_t> shape, TensorDataType type, const platform::gpu::Device& device);
  // Puts a tensor this pool handed out back on its free list; others are ignored.
  void insert_by_shape(const TensorPtr& tensor);
  void release();

  uint64_t memory_limit = 1073741824;
  uint64_t memory_usage = 0;
  uint32_t tensor_count = 0;

  size_t free_count(const std::string& key) const;
  size_t handed_out_count() const { return handed_out_.size(); }

 private:
  std::map<std::string, std::vector<TensorPtr>> free_lists_;
  std::set<TensorPtr> handed_out_;
};

}  // namespace gpu_inference
