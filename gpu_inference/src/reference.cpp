/*
 * Computes neural-network layers on the CPU with plain loops over float tensors, and moves tensors
 * between host vectors and GPU buffers. Images are laid out height, width, channel, except where a
 * step switches to channel-first for pooling. host_model turns serialized layers and a weight blob
 * into named weights, and run_program then looks those up by name while walking the steps and
 * feeding earlier outputs into later ones. Results are held as 32-bit floats; when 16-bit storage
 * is requested, they are rounded through half precision between stages. read and write are the
 * only functions here that touch the device.
 */
#include "gpu_inference/reference.hpp"

#include "platform/gpu/testing.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace gpu_inference::reference {

// The element count is the product of the dimensions, so an empty shape yields one element and a
// zero dimension yields none. It must be computed before the shape is moved into the result.
HostTensor zeros(std::vector<uint32_t> shape) {
  size_t n = 1;
  for (uint32_t d : shape) n *= d;
  return {std::move(shape), std::vector<float>(n, 0.0f)};
}

// Deterministic xorshift generator: the same seed and shape give the same values. Seed 1 first
// produces state 270369, whose upper 24 bits are 1056, giving a fraction of about 0.00006 between
// lo and hi.
HostTensor random(std::vector<uint32_t> shape, uint32_t seed, float lo, float hi) {
  HostTensor t = zeros(std::move(shape));
  // Xorshift can never leave state zero, so seed 0 is replaced and gives the same sequence as seed
  // 1.
  uint32_t state = seed ? seed : 1u;
  for (float& v : t.data) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Dropping the low 8 bits leaves a 24-bit integer, which a float holds exactly; dividing by
    // 2^24 gives a fraction below 1.
    v = lo + (hi - lo) * static_cast<float>(state >> 8) / 16777216.0f;
  }
  return t;
}

// Converts to half precision and back, so the values stay floats but carry the precision loss of
// 16-bit storage. The tensor is taken by value, leaving the caller's copy unchanged.
HostTensor round_f16(HostTensor t) {
  for (float& v : t.data) v = half_to_float(float_to_half(v));
  return t;
}

// Works in place on the flat data. A missing activation, "none" or an unrecognised name leaves the
// values as they are.
void activate(std::vector<float>& values, const std::optional<std::string>& activation) {
  if (!activation || *activation == "none") return;
  const std::string& a = *activation;
  if (a == "softmax") {
    // Softmax runs over consecutive groups of four values, which line up with pixels only when the
    // channel count is a multiple of four. A trailing group of fewer than four is left untouched.
    for (size_t i = 0; i + 3 < values.size(); i += 4) {
      // The sum starts at 0.001, so a group adds up to slightly less than 1: four zeros each
      // become 1 / 4.001, about 0.2499.
      float e[4], sum = 0.001f;
      for (int j = 0; j < 4; ++j) sum += e[j] = std::exp(values[i + j]);
      for (int j = 0; j < 4; ++j) values[i + j] = e[j] / sum;
    }
    return;
  }
  for (float& v : values) {
    if (a == "relu") v = std::max(0.0f, v);
    if (a == "relu6") v = std::min(std::max(0.0f, v), 6.0f);
    if (a == "sigmoid") v = 1.0f / (1.0f + std::exp(-v));
    if (a == "hard_swish") v = v * std::min(std::max(v + 3.0f, 0.0f), 6.0f) / 6.0f;
  }
}

// Weights are ordered kernel height, kernel width, input channel, output channel. Samples outside
// the input count as zero, and a null bias means no offset. The sum is kept in double and narrowed
// to float once per output value, before activation.
HostTensor conv2d(const HostTensor& input, const HostTensor& weights, const HostTensor* bias, uint32_t stride_code,
                  const std::optional<std::string>& activation, std::optional<Padding> padding) {
  // The parameter is the stride minus one: code 0 means stride 1 and code 1 means stride 2.
  // depthwise takes the real stride instead.
  uint32_t s = stride_code + 1;
  uint32_t h = input.shape[0], w = input.shape[1], cin = input.shape[2];
  uint32_t kh = weights.shape[0], kw = weights.shape[1], cout = weights.shape[3];
  // Output size is the input size divided by the stride, rounded up, whatever the padding: 5 rows
  // at stride 2 give 3.
  uint32_t ho = (h + s - 1) / s, wo = (w + s - 1) / s;
  HostTensor out = zeros({ho, wo, cout});
  bool pointwise = kh == 1 && kw == 1;
  // Without explicit padding, strides of 2 or more pad one less at the top and left. A 3x3 kernel
  // at stride 2 pads 0, so output row 0 reads input rows 0 to 2; at stride 1 it pads 1 and reads
  // rows -1 to 1.
  int pad = static_cast<int>(kh / 2), e = s >= 2 ? 1 : 0;
  int pad_rows = padding ? static_cast<int>(padding->top) : pad - e;
  int pad_cols = padding ? static_cast<int>(padding->left) : pad - e;
  for (uint32_t r = 0; r < ho; ++r) {
    for (uint32_t c = 0; c < wo; ++c) {
      for (uint32_t o = 0; o < cout; ++o) {
        double sum = bias ? bias->data[o] : 0.0;
        for (uint32_t i = 0; i < kh; ++i) {
          for (uint32_t j = 0; j < kw; ++j) {
            // A 1x1 kernel ignores padding altogether. Otherwise the default at stride 2 would be
            // 0 - 1 = -1, shifting the sampled row from r * 2 to r * 2 + 1. The cast to int comes
            // before the subtraction so that positions above the image turn negative and are
            // skipped below.
            int fr = pointwise ? static_cast<int>(r * s) : static_cast<int>(r * s + i) - pad_rows;
            int fc = pointwise ? static_cast<int>(c * s) : static_cast<int>(c * s + j) - pad_cols;
            if (fr < 0 || fc < 0 || fr >= static_cast<int>(h) || fc >= static_cast<int>(w)) continue;
            for (uint32_t k = 0; k < cin; ++k) {
              sum += static_cast<double>(input.at(fr, fc, k)) * weights.data[((i * kw + j) * cin + k) * cout + o];
            }
          }
        }
        out.at(r, c, o) = static_cast<float>(sum);
      }
    }
  }
  activate(out.data, activation);
  return out;
}

// Filters each channel with its own kernel, so the output keeps the input's channel count. Default
// padding is half the kernel at any stride, unlike conv2d: a 3x3 kernel at stride 2 starts at row
// -1, not row 0.
HostTensor depthwise(const HostTensor& input, const HostTensor& weights, const HostTensor& bias, uint32_t stride,
                     const std::string& activation, std::optional<Padding> pad) {
  uint32_t h = input.shape[0], w = input.shape[1], ch = input.shape[2];
  uint32_t kh = weights.shape[0], kw = weights.shape[1];
  uint32_t ho = (h + stride - 1) / stride, wo = (w + stride - 1) / stride;
  HostTensor out = zeros({ho, wo, ch});
  for (uint32_t r = 0; r < ho; ++r) {
    for (uint32_t c = 0; c < wo; ++c) {
      for (uint32_t k = 0; k < ch; ++k) {
        double sum = bias.data[k];
        for (uint32_t i = 0; i < kh; ++i) {
          for (uint32_t j = 0; j < kw; ++j) {
            int fr = static_cast<int>(r * stride + i) - static_cast<int>(pad ? pad->top : kh / 2);
            int fc = static_cast<int>(c * stride + j) - static_cast<int>(pad ? pad->left : kw / 2);
            if (fr < 0 || fc < 0 || fr >= static_cast<int>(h) || fc >= static_cast<int>(w)) continue;
            // Weights are ordered kernel row, kernel column, channel, with no separate output
            // dimension.
            sum += static_cast<double>(input.at(fr, fc, k)) * weights.data[(i * kw + j) * ch + k];
          }
        }
        out.at(r, c, k) = static_cast<float>(sum);
      }
    }
  }
  if (!activation.empty()) activate(out.data, activation);
  return out;
}

// Moves channels to the front, so that a channel becomes one contiguous plane, as
// global_average_pool expects.
HostTensor hwc_to_chw(const HostTensor& input) {
  uint32_t h = input.shape[0], w = input.shape[1], c = input.shape[2];
  HostTensor out = zeros({c, h, w});
  for (uint32_t r = 0; r < h; ++r)
    for (uint32_t q = 0; q < w; ++q)
      for (uint32_t k = 0; k < c; ++k) out.data[(k * h + r) * w + q] = input.at(r, q, k);
  return out;
}

// Takes channel-first input but returns a 1x1 image with channels last, which elementwise can then
// broadcast over a full image.
HostTensor global_average_pool(const HostTensor& chw) {
  uint32_t c = chw.shape[0], plane = chw.shape[1] * chw.shape[2];
  HostTensor out = zeros({1, 1, c});
  for (uint32_t k = 0; k < c; ++k) {
    double sum = 0;
    for (uint32_t i = 0; i < plane; ++i) sum += chw.data[k * plane + i];
    out.data[k] = static_cast<float>(sum / plane);
  }
  return out;
}

// Operands may differ in size: one that doesn't match the output's element count is read as a
// single value per channel. The order matters for subtraction, which is a minus b.
HostTensor elementwise(const HostTensor& a, const HostTensor& b, ElementwiseOp op) {
  // The output takes a's shape only if a has at least 2 rows and 2 columns; otherwise it takes
  // b's.
  bool a_spatial = a.shape[0] >= 2 && a.shape[1] >= 2;
  HostTensor out = zeros(a_spatial ? a.shape : b.shape);
  uint32_t c = out.shape[2];
  for (size_t i = 0; i < out.data.size(); ++i) {
    // Channels are last, so i % c is the channel of element i. With a 2x2x3 output and a 1x1x3
    // operand, element 7 uses that operand's channel 1.
    float x = a.data.size() == out.data.size() ? a.data[i] : a.data[i % c];
    float y = b.data.size() == out.data.size() ? b.data[i] : b.data[i % c];
    out.data[i] = op == ElementwiseOp::Add ? x + y : op == ElementwiseOp::Sub ? x - y : x * y;
  }
  return out;
}

// Bilinear doubling with half-pixel centres. Output row 1 maps to 0.25, mixing input rows 0 and 1
// with weights 0.75 and 0.25.
HostTensor resize2x(const HostTensor& input) {
  uint32_t h = input.shape[0], w = input.shape[1], c = input.shape[2];
  HostTensor out = zeros({2 * h, 2 * w, c});
  auto clampi = [](int v, uint32_t n) { return static_cast<uint32_t>(std::clamp(v, 0, static_cast<int>(n) - 1)); };
  for (uint32_t r = 0; r < 2 * h; ++r) {
    for (uint32_t q = 0; q < 2 * w; ++q) {
      float ip = (static_cast<float>(r) + 0.5f) * 0.5f - 0.5f, jp = (static_cast<float>(q) + 0.5f) * 0.5f - 0.5f;
      float i0 = std::floor(ip), j0 = std::floor(jp);
      // Only the indices are clamped; the fractions still come from the unclamped floor. Output
      // row 0 maps to -0.25, so both neighbours clamp to row 0 and their weights 0.25 and 0.75
      // reproduce the edge value.
      uint32_t a0 = clampi(static_cast<int>(i0), h), a1 = clampi(static_cast<int>(i0) + 1, h);
      uint32_t b0 = clampi(static_cast<int>(j0), w), b1 = clampi(static_cast<int>(j0) + 1, w);
      float fi = ip - i0, fj = jp - j0;
      for (uint32_t k = 0; k < c; ++k) {
        out.at(r, q, k) = input.at(a0, b0, k) * (1 - fi) * (1 - fj) + input.at(a0, b1, k) * (1 - fi) * fj +
                          input.at(a1, b0, k) * fi * (1 - fj) + input.at(a1, b1, k) * fi * fj;
      }
    }
  }
  return out;
}

// Bilinear resize to any size; the sampling mode only changes how an output index maps to a source
// position.
HostTensor resize(const HostTensor& input, uint32_t height, uint32_t width, ResizeSampling sampling) {
  uint32_t h = input.shape[0], w = input.shape[1], c = input.shape[2];
  HostTensor out = zeros({height, width, c});
  // Going from 4 to 8 samples, output index 7 maps to 3.0 with aligned corners, 3.5 with
  // asymmetric and 3.25 with half-pixel sampling. Aligned corners divide by size - 1, so a
  // one-sample output uses position 0 instead.
  auto source = [&](uint32_t o, uint32_t in, uint32_t size) {
    if (sampling == ResizeSampling::AlignCorners) return size > 1 ? float(o) * float(in - 1) / float(size - 1) : 0.0f;
    if (sampling == ResizeSampling::Asymmetric) return float(o) * float(in) / float(size);
    return (float(o) + 0.5f) * float(in) / float(size) - 0.5f;
  };
  auto clampi = [](int v, uint32_t n) { return static_cast<uint32_t>(std::clamp(v, 0, static_cast<int>(n) - 1)); };
  for (uint32_t r = 0; r < height; ++r) {
    for (uint32_t q = 0; q < width; ++q) {
      float ip = source(r, h, height), jp = source(q, w, width);
      float i0 = std::floor(ip), j0 = std::floor(jp);
      uint32_t a0 = clampi(static_cast<int>(i0), h), a1 = clampi(static_cast<int>(i0) + 1, h);
      uint32_t b0 = clampi(static_cast<int>(j0), w), b1 = clampi(static_cast<int>(j0) + 1, w);
      float fi = ip - i0, fj = jp - j0;
      for (uint32_t k = 0; k < c; ++k) {
        out.at(r, q, k) = input.at(a0, b0, k) * (1 - fi) * (1 - fj) + input.at(a0, b1, k) * (1 - fi) * fj +
                          input.at(a1, b0, k) * fi * (1 - fj) + input.at(a1, b1, k) * fi * fj;
      }
    }
  }
  return out;
}

// Spreads four channels of a pixel over a 2x2 block and inverts them as 1 - p. The channel is
// twice the row parity plus the column parity: output (3, 2) reads pixel (1, 1), channel 2.
HostTensor sub_pixel_mask(const HostTensor& p) {
  uint32_t h = p.shape[0], w = p.shape[1];
  HostTensor out = zeros({2 * h, 2 * w, 1});
  for (uint32_t r = 0; r < 2 * h; ++r)
    for (uint32_t c = 0; c < 2 * w; ++c) out.at(r, c, 0) = 1.0f - p.at(r / 2, c / 2, (r % 2) * 2 + c % 2);
  return out;
}

// Appends b's channels after a's at each pixel. Height and width come from a alone, so b must
// cover the same area.
HostTensor concat(const HostTensor& a, const HostTensor& b) {
  uint32_t h = a.shape[0], w = a.shape[1], ca = a.shape[2], cb = b.shape[2];
  HostTensor out = zeros({h, w, ca + cb});
  for (uint32_t r = 0; r < h; ++r)
    for (uint32_t q = 0; q < w; ++q) {
      for (uint32_t k = 0; k < ca; ++k) out.at(r, q, k) = a.at(r, q, k);
      for (uint32_t k = 0; k < cb; ++k) out.at(r, q, ca + k) = b.at(r, q, k);
    }
  return out;
}

// Offsets and counts in the layer records are in elements, not bytes; value scales them by 2 or 4
// depending on the type. A layer name that repeats replaces the earlier entry.
HostWeights host_weights(const std::vector<AnonymousLayerParameters>& layers, const std::vector<std::byte>& blob,
                         TensorDataType type) {
  auto value = [&](uint64_t i) {
    if (type == TensorDataType::F16) {
      // Copying the bytes out avoids needing the blob to be aligned for the element type.
      uint16_t h;
      std::memcpy(&h, blob.data() + 2 * i, 2);
      return half_to_float(h);
    }
    float f;
    std::memcpy(&f, blob.data() + 4 * i, 4);
    return f;
  };
  HostWeights out;
  for (const auto& p : layers) {
    // A fourth dimension of 0 marks a depthwise layer. Its weights become height, width, channels,
    // 1, since a literal 0 would allocate no elements, and its bias count comes from the third
    // dimension.
    bool depthwise_layer = p.l[3] == 0;
    HostLayer layer{zeros(depthwise_layer ? std::vector<uint32_t>{p.l[0], p.l[1], p.l[2], 1} : p.l),
                    zeros({depthwise_layer ? p.l[2] : p.l[3]}), {}};
    // Elements beyond the stored count keep the zero they were created with, so a layer with no
    // stored biases gets zero offsets.
    for (uint32_t i = 0; i < p.a[0]; ++i) layer.weights.data[i] = value(p.a[1] + i);
    for (uint32_t i = 0; i < p.k[0]; ++i) layer.biases.data[i] = value(p.k[1] + i);
    out[p.layer_name] = std::move(layer);
  }
  return out;
}

HostWeights host_model(const ModelFiles& files, TensorDataType type) {
  auto layers = AnonymousLayerParameters::deserialize(files.layers);
  // Unreadable layers give an empty result, whereas unreadable options below still return the
  // weights, with default options.
  if (!layers) return {};
  HostWeights out = host_weights(*layers, files.blob, type);
  auto options = LayerOptions::deserialize(files.layers);
  if (options) {
    for (auto& o : *options) {
      auto it = out.find(o.layer_name);
      // Looking up with find means options for an unknown layer are dropped rather than creating a
      // layer without weights.
      if (it != out.end()) it->second.options = o;
    }
  }
  return out;
}

// Runs the steps in order and returns the last output. A recognised step appends exactly one
// output, so an output's index equals its step's position; later steps rely on this to name their
// inputs.
HostTensor run_program(const HostWeights& weights, const ForwardProgram& program, const HostTensor& input,
                       bool f16_storage) {
  auto stored = [&](HostTensor t) { return f16_storage ? round_f16(std::move(t)) : t; };
  std::vector<HostTensor> outputs;
  // A negative index means the program's input. Other references point into outputs, and growing
  // that vector can invalidate them, so a step must finish computing from its inputs before its
  // result is appended.
  auto get = [&](int32_t i) -> const HostTensor& { return i < 0 ? input : outputs[i]; };
  // An option that is present wins even if its text is empty; the fallback applies only when the
  // key is missing.
  auto option = [](const ProgramStep& step, const std::string& key, const std::string& fallback) {
    auto it = step.options.find(key);
    return it == step.options.end() ? fallback : it->second;
  };
  for (const auto& step : program.steps) {
    const HostTensor& x = get(step.inputs[0]);
    auto padding = [](const HostLayer& layer) -> std::optional<Padding> {
      if (!layer.options.pad) return std::nullopt;
      return Padding{(*layer.options.pad)[0], (*layer.options.pad)[1]};
    };
    if (step.op == "conv") {
      const auto& layer = weights.at(step.layer);
      // The step's activation overrides the layer's own, and an empty string means none.
      auto activation = option(step, "activation", layer.options.act.value_or(""));
      // The stride option here is conv2d's code, so the default "0" means stride 1. The depthwise
      // steps default to "1" because they pass the real stride.
      outputs.push_back(conv2d(x, layer.weights, &layer.biases, std::stoul(option(step, "stride", "0")),
                               activation.empty() ? std::nullopt : std::optional<std::string>(activation),
                               padding(layer)));
    } else if (step.op == "depthwise") {
      const auto& layer = weights.at(step.layer);
      outputs.push_back(depthwise(x, layer.weights, layer.biases, std::stoul(option(step, "stride", "1")),
                                  layer.options.act.value_or(""), padding(layer)));
    } else if (step.op == "resize") {
      auto sampling = option(step, "sampling", "half_pixel");
      outputs.push_back(resize(x, std::stoul(option(step, "height", "0")), std::stoul(option(step, "width", "0")),
                               sampling == "align_corners" ? ResizeSampling::AlignCorners
                               : sampling == "asymmetric"  ? ResizeSampling::Asymmetric
                                                           : ResizeSampling::HalfPixel));
    } else if (step.op == "depthwise_block") {
      const auto& dw = weights.at(step.layer);
      const auto& pw = weights.at(option(step, "pointwise", ""));
      // Both stages are rounded separately, because rounding only the final result would let the
      // intermediate keep full float precision. The options stored with the two layers are not
      // applied here.
      auto d = stored(depthwise(x, dw.weights, dw.biases, std::stoul(option(step, "stride", "1"))));
      auto p = stored(conv2d(d, pw.weights, &pw.biases, 0, std::nullopt));
      // The residual adds the block's input to its output, so it needs stride 1 and matching
      // channel counts.
      outputs.push_back(option(step, "residual", "false") == "true" ? elementwise(x, p, ElementwiseOp::Add) : p);
    } else if (step.op == "hwc_to_chw") {
      outputs.push_back(hwc_to_chw(x));
    } else if (step.op == "global_average_pool") {
      outputs.push_back(global_average_pool(x));
    } else if (step.op == "global_average_pool_hwc") {
      outputs.push_back(global_average_pool(hwc_to_chw(x)));
    } else if (step.op == "mul" || step.op == "add" || step.op == "sub") {
      ElementwiseOp op = step.op == "mul" ? ElementwiseOp::Mul : step.op == "add" ? ElementwiseOp::Add : ElementwiseOp::Sub;
      outputs.push_back(elementwise(x, get(step.inputs[1]), op));
    } else if (step.op == "resize_or_concat") {
      const auto& layer = weights.at(step.layer);
      // Convolution with relu, then doubling, rounded after each. A second input, if given, is
      // appended as extra channels and must already have the doubled size.
      auto up = stored(resize2x(stored(conv2d(x, layer.weights, &layer.biases, 0, std::string("relu")))));
      outputs.push_back(step.inputs.size() > 1 ? concat(up, get(step.inputs[1])) : up);
    }
    // Rounds the step's final result. Values that were already rounded inside the step do not
    // change again.
    outputs.back() = stored(std::move(outputs.back()));
  }
  return outputs.back();
}

// The element count comes from the tensor's shape, and elements are read as tightly packed. Types
// other than F16 are read as 32-bit floats.
HostTensor read(const platform::gpu::Device& device, const Tensor& tensor) {
  auto bytes = platform::gpu::testing::read_buffer(device, tensor.buffer);
  uint32_t n = 1;
  for (uint32_t d : tensor.shape) n *= d;
  HostTensor out = zeros(tensor.shape);
  for (uint32_t i = 0; i < n; ++i) {
    if (tensor.data_type == TensorDataType::F16) {
      uint16_t h;
      std::memcpy(&h, bytes.data() + 2 * i, 2);
      out.data[i] = half_to_float(h);
    } else {
      std::memcpy(&out.data[i], bytes.data() + 4 * i, 4);
    }
  }
  return out;
}

// The inverse of read, except that the count comes from the host values, not the tensor's shape,
// so the two should agree. Data is written from the start of the buffer.
void write(const platform::gpu::Queue& queue, const Tensor& tensor, const HostTensor& values) {
  std::vector<std::byte> bytes(values.data.size() * bytes_per_element(tensor.data_type));
  for (size_t i = 0; i < values.data.size(); ++i) {
    if (tensor.data_type == TensorDataType::F16) {
      uint16_t h = float_to_half(values.data[i]);
      std::memcpy(bytes.data() + 2 * i, &h, 2);
    } else {
      std::memcpy(bytes.data() + 4 * i, &values.data[i], 4);
    }
  }
  queue.write_buffer(tensor.buffer, 0, bytes);
}

}  // namespace gpu_inference::reference
