/*
 * Runs single tensor operations on the GPU: a layout change, average pooling, per-element
 * arithmetic, and writing a result into a texture. The tensor operations check shapes, take an
 * output from ctx, fill a uniform block, make sure their kernel exists, and pass tensors and
 * labels to run_compute_pass. Kernels are kept under a label and shared between calls, so values
 * that differ between calls travel in the uniform block or become part of the label. The two
 * output functions check the pipeline map and record their pass themselves, because they bind a
 * texture next to the tensor.
 */
#include "gpu_inference/layers.hpp"

#include "internal.hpp"

namespace gpu_inference {

using namespace detail;

const char* op_name(ElementwiseOp op) {
  switch (op) {
    case ElementwiseOp::Add: return "Add";
    case ElementwiseOp::Sub: return "Sub";
    case ElementwiseOp::Mul: return "Mul";
  }
  // Reached only for a value that matches no enumerator.
  return "Add";
}

// Reorders an (H, W, C) tensor, read as vec4s of four channels, into (C, H, W) written as single
// scalars. Each invocation loads one vec4 and scatters its lanes over four consecutive planes. C
// must be a multiple of 4, because each lane is treated as a real channel.
Result<TensorPtr> hwc_to_chw(ShaderResources& ctx, const TensorPtr& input) {
  if (input->shape.size() != 3) return NetworkError::shader_runtime("Input tensor must have 3 dimensions");
  uint32_t h = input->shape[0], w = input->shape[1], c = input->shape[2];
  if (c % 4 != 0) return NetworkError::shader_runtime("Input tensor channels must be divisible by 4");
  auto taken = ctx.take({c, h, w}, input->data_type);
  if (!taken) return std::move(taken).error();
  TensorPtr output = *taken;
  std::string t = type_name(input->data_type);
  std::string kernel_label = "hwc2chw_" + t, uniform_label = "HWC2CHW_" + output->label;
  uint32_t block[4] = {h, w, ceil_div(c, 4), 1};
  ensure_uniform(ctx, uniform_label, block);
  auto built = ensure_kernel(ctx, kernel_label, [&]() -> Result<CompiledKernel> {
    // The output is declared scalar because the lanes of one vec4 end up H * W elements apart and
    // can't be stored together.
    auto decls = bind_group_decls({{"inputTensor", texel_array(input->data_type)},
                                   {"outputTensor", scalar_array(input->data_type)}});
    if (!decls) return std::move(decls).error();
    uint32_t binding = static_cast<uint32_t>(decls->properties.size());
    // hwc2chw splits an index into (group, row, column), and s3I turns that into the input
    // position row * W * C4 + column * C4 + group. With H = 2, W = 3 and C4 = 2, index 10 is group
    // 1, row 1, column 1 and reads vec4 9. Its first lane goes to p = 10 + 1 * 6 * 3 = 28, which
    // is channel 4 at the same pixel; the other lanes follow 6 apart.
    std::string declarations = decls->text + uniform_decl(binding, "  uvec4 in_dims;\n") +
                               "uvec3 hwc2chw(uint idx, uvec3 dim3D) {\n"
                               "  return uvec3(idx / (dim3D.x * dim3D.y), (idx % (dim3D.x * dim3D.y)) / dim3D.y, "
                               "idx % dim3D.y);\n}\n"
                               "uint s3I(uvec3 k, uvec3 b) { return k.x * b.y + k.y * b.z + k.z * b.x; }\n";
    // Invocations run in channel-major order: (group, row, column).
    std::string body = R"(
  uint H = UNIFORMS.in_dims.x, W = UNIFORMS.in_dims.y, C4 = UNIFORMS.in_dims.z;
  if (GlobalID.x < H * W * C4) {
    uvec3 ghw = hwc2chw(GlobalID.x, uvec3(H, W, C4));
    vec4 v = inputTensor_load(s3I(uvec3(W * C4, C4, 1u), ghw));
    uint p = GlobalID.x + ghw.x * H * W * 3u;
    outputTensor_store(p, v.x);
    outputTensor_store(p + H * W, v.y);
    outputTensor_store(p + 2u * H * W, v.z);
    outputTensor_store(p + 3u * H * W, v.w);
  }
)";
    auto text = wgsl_index_helpers(64, 1, 1, input->data_type == TensorDataType::F16, declarations, body);
    return CompiledKernel{create_compute_pipeline(ctx.device, text, kernel_label), binding,
                          std::move(decls->properties)};
  });
  if (!built) return std::move(built).error();
  // One invocation moves four scalars and a group has 64 invocations, hence 256 scalars per group.
  // Rounding up creates spare invocations, which the index test in the body turns away.
  auto ran = run_compute_pass(ctx, {input, output}, {ceil_div(h * w * c, 256), 1, 1}, kernel_label, uniform_label);
  if (!ran) return std::move(ran).error();
  return output;
}

// A larger group leaves each invocation fewer pixels to sum in its loop. A plane of 224 * 224 =
// 50176 pixels gets 512 if both limits allow it and 256 if the lower limit is 256; a plane under
// 4096 gets 64. The sizes must stay powers of two, because global_average_pool_hwc halves N down
// to 1 and would otherwise miss slots.
uint32_t pool_workgroup_size(const gpu::Limits& limits, uint32_t plane) {
  // The group is (n, 1, 1), so its invocation count equals its x size and the smaller limit
  // decides.
  uint32_t cap = std::min(limits.max_compute_workgroup_size_x, limits.max_compute_invocations_per_workgroup);
  if (plane >= 32768 && cap >= 512) return 512;
  if (plane >= 4096 && cap >= 256) return 256;
  return 64;
}

// Reduces each plane of a (C, H, W) tensor to one scalar of a (1, 1, C) tensor, with one workgroup
// per channel. The invocations of a group sum strided parts of the plane, then fold their partial
// sums together in shared memory until slot 0 holds the total.
Result<TensorPtr> global_average_pool(ShaderResources& ctx, const TensorPtr& input) {
  if (input->shape[0] % 4 != 0) return NetworkError::shader_runtime("Tensor height must be divisible by 4");
  if (input->shape.size() != 3) return NetworkError::shader_runtime("Tensor shapes must be 3D");
  uint32_t c = input->shape[0], h = input->shape[1], w = input->shape[2];
  uint32_t n = pool_workgroup_size(ctx.device.limits(), h * w);
  auto taken = ctx.take({1, 1, c}, input->data_type);
  if (!taken) return std::move(taken).error();
  TensorPtr output = *taken;
  std::string t = type_name(input->data_type);
  // n is written into the shader text as local size and array length, so it has to be in the
  // label; otherwise a pipeline built for one size would be reused for another.
  std::string kernel_label = "global_average_pool_2d_" + std::to_string(n) + "_" + t;
  std::string uniform_label = "global_average_pool_2d_uniform_" + std::to_string(h * w) + "_" + input->label;
  uint32_t block[4] = {h * w, c, h, w};
  ensure_uniform(ctx, uniform_label, block);
  auto built = ensure_kernel(ctx, kernel_label, [&]() -> Result<CompiledKernel> {
    auto decls = bind_group_decls({{"inputTensor", texel_array(input->data_type)},
                                   {"outputTensor", scalar_array(input->data_type)}});
    if (!decls) return std::move(decls).error();
    uint32_t binding = static_cast<uint32_t>(decls->properties.size());
    std::string declarations = decls->text + uniform_decl(binding, "  uvec4 params;\n") +
                               "shared float workgroup_var[" + std::to_string(n) + "];\n";
    // In the folding loop r counts the partial sums still in play. With an odd count the middle
    // slot waits a round: of 5 sums, slot 3 is added to 0 and slot 4 to 1, leaving 3, then 2, then
    // 1. The barriers make the writes of one round visible to the next. r is equal in all
    // invocations of the group, so they run the same number of rounds and meet at each barrier.
    std::string body = "  const uint N = " + std::to_string(n) + "u;\n" + R"(
  uint chunk = UNIFORMS.params.x;
  uint chunk4 = chunk / 4u;
  uint channel = GlobalID.x / N;
  float sum = 0.0;
  for (uint i = LocalID.x; i < chunk4; i += N) {
    vec4 a = inputTensor_load(channel * chunk4 + i);
    sum += a.x + a.y + a.z + a.w;
  }
  workgroup_var[LocalID.x] = sum;
  memoryBarrierShared();
  barrier();
  uint r = min(chunk, N);
  while (r > 1u) {
    uint half_count = r / 2u;
    uint offset = ceil_div(r, 2u);
    if (LocalID.x < half_count) {
      sum += workgroup_var[LocalID.x + offset];
      workgroup_var[LocalID.x] = sum;
    }
    r = offset;
    memoryBarrierShared();
    barrier();
  }
  if (LocalID.x == 0u && channel < UNIFORMS.params.y) outputTensor_store(channel, sum / float(chunk));
)";
    auto text = wgsl_index_helpers(n, 1, 1, input->data_type == TensorDataType::F16, declarations, body);
    return CompiledKernel{create_compute_pipeline(ctx.device, text, kernel_label), binding,
                          std::move(decls->properties)};
  });
  if (!built) return std::move(built).error();
  // Dispatching c groups of n invocations makes GlobalID.x / N the channel number of the group.
  auto ran = run_compute_pass(ctx, {input, output}, {c, 1, 1}, kernel_label, uniform_label);
  if (!ran) return std::move(ran).error();
  return output;
}

// Averages an (H, W, C) tensor over its pixels into (1, 1, C). A vec4 already holds four channels
// of one pixel, so a workgroup reduces four channels at once and the result is stored as vec4s,
// unlike the scalar output of global_average_pool.
Result<TensorPtr> global_average_pool_hwc(ShaderResources& ctx, const TensorPtr& input) {
  if (input->shape.size() != 3) return NetworkError::shader_runtime("Tensor shapes must be 3D");
  uint32_t h = input->shape[0], w = input->shape[1], c = input->shape[2];
  if (c % 4 != 0) return NetworkError::shader_runtime("Input tensor channels must be divisible by 4");
  uint32_t n = pool_workgroup_size(ctx.device.limits(), h * w);
  auto taken = ctx.take({1, 1, c}, input->data_type);
  if (!taken) return std::move(taken).error();
  TensorPtr output = *taken;
  std::string kernel_label = "global_average_pool_hwc_" + std::to_string(n) + "_" + type_name(input->data_type);
  std::string uniform_label = "global_average_pool_hwc_uniform_" + input->label;
  // The shader uses the pixel count and the number of vec4s per pixel; the two zeros only fill up
  // the uvec4.
  uint32_t block[4] = {h * w, c / 4, 0, 0};
  ensure_uniform(ctx, uniform_label, block);
  auto built = ensure_kernel(ctx, kernel_label, [&]() -> Result<CompiledKernel> {
    auto decls = bind_group_decls({{"inputTensor", texel_array(input->data_type)},
                                   {"outputTensor", vec4_array(input->data_type)}});
    if (!decls) return std::move(decls).error();
    uint32_t binding = static_cast<uint32_t>(decls->properties.size());
    // With N = 64 and 100 pixels, invocation 0 sums pixels 0 and 64, while invocation 40 has only
    // pixel 40. On a plane smaller than N the spare invocations store zero, so the halving can run
    // over all N slots whatever the plane size: r is 32, 16, 8, 4, 2, 1, and slot 0 ends with the
    // total.
    std::string declarations = decls->text + uniform_decl(binding, "  uvec4 params;\n") +
                               "shared vec4 workgroup_var[" + std::to_string(n) + "];\n";
    // One workgroup per four channels; its invocations stride over the pixels, then halve.
    std::string body = "  const uint N = " + std::to_string(n) + "u;\n" + R"(
  uint plane = UNIFORMS.params.x, groups = UNIFORMS.params.y;
  uint group = workgpID.x;
  vec4 sum = vec4(0.0);
  for (uint i = LocalID.x; i < plane; i += N) sum += inputTensor_load(i * groups + group);
  workgroup_var[LocalID.x] = sum;
  memoryBarrierShared();
  barrier();
  for (uint r = N / 2u; r > 0u; r /= 2u) {
    if (LocalID.x < r) workgroup_var[LocalID.x] += workgroup_var[LocalID.x + r];
    memoryBarrierShared();
    barrier();
  }
  if (LocalID.x == 0u) outputTensor_store(group, workgroup_var[0] / float(plane));
)";
    auto text = wgsl_index_helpers(n, 1, 1, input->data_type == TensorDataType::F16, declarations, body);
    return CompiledKernel{create_compute_pipeline(ctx.device, text, kernel_label), binding,
                          std::move(decls->properties)};
  });
  if (!built) return std::move(built).error();
  // c is a multiple of 4, so the group count is exact and the shader needs no bounds test on
  // group.
  auto ran = run_compute_pass(ctx, {input, output}, {c / 4, 1, 1}, kernel_label, uniform_label);
  if (!ran) return std::move(ran).error();
  return output;
}

// Builds the kernel for one operator and one broadcasting case. A spatial operand is read at the
// output's own index, the other by channel group alone, so a (1, 1, C) tensor is applied to each
// pixel. These choices are fixed in the shader text, which is why elementwise puts them in its
// kernel label.
Result<CompiledKernel> elementwise_kernel(const gpu::Device& device, bool a_spatial, bool b_spatial,
                                          TensorDataType type, ElementwiseOp op, const std::string& label) {
  auto decls = bind_group_decls({{"f", texel_array(type)}, {"p", texel_array(type)}, {"q", vec4_array(type)}});
  if (!decls) return std::move(decls).error();
  uint32_t binding = static_cast<uint32_t>(decls->properties.size());
  std::string declarations = decls->text + uniform_decl(binding, "  uvec3 dims;\n");
  const char* symbol = op == ElementwiseOp::Add ? "+" : op == ElementwiseOp::Sub ? "-" : "*";
  // With dims = (2, 2, 3), output 7 has coordinates (1, 0, 1): a spatial operand is read at 7, a
  // channel-only one at 1.
  std::string body = R"(
  uvec3 outputCoords = indexCoord3D(GlobalID.x, UNIFORMS.dims);
  if (GlobalID.x < UNIFORMS.dims.x * UNIFORMS.dims.y * UNIFORMS.dims.z) {
    vec4 a = f_load()" + std::string(a_spatial ? "GlobalID.x" : "outputCoords.z") + R"();
    vec4 b = p_load()" + std::string(b_spatial ? "GlobalID.x" : "outputCoords.z") + R"();
    q_store(GlobalID.x, a )" + symbol + R"( b);
  }
)";
  auto text = wgsl_index_helpers(64, 1, 1, type == TensorDataType::F16, declarations, body);
  return CompiledKernel{create_compute_pipeline(device, text, label), binding, std::move(decls->properties)};
}

// Combines two rank 3 tensors with equal channel counts into a new one; operand order matters for
// Sub, which computes a - b. An operand counts as spatial when height and width are both at least
// 2. Two operands of the same kind must have the same plane, and when the kinds differ the result
// takes the shape of the spatial one.
Result<TensorPtr> elementwise(ShaderResources& ctx, const TensorPtr& a, const TensorPtr& b, ElementwiseOp op) {
  if (a->shape.size() != 3 || b->shape.size() != 3 || a->shape[2] != b->shape[2]) {
    return NetworkError::shader_runtime("Tensor shapes must be 3D with same number of channels");
  }
  bool a_spatial = a->shape[0] >= 2 && a->shape[1] >= 2;
  bool b_spatial = b->shape[0] >= 2 && b->shape[1] >= 2;
  bool same_plane = a->shape[0] == b->shape[0] && a->shape[1] == b->shape[1];
  if (a_spatial && b_spatial && !same_plane) {
    return NetworkError::shader_runtime("both 2D Tensor shapes must be the same");
  }
  if (!a_spatial && !b_spatial && !same_plane) {
    return NetworkError::shader_runtime("both 1D Tensor shapes must be the same");
  }
  const auto& shape = a_spatial ? a->shape : b->shape;
  auto taken = ctx.take(shape, a->data_type);
  if (!taken) return std::move(taken).error();
  TensorPtr output = *taken;
  std::string kernel_label = std::string("Operation_2D_") + op_name(op) + "_" + (a_spatial ? "1" : "0") + "_" +
                             (b_spatial ? "1" : "0");
  std::string uniform_label = "Operation_2D_" + output->label;
  uint32_t block[4] = {shape[0], shape[1], ceil_div(shape[2], 4), 0};
  ensure_uniform(ctx, uniform_label, block);
  auto built = ensure_kernel(ctx, kernel_label, [&] {
    return elementwise_kernel(ctx.device, a_spatial, b_spatial, a->data_type, op, kernel_label);
  });
  if (!built) return std::move(built).error();
  // The dispatch is sized from element_count, so the shader's index test is what stops invocations
  // beyond the last vec4.
  auto ran = run_compute_pass(ctx, {a, b, output}, {ceil_div(output->element_count, 64), 1, 1}, kernel_label,
                              uniform_label);
  if (!ran) return std::move(ran).error();
  return output;
}

// Computes x * scale + residual in one pass, without a tensor for the intermediate product. scale
// holds one factor per channel and is repeated over all pixels, while residual must match x
// exactly.
Result<TensorPtr> scale_add(ShaderResources& ctx, const TensorPtr& x, const TensorPtr& scale, const TensorPtr& residual) {
  if (x->shape.size() != 3 || x->shape[2] % 4 != 0 || scale->shape != std::vector<uint32_t>{1, 1, x->shape[2]} ||
      residual->shape != x->shape) {
    return NetworkError::shader_runtime("scale_add needs (H, W, C), (1, 1, C) and (H, W, C) with C divisible by 4");
  }
  TensorDataType type = x->data_type;
  std::string kernel_label = std::string("scale_add_") + type_name(type);
  std::string uniform_label = "scale_add_" + x->label;
  // The first value is the number of vec4s in x, the second the number per pixel. A (2, 2, 8)
  // tensor gives 8 and 2, so vec4 5 is multiplied by scale vec4 5 % 2 = 1.
  uint32_t block[4] = {x->element_count / 4, x->shape[2] / 4, 0, 0};
  ensure_uniform(ctx, uniform_label, block);
  auto built = ensure_kernel(ctx, kernel_label, [&]() -> Result<CompiledKernel> {
    auto decls = bind_group_decls({{"x", texel_array(type)}, {"s", texel_array(type)}, {"r", texel_array(type)},
                                   {"q", vec4_array(type)}});
    if (!decls) return std::move(decls).error();
    uint32_t binding = static_cast<uint32_t>(decls->properties.size());
    std::string body = "  uint i = GlobalID.x;\n  if (i >= UNIFORMS.dims.x) return;\n"
                       "  vec4 v = x_load(i) * s_load(i % UNIFORMS.dims.y);\n" +
                       round_half(type == TensorDataType::F16, "v") + "  q_store(i, v + r_load(i));\n";
    auto text = wgsl_index_helpers(64, 1, 1, type == TensorDataType::F16,
                                   decls->text + uniform_decl(binding, "  uvec4 dims;\n"), body);
    return CompiledKernel{create_compute_pipeline(ctx.device, text, kernel_label), binding,
                          std::move(decls->properties)};
  });
  if (!built) return std::move(built).error();
  // The output is taken only once the kernel exists, so a failed build has no tensor to hand back.
  // If the pass fails, the output goes back to ctx before the error is returned.
  auto taken = ctx.take(x->shape, type);
  if (!taken) return std::move(taken).error();
  TensorPtr output = *taken;
  auto ran = run_compute_pass(ctx, {x, scale, residual, output}, {ceil_div(x->element_count / 4, 64), 1, 1},
                              kernel_label, uniform_label);
  if (!ran) {
    ctx.give_back(output);
    return std::move(ran).error();
  }
  return output;
}

// Writes a tensor into a texture with a compute pass. run_compute_pass binds only tensors and
// uniforms, so the bind group with the texture view is built here, and pipeline and layout go
// straight into the maps of ctx. The tensor's sizes are constants in the shader and therefore part
// of the label.
Status output_layer(ShaderResources& ctx, const TensorPtr& tensor, const gpu::Texture& target) {
  // A rank 1 tensor is treated as d0 by 1.
  uint32_t d0 = tensor->shape[0], d1 = tensor->shape.size() > 1 ? tensor->shape[1] : 1;
  std::string label = "output_layer_" + std::to_string(d0) + "_" + std::to_string(d1);
  if (!ctx.compute_pipelines.contains(label)) {
    bool f16 = tensor->data_type == TensorDataType::F16;
    auto decls = bind_group_decls({{"image", "texture_storage_2d<bgra8unorm, write>"},
                                   {"tensor", texel_array(tensor->data_type)}});
    if (!decls) return std::move(decls).error();
    // Invocations past the last pixel write nothing.
    std::string body = "  uvec2 dims = uvec2(" + std::to_string(d1) + "u, " + std::to_string(d0) + "u);\n" + R"(
  if (GlobalID.x < dims.x * dims.y) {
    uvec2 loc = uvec2(GlobalID.x / dims.y, GlobalID.x % dims.y);
    vec4 vals = tensor_load(GlobalID.x);
    imageStore(image, ivec2(loc.y, loc.x), vals);
  }
)";
    auto text = wgsl_index_helpers(64, 1, 1, f16, decls->text, body);
    auto pipeline = create_compute_pipeline(ctx.device, text, label);
    // The layout is stored along with the pipeline because the bind group below is created from it
    // on each call, including calls that skip this block.
    ctx.bind_group_layouts[label] = pipeline.get_bind_group_layout(0);
    ctx.compute_pipelines[label] = pipeline;
  }
  auto pipeline = ctx.compute_pipelines.find(label);
  if (pipeline == ctx.compute_pipelines.end()) {
    return NetworkError::shader_validation("Pipeline for output layer with label '" + label + "' not found.");
  }
  auto layout = ctx.bind_group_layouts.find(label);
  if (layout == ctx.bind_group_layouts.end()) {
    return NetworkError::shader_validation("BindGroupLayout for output layer with label '" + label + "' not found.");
  }
  // The binding numbers follow the declaration list: image 0, tensor 1. The property is rebuilt by
  // hand so that tensor_binding sees a texel_buffer type and attaches the texel view the shader
  // declares.
  auto group = ctx.device.create_bind_group(
      {"Input Layer Bind Group", layout->second,
       {{0, target.create_view()}, {1, tensor_binding({"tensor", texel_array(tensor->data_type), 1, 0}, *tensor)}}});
  auto encoder = ctx.device.create_command_encoder({"Input Layer Command Encoder"});
  {
    auto pass = encoder.begin_compute_pass({"Output Layer Compute Pass", std::nullopt});
    pass.set_pipeline(pipeline->second);
    pass.set_bind_group(0, group);
    ++ctx.dispatch_count;
    pass.dispatch_workgroups(ceil_div(d0 * d1, 64), 1, 1);
    pass.end();
  }
  ctx.queue.submit(encoder.finish());
  read_timestamps(ctx, label);
  return ok();
}

}  // namespace gpu_inference

namespace gpu_inference {

// Spreads an (h, w, 4) tensor over 2h rows of 2w pixels: the four channels of one element fill a 2
// by 2 block, the first two on its upper row and the last two on its lower row. Each value p is
// written as the colour (1 - p, p, 0, 1), and a unorm image clamps components to the range 0 to 1.
Status output_layer_sub_pixel(ShaderResources& ctx, const TensorPtr& tensor, const gpu::Texture& target) {
  if (tensor->shape.size() != 3 || tensor->shape[2] != 4) {
    return NetworkError::shader_runtime("Sub-pixel output needs a tensor of 4 channels");
  }
  uint32_t h = tensor->shape[0], w = tensor->shape[1];
  // The sizes and the data type all shape the shader text, so all of them are in the label, and a
  // new tensor size builds a new pipeline.
  std::string label = "output_layer_sub_pixel_" + std::to_string(h) + "_" + std::to_string(w) + "_" +
                      type_name(tensor->data_type);
  if (!ctx.compute_pipelines.contains(label)) {
    auto decls = bind_group_decls({{"image", "texture_storage_2d<bgra8unorm, write>"},
                                   {"tensor", texel_array(tensor->data_type)}});
    if (!decls) return std::move(decls).error();
    // One invocation per target pixel; those past the last write nothing.
    std::string body = "  uvec2 dims = uvec2(" + std::to_string(2 * h) + "u, " + std::to_string(2 * w) + "u);\n" + R"(
  if (GlobalID.x < dims.x * dims.y) {
    uvec2 loc = uvec2(GlobalID.x / dims.y, GlobalID.x % dims.y);
    vec4 vals = tensor_load((loc.x / 2u) * (dims.y / 2u) + loc.y / 2u);
    float p = vals[(loc.x & 1u) * 2u + (loc.y & 1u)];
    imageStore(image, ivec2(loc.y, loc.x), vec4(1.0 - p, p, 0.0, 1.0));
  }
)";
    // Traced through the body with h = 2 and w = 3: dims is (4, 6), and index 15 is row 2, column
    // 3. It loads element 1 * 3 + 1 = 4 and picks lane 0 * 2 + 1 = 1, the right pixel on the upper
    // row of that block.
    auto text = wgsl_index_helpers(64, 1, 1, tensor->data_type == TensorDataType::F16, decls->text, body);
    auto pipeline = create_compute_pipeline(ctx.device, text, label);
    // Both maps must be filled together under this label, since the at() calls below throw if
    // either entry is absent.
    ctx.bind_group_layouts[label] = pipeline.get_bind_group_layout(0);
    ctx.compute_pipelines[label] = pipeline;
  }
  auto group = ctx.device.create_bind_group(
      {"Output Layer Bind Group", ctx.bind_group_layouts.at(label),
       {{0, target.create_view()}, {1, tensor_binding({"tensor", texel_array(tensor->data_type), 1, 0}, *tensor)}}});
  auto encoder = ctx.device.create_command_encoder({"Output Layer Command Encoder"});
  {
    auto pass = encoder.begin_compute_pass({"Output Layer Compute Pass", std::nullopt});
    pass.set_pipeline(ctx.compute_pipelines.at(label));
    pass.set_bind_group(0, group);
    ++ctx.dispatch_count;
    // There are four pixels per element: 2 by 3 elements make 24 pixels and one group of 64, whose
    // 40 spare invocations fail the index test.
    pass.dispatch_workgroups(ceil_div(4 * h * w, 64), 1, 1);
    pass.end();
  }
  ctx.queue.submit(encoder.finish());
  read_timestamps(ctx, label);
  return ok();
}

}  // namespace gpu_inference
