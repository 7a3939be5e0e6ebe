/*
 * Turns the JSON layer table and forward program into structs and back, uploads a weight blob as
 * named GPU tensors, and runs the network's composite layers as compute passes. load_weights fills
 * the weights and biases maps, which find_layer searches by layer name. The depthwise, resize and
 * concat passes share one ShaderResources: they take an output tensor from ctx, put the sizes in a
 * labelled uniform block, get a pipeline through ensure_kernel and dispatch. A tensor handed back
 * to ctx may be reused, so each give_back has to follow the last pass here that reads the tensor.
 */
#include "gpu_inference/model.hpp"

#include "internal.hpp"

#include "platform/json/json.hpp"

#include <cstring>

namespace gpu_inference {

namespace json_forms {
using namespace platform::json::describe;
// The descriptions sit in a nested namespace so that the using-directive for the describe helpers
// does not spill into gpu_inference. The using-declaration after that namespace is still needed:
// argument-dependent lookup on type_tag<T> searches T's namespace, and it would not look inside
// json_forms.
constexpr auto json_description(platform::json::type_tag<AnonymousLayerParameters>) {
  using R = AnonymousLayerParameters;
  return record<R>("AnonymousLayerParameters", field("layer_name", &R::layer_name), field("a", &R::a),
                   field("k", &R::k), field("l", &R::l), field("d", &R::d));
}
constexpr auto json_description(platform::json::type_tag<LayerOptions>) {
  using R = LayerOptions;
  return record<R>("LayerOptions", field("layer_name", &R::layer_name), field("pad", &R::pad), field("act", &R::act));
}
constexpr auto json_description(platform::json::type_tag<ProgramStep>) {
  using R = ProgramStep;
  return record<R>("ProgramStep", field("op", &R::op), field("layer", &R::layer), field("inputs", &R::inputs),
                   field("options", &R::options));
}
// The quoted names are the keys of the stored text, so renaming one changes which saved programs
// can be read, while renaming a member alone does not.
constexpr auto json_description(platform::json::type_tag<ForwardProgram>) {
  using R = ForwardProgram;
  return record<R>("ForwardProgram", field("input_height", &R::input_height), field("input_width", &R::input_width),
                   field("range_min", &R::range_min), field("range_max", &R::range_max),
                   field("output_height", &R::output_height), field("output_width", &R::output_width),
                   field("output_layer", &R::output_layer), field("steps", &R::steps));
}
}  // namespace json_forms
using json_forms::json_description;

using namespace detail;

platform::json::Result<std::vector<AnonymousLayerParameters>> AnonymousLayerParameters::deserialize(
    std::string_view text) {
  return platform::json::from_text<std::vector<AnonymousLayerParameters>>(text);
}

// load_model passes the layer table's own text here, so parameters and options are two readings of
// one document and meet again through layer_name.
platform::json::Result<std::vector<LayerOptions>> LayerOptions::deserialize(std::string_view text) {
  return platform::json::from_text<std::vector<LayerOptions>>(text);
}

std::string serialize_layers(const std::vector<AnonymousLayerParameters>& layers) {
  return platform::json::to_text(layers);
}

platform::json::Result<ForwardProgram> ForwardProgram::deserialize(std::string_view text) {
  return platform::json::from_text<ForwardProgram>(text);
}

std::string ForwardProgram::serialize() const { return platform::json::to_text(*this); }

// Splits one blob into a weights and a biases tensor per layer. Offsets and counts in the records
// are in values, not bytes, so type has to be the blob's element type. The first loop checks
// ranges and files the records by name before any tensor is created; a count that disagrees with
// its shape is found later, during the upload.
Result<LoadedWeights> load_weights(const gpu::Device& device, const gpu::Queue& queue,
                                   std::vector<AnonymousLayerParameters> layers, std::vector<std::byte> blob,
                                   TensorDataType type) {
  const uint64_t size = bytes_per_element(type);
  // The division drops a partial value at the end: 9 bytes of F16 count as 4 values.
  const uint64_t values = blob.size() / size;
  struct Layer {
    std::vector<uint32_t> shape;
    bool depthwise = false;
    uint64_t weights_at = 0, weights_count = 0, biases_at = 0, biases_count = 0;
  };
  // The map orders layers by name, so uploads do not follow blob order. That has no effect on the
  // result, because each layer carries its own offsets.
  std::map<std::string, Layer> filed;
  for (const auto& p : layers) {
    // Short records and ranges past the blob cannot hold the tensor's values.
    if (p.a.size() < 2 || p.k.size() < 2 || p.l.size() < 4) return NetworkError::data_size_mismatch();
    // In each pair index 0 is the count and index 1 the offset. The sum is taken in 64 bits
    // because an offset of 4294967295 plus a count of 2 would wrap to 1 in 32 bits and pass the
    // test.
    if (uint64_t{p.a[1]} + p.a[0] > values || uint64_t{p.k[1]} + p.k[0] > values) {
      return NetworkError::data_size_mismatch();
    }
    Layer layer;
    // A zero fourth dimension marks a depthwise layer. It is stored as 1, so {3, 3, 32, 0} becomes
    // {3, 3, 32, 1}; with the zero left in, the shape's element count could not match the 288
    // weights.
    layer.depthwise = p.l[3] == 0;
    layer.shape = layer.depthwise ? std::vector<uint32_t>{p.l[0], p.l[1], p.l[2], 1} : p.l;
    layer.weights_at = p.a[1];
    layer.weights_count = p.a[0];
    layer.biases_at = p.k[1];
    layer.biases_count = p.k[0];
    // A repeated layer name replaces the earlier record, so the last one in the table wins.
    filed[p.layer_name] = std::move(layer);
  }
  LoadedWeights loaded;
  // Creates one tensor of the given shape and fills it from `count` values starting at value `at`
  // of the blob.
  auto upload = [&](std::vector<uint32_t> shape, uint64_t at, uint64_t count) -> Result<TensorPtr> {
    auto created = Tensor::create(device, std::move(shape), type);
    if (!created) return std::move(created).error();
    auto tensor = std::make_shared<Tensor>(std::move(created).value());
    // This has to compare against the unpadded element count, so it comes before the count is
    // rounded up below.
    if (count != tensor->element_count) return NetworkError::data_size_mismatch();
    // Rounds up to a multiple of four so the data ends on a whole vec4: 30 values become 32. The
    // vector starts zeroed, so the two extra values are zero.
    uint64_t padded = (count + 3) / 4 * 4;
    std::vector<std::byte> data(padded * size);
    // The range check in the first loop keeps this copy inside the blob; offset and count become
    // bytes here.
    std::memcpy(data.data(), blob.data() + at * size, count * size);
    // From here on element_count includes the padding, while shape keeps the real dimensions.
    tensor->element_count = static_cast<uint32_t>(padded);
    queue.write_buffer(tensor->buffer, 0, data);
    return tensor;
  };
  for (const auto& [name, layer] : filed) {
    auto weights = upload(layer.shape, layer.weights_at, layer.weights_count);
    if (!weights) return std::move(weights).error();
    // There is one bias per output channel. That is dimension 2 for a depthwise layer, whose
    // stored dimension 3 is just the 1 put in above, and dimension 3 for the others.
    auto biases = upload({layer.depthwise ? layer.shape[2] : layer.shape[3]}, layer.biases_at, layer.biases_count);
    if (!biases) return std::move(biases).error();
    loaded.weights[name] = *weights;
    loaded.biases[name] = *biases;
  }
  return loaded;
}

namespace {

struct LayerTensors {
  TensorPtr weights;
  TensorPtr biases;
};

// Both tensors must be present. Weights are looked up first, so a layer that lacks both is
// reported as missing its weights.
Result<LayerTensors> find_layer(const LoadedWeights& network, const std::string& name) {
  auto w = network.weights.find(name);
  if (w == network.weights.end()) return NetworkError::shader_validation("Weights for layer '" + name + "' not found");
  auto b = network.biases.find(name);
  if (b == network.biases.end()) return NetworkError::shader_validation("Biases for layer '" + name + "' not found");
  return LayerTensors{w->second, b->second};
}

}  // namespace

// Looks the layer up by name and convolves with it. stride_code goes to conv2d_tiled unchanged; it
// is a code, not a pixel step, and the stride-1 pointwise layers pass 0.
Result<TensorPtr> run_conv_layer(const LoadedWeights& network, ShaderResources& ctx, const TensorPtr& input,
                                 const std::string& layer, std::optional<std::string> activation,
                                 uint32_t stride_code) {
  auto found = find_layer(network, layer);
  if (!found) return std::move(found).error();
  return conv2d_tiled(ctx, input, found->weights, found->biases, stride_code, activation);
}

namespace {

// Output pixels along a row one invocation of the row-blocked depthwise kernel computes.
constexpr uint32_t kDepthwiseRun = 4;

// The depthwise kernel for planes of a workgroup or more: one invocation per channel vector and
// run of kDepthwiseRun output pixels along a row, the channel vector fastest. Each input vector
// of the run's rows is read once for every output of the run it feeds and each weight once per
// run, with the kernel's size and stride fixed in the text so every tap is unrolled.
Result<CompiledKernel> build_depthwise_rows(const gpu::Device& device, TensorDataType type, uint32_t kh, uint32_t kw,
                                           uint32_t stride, const std::string& activation_text, bool residual,
                                           const std::string& label) {
  const bool f16 = type == TensorDataType::F16;
  // The order of these entries has to match the tensor list depthwise_layer binds: input, weights,
  // output, bias, then the residual if there is one.
  std::vector<IOVar> vars = {{"inputTensor", texel_array(type)},
                             {"kernelTensor", texel_array(type)},
                             {"outputTensor", vec4_array(type)},
                             {"biasTensor", texel_array(type)}};
  if (residual) vars.push_back({"residualTensor", texel_array(type)});
  auto decls = bind_group_decls(std::move(vars));
  if (!decls) return std::move(decls).error();
  // The uniform block takes the next binding after the tensors: 4 without a residual, 5 with one.
  uint32_t binding = static_cast<uint32_t>(decls->properties.size());
  std::string declarations = decls->text + uniform_decl(binding, "  uvec4 kernel_dims;\n  uvec4 input_dims;\n"
                                                                 "  uvec4 output_dims;\n  uvec4 params;\n");
  // The statements of one row of taps, unrolled: the row's weights, then each input column the
  // run reads, added into every output it feeds.
  std::string taps;
  // Weights are laid out by kernel row, then column, then channel vector, so one row of a kernel
  // kw wide is kw loads, c4 vectors apart.
  for (uint32_t col = 0; col < kw; ++col) {
    taps += "    vec4 w" + std::to_string(col) + " = kernelTensor_load((wRow * " + std::to_string(kw) + "u + " +
            std::to_string(col) + "u) * c4 + c);\n";
  }
  // With stride 2 and a kernel 3 wide, a run of 4 outputs reads 3 * 2 + 3 = 9 columns; with stride
  // 1 it reads 6.
  const uint32_t span = (kDepthwiseRun - 1) * stride + kw;  // input columns a run reads
  for (uint32_t t = 0; t < span; ++t) {
    std::string x = "x" + std::to_string(t), tt = std::to_string(t) + "u";
    // The column is unsigned, so one left of the image wraps to a huge number, fails the test and
    // yields zero padding just like one past the right edge.
    taps += "    vec4 " + x + " = col0 * S + " + tt + " - UNIFORMS.params.z < in_dims.y ? inputTensor_load(first + " + tt +
            " * in_dims.z) : vec4(0.0);\n";
    // Output j covers input columns j * stride to j * stride + kw - 1. For stride 2 and width 3,
    // column 4 feeds output 1 through w2 and output 2 through w0, and outputs 0 and 3 skip it.
    for (uint32_t j = 0; j < kDepthwiseRun; ++j) {
      if (t < j * stride || t - j * stride >= kw) continue;
      taps += "    acc[" + std::to_string(j) + "] += " + x + " * w" + std::to_string(t - j * stride) + ";\n";
    }
  }
  // `first` may wrap below zero under left padding, but adding t rows of channel vectors wraps it
  // back: at row 0, column 0 with padding 1, t = 1 lands on c. The brace after the taps closes the
  // kernel-row loop, so the bias is added once per output. The break trims the last run: a row of
  // 10 has runs at 0, 4 and 8, and the last stores two pixels. The residual is added after the
  // activation and is therefore not clamped by it.
  std::string body = row_run_head(kDepthwiseRun, kh, stride) + R"(    uint first = (inputRow * in_dims.y + col0 * S - UNIFORMS.params.z) * in_dims.z + c;
)" + taps + R"(  }
  vec4 bias = biasTensor_load(c);
  for (uint j = 0u; j < R; ++j) {
    uint col = col0 + j;
    if (col >= out_dims.y) break;
    vec4 outputValue = acc[j] + bias;
    uint writeIndex = (row * out_dims.y + col) * c4 + c;
)" + activation_text +
                     (residual ? round_half(f16, "outputValue") + "    outputValue += residualTensor_load(writeIndex);\n"
                               : std::string()) +
                     "    outputTensor_store(writeIndex, outputValue);\n  }\n";
  // The 64 invocations per workgroup given here are the 64 that depthwise_layer divides its
  // invocation count by; the two have to change together.
  auto text = wgsl_index_helpers(64, 1, 1, f16, declarations, body);
  return CompiledKernel{create_compute_pipeline(device, text, label), binding, std::move(decls->properties)};
}

}  // namespace

// Convolves each channel with its own square filter, adds the bias, applies the activation and
// optionally adds a residual in the same pass. The output is ceil(h / stride) by ceil(w / stride).
// Larger planes use the row-blocked kernel, the rest a per-pixel one. The caller keeps input and
// residual and receives the output; if a pass fails, the output goes back to ctx first.
Result<TensorPtr> depthwise_layer(ShaderResources& ctx, const TensorPtr& input, const TensorPtr& weights,
                                  const TensorPtr& bias, uint32_t stride, const std::string& activation,
                                  std::optional<Padding> pad, const TensorPtr& residual) {
  if (input->shape.size() != 3 || weights->shape.size() != 4) {
    return NetworkError::shader_runtime("Input tensor must have 3 dimensions and kernel tensor must have 4 dimensions");
  }
  if (weights->shape[0] != weights->shape[1]) return NetworkError::shader_runtime("Kernel must be square");
  if (bias->shape.size() != 1 || bias->shape[0] != weights->shape[2]) {
    return NetworkError::shader_runtime(
        "Bias tensor must have 1 dimension and the same number of channels as the kernel");
  }
  // An empty name and "none" both mean no activation and produce empty shader text; an unknown
  // name's error is returned before anything is taken from ctx.
  bool activated = !activation.empty() && activation != "none";
  auto activation_text = activated ? wgsl_activation(activation, "outputValue") : Result<std::string>(std::string());
  if (!activation_text) return std::move(activation_text).error();
  // A stride of 0 is treated as 1, since the output size is a division by the stride.
  stride = std::max(stride, 1u);
  uint32_t h = input->shape[0], w = input->shape[1];
  uint32_t ho = ceil_div(h, stride), wo = ceil_div(w, stride), c = bias->shape[0];
  uint32_t kh = weights->shape[0], kw = weights->shape[1];
  // The default centres the kernel: 1 for a 3 × 3 kernel, 2 for a 5 × 5. A layer's own padding can
  // shift the window, which matters for strides above 1.
  Padding padding = pad.value_or(Padding{kh / 2, kw / 2});
  // The first axis walks output rows and the second walks columns times channel vectors. A
  // single-pixel output therefore needs no row or column grouping, and a one-column output with a
  // one-row kernel puts all 64 invocations on the channel axis.
  uint32_t wx = 8, wy = 8, wz = 1;
  if (ho == 1 && wo == 1) {
    wx = wy = 1;
  } else if (wo == 1 && kh == 1) {
    wx = 1;
    wy = 64;
  }
  // The shaders read the residual at the index they write, so a broadcastable but different shape
  // will not do.
  if (residual && residual->shape != std::vector<uint32_t>{ho, wo, c}) {
    return NetworkError::shader_runtime("The residual must have the output's shape");
  }
  // The output is taken before the labels are built because its label is part of the uniform
  // block's label.
  auto taken = ctx.take({ho, wo, c}, input->data_type);
  if (!taken) return std::move(taken).error();
  TensorPtr output = *taken;
  const bool f16 = input->data_type == TensorDataType::F16;
  std::string t = type_name(input->data_type);
  // The label names what is fixed in the shader text. Kernel size is absent because the per-pixel
  // shader reads it from kernel_dims, whereas rows_label below includes it because there the taps
  // are unrolled. Padding is in neither, as both shaders read it from params.
  std::string kernel_label = "depthwise_2d_" + t + "_true_" + std::to_string(stride) + "_" + (activated ? activation : "none") + "_" +
                             std::to_string(wx) + "_" + std::to_string(wy) + "_" + std::to_string(wz) +
                             (residual ? "_residual" : "");
  std::string uniform_label = "Depthwise2D_" + input->label + "_" + output->label + "_" + weights->label + "_" +
                              std::to_string(stride) + "_pad_" + std::to_string(padding.top) + "_" +
                              std::to_string(padding.left);
  uint32_t c4 = ceil_div(c, 4);
  // Four uvec4s in the order both shaders declare them: kernel_dims, input_dims, output_dims,
  // params. Channels are counted in vec4s, so 32 channels are stored as 8. The params hold stride,
  // top padding and left padding.
  uint32_t block[16] = {kh, kw, ceil_div(weights->shape[2], 4), 1, h, w, ceil_div(input->shape[2], 4), 0,
                        ho, wo, c4, 0, stride, padding.top, padding.left, 0};
  ensure_uniform(ctx, uniform_label, block);
  std::vector<TensorPtr> tensors = {input, weights, output, bias};
  if (residual) tensors.push_back(residual);
  // A 16 × 4 output qualifies; 7 × 7 has too few pixels, and 64 × 1 is narrower than one run.
  if (ho * wo >= 64 && wo >= kDepthwiseRun) {
    std::string rows_label = "depthwise_rows_" + t + "_" + std::to_string(kh) + "x" + std::to_string(kw) + "_" +
                             std::to_string(stride) + "_" + (activated ? activation : "none") +
                             (residual ? "_residual" : "");
    auto built = ensure_kernel(ctx, rows_label, [&] {
      return build_depthwise_rows(ctx.device, input->data_type, kh, kw, stride, *activation_text, residual != nullptr,
                                  rows_label);
    });
    // One invocation handles one run of one channel vector. A 16 × 16 output with 32 channels has
    // 16 * 4 * 8 = 512 invocations, hence 8 workgroups.
    Status ran = built ? run_compute_pass(ctx, tensors, {ceil_div(ho * ceil_div(wo, kDepthwiseRun) * c4, 64), 1, 1},
                                          rows_label, uniform_label)
                       : std::move(built).error();
    if (!ran) {
      ctx.give_back(output);
      return std::move(ran).error();
    }
    return output;
  }
  // The per-pixel kernel: each invocation computes one output vec4 by looping over the whole
  // filter, with the kernel size taken from the uniform block.
  auto built = ensure_kernel(ctx, kernel_label, [&]() -> Result<CompiledKernel> {
    std::vector<IOVar> vars = {{"inputTensor", texel_array(input->data_type)},
                               {"kernelTensor", texel_array(weights->data_type)},
                               {"outputTensor", vec4_array(input->data_type)},
                               {"biasTensor", texel_array(bias->data_type)}};
    if (residual) vars.push_back({"residualTensor", texel_array(input->data_type)});
    auto decls = bind_group_decls(std::move(vars));
    if (!decls) return std::move(decls).error();
    uint32_t binding = static_cast<uint32_t>(decls->properties.size());
    std::string declarations = decls->text + uniform_decl(binding, "  uvec4 kernel_dims;\n  uvec4 input_dims;\n"
                                                                   "  uvec4 output_dims;\n  uvec4 params;\n");
    // Workgroup counts are rounded up, so some invocations fall past the output; the test on
    // writeIndex at the end keeps them from storing.
    std::string body = R"(
  uint writeIndex = global2DIndex(UNIFORMS.output_dims.xyz);
  uvec3 writeCoords = indexCoord3D(writeIndex, UNIFORMS.output_dims.xyz);
)" + std::string(stride > 1 ? "  uvec2 inputCoords = writeCoords.xy * UNIFORMS.params.x;\n"
                            : "  uvec2 inputCoords = writeCoords.xy;\n") +
                       R"(  vec4 outputValue = vec4(0.0);
  uint kh = UNIFORMS.kernel_dims.x, kw = UNIFORMS.kernel_dims.y;
  for (uint wRow = 0u; wRow < kh; ++wRow) {
    for (uint wCol = 0u; wCol < kw; ++wCol) {
      // Before the start the unsigned coordinate wraps and fails the test: zero padding.
      uint inputRow = inputCoords.x + wRow - UNIFORMS.params.y;
      uint inputCol = inputCoords.y + wCol - UNIFORMS.params.z;
      if (inputRow < UNIFORMS.input_dims.x && inputCol < UNIFORMS.input_dims.y) {
        outputValue += inputTensor_load(coord3DIndex(uvec3(inputRow, inputCol, writeCoords.z), UNIFORMS.input_dims.xyz)) *
                       kernelTensor_load(coord4DIndex(uvec4(wRow, wCol, 0u, writeCoords.z), UNIFORMS.kernel_dims));
      }
    }
  }
  outputValue += biasTensor_load(writeCoords.z);
)" + *activation_text +
                       (residual ? round_half(f16, "outputValue") + "  outputValue += residualTensor_load(writeIndex);\n"
                                 : std::string()) +
                       R"(  if (writeIndex < UNIFORMS.output_dims.x * UNIFORMS.output_dims.y * UNIFORMS.output_dims.z) {
    outputTensor_store(writeIndex, outputValue);
  }
)";
    auto text = wgsl_index_helpers(wx, wy, wz, f16, declarations, body);
    return CompiledKernel{create_compute_pipeline(ctx.device, text, kernel_label), binding,
                          std::move(decls->properties)};
  });
  if (!built) {
    ctx.give_back(output);
    return std::move(built).error();
  }
  // Dividing by 4 * wy turns channels into vec4s and vec4s into workgroups: 7 columns of 32
  // channels make 56 vectors, or 7 groups of 8.
  auto ran = run_compute_pass(ctx, tensors, {ceil_div(ho, wx), ceil_div(wo * c, 4 * wy), 1}, kernel_label,
                              uniform_label);
  if (!ran) {
    ctx.give_back(output);
    return std::move(ran).error();
  }
  return output;
}

// A depthwise layer with relu6, then a pointwise layer without activation, then optionally the
// input added back. With release_input set, the input is handed back here, so the caller must drop
// its own reference and not give it back again.
Result<TensorPtr> depthwise_conv2d(const LoadedWeights& network, ShaderResources& ctx, TensorPtr input,
                                   const std::string& depthwise_layer_name, const std::string& pointwise_layer,
                                   const DepthwiseBlockOptions& options) {
  auto found = find_layer(network, depthwise_layer_name);
  if (!found) return std::move(found).error();
  auto depthwise = depthwise_layer(ctx, input, found->weights, found->biases, options.stride, "relu6");
  if (!depthwise) return std::move(depthwise).error();
  TensorPtr output = *depthwise;
  // Without a residual the depthwise pass was the input's last reader here. With one, the input
  // has to survive until the sum below.
  if (!options.residual && options.release_input) ctx.tensor_pool.insert_by_shape(input);
  auto pointwise = run_conv_layer(network, ctx, output, pointwise_layer, std::nullopt, 0);
  if (!pointwise) return std::move(pointwise).error();
  // The depthwise output is private to this function and was last read by the pointwise pass.
  ctx.give_back(output);
  if (!options.residual) return *pointwise;
  auto sum = elementwise(ctx, input, *pointwise, ElementwiseOp::Add);
  if (!sum) return std::move(sum).error();
  if (options.release_input) ctx.give_back(input);
  ctx.give_back(*pointwise);
  return *sum;
}

namespace {

// Builds the shader that writes each output vec4 as a weighted sum of four input pixels. The
// sampling mode comes from the uniform block, so one kernel per data type covers all modes.
Result<CompiledKernel> build_resize(const gpu::Device& device, TensorDataType type, const std::string& label) {
  auto decls = bind_group_decls({{"a", texel_array(type)}, {"c", vec4_array(type)}});
  if (!decls) return std::move(decls).error();
  uint32_t binding = static_cast<uint32_t>(decls->properties.size());
  // resize_taps yields pixel positions within the plane; multiplying by the vectors per pixel and
  // adding the channel vector gives the buffer index. Pixel 5 with 8 vectors per pixel and channel
  // vector 2 is index 42.
  std::string declarations = decls->text + uniform_decl(binding, "  uvec4 i_s;\n  uvec4 o_s;\n") + resize_taps_glsl();
  // i_s.w is the sampling.
  std::string body = R"(
  uvec4 o_s = UNIFORMS.o_s;
  uint i = GlobalID.x * (o_s.y * o_s.z) + GlobalID.y;
  uvec3 o = indexCoord3D(i, o_s.xyz);
  uvec3 q = UNIFORMS.i_s.xyz;
  ResizeTaps taps = resize_taps(o.xy, q.xy, o_s.xy, UNIFORMS.i_s.w);
  uvec4 at = taps.pixels * q.z + o.z;
  vec4 value = a_load(at.x) * taps.weights.x + a_load(at.y) * taps.weights.y + a_load(at.z) * taps.weights.z +
               a_load(at.w) * taps.weights.w;
  if (o.x < o_s.x && o.y < o_s.y && o.z < o_s.z) c_store(i, value);
)";
  auto text = wgsl_index_helpers(8, 8, 1, type == TensorDataType::F16, declarations, body);
  return CompiledKernel{create_compute_pipeline(device, text, label), binding, std::move(decls->properties)};
}

}  // namespace

// Resizes a height, width, channels tensor to an explicit size. The input stays with the caller
// and the result is a tensor taken from ctx.
Result<TensorPtr> resize_bilinear(ShaderResources& ctx, const TensorPtr& input, uint32_t height, uint32_t width,
                                  ResizeSampling sampling) {
  if (input->shape.size() != 3) return NetworkError::shader_runtime("Input tensor must have 3 dimensions");
  uint32_t h = input->shape[0], w = input->shape[1], c = input->shape[2];
  // The shader copies whole vec4s, so a partly filled last vector is refused.
  if (c % 4 != 0) return NetworkError::shader_runtime("Input tensor channels must be divisible by 4");
  // A resize step that lacks its height or width option arrives here as 0.
  if (height == 0 || width == 0) return NetworkError::shader_runtime("Resize to an empty size");
  TensorDataType type = input->data_type;
  auto taken = ctx.take({height, width, c}, type);
  if (!taken) return std::move(taken).error();
  TensorPtr up = *taken;
  std::string resize_label = "resize_2d_" + std::string(type_name(type));
  // The mode is part of the uniform data, so modes other than HalfPixel add their number to the
  // label to keep blocks for the same two tensors apart.
  std::string resize_uniform = "Resize_2D_" + input->label + "_" + up->label +
                               (sampling == ResizeSampling::HalfPixel ? "" : "_" + std::to_string(static_cast<int>(sampling)));
  uint32_t resize_block[8] = {h, w, c / 4, static_cast<uint32_t>(sampling), height, width, c / 4, 1};
  ensure_uniform(ctx, resize_uniform, resize_block);
  auto built = ensure_kernel(ctx, resize_label, [&] { return build_resize(ctx.device, type, resize_label); });
  if (!built) return std::move(built).error();
  // Rows are on the first axis, columns times channel vectors on the second: a 32 × 32 output with
  // 112 channels needs 4 by 28 * 32 / 8 = 112 workgroups.
  auto ran = run_compute_pass(ctx, {input, up}, {ceil_div(height, 8), ceil_div((c / 4) * width, 8), 1}, resize_label,
                              resize_uniform);
  if (!ran) return std::move(ran).error();
  return up;
}

// One decoder stage: convolve with relu, double the height and width, and append `kept` along the
// channels. A null `kept` ends the stage after the resize. On success input and kept have both
// been given back, so the caller must clear its references to them.
Result<TensorPtr> resize_or_concat(const LoadedWeights& network, ShaderResources& ctx, TensorPtr input,
                                   TensorPtr kept, const std::string& layer) {
  auto found = find_layer(network, layer);
  if (!found) return std::move(found).error();
  auto feature_result = conv2d_tiled(ctx, input, found->weights, found->biases, 0, std::string("relu"));
  if (!feature_result) return std::move(feature_result).error();
  TensorPtr feature = *feature_result;
  ctx.give_back(input);
  if (feature->shape.size() != 3) return NetworkError::shader_runtime("Input tensor must have 3 dimensions");
  uint32_t h = feature->shape[0], w = feature->shape[1], c = feature->shape[2];
  if (c % 4 != 0) return NetworkError::shader_runtime("Input tensor channels must be divisible by 4");
  TensorDataType type = feature->data_type;
  std::string t = type_name(type);
  auto resized = resize_bilinear(ctx, feature, 2 * h, 2 * w, ResizeSampling::HalfPixel);
  if (!resized) return std::move(resized).error();
  TensorPtr up = *resized;
  ctx.give_back(feature);
  // Without a tensor to append, the upsampled feature map is itself the result and stays taken
  // from ctx.
  if (!kept) return up;
  if (c % 4 != 0 || kept->shape.back() % 4 != 0) {
    return NetworkError::shader_runtime("Tensor channels must be divisible by 4");
  }
  if (kept->data_type != type) return NetworkError::shader_runtime("Tensor data types do not match");
  if (kept->shape.size() != 3) return NetworkError::shader_runtime("Tensor shapes must be 3D");
  // `kept` must already have the doubled size: a 16 × 16 feature map needs a 32 × 32 partner.
  if (kept->shape[0] != 2 * h || kept->shape[1] != 2 * w) {
    return NetworkError::shader_runtime("Tensor shapes do not match");
  }
  uint32_t cs = kept->shape[2];
  std::string concat_label = "concat_2d_" + t;
  auto concat_built = ensure_kernel(ctx, concat_label, [&] { return build_concat_kernel(ctx.device, type, concat_label); });
  if (!concat_built) return std::move(concat_built).error();
  auto out_taken = ctx.take({2 * h, 2 * w, c + cs}, type);
  if (!out_taken) return std::move(out_taken).error();
  TensorPtr output = *out_taken;
  // Vec4s per output pixel; 112 channels from each source give 28 + 28 = 56.
  uint32_t groups = c / 4 + cs / 4;
  // Writes one source into the output's channel vectors starting at `first`. Both passes share the
  // kernel and differ in source and uniform block; total and start are in the label so the two
  // blocks stay distinct.
  auto copy = [&](const TensorPtr& source, uint32_t source_groups, uint32_t first) -> Status {
    std::string label = "Concat_2D_" + up->label + "_" + std::to_string(groups) + "_" + std::to_string(first);
    uint32_t block[8] = {2 * h, 2 * w, source_groups, 0, 2 * h, 2 * w, groups, first};
    ensure_uniform(ctx, label, block);
    // 4 * h * w is the pixel count of the doubled plane. With h = w = 16 and 28 vectors per pixel
    // that is 114688 values, or 448 workgroups of 256 values each.
    return run_compute_pass(ctx, {source, output}, {ceil_div(4 * h * w * source_groups * 4, 256), 1, 1},
                            concat_label, label);
  };
  // The upsampled channels come first and the kept ones follow at vector c / 4. The next layer's
  // weights depend on that order.
  auto first = copy(up, c / 4, 0);
  if (!first) return std::move(first).error();
  auto second = copy(kept, cs / 4, c / 4);
  if (!second) return std::move(second).error();
  // Both sources are held until both copies have been issued.
  ctx.give_back(up);
  ctx.give_back(kept);
  return output;
}

}  // namespace gpu_inference
