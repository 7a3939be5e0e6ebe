/*
 * Generates shader text for convolutions, compiles it once per label and records the passes.
 * conv2d_tiled is the general entry: 1 × 1 kernels go to the pointwise kernels, an explicit
 * padding goes to conv2d_direct, and the rest run as a tiled matrix product; pointwise_fused adds
 * resize, scale and additions to a pointwise layer. The paths share one pattern: ensure a uniform
 * block under one label and a kernel under another, then record a pass naming both. A label
 * therefore has to name whatever changes the block or text filed under it, and tensors must be
 * listed in the order conv_variables declares them, extras after the bias.
 */
#include "gpu_inference/layers.hpp"

#include "internal.hpp"

#include <cmath>

namespace gpu_inference {

using namespace detail;

namespace {

// Mirrors, member for member, the block text in build_tiled, so the two must change together. Four
// vectors of 16 bytes followed by four 4-byte ints give 4 × 16 + 16 = 80 bytes with no gaps. The
// members are signed because the shader lets feature coordinates go below zero and tests for that.
struct TiledUniforms {
  int32_t weights_shape[4];
  int32_t output_dims[4];
  int32_t input_dims[4];
  int32_t padding[4];
  int32_t dim_a_outer;
  int32_t dim_b_outer;
  int32_t dim_inner;
  int32_t stride;
};
static_assert(sizeof(TiledUniforms) == 80);

// One layout serves the direct and the pointwise kernels, whose block text declares the same four
// uvec4 in this order. Units differ inside it: kernel_dims is (kh, kw, input channels, output
// vectors), while z of input_dims and output_dims counts vectors of four channels.
struct NaiveUniforms {
  uint32_t kernel_dims[4];
  // The w component is zero except in the blocked pointwise kernel, which reads the resize
  // sampling code from it.
  uint32_t input_dims[4];
  uint32_t output_dims[4];
  // (stride, top padding, left padding, 0); the pointwise kernels read the stride at most and
  // leave both paddings zero.
  uint32_t params[4];
};
static_assert(sizeof(NaiveUniforms) == 64);

// Output length is size / stride rounded up: 255 at stride 2 gives 127.5, hence 128.
uint32_t out_size(uint32_t size, uint32_t stride) {
  float v = std::ceil(static_cast<float>(size) / static_cast<float>(stride));
  // Casting a float outside the uint32_t range is undefined in C++, so values that large saturate
  // instead.
  return v >= 4294967295.0f ? UINT32_MAX : static_cast<uint32_t>(v);
}

// Returns shader statements that rewrite the variable output_value, so the text they are pasted
// into must have a vec4 of that name in scope. An empty return can mean no activation or a
// failure; callers tell them apart by passing in a successful result and testing it afterwards.
std::string activation_code(const std::optional<std::string>& activation, Result<std::string>& error_out) {
  if (!activation || *activation == "none") return {};
  auto code = wgsl_activation(*activation, "output_value");
  if (!code) {
    error_out = std::move(code).error();
    return {};
  }
  return *code;
}

// Fixes the binding order as input, kernel, output, then the bias if there is one. The tensor
// lists built by the callers repeat this order, and the uniform block takes the binding number
// after the last tensor. The output is declared with the input's element type, while kernel and
// bias keep their own.
std::vector<IOVar> conv_variables(const TensorPtr& input, const TensorPtr& kernel, const TensorPtr& bias) {
  std::vector<IOVar> vars = {{"input_tensor", texel_array(input->data_type)},
                             {"kernel_tensor", texel_array(kernel->data_type)},
                             {"output_tensor", vec4_array(input->data_type)}};
  if (bias) vars.push_back({"bias_tensor", texel_array(bias->data_type)});
  return vars;
}

// Treats the convolution as a matrix product: A has one row per output pixel and kh × kw × cin
// columns of gathered input values, B is the weights with one column per output channel. A
// workgroup of 8 × 8 invocations yields a 32 × 32 tile of the result, each invocation holding 4
// pixels by one vector of 4 channels.
Result<CompiledKernel> build_tiled(const gpu::Device& device, const TensorPtr& input, const TensorPtr& kernel,
                                   const TensorPtr& bias, const std::string& activation, const std::string& label) {
  auto decls = bind_group_decls(conv_variables(input, kernel, bias));
  if (!decls) return std::move(decls).error();
  uint32_t binding = static_cast<uint32_t>(decls->properties.size());
  // read_feature turns an inner index back into a tap. For a 3 × 3 kernel over 16 channels, k =
  // 100 gives w_row = 100 / 48 = 2, w_col = 6 % 3 = 0 and channel 100 % 16 = 4. The width comes
  // from weights_shape.x, which relies on a square kernel, and one load yields four channels,
  // which relies on cin being a multiple of 4. From stride 2 up, e moves the window by one: output
  // row 0 of a 3 × 3 kernel then reads rows 0 to 2 instead of −1 to 1. Reads outside the input
  // give zero.
  std::string declarations =
      decls->text +
      uniform_decl(binding,
                   "  ivec4 weights_shape;\n  ivec4 output_dims;\n  ivec4 input_dims;\n  ivec4 padding;\n"
                   "  int dim_a_outer;\n  int dim_b_outer;\n  int dim_inner;\n  int stride;\n") +
      "shared vec4 a_tile[32][8];\nshared vec4 b_tile[32][8];\n" +
      R"(int coord3DIndexInteger(ivec3 c, ivec3 d);  // from the helper library below
vec4 read_feature(int a, int c) {
  int k = 4 * c;
  if (a < UNIFORMS.dim_a_outer && k < UNIFORMS.dim_inner) {
    int output_row = a / UNIFORMS.output_dims.y;
    int output_col = a % UNIFORMS.output_dims.y;
    int cin = UNIFORMS.input_dims.z;
    int w_row = k / (UNIFORMS.weights_shape.x * cin);
    int w_col = (k / cin) % UNIFORMS.weights_shape.x;
    int channel = k % cin;
    int e = UNIFORMS.stride >= 2 ? 1 : 0;
    int feature_row = output_row * UNIFORMS.stride + w_row - UNIFORMS.padding.x + e;
    int feature_col = output_col * UNIFORMS.stride + w_col - UNIFORMS.padding.y + e;
    if (feature_row >= 0 && feature_row < UNIFORMS.input_dims.x && feature_col >= 0 &&
        feature_col < UNIFORMS.input_dims.y) {
      int index = coord3DIndexInteger(ivec3(feature_row, feature_col, channel), UNIFORMS.input_dims.xyz) / 4;
      return input_tensor_load(uint(index));
    }
  }
  return vec4(0.0);
}
// Rows past dim_inner would read past the weights; they meet zero features anyway.
vec4 read_weights(int k, int c) {
  if (k >= UNIFORMS.dim_inner || 4 * c >= UNIFORMS.dim_b_outer) return vec4(0.0);
  return kernel_tensor_load(uint(k * UNIFORMS.dim_b_outer / 4 + c));
}
void write_feature(int a, int c, vec4 value) {
  int j = 4 * c;
  if (a < UNIFORMS.dim_a_outer && j < UNIFORMS.dim_b_outer) {
    int ow = UNIFORMS.output_dims.y;
    int index = coord3DIndexInteger(ivec3(a / ow, a % ow, j), UNIFORMS.output_dims.xyz) / 4;
    vec4 output_value = value;
)" + std::string(bias ? "    output_value += bias_tensor_load(uint(c));\n" : "") +
      activation + "    output_tensor_store(uint(index), output_value);\n  }\n}\n";
  // Walks the inner dimension 32 values at a time: 144 values (3 × 3 × 16) take 5 tiles, the last
  // half filled with zeros. Each invocation fills its own share of both shared tiles and then
  // reads shares written by others, so the first barrier must come before the sums. The second
  // keeps a fast invocation from overwriting a tile for the next round while others still read it.
  // The loop bound is the same for the whole group, so all of its invocations meet at the same
  // barriers.
  std::string body = R"(
  int local_row = int(LocalID.y);
  int tile_row = 4 * local_row;
  int tile_col = int(LocalID.x);
  int g_row = 4 * int(GlobalID.y);
  int g_col = int(GlobalID.x);
  int tiles = (UNIFORMS.dim_inner - 1) / 32 + 1;
  int tile_row_b = 4 * local_row;
  vec4 acc[4] = vec4[4](vec4(0.0), vec4(0.0), vec4(0.0), vec4(0.0));
  int k_start = 0;
  for (int t = 0; t < tiles; ++t) {
    for (int inner_row = 0; inner_row < 4; ++inner_row) {
      a_tile[tile_row + inner_row][tile_col] = read_feature(g_row + inner_row, k_start / 4 + tile_col);
    }
    for (int inner_row = 0; inner_row < 4; ++inner_row) {
      b_tile[tile_row_b + inner_row][tile_col] = read_weights(k_start + tile_row_b + inner_row, g_col);
    }
    memoryBarrierShared();
    barrier();
    for (int k = 0; k < 8; ++k) {
      vec4 b0 = b_tile[4 * k][tile_col];
      vec4 b1 = b_tile[4 * k + 1][tile_col];
      vec4 b2 = b_tile[4 * k + 2][tile_col];
      vec4 b3 = b_tile[4 * k + 3][tile_col];
      for (int i = 0; i < 4; ++i) {
        vec4 a = a_tile[tile_row + i][k];
        acc[i] = fma(b0, vec4(a.x), acc[i]);
        acc[i] = fma(b1, vec4(a.y), acc[i]);
        acc[i] = fma(b2, vec4(a.z), acc[i]);
        acc[i] = fma(b3, vec4(a.w), acc[i]);
      }
    }
    memoryBarrierShared();
    barrier();
    k_start += 32;
  }
  for (int inner_row = 0; inner_row < 4; ++inner_row) write_feature(g_row + inner_row, g_col, acc[inner_row]);
)";
  // The 8 × 8 group size is tied to the shared arrays: 8 rows of invocations times 4 lines make
  // the 32 of each tile, and 8 columns make its 8 vectors. The body's constants 32, 8 and 4 and
  // the dispatch in conv2d_tiled depend on it as well.
  auto text = wgsl_index_helpers(8, 8, 1, input->data_type == TensorDataType::F16, declarations, body);
  return CompiledKernel{create_compute_pipeline(device, text, label), binding, std::move(decls->properties)};
}

// Output pixels along a row one invocation of the row-blocked direct kernel computes for an
// output of (ho, wo) pixels and c4 vectors: 8 (each weight read once for all of them) where that
// still leaves 32 workgroups of 64 invocations, else 4.
uint32_t direct_run(uint32_t ho, uint32_t wo, uint32_t c4) {
  // For 32 rows of 32 pixels, a run of 8 leaves 32 × 4 = 128 runs; with 16 output vectors that
  // makes 2048 invocations, just enough for 8, while 8 vectors make 1024 and fall back to 4. The
  // caller only comes here with rows of at least 4 pixels.
  return wo >= 8 && ho * ceil_div(wo, 8) * c4 >= 32 * 64 ? 8 : 4;
}

// The direct kernel for planes of a workgroup or more: one invocation per output vector and run
// of `run` output pixels along a row, the output vector fastest, with the kernel's size and
// stride fixed in the text so every tap is unrolled. Each input vector of the run's rows is read
// once for all the outputs of the run it feeds and each weight once per run.
Result<CompiledKernel> build_direct_rows(const gpu::Device& device, const TensorPtr& input, const TensorPtr& kernel,
                                         const TensorPtr& bias, uint32_t stride, uint32_t run,
                                         const std::string& act, const std::string& label) {
  auto decls = bind_group_decls(conv_variables(input, kernel, bias));
  if (!decls) return std::move(decls).error();
  uint32_t binding = static_cast<uint32_t>(decls->properties.size());
  std::string declarations = decls->text + uniform_decl(binding, "  uvec4 kernel_dims;\n  uvec4 input_dims;\n"
                                                                 "  uvec4 output_dims;\n  uvec4 params;\n");
  // These sizes, like the stride and run, become constants in the text, so the caller's kernel
  // label has to contain them. The uniform block still supplies the tensor sizes and the padding.
  uint32_t kh = kernel->shape[0], kw = kernel->shape[1];
  // The statements of one row of taps and one input vector, unrolled: the row's weights, then
  // each input column the run reads, added into every output it feeds.
  std::string taps;
  // Weights lie as [kh, kw, cin, cout], so neighbouring columns are tap = cin × c4 vectors apart
  // and neighbouring input channels c4 vectors apart. w2_3 thus holds, for column 2, the weights
  // from the fourth channel of the input vector to the four channels of this output vector.
  for (uint32_t col = 0; col < kw; ++col) {
    for (uint32_t k = 0; k < 4; ++k) {
      taps += "      vec4 w" + std::to_string(col) + "_" + std::to_string(k) + " = kernel_tensor_load(at + " +
              std::to_string(col) + "u * tap + " + std::to_string(k) + "u * c4);\n";
    }
  }
  // Input columns touched by the whole run: 4 outputs at stride 2 with a 3-wide kernel need 3 × 2
  // + 3 = 9.
  const uint32_t span = (run - 1) * stride + kw;
  for (uint32_t t = 0; t < span; ++t) {
    std::string x = "x" + std::to_string(t), tt = std::to_string(t) + "u";
    // The shader's column is unsigned, so one left of the input wraps to a huge value and fails
    // the same test as one past the right edge; both read as zero. With left padding 1 and col0 =
    // 0, t = 0 wraps and t = 1 is column 0. The index first may wrap too, but adding t rows of
    // vectors brings it back in range whenever the test passes.
    taps += "      vec4 " + x + " = col0 * S + " + tt + " - UNIFORMS.params.z < in_dims.y ? input_tensor_load(first + " +
            tt + " * in_dims.z) : vec4(0.0);\n";
    for (uint32_t j = 0; j < run; ++j) {
      // Column t feeds output j only through tap t − j × stride. At stride 2 with a 3-wide kernel,
      // column 4 is tap 2 of output 1 and tap 0 of output 2. The first comparison must stay first,
      // since the unsigned subtraction would wrap for smaller t.
      if (t < j * stride || t - j * stride >= kw) continue;
      std::string w = "w" + std::to_string(t - j * stride) + "_";
      taps += "      acc[" + std::to_string(j) + "] += " + x + ".x * " + w + "0 + " + x + ".y * " + w + "1 + " + x +
              ".z * " + w + "2 + " + x + ".w * " + w + "3;\n";
    }
  }
  // Continues inside a loop that the text from row_run_head leaves open, hence the extra closing
  // brace after the loop over n; names such as acc, col0 and wRow must be in scope from there. The
  // bias and activation are applied once per output, after all taps. The last run of a row may
  // stick out: 30 pixels in runs of 8 leave 6 for the fourth, and the break drops the other two.
  std::string body = row_run_head(run, kh, stride) + R"(    for (uint n = 0u; n < in_dims.z; ++n) {
      uint at = coord4DIndex(uvec4(wRow, 0u, 4u * n, c), UNIFORMS.kernel_dims), tap = UNIFORMS.kernel_dims.z * c4;
      uint first = (inputRow * in_dims.y + col0 * S - UNIFORMS.params.z) * in_dims.z + n;
)" + taps + R"(    }
  }
)" + std::string(bias ? "  vec4 bias = bias_tensor_load(c);\n" : "  vec4 bias = vec4(0.0);\n") + R"(  for (uint j = 0u; j < R; ++j) {
    uint col = col0 + j;
    if (col >= out_dims.y) break;
    vec4 output_value = acc[j] + bias;
)" + act + "    output_tensor_store((row * out_dims.y + col) * c4 + c, output_value);\n  }\n";
  auto text = wgsl_index_helpers(64, 1, 1, input->data_type == TensorDataType::F16, declarations, body);
  return CompiledKernel{create_compute_pipeline(device, text, label), binding, std::move(decls->properties)};
}

// One invocation per output vector, summing every tap of every input vector: no workgroup
// memory and no barriers, which llvmpipe runs several times faster than the tiled kernel.
Result<TensorPtr> conv2d_direct(ShaderResources& ctx, const TensorPtr& input, const TensorPtr& kernel,
                                const TensorPtr& bias, const TensorPtr& output, uint32_t stride,
                                const std::optional<std::string>& activation, Padding pad) {
  uint32_t ho = output->shape[0], wo = output->shape[1], cout = output->shape[2];
  // The shaders index input, weights and output by whole vectors of four channels, and cout / 4
  // below must be exact.
  if (input->shape[2] % 4 != 0 || cout % 4 != 0) {
    return NetworkError::shader_runtime("Tensor channels must be divisible by 4");
  }
  std::string has = bias ? "true" : "false";
  // Names the small-plane kernel. It has no kernel size or padding because that shader reads both
  // from the uniform block, so one pipeline serves several sizes.
  std::string kernel_label = "conv_2d_direct_" + std::string(type_name(input->data_type)) + "_" + has + "_" +
                             std::to_string(stride) + (activation ? "_" + *activation : "");
  // Both paddings are part of the label: two layers on tensors of the same shapes but with
  // different padding need different blocks.
  std::string uniform_label = "Conv2D_Direct_" + input->label + "_" + output->label + "_" + kernel->label + "_" +
                              std::to_string(stride) + "_" + std::to_string(pad.top) + "_" + std::to_string(pad.left);
  NaiveUniforms block{{kernel->shape[0], kernel->shape[1], kernel->shape[2], cout / 4},
                      {input->shape[0], input->shape[1], input->shape[2] / 4, 0},
                      {ho, wo, cout / 4, 0},
                      {stride, pad.top, pad.left, 0}};
  ensure_uniform(ctx, uniform_label, block);
  // Starts as a success so that a later error can only come from activation_code, whose returned
  // string does not show a failure.
  Result<std::string> failure = std::string();
  std::string act = activation_code(activation, failure);
  if (!failure) return std::move(failure).error();
  std::vector<TensorPtr> tensors = {input, kernel, output};
  if (bias) tensors.push_back(bias);
  // Larger planes take the unrolled row kernel, which reuses each weight over a run of pixels. The
  // width test matters by itself: a plane of 32 × 2 has 64 pixels, but its rows are shorter than
  // the smallest run of 4.
  if (ho * wo >= 64 && wo >= 4) {
    uint32_t run = direct_run(ho, wo, cout / 4);
    // Carries the kernel size, stride and run length on top of the type and bias, since all of
    // these are written into the shader text as constants.
    std::string rows_label = "conv_2d_direct_rows_" + std::string(type_name(input->data_type)) + "_" + has + "_" +
                             std::to_string(kernel->shape[0]) + "x" + std::to_string(kernel->shape[1]) + "_" +
                             std::to_string(stride) + "_run_" + std::to_string(run) +
                             (activation ? "_" + *activation : "");
    auto built = ensure_kernel(ctx, rows_label, [&] {
      return build_direct_rows(ctx.device, input, kernel, bias, stride, run, act, rows_label);
    });
    if (!built) return std::move(built).error();
    // One invocation per run and output vector, 64 to a group: a 64 × 64 output with 4 vectors and
    // runs of 8 needs 64 × 8 × 4 = 2048 invocations, or 32 groups. Runs are rounded up per row, so
    // a run does not cross into the next row.
    auto ran = run_compute_pass(ctx, tensors, {ceil_div(ho * ceil_div(wo, run) * (cout / 4), 64), 1, 1},
                                rows_label, uniform_label);
    if (!ran) return std::move(ran).error();
    return output;
  }
  auto built = ensure_kernel(ctx, kernel_label, [&]() -> Result<CompiledKernel> {
    auto decls = bind_group_decls(conv_variables(input, kernel, bias));
    if (!decls) return std::move(decls).error();
    uint32_t binding = static_cast<uint32_t>(decls->properties.size());
    std::string declarations =
        decls->text + uniform_decl(binding, "  uvec4 kernel_dims;\n  uvec4 input_dims;\n  uvec4 output_dims;\n"
                                            "  uvec4 params;\n");
    // Each invocation computes one output vector. The w index points at the weights of input
    // channel 4n, and the next three channels follow at distances of kernel_dims.w vectors, the
    // number of output vectors. Groups round the invocation count up, so the final test against
    // total drops write indexes past the output.
    std::string body = R"(
  uint write_index = global2DIndex(UNIFORMS.output_dims.xyz);
  uvec3 write_coords = indexCoord3D(write_index, UNIFORMS.output_dims.xyz);
  vec4 output_value = vec4(0.0);
  for (uint i = 0u; i < UNIFORMS.kernel_dims.x; ++i) {
    // Before the start the unsigned coordinate wraps and fails the test: zero padding.
    uint row = write_coords.x * UNIFORMS.params.x + i - UNIFORMS.params.y;
    if (row >= UNIFORMS.input_dims.x) continue;
    for (uint j = 0u; j < UNIFORMS.kernel_dims.y; ++j) {
      uint col = write_coords.y * UNIFORMS.params.x + j - UNIFORMS.params.z;
      if (col >= UNIFORMS.input_dims.y) continue;
      for (uint n = 0u; n < UNIFORMS.input_dims.z; ++n) {
        vec4 x = input_tensor_load(coord3DIndex(uvec3(row, col, n), UNIFORMS.input_dims.xyz));
        uint w = coord4DIndex(uvec4(i, j, 4u * n, write_coords.z), UNIFORMS.kernel_dims);
        uint step = UNIFORMS.kernel_dims.w;
        output_value += x.x * kernel_tensor_load(w) + x.y * kernel_tensor_load(w + step) +
                        x.z * kernel_tensor_load(w + 2u * step) + x.w * kernel_tensor_load(w + 3u * step);
      }
    }
  }
)" + std::string(bias ? "  output_value += bias_tensor_load(write_coords.z);\n" : "") +
                       act + R"(  uint total = UNIFORMS.output_dims.x * UNIFORMS.output_dims.y * UNIFORMS.output_dims.z;
  if (write_index < total) output_tensor_store(write_index, output_value);
)";
    auto text = wgsl_index_helpers(8, 8, 1, input->data_type == TensorDataType::F16, declarations, body);
    return CompiledKernel{create_compute_pipeline(ctx.device, text, kernel_label), binding,
                          std::move(decls->properties)};
  });
  if (!built) return std::move(built).error();
  // The first axis covers rows and the second covers columns times output vectors, both in steps
  // of 8: a 5 × 5 output with 16 channels gives 1 by ceil(20 / 8) = 3 groups, 192 invocations for
  // 100 vectors.
  auto ran = run_compute_pass(ctx, tensors, {ceil_div(ho, 8), ceil_div(wo * cout / 4, 8), 1}, kernel_label,
                              uniform_label);
  if (!ran) return std::move(ran).error();
  return output;
}

// Output vectors one invocation of the blocked pointwise kernel computes: the output's vectors
// in as few blocks of at most 8 as possible, the blocks as even as possible.
uint32_t pointwise_block(uint32_t c4) { return ceil_div(c4, ceil_div(c4, 8)); }

// Consecutive pixels one invocation of the blocked pointwise kernel computes: more on large
// planes (each weight is read once for all of them), fewer where the invocations would be too
// few to keep every worker busy.
uint32_t pointwise_run(uint32_t plane) { return plane >= 4096 ? 4 : plane >= 1024 ? 2 : 1; }

// The pointwise kernel for planes of a workgroup or more: one invocation per run of consecutive
// output pixels and block of output vectors, the invocations of a workgroup on consecutive runs,
// every statement written out (no arrays indexed by loop counters). Each input vector is read
// (and resized, scaled and added to) once per block instead of once per output vector, each
// weight once per run of pixels.
Result<PreparedPass> prepare_pointwise_blocked(ShaderResources& ctx, const TensorPtr& input, const TensorPtr& kernel,
                                               const TensorPtr& bias, const TensorPtr& output,
                                               const std::optional<std::string>& activation, const std::string& act,
                                               uint32_t stride, const PointwiseExtras& extras) {
  // Invocations per workgroup along x; the shader's group size and the dispatch count at the end
  // must both use it.
  constexpr uint32_t kLanes = 64;
  const TensorDataType type = input->data_type;
  const bool f16 = type == TensorDataType::F16;
  uint32_t ho = output->shape[0], wo = output->shape[1], c4 = ceil_div(output->shape[2], 4);
  // Nine output vectors need two blocks, so the block is ceil(9 / 2) = 5 rather than 8 and 1;
  // twelve give two blocks of 6. A 64 × 64 plane runs 4 pixels per invocation, 32 × 32 runs 2 and
  // 16 × 16 runs 1.
  const uint32_t block = pointwise_block(c4), run = pointwise_run(ho * wo);
  // Set when the last block is short, as with 9 vectors in blocks of 5, where it holds 4. Only
  // then does the text contain tests that skip the missing vectors.
  const bool tail = c4 % block != 0;
  // Lists each choice that alters the generated text: type, bias, stride, activation, block, tail,
  // run and the four extras. A new variation of the text needs its own part here, or two layers
  // would share one pipeline.
  std::string kernel_label = "conv_2d_pointwise_" + std::string(type_name(type)) + "_" + (bias ? "true" : "false") +
                             "_" + std::to_string(stride) + (activation ? "_" + *activation : "") + "_block_" +
                             std::to_string(block) + (tail ? "_tail" : "") + "_run_" + std::to_string(run) +
                             (extras.resize ? "_resized" : "") + (extras.scale ? "_scaled" : "") +
                             (extras.addend ? "_added" : "") + (extras.residual ? "_residual" : "");
  uint32_t sampling = extras.resize ? static_cast<uint32_t>(extras.resize->sampling) : 0;
  std::string uniform_label = "Conv2D_Pointwise_" + input->label + "_" + output->label + "_" + kernel->label + "_" +
                              std::to_string(stride) + "_" + std::to_string(sampling);
  NaiveUniforms uniforms{{kernel->shape[0], kernel->shape[1], kernel->shape[2], c4},
                         {input->shape[0], input->shape[1], ceil_div(input->shape[2], 4), sampling},
                         {ho, wo, c4, 0},
                         {stride, 0, 0, 0}};
  ensure_uniform(ctx, uniform_label, uniforms);
  auto built = ensure_kernel(ctx, kernel_label, [&]() -> Result<CompiledKernel> {
    // The extras follow the bias in the order scale, addend, residual, the same order in which
    // pointwise_fused lists its tensors.
    auto vars = conv_variables(input, kernel, bias);
    if (extras.scale) vars.push_back({"scale_tensor", texel_array(type)});
    if (extras.addend) vars.push_back({"addend_tensor", texel_array(type)});
    if (extras.residual) vars.push_back({"residual_tensor", texel_array(type)});
    auto decls = bind_group_decls(std::move(vars));
    if (!decls) return std::move(decls).error();
    uint32_t binding = static_cast<uint32_t>(decls->properties.size());
    std::string declarations =
        decls->text +
        uniform_decl(binding, "  uvec4 kernel_dims;\n  uvec4 input_dims;\n  uvec4 output_dims;\n  uvec4 params;\n") +
        (extras.resize ? resize_taps_glsl() : "");
    auto num = [](uint32_t v) { return std::to_string(v); };
    // Pixel r of the run: its index pr, the last pixel qr for those past the end, and where its
    // input is read.
    std::string body = "  const uint B = " + num(block) + "u;\n" + R"(
  uint wo = UNIFORMS.output_dims.y, c4 = UNIFORMS.output_dims.z, ci4 = UNIFORMS.input_dims.z;
  uint plane = UNIFORMS.output_dims.x * wo;
  uint first = workgpID.y * B;
)";
    // Three pieces of text grow side by side: body gets what is computed once per invocation,
    // reads what is done for each input vector, and stores what follows the loop over input
    // vectors. They are joined after the loops, so the variables reads and stores use must be
    // declared in body or reads.
    std::string reads, stores;
    for (uint32_t r = 0; r < run; ++r) {
      std::string R = num(r), q = "q" + R, x = "x" + R;
      // p is the true pixel index and q the same index held to the last pixel. In the last group
      // some invocations lie past the plane; they still read through q, in range, and the later
      // test of p against plane drops their stores.
      body += "  uint p" + R + " = GlobalID.x * " + num(run) + "u + " + R + "u;\n  uint " + q + " = min(p" + R +
              ", plane - 1u);\n  uvec2 at" + R + " = uvec2(" + q + " / wo, " + q + " % wo);\n";
      if (extras.resize) {
        // Resizing blends four source pixels. Their indexes are multiplied by ci4 once here, so
        // the loop over n only adds n to reach the right vector.
        body += "  ResizeTaps taps" + R + " = resize_taps(at" + R +
                ", UNIFORMS.input_dims.xy, UNIFORMS.output_dims.xy, UNIFORMS.input_dims.w);\n  uvec4 bases" + R +
                " = taps" + R + ".pixels * ci4;\n";
        // A scale applies to each source pixel before the resize.
        std::string sum;
        // Every corner is scaled before the weighted sum. round_half follows the scaling, the
        // resize and the addition, the points at which separate steps would each have stored a
        // tensor.
        for (const char* corner : {"x", "y", "z", "w"}) {
          std::string tap = x + corner;
          reads += "    vec4 " + tap + " = input_tensor_load(bases" + R + "." + corner + " + n);\n";
          if (extras.scale) reads += "    " + tap + " *= s;\n" + round_half(f16, tap);
          sum += (sum.empty() ? "" : " + ") + tap + " * taps" + R + ".weights." + corner;
        }
        reads += "    vec4 " + x + " = " + sum + ";\n" + round_half(f16, x);
      } else {
        // Without a resize the output position times the stride is the input position: at stride
        // 2, output pixel (3, 5) reads input pixel (6, 10).
        body += "  uvec2 pixel" + R + " = at" + R + " * UNIFORMS.params.x;\n  uint base" + R + " = (pixel" + R +
                ".x * UNIFORMS.input_dims.y + pixel" + R + ".y) * ci4;\n";
        reads += "    vec4 " + x + " = input_tensor_load(base" + R + " + n);\n";
      }
      if (extras.scale && !extras.resize) reads += "    " + x + " *= s;\n" + round_half(f16, x);
      // Indexed by the output pixel q and not by a source pixel, because the addend has the size
      // of the already resized input. It comes after scale and resize, so neither affects it.
      if (extras.addend) reads += "    " + x + " += addend_tensor_load(" + q + " * ci4 + n);\n" + round_half(f16, x);
      for (uint32_t j = 0; j < block; ++j) body += "  vec4 a" + R + "_" + num(j) + " = vec4(0.0);\n";
    }
    std::string sums;
    for (uint32_t j = 0; j < block; ++j) {
      std::string J = num(j), w = "w" + J + "_";
      // The first vector of a block needs no test, since no group is dispatched for a block that
      // starts past the end. With 9 vectors in blocks of 5, the second block starts at 5 and its
      // fifth vector, 5 + 4 = 9, is skipped.
      std::string step = (tail && j > 0 ? "    if (first + " + J + "u < c4) {\n" : "    {\n");
      // k points at input channel 4n for the first vector of the block; channels 4n + 1 to 4n + 3
      // lie c4 vectors further each, and J selects the output vector.
      step += "      vec4 " + w + "0 = kernel_tensor_load(k + " + J + "u), " + w + "1 = kernel_tensor_load(k + c4 + " + J +
              "u),\n           " + w + "2 = kernel_tensor_load(k + 2u * c4 + " + J + "u), " + w +
              "3 = kernel_tensor_load(k + 3u * c4 + " + J + "u);\n";
      for (uint32_t r = 0; r < run; ++r) {
        std::string x = "x" + num(r);
        step += "      a" + num(r) + "_" + J + " += " + x + ".x * " + w + "0 + " + x + ".y * " + w + "1 + " + x + ".z * " +
                w + "2 + " + x + ".w * " + w + "3;\n";
      }
      sums += step + "    }\n";
      std::string guard = tail && j > 0 ? "first + " + J + "u < c4" : "true";
      for (uint32_t r = 0; r < run; ++r) {
        std::string R = num(r), q = "q" + R;
        // The order is bias, activation, then residual, so the residual is added to the activated
        // value and is not clamped by it. Each store sits in its own braces, which lets every one
        // declare its own output_value for the activation code.
        stores += "  if (" + guard + ") {\n    vec4 output_value = a" + R + "_" + J + ";\n" +
                  (bias ? "    output_value += bias_tensor_load(first + " + J + "u);\n" : "") + act +
                  (extras.residual ? round_half(f16, "output_value") + "    output_value += residual_tensor_load(" + q +
                                         " * c4 + first + " + J + "u);\n"
                                   : std::string()) +
                  "    if (p" + R + " < plane) output_tensor_store(p" + R + " * c4 + first + " + J +
                  "u, output_value);\n  }\n";
      }
    }
    // reads must come before sums, which use the x values it declares. The scale holds one vector
    // per input vector, so it is loaded once per n and shared by all pixels of the run.
    body += "  for (uint n = 0u; n < ci4; ++n) {\n" + std::string(extras.scale ? "    vec4 s = scale_tensor_load(n);\n" : "") +
            reads + "    uint k = 4u * n * c4 + first;\n" + sums + "  }\n" + stores;
    auto text = wgsl_index_helpers(kLanes, 1, 1, f16, declarations, body);
    return CompiledKernel{create_compute_pipeline(ctx.device, text, kernel_label), binding,
                          std::move(decls->properties)};
  });
  if (!built) return std::move(built).error();
  // The x axis spans runs of pixels and the y axis blocks of vectors. A 64 × 64 output with 9
  // vectors has 1024 runs, so 16 groups by 2 blocks.
  return PreparedPass{kernel_label, uniform_label, {ceil_div(ceil_div(ho * wo, run), kLanes), ceil_div(c4, block), 1}};
}

// The pointwise kernel, optionally scaling its input per channel and adding a residual.
Result<PreparedPass> prepare_pointwise(ShaderResources& ctx, const TensorPtr& input, const TensorPtr& kernel,
                                       const TensorPtr& bias, const TensorPtr& output,
                                       const std::optional<std::string>& activation, TensorDataType type,
                                       uint32_t stride, bool has_bias, const PointwiseExtras& extras) {
  const bool f16 = input->data_type == TensorDataType::F16;
  uint32_t ho = output->shape[0], wo = output->shape[1], cout = output->shape[2];
  Result<std::string> failure = std::string();
  std::string act = activation_code(activation, failure);
  if (!failure) return std::move(failure).error();
  // The simple kernel below knows only scale and residual, so a resize or an addend takes the
  // blocked kernel whatever the plane's size. Small or one-column planes without them stay here.
  if ((ho * wo >= 64 && wo > 1) || extras.resize || extras.addend) {
    return prepare_pointwise_blocked(ctx, input, kernel, has_bias ? bias : nullptr, output, activation, act, stride,
                                     extras);
  }
  // Shapes the group to the output so that few invocations are idle. A 1 × 1 output with 32
  // channels runs 8 groups of one invocation; a one-column output runs one group per row, with up
  // to 64 vectors in each.
  uint32_t wx = 8, wy = 8, wz = 1;
  if (ho == 1 && wo == 1) {
    wx = wy = 1;
  } else if (wo == 1) {
    wx = 1;
    wy = 64;
  }
  std::string has = has_bias ? "true" : "false";
  // The group size is part of the text and so of the label. The stride belongs here too: above 1
  // the shader multiplies the pixel position, otherwise that step is left out.
  std::string kernel_label = "conv_2d_naive_" + std::string(type_name(type)) + "_" + has + "_" +
                             std::to_string(stride) + (activation ? "_" + *activation : "") + "_" +
                             std::to_string(wx) + "_" + std::to_string(wy) + "_" + std::to_string(wz) +
                             (extras.scale ? "_scaled" : "") + (extras.residual ? "_residual" : "");
  std::string uniform_label = "Conv2D_Naive_" + input->label + "_" + output->label + "_" + kernel->label + "_" +
                              std::to_string(stride);
  NaiveUniforms block{{kernel->shape[0], kernel->shape[1], kernel->shape[2], ceil_div(cout, 4)},
                      {input->shape[0], input->shape[1], ceil_div(input->shape[2], 4), 0},
                      {ho, wo, ceil_div(cout, 4), 0},
                      {stride, 0, 0, 0}};
  ensure_uniform(ctx, uniform_label, block);
  auto built = ensure_kernel(ctx, kernel_label, [&]() -> Result<CompiledKernel> {
    auto vars = conv_variables(input, kernel, has_bias ? bias : nullptr);
    if (extras.scale) vars.push_back({"scale_tensor", texel_array(type)});
    if (extras.residual) vars.push_back({"residual_tensor", texel_array(type)});
    auto decls = bind_group_decls(std::move(vars));
    if (!decls) return std::move(decls).error();
    uint32_t binding = static_cast<uint32_t>(decls->properties.size());
    std::string declarations =
        decls->text + uniform_decl(binding, "  uvec4 kernel_dims;\n  uvec4 input_dims;\n  uvec4 output_dims;\n"
                                            "  uvec4 params;\n");
    // e0 to e3 hold the weights of four consecutive input channels; each dot product gathers one
    // component of all four, giving one output channel. The residual can be read at write_index
    // because it has the output's shape.
    std::string body = R"(
  uint write_index = global2DIndex(UNIFORMS.output_dims.xyz);
  uvec3 write_coords = indexCoord3D(write_index, UNIFORMS.output_dims.xyz);
)" + std::string(stride > 1 ? "  uvec2 pixel = write_coords.xy * UNIFORMS.params.x;\n"
                            : "  uvec2 pixel = write_coords.xy;\n") +
                       R"(  vec4 output_value = vec4(0.0);
  for (uint n = 0u; n < UNIFORMS.input_dims.z; ++n) {
    vec4 e0 = kernel_tensor_load(coord4DIndex(uvec4(0u, 0u, 4u * n, write_coords.z), UNIFORMS.kernel_dims));
    vec4 e1 = kernel_tensor_load(coord4DIndex(uvec4(0u, 0u, 4u * n + 1u, write_coords.z), UNIFORMS.kernel_dims));
    vec4 e2 = kernel_tensor_load(coord4DIndex(uvec4(0u, 0u, 4u * n + 2u, write_coords.z), UNIFORMS.kernel_dims));
    vec4 e3 = kernel_tensor_load(coord4DIndex(uvec4(0u, 0u, 4u * n + 3u, write_coords.z), UNIFORMS.kernel_dims));
    vec4 x = input_tensor_load(coord3DIndex(uvec3(pixel, n), UNIFORMS.input_dims.xyz));
)" + (extras.scale ? "    x *= scale_tensor_load(n);\n" + round_half(f16, "x") : std::string()) + R"(    output_value += vec4(dot(x, vec4(e0.x, e1.x, e2.x, e3.x)), dot(x, vec4(e0.y, e1.y, e2.y, e3.y)),
                         dot(x, vec4(e0.z, e1.z, e2.z, e3.z)), dot(x, vec4(e0.w, e1.w, e2.w, e3.w)));
  }
)" + std::string(has_bias ? "  output_value += bias_tensor_load(write_coords.z);\n" : "") +
                       act +
                       (extras.residual ? round_half(f16, "output_value") +
                                              "  output_value += residual_tensor_load(write_index);\n"
                                        : std::string()) +
                       R"(  uint total = UNIFORMS.output_dims.x * UNIFORMS.output_dims.y * UNIFORMS.output_dims.z;
  if (write_index < total) output_tensor_store(write_index, output_value);
)";
    auto text = wgsl_index_helpers(wx, wy, wz, f16, declarations, body);
    return CompiledKernel{create_compute_pipeline(ctx.device, text, kernel_label), binding,
                          std::move(decls->properties)};
  });
  if (!built) return std::move(built).error();
  return PreparedPass{kernel_label, uniform_label, {ceil_div(ho, wx), ceil_div(wo * cout, 4 * wy), 1}};
}

}  // namespace

// Only prepares the pass: the kernel and uniform block are registered, but nothing is recorded
// until the caller runs the returned labels and group counts with its own tensor list.
Result<PreparedPass> conv2d_naive(ShaderResources& ctx, const TensorPtr& input, const TensorPtr& kernel,
                                  const TensorPtr& bias, const TensorPtr& output,
                                  const std::optional<std::string>& activation, TensorDataType type, uint32_t stride,
                                  bool has_bias) {
  return prepare_pointwise(ctx, input, kernel, bias, output, activation, type, stride, has_bias, {});
}

// Resizes, scales and adds to the input, convolves, then adds the residual, all in one pass at
// stride 1. The result comes from the pool and belongs to the caller; the input and the extras are
// not given back here.
Result<TensorPtr> pointwise_fused(ShaderResources& ctx, const TensorPtr& input, const TensorPtr& kernel,
                                  const TensorPtr& bias, const std::optional<std::string>& activation,
                                  const PointwiseExtras& extras) {
  if (input->shape.size() != 3 || kernel->shape.size() != 4 || kernel->shape[0] != 1 || kernel->shape[1] != 1 ||
      kernel->shape[2] != input->shape[2] || input->shape[2] % 4 != 0 || kernel->shape[3] % 4 != 0) {
    return NetworkError::shader_runtime("A fused pointwise layer needs a 1 x 1 kernel over whole vectors");
  }
  const auto& resize = extras.resize;
  if (resize && (resize->height == 0 || resize->width == 0)) return NetworkError::shader_runtime("Resize to an empty size");
  // The output plane is that of the resized input, as a 1 × 1 kernel at stride 1 keeps the size.
  // The addend must match it too, but with the input's channel count.
  uint32_t h = resize ? resize->height : input->shape[0], w = resize ? resize->width : input->shape[1];
  std::vector<uint32_t> shape = {h, w, kernel->shape[3]};
  if (extras.scale && extras.scale->shape != std::vector<uint32_t>{1, 1, input->shape[2]}) {
    return NetworkError::shader_runtime("The input scale must be (1, 1, input channels)");
  }
  if (extras.addend && extras.addend->shape != std::vector<uint32_t>{h, w, input->shape[2]}) {
    return NetworkError::shader_runtime("The input addend must have the resized input's shape");
  }
  if (extras.residual && extras.residual->shape != shape) {
    return NetworkError::shader_runtime("The residual must have the output's shape");
  }
  auto taken = ctx.take(shape, input->data_type);
  if (!taken) return std::move(taken).error();
  TensorPtr output = *taken;
  // This order must equal the declaration order in the shader: input, kernel, output, bias, scale,
  // addend, residual, leaving out the absent ones.
  std::vector<TensorPtr> tensors = {input, kernel, output};
  if (bias) tensors.push_back(bias);
  if (extras.scale) tensors.push_back(extras.scale);
  if (extras.addend) tensors.push_back(extras.addend);
  if (extras.residual) tensors.push_back(extras.residual);
  Result<TensorPtr> result = output;
  auto prepared = prepare_pointwise(ctx, input, kernel, bias, output, activation, input->data_type, 1,
                                    bias != nullptr, extras);
  if (!prepared) {
    result = std::move(prepared).error();
  } else if (auto ran = run_compute_pass(ctx, tensors, prepared->workgroups, prepared->kernel_label,
                                         prepared->uniform_label);
             !ran) {
    result = std::move(ran).error();
  }
  // Both failures above end up here, so the output returns to the pool whether preparing or
  // recording went wrong.
  if (!result) ctx.give_back(output);
  return result;
}

// Chooses the kernel and returns an output from the pool. An absent pad means centred; an explicit
// one counts the rows and columns before the first input pixel, without the extra shift of the
// tiled kernel. A centred 3 × 3 kernel at stride 2 thus samples the same pixels as an explicit
// padding of 0, 0.
Result<TensorPtr> conv2d_tiled(ShaderResources& ctx, const TensorPtr& input, const TensorPtr& kernel,
                               const TensorPtr& bias, uint32_t stride_code,
                               const std::optional<std::string>& activation, std::optional<Padding> pad) {
  if (input->shape.size() != 3 || kernel->shape.size() != 4) {
    return NetworkError::shader_runtime("Input tensor must have 3 dimensions and kernel tensor must have 4 dimensions");
  }
  // The tiled shader uses the kernel's height as its width when it splits an inner index into row
  // and column, so the two must agree.
  if (kernel->shape[0] != kernel->shape[1]) return NetworkError::shader_runtime("Kernel must be square");
  if (bias && (bias->shape.size() != 1 || bias->shape[0] != kernel->shape[3])) {
    return NetworkError::shader_runtime(
        "Bias tensor must have 1 dimension and the same number of channels as the kernel");
  }
  // Codes count from zero: code 0 is stride 1 and code 1 is stride 2.
  uint32_t stride = stride_code + 1;
  uint32_t ho = out_size(input->shape[0], stride), wo = out_size(input->shape[1], stride);
  uint32_t cout = kernel->shape[3];
  auto taken = ctx.take({ho, wo, cout}, input->data_type);
  if (!taken) return std::move(taken).error();
  TensorPtr output = *taken;
  std::vector<TensorPtr> tensors = {input, kernel, output};
  if (bias) tensors.push_back(bias);
  std::string has = bias ? "true" : "false";
  std::string t = type_name(input->data_type);
  if (kernel->shape[0] == 1 && kernel->shape[1] == 1) {
    // An explicit padding of 0, 0 is accepted, as it changes nothing for a single tap.
    if (pad && (pad->top || pad->left)) return NetworkError::shader_runtime("A 1 x 1 kernel takes no padding");
    auto prepared = conv2d_naive(ctx, input, kernel, bias, output, activation, input->data_type, stride, bias != nullptr);
    if (!prepared) return std::move(prepared).error();
    auto ran = run_compute_pass(ctx, tensors, prepared->workgroups, prepared->kernel_label, prepared->uniform_label);
    if (!ran) return std::move(ran).error();
    return output;
  }
  // Tests whether a padding was given, not its value: an explicit 0, 0 also goes to the direct
  // kernel, since the tiled one would centre the window.
  if (pad) return conv2d_direct(ctx, input, kernel, bias, output, stride, activation, *pad);
  std::string kernel_label =
      "conv_2d_tiled_" + t + "_" + has + "_" + std::to_string(stride) + (activation ? "_" + *activation : "");
  int32_t kh = static_cast<int32_t>(kernel->shape[0]), kw = static_cast<int32_t>(kernel->shape[1]);
  int32_t cin = static_cast<int32_t>(input->shape[2]);
  // The matrix sizes: A has ho × wo rows and B has cout columns, with kh × kw × cin as the shared
  // dimension. A 3 × 3 kernel over 16 channels gives 144.
  int32_t dim_a_outer = static_cast<int32_t>(ho * wo), dim_inner = kh * kw * cin;
  std::string uniform_label = "Conv2D_Tiled_" + input->label + "_" + output->label + "_" + kernel->label + "_" +
                              std::to_string(dim_a_outer) + "_" + std::to_string(cout) + "_" +
                              std::to_string(dim_inner) + "_" + std::to_string(stride);
  // Half the kernel size, rounded down, centres the window: 1 for a 3 × 3 kernel and 2 for 5 × 5.
  // The shift for strides from 2 up is made in the shader and is not included here.
  TiledUniforms block{{kh, kw, static_cast<int32_t>(kernel->shape[2]), static_cast<int32_t>(cout)},
                      {static_cast<int32_t>(ho), static_cast<int32_t>(wo), static_cast<int32_t>(cout), 0},
                      {static_cast<int32_t>(input->shape[0]), static_cast<int32_t>(input->shape[1]), cin, 0},
                      {kh / 2, kw / 2, 0, 0},
                      dim_a_outer,
                      static_cast<int32_t>(cout),
                      dim_inner,
                      static_cast<int32_t>(stride)};
  ensure_uniform(ctx, uniform_label, block);
  Result<std::string> failure = std::string();
  std::string act = activation_code(activation, failure);
  if (!failure) return std::move(failure).error();
  auto built = ensure_kernel(ctx, kernel_label,
                             [&] { return build_tiled(ctx.device, input, kernel, bias, act, kernel_label); });
  if (!built) return std::move(built).error();
  // Each group covers 32 output channels by 32 output pixels. A 72 × 128 output with 24 channels
  // takes 1 by 288 groups; write_feature skips whatever lies past the real sizes.
  auto ran = run_compute_pass(ctx, tensors, {ceil_div(cout, 32), ceil_div(ho * wo, 32), 1}, kernel_label,
                              uniform_label);
  if (!ran) return std::move(ran).error();
  return output;
}

}  // namespace gpu_inference
