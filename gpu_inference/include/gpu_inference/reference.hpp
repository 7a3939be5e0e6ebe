// Plain C++ float versions of the engine's operations: the oracle its kernels are tested
// against and the baseline of its benchmark. Tensors are row-major, channel fastest.
#pragma once

#include "gpu_inference/model.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gpu_inference::reference {

struct HostTensor {
  std::vector<uint32_t> shape;
  std::vector<float> data;
  float& at(uint32_t r, uint32_t c, uint32_t ch) { return data[(r * shape[1] + c) * shape[2] + ch]; }
  float at(uint32_t r, uint32_t c, uint32_t ch) const { return data[(r * shape[1] + c) * shape[2] + ch]; }
};

HostTensor zeros(std::vector<uint32_t> shape);
// Seeded values in [lo, hi).
HostTensor random(std::vector<uint32_t> shape, uint32_t seed, float lo = -1.0f, float hi = 1.0f);
// Every value rounded to half precision, as f16 storage holds it.
HostTensor round_f16(HostTensor t);

void activate(std::vector<float>& values, const std::optional<std::string>& activation);
// The same padding rules as the kernels: square kernels above 1 × 1 centred (a stride of 2
// starts one row and column later), 1 × 1 kernels sample every stride-th pixel.
// An explicit `pad` is the rows and columns before the first input pixel.
HostTensor conv2d(const HostTensor& input, const HostTensor& weights, const HostTensor* bias, uint32_t stride_code,
                  const std::optional<std::string>& activation, std::optional<Padding> pad = std::nullopt);
// Depthwise with bias and activation (relu6 unless given; "" for none); weights [kh, kw, C, 1];
// centred unless `pad` is given.
HostTensor depthwise(const HostTensor& input, const HostTensor& weights, const HostTensor& bias, uint32_t stride,
                     const std::string& activation = "relu6", std::optional<Padding> pad = std::nullopt);
HostTensor resize(const HostTensor& input, uint32_t height, uint32_t width, ResizeSampling sampling);
// The mask of a sub-pixel output: (2h, 2w, 1) background weights 1 − p.
HostTensor sub_pixel_mask(const HostTensor& probabilities);
HostTensor hwc_to_chw(const HostTensor& input);
HostTensor global_average_pool(const HostTensor& chw);
HostTensor elementwise(const HostTensor& a, const HostTensor& b, ElementwiseOp op);
HostTensor resize2x(const HostTensor& input);
HostTensor concat(const HostTensor& a, const HostTensor& b);

struct HostLayer {
  HostTensor weights;
  HostTensor biases;
  LayerOptions options;
};
using HostWeights = std::map<std::string, HostLayer>;
HostWeights host_weights(const std::vector<AnonymousLayerParameters>& layers, const std::vector<std::byte>& blob,
                         TensorDataType type);
// The weights of a model's files with each layer's "pad" and "act".
HostWeights host_model(const ModelFiles& files, TensorDataType type);
// With `f16_storage` every tensor the GPU would store (step outputs and the intermediates of
// composite steps) is rounded to half precision, as packed f16 tensors hold them.
HostTensor run_program(const HostWeights& weights, const ForwardProgram& program, const HostTensor& input,
                       bool f16_storage = false);

// Reads a tensor's values back from the GPU (after the work submitted so far).
HostTensor read(const platform::gpu::Device& device, const Tensor& tensor);
// Writes values into a tensor of the same element count.
void write(const platform::gpu::Queue& queue, const Tensor& tensor, const HostTensor& values);

}  // namespace gpu_inference::reference
