// Every layer kernel against the CPU reference, in f32 and in f16 (packed halves).
#include "fixture.hpp"

#include "gpu_inference/layers.hpp"
#include "gpu_inference/model.hpp"

namespace gpu_inference {
namespace {

using reference::HostTensor;

// Runs each TEST_P once per element type. The tests share one pattern: draw seeded random tensors,
// run a layer on the device, compute the same with the reference on the CPU, and compare with
// close_to. Inputs and expected results pass through stored(), so in f16 the reference starts from
// the values the device holds and its result is rounded as the device's is.
class Kernels : public Engine, public ::testing::WithParamInterface<TensorDataType> {
 protected:
  TensorDataType type() const { return GetParam(); }
  // Values as the element type stores them.
  HostTensor stored(HostTensor t) const { return type() == TensorDataType::F16 ? reference::round_f16(std::move(t)) : t; }
  // Rounded here, before use, so that the upload and the reference see the same numbers. The seed
  // fixes the values, so a failure repeats.
  HostTensor random(std::vector<uint32_t> shape, uint32_t seed) { return stored(reference::random(std::move(shape), seed)); }
};

// One convolution; the kernel's shape is built from it as {k, k, input channels, cout}.
struct ConvCase {
  std::vector<uint32_t> input;
  uint32_t k;
  uint32_t cout;
  // 0 means stride 1 and 1 means stride 2.
  uint32_t stride_code;
  // Both an absent value and the string "none" are accepted for no activation; the cases use both.
  std::optional<std::string> activation;
  bool bias;
};

TEST_P(Kernels, ConvolutionMatchesReference) {
  // The sizes are chosen to reach different shaders and edge paths, so a case that looks redundant
  // may be the only one on its path. The pipeline names checked at the end depend on three of
  // them.
  const std::vector<ConvCase> cases = {
      {{16, 16, 4}, 3, 32, 1, "relu6", true},    // the first layer's form, stride 2
      {{9, 7, 8}, 3, 8, 0, std::nullopt, true},  // odd sizes, stride 1, zero border
      {{5, 5, 4}, 3, 4, 1, "none", false},       // 5 rows give 3
      {{6, 6, 4}, 3, 36, 0, "sigmoid", true},    // dim_inner 36: two tiles
      {{8, 8, 16}, 1, 24, 0, std::nullopt, true},
      {{8, 8, 16}, 1, 8, 1, "relu", true},       // pointwise with stride 2
      {{1, 1, 320}, 1, 128, 0, "sigmoid", true},  // 1 × 1 on 1 × 1: workgroup (1, 1, 1)
      {{6, 1, 8}, 1, 12, 0, "softmax", true},     // H × 1: workgroup (1, 64, 1)
      {{16, 16, 16}, 1, 24, 0, "relu6", true},    // a workgroup of pixels or more: blocked
      {{16, 16, 24}, 1, 88, 1, std::nullopt, false},  // blocked at stride 2, a shorter last block
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    // The seeds for input, weights and bias stay apart over the ten cases (11 to 20, 23 to 32, 37
    // to 46), so no two tensors repeat the same random sequence.
    auto x = random(c.input, 11 + i);
    auto w = random({c.k, c.k, c.input[2], c.cout}, 23 + i);
    auto b = random({c.cout}, 37 + i);
    // The bias is drawn in every case but passed only where the case asks for it; the reference
    // below gets a null under the same condition.
    auto out = conv2d_tiled(*ctx_, upload(x, type()), upload(w, type()), c.bias ? upload(b, type()) : nullptr,
                            c.stride_code, c.activation);
    ASSERT_TRUE(out) << out.error().to_string();
    auto expected = stored(reference::conv2d(x, w, c.bias ? &b : nullptr, c.stride_code, c.activation));
    EXPECT_TRUE(close_to(expected, read(*out), tolerance(type())));
  }
  std::string t = type_name(type());
  // Matching values cannot tell which shader ran, so the cached pipeline names are checked too.
  // The 1 × 1 × 320 sigmoid case must give workgroup 1_1_1, the 6 × 1 × 8 softmax case 1_64_1, and
  // the 5 × 5 case without bias the tiled shader at stride 2.
  EXPECT_TRUE(ctx_->compute_pipelines.contains("conv_2d_naive_" + t + "_true_1_sigmoid_1_1_1"));
  EXPECT_TRUE(ctx_->compute_pipelines.contains("conv_2d_naive_" + t + "_true_1_softmax_1_64_1"));
  EXPECT_TRUE(ctx_->compute_pipelines.contains("conv_2d_tiled_" + t + "_false_2_none"));
}

TEST_P(Kernels, StrideTwoReadsRowsFromTheTop) {
  // A kernel that passes only its top-left tap: output (r, c) is input (2r, 2c).
  auto x = random({8, 8, 4}, 5);
  HostTensor w = reference::zeros({3, 3, 4, 4});
  // Weights are ordered row, column, input channel, output channel, so for tap (0, 0) the index is
  // cin * 4 + cout. This sets entries 0, 5, 10 and 15: each channel passes to itself and the other
  // taps stay zero.
  for (uint32_t ch = 0; ch < 4; ++ch) w.data[ch * 4 + ch] = 1.0f;
  auto out = conv2d_tiled(*ctx_, upload(x, type()), upload(w, type()), nullptr, 1, std::nullopt);
  ASSERT_TRUE(out);
  auto got = read(*out);
  // Eight rows at stride 2 need (4 - 1) * 2 + 3 - 8 = 1 row of padding, and it belongs at the
  // bottom. Output (3, 3) must therefore be input (6, 6); padding at the top would shift every row
  // by one. Multiplying by one is exact, so the values must be equal.
  for (uint32_t r = 0; r < 4; ++r)
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(got.at(r, c, 1), x.at(2 * r, 2 * c, 1));
}

TEST_P(Kernels, ExplicitPaddingAndDepthwiseActivationsMatchReference) {
  struct Case {
    std::vector<uint32_t> input;
    // The real stride here, 1 or 2: depthwise_layer takes it as it is, while conv2d_tiled takes
    // the code, hence c.stride - 1 below.
    uint32_t k, stride;
    // The padding above and to the left; what the window still needs falls below and to the right.
    std::optional<Padding> pad;
    std::string activation;
  };
  // For 32 rows, a 5 × 5 kernel and stride 2, 16 output rows need 15 * 2 + 5 - 32 = 3 rows of
  // padding: one above and two below. The 250-wide case gives 125 output columns, which is 15 runs
  // of eight and five left over.
  const std::vector<Case> cases = {
      {{16, 16, 4}, 3, 2, Padding{0, 0}, "hard_swish"},  // SAME at stride 2: nothing above or left
      {{9, 7, 8}, 3, 1, Padding{1, 1}, "relu"},          // the centred padding, given
      {{8, 8, 8}, 3, 1, Padding{0, 0}, ""},              // shifted by one row and column
      {{32, 32, 8}, 5, 2, Padding{1, 1}, "hard_swish"},  // 5 × 5 stride 2: the odd row below
      {{7, 9, 4}, 5, 1, Padding{2, 1}, "relu6"},         // unequal
      {{250, 250, 4}, 3, 2, Padding{0, 0}, "hard_swish"},  // runs of 8 pixels, the last row's shorter
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    auto x = random(c.input, 51 + i);
    auto w = random({c.k, c.k, c.input[2], 8}, 52 + i);
    auto b = random({8}, 53 + i);
    // An empty string means no activation to depthwise_layer; conv2d_tiled is given an absent
    // value instead.
    std::optional<std::string> act = c.activation.empty() ? std::nullopt : std::optional(c.activation);
    auto out = conv2d_tiled(*ctx_, upload(x, type()), upload(w, type()), upload(b, type()), c.stride - 1, act, c.pad);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_TRUE(close_to(stored(reference::conv2d(x, w, &b, c.stride - 1, act, c.pad)), read(*out), tolerance(type())));
    // The last dimension is 1 because each input channel has its own filter and gives one output
    // channel.
    auto dw = random({c.k, c.k, c.input[2], 1}, 54 + i);
    auto db = random({c.input[2]}, 55 + i);
    auto depthwise = depthwise_layer(*ctx_, upload(x, type()), upload(dw, type()), upload(db, type()), c.stride,
                                     c.activation, c.pad);
    ASSERT_TRUE(depthwise) << depthwise.error().to_string();
    auto expected = stored(reference::depthwise(x, dw, db, c.stride, c.activation, c.pad));
    EXPECT_TRUE(close_to(expected, read(*depthwise), tolerance(type())));
    // The add after it, folded in.
    auto residual = random(expected.shape, 56 + i);
    // The residual takes the output's shape, not the input's, so it also fits the stride 2 cases.
    auto with_residual = depthwise_layer(*ctx_, upload(x, type()), upload(dw, type()), upload(db, type()), c.stride,
                                         c.activation, c.pad, upload(residual, type()));
    ASSERT_TRUE(with_residual) << with_residual.error().to_string();
    // The reference adds to the already rounded depthwise result, as two separate passes would.
    EXPECT_TRUE(close_to(stored(reference::elementwise(expected, residual, ElementwiseOp::Add)), read(*with_residual),
                         tolerance(type())));
  }
  std::string t = type_name(type());
  // These two cases are the only 3 × 3 ones at stride 2: the 250 × 250 input must pick runs of
  // eight, the 16 × 16 one runs of four.
  EXPECT_TRUE(ctx_->compute_pipelines.contains("conv_2d_direct_rows_" + t + "_true_3x3_2_run_8_hard_swish"));
  EXPECT_TRUE(ctx_->compute_pipelines.contains("conv_2d_direct_rows_" + t + "_true_3x3_2_run_4_hard_swish"));
  // With a 1 × 1 kernel any padding would only shift the image, so the layer must refuse it and
  // not ignore it.
  auto one = conv2d_tiled(*ctx_, upload(random({4, 4, 4}, 1), type()), upload(random({1, 1, 4, 4}, 2), type()),
                          nullptr, 0, std::nullopt, Padding{1, 0});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().text(), "A 1 x 1 kernel takes no padding");
}

TEST_P(Kernels, ResizeSamplingsMatchReference) {
  struct Case {
    std::vector<uint32_t> input;
    uint32_t height, width;
    ResizeSampling sampling;
  };
  // The last case shrinks to a single pixel. With aligned corners the usual ratio (in - 1) / (out
  // - 1) would divide by zero there, so that size needs its own handling.
  for (const auto& c : std::vector<Case>{{{4, 5, 8}, 8, 10, ResizeSampling::HalfPixel},
                                         {{4, 5, 8}, 8, 10, ResizeSampling::AlignCorners},
                                         {{4, 5, 8}, 8, 10, ResizeSampling::Asymmetric},
                                         {{3, 3, 4}, 7, 5, ResizeSampling::HalfPixel},  // not a multiple
                                         {{6, 6, 4}, 3, 2, ResizeSampling::AlignCorners},  // down
                                         {{2, 2, 4}, 1, 1, ResizeSampling::AlignCorners}}) {
    // The hundreds hold the sampling's enum value and the rest the output height, so a failure
    // names its case.
    SCOPED_TRACE(static_cast<int>(c.sampling) * 100 + c.height);
    auto x = random(c.input, 61);
    auto out = resize_bilinear(*ctx_, upload(x, type()), c.height, c.width, c.sampling);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_TRUE(close_to(stored(reference::resize(x, c.height, c.width, c.sampling)), read(*out), tolerance(type())));
  }
  // Aligned corners keep the corner values exactly.
  auto x = random({3, 4, 4}, 62);
  auto aligned = read(*resize_bilinear(*ctx_, upload(x, type()), 7, 9, ResizeSampling::AlignCorners));
  // Output (6, 8) is the last corner of 7 × 9 and input (2, 3) the last of 3 × 4. The input is
  // already rounded to the element type, so the tight bound holds in f16 too.
  EXPECT_NEAR(aligned.at(6, 8, 2), x.at(2, 3, 2), 1e-6f);
}

TEST_P(Kernels, DirectPoolOfPixelMajorTensorsMatchesReference) {
  // Planes below one workgroup, of 64, 256 and 512 invocations, and one not a multiple of any.
  for (const auto& shape : std::vector<std::vector<uint32_t>>{{5, 3, 4}, {8, 8, 16}, {64, 64, 8}, {128, 256, 4},
                                                              {33, 31, 12}}) {
    SCOPED_TRACE(shape[0] * shape[1]);
    auto x = random(shape, 81);
    auto out = global_average_pool_hwc(*ctx_, upload(x, type()));
    ASSERT_TRUE(out) << out.error().to_string();
    // The reference pools channel-major data, so the input is reordered for it; the kernel under
    // test reads the pixel-major tensor directly.
    auto expected = reference::global_average_pool(reference::hwc_to_chw(x));
    EXPECT_TRUE(close_to(stored(expected), read(*out), tolerance(type())));
  }
  // Six channels do not fill whole groups of four, so the layer must return an error instead of a
  // tensor.
  auto odd = global_average_pool_hwc(*ctx_, upload(reference::zeros({2, 2, 6}), type()));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "Input tensor channels must be divisible by 4");
}

TEST_P(Kernels, SubPixelOutputPlacesEachProbability) {
  // (3, 5, 4) probabilities → a 6 × 10 mask, background weight 1 − p in red.
  auto p = stored(reference::random({3, 5, 4}, 71, 0.0f, 1.0f));
  // Texture sizes are width first, so the 6 × 10 mask is {10, 6, 1}, the reverse of the tensors'
  // height-first shapes.
  auto target = device_.create_texture({"mask", {10, 6, 1}, 1, 1, platform::gpu::TextureFormat::bgra8unorm,
                                        platform::gpu::TextureUsage::storage_binding |
                                            platform::gpu::TextureUsage::copy_src});
  ASSERT_TRUE(output_layer_sub_pixel(*ctx_, upload(p, type()), target));
  auto bytes = platform::gpu::testing::read_texture(device_, target);
  // The four channels of a pixel become a 2 × 2 block of the mask: 3 × 5 × 4 = 60 values fill 6 ×
  // 10 texels.
  auto expected = reference::sub_pixel_mask(p);
  ASSERT_EQ(bytes.size(), 6u * 10u * 4u);
  for (uint32_t r = 0; r < 6; ++r) {
    for (uint32_t c = 0; c < 10; ++c) {
      size_t at = (r * 10 + c) * 4;
      // Bytes lie in the order B, G, R, A, so offset 2 is red and offset 1 green. Rounding to a
      // byte may be off by half a step, 0.5 / 255, and 1e-3 is left for the arithmetic.
      EXPECT_NEAR(std::to_integer<int>(bytes[at + 2]) / 255.0f, expected.at(r, c, 0), 0.5f / 255 + 1e-3f) << r << "," << c;
      EXPECT_NEAR(std::to_integer<int>(bytes[at + 1]) / 255.0f, 1.0f - expected.at(r, c, 0), 0.5f / 255 + 1e-3f);
      EXPECT_EQ(std::to_integer<int>(bytes[at + 3]), 255);
    }
  }
  auto wrong = output_layer_sub_pixel(*ctx_, upload(reference::zeros({2, 2, 8}), type()), target);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "Sub-pixel output needs a tensor of 4 channels");
}

// Each kernel and bias breaks one rule, so the message shows which check caught it. The checks do
// not depend on the element type, so f32 alone is used.
TEST_F(Engine, ConvolutionChecksShapesFirst) {
  auto x = upload(reference::zeros({4, 4, 4}), TensorDataType::F32);
  struct Case {
    std::vector<uint32_t> kernel, bias;
    const char* message;
  };
  for (const auto& c : std::vector<Case>{
           {{3, 1, 4, 4}, {4}, "Kernel must be square"},
           {{3, 3, 4}, {4}, "Input tensor must have 3 dimensions and kernel tensor must have 4 dimensions"},
           {{3, 3, 4, 4}, {8}, "Bias tensor must have 1 dimension and the same number of channels as the kernel"}}) {
    auto out = conv2d_tiled(*ctx_, x, upload(reference::zeros(c.kernel), TensorDataType::F32),
                            upload(reference::zeros(c.bias), TensorDataType::F32), 0, std::nullopt);
    ASSERT_FALSE(out);
    // to_string() puts the error's kind before the message, whereas text(), used in other tests,
    // gives the message alone.
    EXPECT_EQ(out.error().to_string(), std::string("Shader runtime error: ") + c.message);
  }
  // Uploaded tensors are created outside the pool, so a count of zero shows that the failed calls
  // took no output tensor before checking shapes.
  EXPECT_EQ(ctx_->tensor_pool.tensor_count, 0u);
  // The shapes are valid here, so the call gets as far as building the shader and fails on the
  // activation's name, which is another kind of error.
  auto bad = conv2d_tiled(*ctx_, x, upload(reference::zeros({3, 3, 4, 4}), TensorDataType::F32), nullptr, 0,
                          std::string("gelu"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), NetworkError::Kind::ShaderStringCreation);
}

TEST_P(Kernels, LayoutPoolingAndElementwise) {
  auto x = random({2, 2, 4}, 1);
  auto chw = hwc_to_chw(*ctx_, upload(x, type()));
  ASSERT_TRUE(chw);
  EXPECT_EQ((*chw)->shape, (std::vector<uint32_t>{4, 2, 2}));
  // Reordering only moves values, so the tolerance is zero even in f16.
  EXPECT_TRUE(close_to(reference::hwc_to_chw(x), read(*chw), 0));

  // Plane sizes that pick 64, 256 and 512 invocations.
  for (auto shape : std::vector<std::vector<uint32_t>>{{8, 8, 8}, {64, 64, 4}, {256, 128, 4}, {16, 16, 320}}) {
    auto input = random(shape, 7);
    // This pooling reads channel-major tensors, so the input goes through the layout kernel first,
    // and a fault in either one would show.
    auto pooled = global_average_pool(*ctx_, hwc_to_chw(*ctx_, upload(input, type())).value());
    ASSERT_TRUE(pooled) << pooled.error().to_string();
    auto expected = stored(reference::global_average_pool(reference::hwc_to_chw(input)));
    EXPECT_TRUE(close_to(expected, read(*pooled), tolerance(type())));
  }
  std::string t = type_name(type());
  // The number in the name is the invocation count, which proves that all three sizes were really
  // picked by the planes above.
  EXPECT_TRUE(ctx_->compute_pipelines.contains("global_average_pool_2d_64_" + t));
  EXPECT_TRUE(ctx_->compute_pipelines.contains("global_average_pool_2d_256_" + t));
  EXPECT_TRUE(ctx_->compute_pipelines.contains("global_average_pool_2d_512_" + t));

  // b has a single pixel, which is broadcast over the 32 × 32 plane of a.
  auto a = random({32, 32, 8}, 2), b = random({1, 1, 8}, 3);
  // Both operand orders are run because subtraction shows a swap: elementwise(b, a) must give b -
  // a even though b is the broadcast side.
  for (auto op : {ElementwiseOp::Add, ElementwiseOp::Sub, ElementwiseOp::Mul}) {
    auto ab = elementwise(*ctx_, upload(a, type()), upload(b, type()), op);
    auto ba = elementwise(*ctx_, upload(b, type()), upload(a, type()), op);
    ASSERT_TRUE(ab && ba);
    EXPECT_TRUE(close_to(stored(reference::elementwise(a, b, op)), read(*ab), tolerance(type())));
    EXPECT_TRUE(close_to(stored(reference::elementwise(b, a, op)), read(*ba), tolerance(type())));
  }
  // The broadcast mul and the add after it in one pass.
  {
    auto r = random({32, 32, 8}, 4);
    auto fused = scale_add(*ctx_, upload(a, type()), upload(b, type()), upload(r, type()));
    ASSERT_TRUE(fused) << fused.error().to_string();
    // The reference rounds after the product and again after the sum, as two passes would; the
    // tolerance covers a single pass that rounds differently in between.
    auto expected = stored(reference::elementwise(stored(reference::elementwise(a, b, ElementwiseOp::Mul)), r,
                                                  ElementwiseOp::Add));
    EXPECT_TRUE(close_to(expected, read(*fused), tolerance(type())));
  }
}

// The one-pass head against its steps one by one: pooling, then each 1 × 1 layer.
TEST_P(Kernels, SqueezeExciteMatchesItsSeparateSteps) {
  struct Case {
    std::vector<uint32_t> input;
    // Output channels of each layer in turn: a 32-channel input with {8, 32} goes from 32 to 8 and
    // back to 32.
    std::vector<uint32_t> widths;
    bool addend = false;  // pools input + addend
  };
  // Indexed by the layer's position, so a case may have at most two widths unless this list grows.
  const char* activations[] = {"relu", "sigmoid"};
  // The planes range from one pixel to 128 × 96, so pooling is tested both inside one workgroup
  // and split among several, where partial sums must be combined.
  const std::vector<Case> cases = {
      {{16, 16, 32}, {8, 32}},     {{5, 3, 16}, {16}},           {{1, 1, 256}, {64, 256}},
      {{32, 32, 16}, {16, 16}, true},
      {{64, 64, 16}, {16, 16}, true},  // pooled by 8 workgroups
      {{128, 96, 8}, {8}},             // by 24, the last one's share shorter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input[2]);
    auto x = random(c.input, 61), addend = random(c.input, 66);
    // The addend joins before pooling, so the reference pools the rounded sum.
    auto pooled = c.addend ? stored(reference::elementwise(x, addend, ElementwiseOp::Add)) : x;
    auto expected = stored(reference::global_average_pool(reference::hwc_to_chw(pooled)));
    std::vector<DenseLayer> layers;
    uint32_t width = c.input[2];
    for (size_t i = 0; i < c.widths.size(); ++i) {
      auto w = random({1, 1, width, c.widths[i]}, 62 + i);
      auto b = random({c.widths[i]}, 64 + i);
      // expected carries the previous layer's rounded output into the next one, starting from the
      // pooled 1 × 1 tensor.
      expected = stored(reference::conv2d(expected, w, &b, 0, std::string(activations[i])));
      layers.push_back({upload(w, type()), upload(b, type()), activations[i]});
      // The next layer's weights must take as many input channels as this one gives.
      width = c.widths[i];
    }
    auto out = squeeze_excite(*ctx_, upload(x, type()), layers, c.addend ? upload(addend, type()) : nullptr);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_TRUE(close_to(expected, read(*out), tolerance(type())));
  }
  // Wider than a workgroup holds, or not over the previous width: refused, nothing taken.
  const auto handed_out = ctx_->tensor_pool.handed_out_count();
  auto w = upload(random({1, 1, 320, 8}, 1), type()), b = upload(random({8}, 2), type());
  // The weights do fit 320 channels, so only the width can be the cause of this refusal.
  auto wide = squeeze_excite(*ctx_, upload(random({2, 2, 320}, 3), type()), {{w, b, std::nullopt}});
  ASSERT_FALSE(wide);
  // The same weights expect 320 input channels but the pooled tensor has 16.
  auto mismatched = squeeze_excite(*ctx_, upload(random({2, 2, 16}, 3), type()), {{w, b, std::nullopt}});
  ASSERT_FALSE(mismatched);
  auto w16 = upload(random({1, 1, 16, 8}, 4), type()), b8 = upload(random({8}, 5), type());
  // Elementwise would broadcast an addend of width 1; the one-pass head must refuse it.
  auto unlike = squeeze_excite(*ctx_, upload(random({2, 2, 16}, 3), type()), {{w16, b8, std::nullopt}},
                               upload(random({2, 1, 16}, 6), type()));
  ASSERT_FALSE(unlike);
  EXPECT_EQ(unlike.error().text(), "The addend must have the input's shape");
  EXPECT_EQ(ctx_->tensor_pool.handed_out_count(), handed_out);
}

// A pointwise layer with the broadcast mul before it and the add after it, against the three
// steps one by one.
TEST_P(Kernels, FusedPointwiseMatchesItsSeparateSteps) {
  struct Case {
    std::vector<uint32_t> input;
    uint32_t cout;
    // scale is a 1 × 1 tensor multiplied into the input first; residual is added to the layer's
    // output last.
    bool scale, residual;
    std::optional<std::string> activation;
    bool addend = false;  // added to the scaled input
    // Applied after the scale and before the addend, so the addend already has the resized height
    // and width.
    std::optional<InputResize> resize = std::nullopt;
  };
  // The cases combine the optional steps and vary the run length. In the last one the output is 41
  // wide: twenty runs of two and one pixel left over, which must be written too.
  const std::vector<Case> cases = {
      {{8, 8, 16}, 16, true, false, "relu"},
      {{8, 8, 16}, 16, false, true, std::nullopt},
      {{6, 5, 96}, 32, true, true, std::nullopt},
      {{4, 4, 32}, 128, true, true, "hard_swish"},
      {{8, 8, 16}, 16, true, false, "relu", true},                                 // mul, add, then the layer
      {{9, 8, 24}, 88, true, true, std::nullopt, true},                           // a shorter last block
      {{4, 5, 16}, 16, false, true, std::nullopt, false, InputResize{8, 10}},     // resize, layer, add
      {{3, 3, 8}, 24, false, false, "relu", false, InputResize{7, 5, ResizeSampling::AlignCorners}},
      {{3, 4, 8}, 8, true, false, std::nullopt, false, InputResize{6, 8, ResizeSampling::Asymmetric}},
      {{64, 64, 16}, 16, true, true, "relu", true},                     // runs of four pixels
      {{15, 21, 8}, 24, false, true, std::nullopt, false, InputResize{33, 41}},  // runs of two, one left over
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    auto x = random(c.input, 71 + i), scale = random({1, 1, c.input[2]}, 72 + i);
    auto w = random({1, 1, c.input[2], c.cout}, 73 + i), b = random({c.cout}, 74 + i);
    // The size after the optional resize. The addend and the residual both use it, but the addend
    // has the input's channels and the residual has the output's.
    uint32_t h = c.resize ? c.resize->height : c.input[0], wd = c.resize ? c.resize->width : c.input[1];
    auto residual = random({h, wd, c.cout}, 75 + i), addend = random({h, wd, c.input[2]}, 76 + i);
    // The reference follows the fused order: scale, resize, addend, layer, residual. Swapping two
    // of these lines would test another function.
    auto expected = c.scale ? stored(reference::elementwise(x, scale, ElementwiseOp::Mul)) : x;
    if (c.resize) expected = stored(reference::resize(expected, h, wd, c.resize->sampling));
    if (c.addend) expected = stored(reference::elementwise(expected, addend, ElementwiseOp::Add));
    expected = stored(reference::conv2d(expected, w, &b, 0, c.activation));
    if (c.residual) expected = stored(reference::elementwise(expected, residual, ElementwiseOp::Add));
    PointwiseExtras extras{c.scale ? upload(scale, type()) : nullptr, c.residual ? upload(residual, type()) : nullptr,
                           c.addend ? upload(addend, type()) : nullptr, c.resize};
    auto out = pointwise_fused(*ctx_, upload(x, type()), upload(w, type()), upload(b, type()), c.activation, extras);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_TRUE(close_to(expected, read(*out), tolerance(type())));
  }
  // A residual of another shape is refused and takes nothing from the pool.
  auto handed_out = ctx_->tensor_pool.handed_out_count();
  // The output would be 4 × 4 × 8, while the residual has 16 channels.
  auto wrong = pointwise_fused(*ctx_, upload(random({4, 4, 16}, 1), type()), upload(random({1, 1, 16, 8}, 2), type()),
                               nullptr, std::nullopt, {nullptr, upload(random({4, 4, 16}, 3), type()), nullptr, std::nullopt});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "The residual must have the output's shape");
  EXPECT_EQ(ctx_->tensor_pool.handed_out_count(), handed_out);
}

TEST_F(Engine, PoolingAndElementwiseChecks) {
  auto t = [&](std::vector<uint32_t> s) { return upload(reference::zeros(std::move(s)), TensorDataType::F32); };
  // Pooling takes channel-major shapes, so the 6 that the message calls height is the first
  // dimension, which holds the channels.
  EXPECT_EQ(global_average_pool(*ctx_, t({6, 4, 4})).error().text(), "Tensor height must be divisible by 4");
  EXPECT_EQ(elementwise(*ctx_, t({32, 32, 8}), t({16, 16, 8}), ElementwiseOp::Add).error().text(),
            "both 2D Tensor shapes must be the same");
  // A shape with height or width 1 counts as 1D here. Neither operand is spatial then, so nothing
  // can be broadcast and the two must be equal.
  EXPECT_EQ(elementwise(*ctx_, t({1, 1, 8}), t({1, 2, 8}), ElementwiseOp::Add).error().text(),
            "both 1D Tensor shapes must be the same");
  EXPECT_EQ(elementwise(*ctx_, t({4, 4, 8}), t({4, 4, 4}), ElementwiseOp::Add).error().text(),
            "Tensor shapes must be 3D with same number of channels");
  // Width 1 is not spatial: broadcast is allowed.
  EXPECT_TRUE(elementwise(*ctx_, t({4, 4, 8}), t({4, 1, 8}), ElementwiseOp::Add));
  platform::gpu::Limits small;
  small.max_compute_workgroup_size_x = 256;
  // The plane of 32768 pixels would take 512 invocations, but the device's limit comes first: a
  // limit of 256 gives 256.
  EXPECT_EQ(pool_workgroup_size(small, 256 * 128), 256u);
  small.max_compute_workgroup_size_x = 128;
  // A limit of 128 gives 64, not 128, since shaders exist only for 64, 256 and 512.
  EXPECT_EQ(pool_workgroup_size(small, 256 * 128), 64u);
}

TEST_P(Kernels, OutputLayerWritesEveryTexelOnce) {
  // Drawn from 0 to 1, the range an 8-bit unorm channel can hold; values outside would be clamped
  // and could not be compared.
  auto values = stored(reference::random({256, 256, 4}, 9, 0.0f, 1.0f));
  auto texture = device_.create_texture({"mask", {256, 256, 1}, 1, 1, platform::gpu::TextureFormat::bgra8unorm,
                                         platform::gpu::TextureUsage::storage_binding |
                                             platform::gpu::TextureUsage::copy_src});
  ASSERT_TRUE(output_layer(*ctx_, upload(values, type()), texture));
  auto bytes = platform::gpu::testing::read_texture(device_, texture);
  ASSERT_EQ(bytes.size(), 256u * 256 * 4);
  // 97 shares no factor with the width 256, so the samples move through all columns instead of
  // staying on a few: pixel 291 is row 1, column 35.
  for (uint32_t n = 0; n < 256 * 256; n += 97) {
    // Rounding to a byte is off by up to 0.5, and the bound of 0.6 leaves a little for float
    // error.
    auto byte = [&](int c) { return std::to_integer<int>(bytes[n * 4 + c]); };
    // bgra8unorm bytes: B, G, R, A; pixel n is column n mod 256 of row n / 256.
    EXPECT_NEAR(byte(2), values.data[n * 4] * 255.0f, 0.6f);
    EXPECT_NEAR(byte(1), values.data[n * 4 + 1] * 255.0f, 0.6f);
    EXPECT_NEAR(byte(0), values.data[n * 4 + 2] * 255.0f, 0.6f);
    EXPECT_NEAR(byte(3), values.data[n * 4 + 3] * 255.0f, 0.6f);
  }
}

// The printed type name becomes part of the test's name, so a failure says which element type it
// was.
INSTANTIATE_TEST_SUITE_P(Types, Kernels, ::testing::Values(TensorDataType::F32, TensorDataType::F16),
                         [](const auto& info) { return std::string(type_name(info.param)); });

}  // namespace
}  // namespace gpu_inference
