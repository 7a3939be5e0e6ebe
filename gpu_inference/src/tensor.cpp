/*
 * Creates GPU tensors, recycles them by shape and data type, and fills the per-label registries
 * that compute passes look things up in. TensorPool::take prefers a free tensor with the same key
 * and falls back on Tensor::create; insert_by_shape makes a tensor free again. The pool keeps a
 * reference to each tensor it handed out until release, which the ShaderResources destructor runs.
 * Failures travel as NetworkError values, whose wording is here too.
 */
#include "gpu_inference/shader_resources.hpp"
#include "gpu_inference/tensor.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace gpu_inference {

// Kinds with a fixed sentence ignore text_; the others append it to a prefix, so an empty detail
// leaves the prefix with its trailing space.
std::string NetworkError::to_string() const {
  switch (kind_) {
    case Kind::DataSizeMismatch: return "Data size does not match tensor size.";
    case Kind::ImageLoad: return "Failed to load image for texture creation.";
    case Kind::TensorCreation: return "Tensor creation failed.";
    case Kind::BufferAllocation: return "Failed to allocate GPU buffer.";
    case Kind::WeightsRead: return "Failed to read weights and biases from file.";
    case Kind::ShaderLinking: return "Shader linking error: " + text_;
    case Kind::InvalidTensorShape: return "Invalid tensor shape provided. " + text_;
    case Kind::ShaderValidation: return "Shader validation error: " + text_;
    case Kind::ShaderCompilation: return "Shader compilation error: " + text_;
    case Kind::ComputePass: return "Compute pass error for: " + text_;
    case Kind::ShaderRuntime: return "Shader runtime error: " + text_;
    case Kind::MemoryLimitExceeded: return "Memory limit exceeded: " + text_;
    case Kind::RenderPipeline: return "Render pipeline error: " + text_;
    case Kind::VirtualBackground: return "Virtual background error: " + text_;
    case Kind::ShaderStringCreation: return "Shader string creation error: " + text_;
    case Kind::TimestampRead: return "Failed to read timer stamp from GPU buffer.";
  }
  // Reached only if kind_ holds a value outside the cases above.
  return {};
}

// These names are part of tensor labels, pool keys and kernel labels, so two types must never
// share one.
const char* type_name(TensorDataType type) {
  switch (type) {
    case TensorDataType::F32: return "f32";
    case TensorDataType::F16: return "f16";
    case TensorDataType::U32: return "u32";
  }
  return "f32";
}

uint32_t bytes_per_element(TensorDataType type) { return type == TensorDataType::F16 ? 2 : 4; }

namespace {
std::string join(const std::vector<uint32_t>& shape) {
  std::string text;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(shape[i]);
  }
  return text;
}
}  // namespace

std::string tensor_label(const std::vector<uint32_t>& shape, TensorDataType type) {
  return "Tensor: " + join(shape) + ": " + type_name(type);
}

// Checks come before any allocation, and a zero dimension is reported ahead of a wrong rank: {2,
// 0, 1, 1, 1} fails for its zero.
Result<Tensor> Tensor::create(const platform::gpu::Device& device, std::vector<uint32_t> shape, TensorDataType type) {
  if (shape.empty()) return NetworkError::invalid_tensor_shape("Shape cannot be empty");
  for (uint32_t d : shape) {
    if (d == 0) return NetworkError::invalid_tensor_shape("Shape dimensions cannot be zero");
  }
  if (shape.size() > 4) return NetworkError::invalid_tensor_shape("Shape dimensions must be between 1 and 4");
  Tensor tensor;
  tensor.element_count = 1;
  for (uint32_t d : shape) tensor.element_count *= d;
  tensor.strides.assign(shape.size(), 1);
  // Strides count elements, not bytes, with the last dimension contiguous: {144, 256, 16} gives
  // {4096, 16, 1}. A shape of rank 1 skips the loop and keeps its stride of 1.
  for (size_t i = shape.size() - 1; i > 0; --i) tensor.strides[i - 1] = tensor.strides[i] * shape[i];
  tensor.label = tensor_label(shape, type);
  uint32_t size = tensor.element_count * bytes_per_element(type);
  // The buffer is padded to a multiple of 256 bytes while element_count stays exact. 65 floats
  // need 260 bytes and get 512.
  if (size % 256 != 0) size += 256 - size % 256;
  // Besides kernel access, the copy flags let the queue write into the tensor and let its contents
  // be copied out.
  tensor.buffer = device.create_buffer(
      {"", size, platform::gpu::BufferUsage::storage | platform::gpu::BufferUsage::copy_dst |
                     platform::gpu::BufferUsage::copy_src});
  tensor.shape = std::move(shape);
  tensor.data_type = type;
  return tensor;
}

std::string TensorPool::shape_key(const std::vector<uint32_t>& shape, TensorDataType type) {
  return join(shape) + ":" + type_name(type);
}

// A reused tensor keeps its old contents and returns before the limit check, so a full pool can
// still serve shapes it has free.
Result<TensorPtr> TensorPool::take(std::vector<uint32_t> shape, TensorDataType type,
                                   const platform::gpu::Device& device) {
  std::string key = shape_key(shape, type);
  auto it = free_lists_.find(key);
  if (it != free_lists_.end() && !it->second.empty()) {
    // Taking from the back hands out the tensor given back most recently.
    TensorPtr tensor = std::move(it->second.back());
    it->second.pop_back();
    handed_out_.insert(tensor);
    return tensor;
  }
  uint32_t count = 1;
  for (uint32_t d : shape) count *= d;
  // Usage counts the bytes of the elements without the buffer's padding: {3} of F32 adds 12,
  // though its buffer has 256. release subtracts by the same formula.
  uint64_t bytes = static_cast<uint64_t>(count) * bytes_per_element(type);
  if (memory_usage + bytes > memory_limit) {
    return NetworkError::memory_limit_exceeded("Tensor creation exceeds memory limit");
  }
  auto created = Tensor::create(device, std::move(shape), type);
  if (!created) return std::move(created).error();
  // The counters move only after creation succeeded, so a failed take leaves them as they were.
  memory_usage += bytes;
  tensor_count += 1;
  auto tensor = std::make_shared<Tensor>(std::move(created).value());
  handed_out_.insert(tensor);
  return tensor;
}

void TensorPool::insert_by_shape(const TensorPtr& tensor) {
  // Null and tensors this pool did not hand out are ignored. That includes a tensor held across
  // release, which empties the set. Callers give a tensor back once per take, since nothing here
  // looks for it in the list.
  if (!tensor || !handed_out_.contains(tensor)) return;
  free_lists_[shape_key(tensor->shape, tensor->data_type)].push_back(tensor);
}

size_t TensorPool::free_count(const std::string& key) const {
  auto it = free_lists_.find(key);
  return it == free_lists_.end() ? 0 : it->second.size();
}

void TensorPool::release() {
  // The copy keeps the tensors alive while the set and the free lists drop their references. Only
  // then does a use count of 1 mean that nobody outside the pool holds the tensor.
  std::vector<TensorPtr> all(handed_out_.begin(), handed_out_.end());
  handed_out_.clear();
  for (auto& tensor : all) {
    if (tensor->destroyed) continue;
    auto it = free_lists_.find(shape_key(tensor->shape, tensor->data_type));
    if (it != free_lists_.end()) std::erase(it->second, tensor);
    // Ours is the only reference left: no one else can still read the buffer.
    if (tensor.use_count() == 1) {
      uint64_t bytes = static_cast<uint64_t>(tensor->element_count) * bytes_per_element(tensor->data_type);
      tensor->buffer.destroy();
      tensor->destroyed = true;
      if (tensor_count > 0) tensor_count -= 1;
      if (memory_usage >= bytes) memory_usage -= bytes;
    }
  }
  free_lists_.clear();
  // Tensors still held elsewhere stay usable but no longer count towards the limit.
  memory_usage = 0;
  tensor_count = 0;
}

// The parameter is moved from at once, so the queue and everything below must use the member
// `device`, which has to be initialised before `queue`.
ShaderResources::ShaderResources(platform::gpu::Device device_, platform::gpu::TextureFormat format)
    : device(std::move(device_)), queue(device.queue()), render_target_format(format) {
  query_set = device.create_query_set({"ShaderResources Query Set", platform::gpu::QueryType::timestamp, 2});
  // Room for the two timestamps of the query set, 8 bytes each.
  resolve_buffer = device.create_buffer({"ShaderResources Resolve Buffer", 16,
                                         platform::gpu::BufferUsage::query_resolve |
                                             platform::gpu::BufferUsage::copy_src |
                                             platform::gpu::BufferUsage::copy_dst});
  std::byte zeros[16]{};
  queue.write_buffer(resolve_buffer, 0, zeros);
  timestamp_queries = device.has_feature(platform::gpu::Feature::timestamp_query);
}

ShaderResources::~ShaderResources() { tensor_pool.release(); }

// Makes a new buffer on each call, sized to the contents, and replaces the entry under the label.
// A handle copied earlier still refers to the old buffer.
void create_uniform_buffer(ShaderResources& ctx, const std::string& label, std::span<const std::byte> contents) {
  auto buffer = ctx.device.create_buffer(
      {label, contents.size(), platform::gpu::BufferUsage::uniform | platform::gpu::BufferUsage::copy_dst});
  ctx.queue.write_buffer(buffer, 0, contents);
  ctx.uniform_buffers[label] = std::move(buffer);
}

// The three registries must agree for a label, so they are filled together. The bind group layout
// has a registry of its own, which is not set here.
void register_kernel(ShaderResources& ctx, const std::string& label, platform::gpu::ComputePipeline pipeline,
                     std::vector<IOVarsBindGroupProperties> properties, uint32_t uniform_binding) {
  ctx.compute_pipelines[label] = std::move(pipeline);
  ctx.bind_group_properties[label] =
      std::make_shared<const std::vector<IOVarsBindGroupProperties>>(std::move(properties));
  ctx.uniform_bindings[label] = uniform_binding;
}

// The label plays no part: the result is the running total of the whole context.
float read_timestamps(ShaderResources& ctx, const std::string&) {
  // Passes write timestamps only with timing on, and nothing switches it on.
  return ctx.total_gpu_ms;
}

}  // namespace gpu_inference
