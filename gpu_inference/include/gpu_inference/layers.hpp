// Layer operations of the segmentation network. Each takes its output from the tensor pool,
// builds its kernel and uniform block once per label and runs one or more compute passes.
// Tensors are [height, width, channels] (HWC), four channels per vector.
#pragma once

#include "gpu_inference/kernel.hpp"

#include <optional>
#include <string>

namespace gpu_inference {

// 2-D convolution with bias and fused activation: square kernels above 1 × 1 through the tiled
// kernel, 1 × 1 through the pointwise one. The convolution moves stride_code + 1 pixels.
Result<TensorPtr> conv2d_tiled(ShaderResources& ctx, const TensorPtr& input, const TensorPtr& kernel,
                               const TensorPtr& bias, uint32_t stride_code,
                               const std::optional<std::string>& activation);

struct PreparedPass {
  std::string kernel_label;
  std::string uniform_label;
  std::vector<uint32_t> workgroups;
};

// Prepares (does not run) the pointwise kernel of a 1 × 1 convolution.
Result<PreparedPass> conv2d_naive(ShaderResources& ctx, const TensorPtr& input, const TensorPtr& kernel,
                                  const TensorPtr& bias, const TensorPtr& output,
                                  const std::optional<std::string>& activation, TensorDataType type, uint32_t stride,
                                  bool has_bias);

// (H, W, C) → channel-major scalars (C, H, W).
Result<TensorPtr> hwc_to_chw(ShaderResources& ctx, const TensorPtr& input);
// (C, H, W) → (1, 1, C): the mean of every channel's plane.
Result<TensorPtr> global_average_pool(ShaderResources& ctx, const TensorPtr& input);
// The pooling workgroup size for a plane of `plane` values on this device.
uint32_t pool_workgroup_size(const platform::gpu::Limits& limits, uint32_t plane);

enum class ElementwiseOp : uint8_t { Add = 0, Sub = 1, Mul = 2 };
const char* op_name(ElementwiseOp op);
// a op b; an operand of height or width 1 is broadcast per channel.
Result<TensorPtr> elementwise(ShaderResources& ctx, const TensorPtr& a, const TensorPtr& b, ElementwiseOp op);
Result<CompiledKernel> elementwise_kernel(const platform::gpu::Device& device, bool a_spatial, bool b_spatial,
                                          TensorDataType type, ElementwiseOp op, const std::string& label);

// Writes one vector per pixel of a square (d0, d0, 4) tensor into a bgra8unorm storage texture.
Status output_layer(ShaderResources& ctx, const TensorPtr& tensor, const platform::gpu::Texture& target);

}  // namespace gpu_inference
