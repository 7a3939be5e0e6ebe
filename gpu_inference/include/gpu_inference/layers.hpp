// Layer operations of the segmentation network. Each takes its output from the tensor pool,
// builds its kernel and uniform block once per label and runs one or more compute passes.
// Tensors are [height, width, channels] (HWC), four channels per vector.
#pragma once

#include "gpu_inference/kernel.hpp"

#include <optional>
#include <string>

namespace gpu_inference {

// Rows above and columns left of the input that a kernel reads as zeros.
struct Padding {
  uint32_t top = 0;
  uint32_t left = 0;
  bool operator==(const Padding&) const = default;
};

// 2-D convolution with bias and fused activation: square kernels above 1 × 1 through the tiled
// kernel, 1 × 1 through the pointwise one. The convolution moves stride_code + 1 pixels. Without
// `pad` a kernel above 1 × 1 is centred (a stride of 2 starts one row and column later); with it
// (converted layers) it runs a direct kernel, one invocation per output vector, which needs
// channels in multiples of 4. 1 × 1 kernels take no padding.
Result<TensorPtr> conv2d_tiled(ShaderResources& ctx, const TensorPtr& input, const TensorPtr& kernel,
                               const TensorPtr& bias, uint32_t stride_code,
                               const std::optional<std::string>& activation,
                               std::optional<Padding> pad = std::nullopt);

// How a resize maps an output coordinate o to the input: (o + 0.5) · in / out − 0.5
// ("half_pixel"), o · (in − 1) / (out − 1) ("align_corners") or o · in / out ("asymmetric").
enum class ResizeSampling : uint8_t { HalfPixel = 0, AlignCorners = 1, Asymmetric = 2 };

// A bilinear resize of a layer's input to (height, width), read in place of a resized tensor.
struct InputResize {
  uint32_t height = 0;
  uint32_t width = 0;
  ResizeSampling sampling = ResizeSampling::HalfPixel;
};

// What a pointwise layer folds in from the steps around it: a per-channel scale (1, 1, Cin) its
// input is multiplied by; a bilinear resize its (scaled) input is read through; a tensor of the
// (resized) input's shape added to it; and a tensor of its output's shape added after the
// activation.
struct PointwiseExtras {
  TensorPtr scale;
  TensorPtr residual;
  TensorPtr addend;
  std::optional<InputResize> resize;
};

// A 1 × 1, stride 1 convolution with bias and activation and the extras: the resize, broadcast
// mul and add before it and the add after it, without their passes. Intermediates are rounded as
// stored.
Result<TensorPtr> pointwise_fused(ShaderResources& ctx, const TensorPtr& input, const TensorPtr& kernel,
                                  const TensorPtr& bias, const std::optional<std::string>& activation,
                                  const PointwiseExtras& extras);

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
// (H, W, C) → (1, 1, C) in one pass: the HWC form of hwc_to_chw + global_average_pool.
Result<TensorPtr> global_average_pool_hwc(ShaderResources& ctx, const TensorPtr& input);
// A 1 × 1 layer on a (1, 1, C) tensor: weights (1, 1, C, C'), bias (C') and activation.
struct DenseLayer {
  TensorPtr weights;
  TensorPtr bias;
  std::optional<std::string> activation;
};
// A squeeze-and-excite head in one pass: global_average_pool_hwc followed by one or two 1 × 1
// layers (widths up to 256 channels), each intermediate stored as the element type would store
// it. The same values as the separate passes, without their dispatches. Planes of 4096 pixels
// and more are pooled by several workgroups, each summing its share into a pooled scratch
// tensor; the last one done adds the shares up and runs the layers. With an
// `addend` of the input's shape the head pools input + addend (the add before it, without its
// pass).
Result<TensorPtr> squeeze_excite(ShaderResources& ctx, const TensorPtr& input, const std::vector<DenseLayer>& layers,
                                 const TensorPtr& addend = nullptr);
// The pooling workgroup size for a plane of `plane` values on this device.
uint32_t pool_workgroup_size(const platform::gpu::Limits& limits, uint32_t plane);

enum class ElementwiseOp : uint8_t { Add = 0, Sub = 1, Mul = 2 };
const char* op_name(ElementwiseOp op);
// a op b; an operand of height or width 1 is broadcast per channel.
Result<TensorPtr> elementwise(ShaderResources& ctx, const TensorPtr& a, const TensorPtr& b, ElementwiseOp op);
// x · scale + residual, scale (1, 1, C) broadcast per channel, residual of x's shape: the mul and
// the add after it in one pass, the product rounded as stored.
Result<TensorPtr> scale_add(ShaderResources& ctx, const TensorPtr& x, const TensorPtr& scale, const TensorPtr& residual);
Result<CompiledKernel> elementwise_kernel(const platform::gpu::Device& device, bool a_spatial, bool b_spatial,
                                          TensorDataType type, ElementwiseOp op, const std::string& label);

// Writes one vector per pixel of a square (d0, d0, 4) tensor into a bgra8unorm storage texture.
Status output_layer(ShaderResources& ctx, const TensorPtr& tensor, const platform::gpu::Texture& target);

// The output layer of a (h, w, 4) tensor of person probabilities, one per sub-pixel of each
// 2 × 2 block (row-major): pixel (2r + i, 2c + j) of the (2h, 2w) target gets red = 1 − p,
// green = p, alpha = 1, with p = channel 2i + j of (r, c).
Status output_layer_sub_pixel(ShaderResources& ctx, const TensorPtr& tensor, const platform::gpu::Texture& target);

// Bilinear resize to (height, width); coordinates outside the input repeat its border.
Result<TensorPtr> resize_bilinear(ShaderResources& ctx, const TensorPtr& input, uint32_t height, uint32_t width,
                                  ResizeSampling sampling);

// Depthwise convolution with bias and activation (square kernel, stride 1 or 2). Without `pad`
// the kernel is centred on each output's input pixel. A `residual` of the output's shape is added
// after the activation (the add after the layer, without its pass).
Result<TensorPtr> depthwise_layer(ShaderResources& ctx, const TensorPtr& input, const TensorPtr& weights,
                                  const TensorPtr& bias, uint32_t stride, const std::string& activation,
                                  std::optional<Padding> pad = std::nullopt, const TensorPtr& residual = nullptr);

}  // namespace gpu_inference
