/*
 * Averages every channel of an image tensor over its pixels on the GPU and runs the averages
 * through one or two dense layers, giving a 1 x 1 tensor. squeeze_excite checks the shapes, then
 * writes one kernel whose phases, pooling first and a dense_phase per layer after it, hand vectors
 * on through workgroup memory with a barrier between them. Large planes are pooled by several
 * workgroups that meet in a scratch buffer, and the last one done runs the dense phases alone.
 * Output and scratch tensors are taken from ctx, so each failure after that has to give them back.
 */
#include "gpu_inference/layers.hpp"

#include "internal.hpp"

#include <algorithm>

namespace gpu_inference {

using namespace detail;

namespace {

// Local size of the kernel and length of `partial`. In each phase one invocation makes one output
// vector, so no width may exceed this many vectors.
constexpr uint32_t kLanes = 64;

// Workgroups that share the pooling of a plane: one per 512 pixels from 4096 pixels on, at most
// 32; below that one workgroup pools alone.
uint32_t pooling_groups(uint32_t plane) { return plane < 4096 ? 1 : std::min(plane / 512, 32u); }

// Phase `n` of the kernel: invocation i < outputs computes output vector i of dense layer n from
// the `from` vectors in workgroup memory, into workgroup memory `to` or the output tensor.
std::string dense_phase(uint32_t n, uint32_t inputs, uint32_t outputs, const std::string& from, const std::string& to,
                        const std::string& activation, bool f16) {
  // Weights lie in rows, one per input channel, each `outputs` vectors long, so the four channels
  // of x are a row apart. With 3 outputs, n = 1 and lid = 2, k is 4 * 1 * 3 + 2 = 14 and x.y uses
  // vector 17, which is row 5, column 2.
  std::string w = "w" + std::to_string(n), b = "b" + std::to_string(n), o = std::to_string(outputs) + "u";
  std::string text = "  if (lid < " + o + ") {\n    vec4 output_value = " + b + "_load(lid);\n    for (uint n = 0u; n < " +
                     std::to_string(inputs) + "u; ++n) {\n      vec4 x = " + from + "[n];\n      uint k = 4u * n * " +
                     o + " + lid;\n      output_value += x.x * " + w + "_load(k) + x.y * " + w + "_load(k + " + o +
                     ") + x.z * " + w + "_load(k + 2u * " + o + ") + x.w * " + w + "_load(k + 3u * " + o + ");\n    }\n" +
                     activation;
  // An empty `to` marks the last layer. A hidden layer is rounded to half here for F16, because
  // workgroup memory holds full floats.
  text += to.empty() ? "    output_tensor_store(lid, output_value);\n" : round_half(f16, "output_value") + "    " + to + "[lid] = output_value;\n";
  // The barrier stands outside the if, so invocations without an output reach it too. The next
  // phase may then read `to` in full.
  return text + "  }\n  barrier();\n";
}

}  // namespace

Result<TensorPtr> squeeze_excite(ShaderResources& ctx, const TensorPtr& input, const std::vector<DenseLayer>& layers,
                                 const TensorPtr& addend) {
  if (input->shape.size() != 3 || input->shape[2] % 4 != 0) {
    return NetworkError::shader_runtime("Input tensor must have 3 dimensions and channels divisible by 4");
  }
  if (addend && addend->shape != input->shape) return NetworkError::shader_runtime("The addend must have the input's shape");
  if (layers.empty() || layers.size() > 2) return NetworkError::shader_runtime("A squeeze-excite head has 1 or 2 layers");
  const uint32_t plane = input->shape[0] * input->shape[1];
  // Widths count vectors of four channels: widths[0] is the input and widths[i + 1] the output of
  // layer i. Layers 96 to 24 to 96 channels give {24, 6, 24}.
  std::vector<uint32_t> widths = {input->shape[2] / 4};
  for (const auto& layer : layers) {
    const auto& s = layer.weights->shape;
    // Comparing with widths.back() chains the layers: the first must accept the input's channels
    // and the second the first one's outputs.
    if (s.size() != 4 || s[0] != 1 || s[1] != 1 || s[2] != 4 * widths.back() || s[3] % 4 != 0 ||
        layer.bias->shape != std::vector<uint32_t>{s[3]}) {
      return NetworkError::shader_runtime("Squeeze-excite layers must be 1 x 1 over the previous width");
    }
    widths.push_back(s[3] / 4);
  }
  for (uint32_t width : widths) {
    if (width > kLanes) return NetworkError::shader_runtime("Squeeze-excite widths must be at most 256 channels");
  }
  const bool f16 = input->data_type == TensorDataType::F16;
  std::string kernel_label = "squeeze_excite_" + std::string(type_name(input->data_type)) + "_" + std::to_string(plane);
  std::vector<std::string> activations;
  // A missing activation and "none" both add no code and get the same label, so they share a
  // kernel.
  for (size_t i = 0; i < layers.size(); ++i) {
    kernel_label += "_" + std::to_string(4 * widths[i + 1]) + "_" + layers[i].activation.value_or("none");
    auto code = layers[i].activation && *layers[i].activation != "none"
                    ? wgsl_activation(*layers[i].activation, "output_value")
                    : Result<std::string>(std::string());
    if (!code) return std::move(code).error();
    activations.push_back(*code);
  }
  const uint32_t groups = pooling_groups(plane);
  // Kernels are registered by label, so whatever changes the text must show in it. Height and
  // width enter only as their product: 8 x 8 and 4 x 16 inputs can use the same kernel.
  kernel_label += "_from_" + std::to_string(4 * widths[0]) + (addend ? "_added" : "") + "_groups_" +
                  std::to_string(groups);
  auto built = ensure_kernel(ctx, kernel_label, [&]() -> Result<CompiledKernel> {
    // Bindings follow this order, and the tensors passed to run_compute_pass below must keep it:
    // input, output, addend if present, weights and bias of each layer, then the scratch buffer.
    std::vector<IOVar> vars = {{"input_tensor", texel_array(input->data_type)},
                               {"output_tensor", vec4_array(input->data_type)}};
    if (addend) vars.push_back({"addend_tensor", texel_array(input->data_type)});
    for (size_t i = 0; i < layers.size(); ++i) {
      vars.push_back({"w" + std::to_string(i), texel_array(input->data_type)});
      vars.push_back({"b" + std::to_string(i), texel_array(input->data_type)});
    }
    auto decls = bind_group_decls(std::move(vars));
    if (!decls) return std::move(decls).error();
    const std::string c4 = std::to_string(widths[0]) + "u";
    std::string declarations = decls->text + "shared vec4 partial[" + std::to_string(kLanes) + "];\nshared vec4 pooled[" +
                               std::to_string(widths[0]) + "];\nshared vec4 hidden[" + std::to_string(widths[1]) + "];\n";
    if (groups > 1) {
      // Each workgroup's sums as float bits, then the count of workgroups done.
      uint32_t binding = static_cast<uint32_t>(decls->properties.size());
      // The scratch buffer takes the next free binding and is declared by hand. It is coherent
      // because workgroups read each other's sums from it.
      decls->properties.push_back({"shares", "array<u32>", binding, 0});
      declarations += "layout(std430, binding = " + std::to_string(binding) +
                      ") coherent buffer shares_block { uint shares[]; };\nshared bool last_group;\n";
    }
    // Invocation i sums channel vector i % C4 over every (64 / C4)-th pixel of the workgroup's
    // share from i / C4; the first C4 invocations add those partial sums up. With several
    // workgroups each stores its sums and the last one done adds them up in workgroup order.
    // With an addend each pooled value is the sum of the two, rounded as stored.
    std::string value = addend ? "      vec4 v = input_tensor_load(i) + addend_tensor_load(i);\n" + round_half(f16, "v")
                               : "      vec4 v = input_tensor_load(i);\n";
    // Rounding the share up leaves no pixel out, and the min on `end` trims the last share. A
    // plane of 5000 has 9 workgroups of 556 pixels; the last starts at 4448 and stops at 5000.
    const std::string share = std::to_string(ceil_div(plane, groups)) + "u", g = std::to_string(groups) + "u";
    // With 96 input channels C4 is 24 and lanes is 64 / 24 = 2: invocation 30 sums vector 6 over
    // every second pixel from the second one on. Invocations 48 to 63 have no lane and store zero.
    std::string body = "  uint lid = localIndex;\n  const uint lanes = " + std::to_string(kLanes) + "u / " + c4 +
                       ";\n  uint begin = workgpID.x * " + share + ", end = min(begin + " + share + ", " +
                       std::to_string(plane) + "u);\n  vec4 sum = vec4(0.0);\n  if (lid / " + c4 +
                       " < lanes) {\n    for (uint p = begin + lid / " + c4 + "; p < end; p += lanes) {\n      uint i = p * " +
                       c4 + " + lid % " + c4 + ";\n" + value +
                       "      sum += v;\n    }\n  }\n  partial[lid] = sum;\n  barrier();\n  if (lid < " + c4 +
                       ") {\n    vec4 output_value = vec4(0.0);\n    for (uint l = 0u; l < lanes; ++l) output_value += "
                       "partial[l * " + c4 + " + lid];\n";
    if (groups > 1) {
      // The sums must be visible before the count rises, hence the buffer barrier ahead of
      // atomicAdd. That returns the old count, so the workgroup reading groups - 1 is last.
      // last_group is shared so that all 64 invocations leave or stay together, as the later
      // barriers need. The text ends inside an open if, just as the single-workgroup text does.
      body += "    uvec4 bits = floatBitsToUint(output_value);\n    uint at = 4u * (workgpID.x * " + c4 +
              " + lid);\n    shares[at] = bits.x;\n    shares[at + 1u] = bits.y;\n    shares[at + 2u] = bits.z;\n"
              "    shares[at + 3u] = bits.w;\n  }\n  memoryBarrierBuffer();\n  barrier();\n"
              "  if (lid == 0u) last_group = atomicAdd(shares[4u * " + g + " * " + c4 + "], 1u) == " + g +
              " - 1u;\n  barrier();\n  if (!last_group) return;\n  memoryBarrierBuffer();\n  if (lid < " + c4 +
              ") {\n    vec4 output_value = vec4(0.0);\n    for (uint k = 0u; k < " + g +
              "; ++k) {\n      uint at = 4u * (k * " + c4 + " + lid);\n"
              "      output_value += uintBitsToFloat(uvec4(shares[at], shares[at + 1u], shares[at + 2u], shares[at + 3u]));\n"
              "    }\n";
    }
    // Dividing once by the whole plane, after all sums are joined, keeps a shorter last share from
    // weighing too much.
    body += "    output_value /= float(" + std::to_string(plane) + ");\n" + round_half(f16, "output_value") +
            "    pooled[lid] = output_value;\n  }\n  barrier();\n";
    body += dense_phase(0, widths[0], widths[1], "pooled", layers.size() == 2 ? "hidden" : "", activations[0], f16);
    if (layers.size() == 2) body += dense_phase(1, widths[1], widths[2], "hidden", "", activations[1], f16);
    auto text = wgsl_index_helpers(kLanes, 1, 1, f16, declarations, body);
    return CompiledKernel{create_compute_pipeline(ctx.device, text, kernel_label),
                          static_cast<uint32_t>(decls->properties.size()), std::move(decls->properties)};
  });
  if (!built) return std::move(built).error();
  auto taken = ctx.take({1, 1, 4 * widths.back()}, input->data_type);
  if (!taken) return std::move(taken).error();
  TensorPtr output = *taken;
  std::vector<TensorPtr> tensors = {input, output};
  if (addend) tensors.push_back(addend);
  for (const auto& layer : layers) {
    tensors.push_back(layer.weights);
    tensors.push_back(layer.bias);
  }
  TensorPtr shares;
  // With 8 workgroups and 4 vectors the sums fill words 0 to 127 and the count is word 128, at
  // byte 512.
  if (groups > 1) {
    // Four words per channel vector and workgroup, then the count, which starts at zero.
    const uint32_t count_at = 4 * groups * widths[0];
    auto scratch = ctx.take({count_at + 1}, TensorDataType::U32);
    if (!scratch) {
      // From here on the output is already taken, so an early return must hand it back.
      ctx.give_back(output);
      return std::move(scratch).error();
    }
    shares = *scratch;
    const uint32_t zero = 0;
    // A pooled tensor comes back with its old contents. The sums are overwritten before they are
    // read, but a stale count would keep any workgroup from seeing itself as the last.
    ctx.queue.write_buffer(shares->buffer, uint64_t{count_at} * 4, gpu::as_bytes_of(zero));
    tensors.push_back(shares);
  }
  auto ran = run_compute_pass(ctx, tensors, {groups, 1, 1}, kernel_label, "");
  // The scratch buffer goes back whether or not the pass succeeded; the output goes back only on
  // failure.
  if (shares) ctx.give_back(shares);
  if (!ran) {
    ctx.give_back(output);
    return std::move(ran).error();
  }
  return output;
}

}  // namespace gpu_inference
