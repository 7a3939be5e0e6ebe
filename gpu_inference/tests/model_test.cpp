// The layer list, the loader, the network's blocks and the whole forward program.
#include "fixture.hpp"

#include "gpu_inference/model.hpp"

namespace gpu_inference {
namespace {

using reference::HostTensor;

// Covers both spellings of a record, an object and a plain array, in the same list, then malformed
// lists.
TEST(LayerList, ObjectAndArrayFormsAndErrors) {
  // Object keys may come in any order, and an unknown one such as "extra" is ignored. An array has
  // no names, so its order is fixed: layer_name, a, k, l, d.
  auto both = AnonymousLayerParameters::deserialize(
      R"( [{"d":0,"layer_name":"layer_1","a":[4,0],"k":[4,4],"l":[1,1,4,4],"extra":[1]},
           ["layer_2",[4,8],[4,12],[1,1,4,4],1]] )");
  ASSERT_TRUE(both) << both.error().message();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0], (AnonymousLayerParameters{"layer_1", {4, 0}, {4, 4}, {1, 1, 4, 4}, 0}));
  EXPECT_EQ((*both)[1].layer_name, "layer_2");
  // The array lacks its fifth element, d, which must be an error and not a default.
  auto short_array = AnonymousLayerParameters::deserialize(R"([["layer_2",[4,8],[4,12],[1,1,4,4]]])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().message().find("invalid length 4, expected struct AnonymousLayerParameters with 5 elements"),
            std::string::npos)
      << short_array.error().message();
  EXPECT_FALSE(AnonymousLayerParameters::deserialize(R"({"layer_name":"x"})"));
  // The offsets and sizes are unsigned, so -1 must be refused rather than wrapped to a huge
  // number.
  EXPECT_FALSE(AnonymousLayerParameters::deserialize(R"([{"layer_name":"x","a":[-1,0],"k":[0,0],"l":[1,1,1,1],"d":0}])"));
}

TEST(SegmentationModel, LayerTableMatchesTheBlobLayout) {
  auto layers = segmentation_model_layers(TensorDataType::F16);
  ASSERT_EQ(layers.size(), 40u);
  // a and k are pairs of value count and start, for weights and biases. Here 3 * 3 * 32 = 288
  // weights start at 1184, so the 32 biases start at 1184 + 288 = 1472. The 0 in l marks a
  // depthwise kernel.
  EXPECT_EQ(layers[1], (AnonymousLayerParameters{"layer_2", {288, 1184}, {32, 1472}, {3, 3, 32, 0}, 1}));
  EXPECT_EQ(layers.back(), (AnonymousLayerParameters{"layer_58", {64, 391056}, {4, 391120}, {1, 1, 16, 4}, 1}));
  EXPECT_EQ(layers[33].a, (std::vector<uint32_t>{40960, 282704}));
  // The last layer's 4 biases start at 391120, so the blob holds 391124 values: 782248 bytes as
  // halves and, below, 1564496 as floats.
  EXPECT_EQ(synthetic_blob(layers, TensorDataType::F16, 1).size(), 782248u);
  EXPECT_EQ(synthetic_blob(segmentation_model_layers(TensorDataType::F32), TensorDataType::F32, 1).size(), 1564496u);
  auto program = segmentation_model_program();
  // Passing the program through its own text form checks the writer and the reader against each
  // other.
  auto again = ForwardProgram::deserialize(program.serialize());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->steps.size(), 27u);
  EXPECT_EQ(again->steps[22].inputs, (std::vector<int32_t>{21, 11}));
}

TEST_F(Engine, LoaderShapesPaddingAndErrors) {
  // Starts and counts are in values, not bytes, so the expected shapes are the same for both types
  // while the blob's size differs.
  for (auto type : {TensorDataType::F16, TensorDataType::F32}) {
    auto layers = segmentation_model_layers(type);
    auto blob = synthetic_blob(layers, type, 5);
    auto loaded = load_weights(device_, device_.queue(), layers, blob, type);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->weights.size(), 40u);
    EXPECT_EQ(loaded->biases.size(), 40u);
    // The stored output count of 0 becomes 1, the shape the depthwise layer needs.
    EXPECT_EQ(loaded->weights.at("layer_2")->shape, (std::vector<uint32_t>{3, 3, 32, 1}));
    EXPECT_EQ(loaded->biases.at("layer_2")->shape, (std::vector<uint32_t>{32}));
    EXPECT_EQ(loaded->weights.at("layer_58")->shape, (std::vector<uint32_t>{1, 1, 16, 4}));
    EXPECT_EQ(loaded->weights.at("layer_58")->data_type, type);
    // The last bias value read is value 391,123 of the blob.
    auto host = reference::host_weights(layers, blob, type);
    EXPECT_TRUE(close_to(host.at("layer_58").biases, read(loaded->biases.at("layer_58")), 0));
    // Loading only copies values, so they must match exactly.
    EXPECT_TRUE(close_to(host.at("layer_42").weights, read(loaded->weights.at("layer_42")), 0));
  }
  auto f32 = [](std::vector<float> v) {
    std::vector<std::byte> b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
  };
  // Six biases are padded to eight; "d" does not decide the element type.
  std::vector<AnonymousLayerParameters> six = {{"x", {6, 0}, {6, 6}, {1, 1, 1, 6}, 1}};
  // The twelve values are six weights and then six biases. The record has d = 1 in an f32 blob,
  // and the type given as argument must win.
  auto padded = load_weights(device_, device_.queue(), six, f32(std::vector<float>(12, 1.0f)), TensorDataType::F32);
  ASSERT_TRUE(padded);
  // Values are packed in fours, so six biases take the room of eight.
  EXPECT_EQ(padded->biases.at("x")->element_count, 8u);
  EXPECT_EQ(padded->biases.at("x")->data_type, TensorDataType::F32);
  struct Case {
    std::vector<AnonymousLayerParameters> layers;
    size_t values;
  };
  // Each record fails alone for its own reason. The first has enough data, 5 + 4 = 9 values, but
  // its kernel needs 4 weights, not 5. In the second the biases end at 8 and the blob at 7. The
  // last has no start in a, so reading it unchecked would run past the vector.
  for (const auto& c : std::vector<Case>{
           {{{"x", {5, 0}, {4, 5}, {1, 1, 1, 4}, 0}}, 9},         // a[0] is not kh × kw × cin × cout
           {{{"x", {4, 0}, {4, 4}, {1, 1, 1, 4}, 0}}, 7},         // the biases end past the blob
           {{{"x", {4, 4000000000u}, {4, 4}, {1, 1, 1, 4}, 0}}, 8},  // a range far past the blob
           {{{"x", {4}, {4, 4}, {1, 1, 1, 4}, 0}}, 8}}) {         // a short record
    auto failed = load_weights(device_, device_.queue(), c.layers, f32(std::vector<float>(c.values)), TensorDataType::F32);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Data size does not match tensor size.");
  }
  // With no weights at all, the lookup must fail by name before the layer runs.
  LoadedWeights none;
  auto missing = run_conv_layer(none, *ctx_, upload(reference::zeros({4, 4, 4}), TensorDataType::F32), "layer_8",
                                std::nullopt, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Shader validation error: Weights for layer 'layer_8' not found");
}

class Blocks : public Engine, public ::testing::WithParamInterface<TensorDataType> {};

// Checks the two composed blocks: depthwise followed by pointwise with an optional residual, and
// the decoder step that projects, doubles the size and joins a kept tensor.
TEST_P(Blocks, DepthwiseResizeAndConcatMatchReference) {
  TensorDataType type = GetParam();
  auto r16 = [&](HostTensor t) { return type == TensorDataType::F16 ? reference::round_f16(std::move(t)) : t; };
  // The ranges follow one another without gaps: 72 weights, 8 biases at 72, 64 weights at 80, 8
  // biases at 144, 32 weights at 152, 4 biases at 184.
  std::vector<AnonymousLayerParameters> layers = {
      {"dw", {3 * 3 * 8, 0}, {8, 72}, {3, 3, 8, 0}, 0},
      {"pw", {8 * 8, 80}, {8, 144}, {1, 1, 8, 8}, 0},
      {"dec", {8 * 4, 152}, {4, 184}, {1, 1, 8, 4}, 0},
  };
  auto blob = synthetic_blob(layers, type, 3);
  auto network = *load_weights(device_, device_.queue(), layers, blob, type);
  auto host = reference::host_weights(layers, blob, type);
  // Twice the single-layer bound in f16, because these blocks chain several rounded passes.
  float tol = type == TensorDataType::F16 ? 4e-3f : 1e-4f;
  for (uint32_t stride : {1u, 2u}) {
    for (bool residual : {false, true}) {
      // At stride 2 the output is 8 × 8 and the input 15 × 15, so there is nothing of the same
      // shape to add.
      if (stride == 2 && residual) continue;
      SCOPED_TRACE(stride * 10 + residual);
      auto x = r16(reference::random({15, 15, 8}, 4));
      auto out = depthwise_conv2d(network, *ctx_, upload(x, type), "dw", "pw", {stride, residual, true});
      ASSERT_TRUE(out) << out.error().to_string();
      auto d = r16(reference::depthwise(x, host.at("dw").weights, host.at("dw").biases, stride));
      auto p = r16(reference::conv2d(d, host.at("pw").weights, &host.at("pw").biases, 0, std::nullopt));
      // The residual is the block's own input, added after the pointwise layer, which has no
      // activation.
      auto expected = residual ? reference::elementwise(x, p, ElementwiseOp::Add) : p;
      // Fifteen rows at stride 2 round up to eight.
      EXPECT_EQ((*out)->shape, (std::vector<uint32_t>{stride == 2 ? 8u : 15u, stride == 2 ? 8u : 15u, 8u}));
      EXPECT_TRUE(close_to(r16(expected), read(*out), tol));
    }
  }
  // A 1 × 1 input runs with one invocation per workgroup.
  ASSERT_TRUE(depthwise_conv2d(network, *ctx_, upload(reference::random({1, 1, 8}, 2), type), "dw", "pw", {}));
  // The empty options must mean stride 1, as the 1 in the name shows; the last three numbers are
  // the workgroup.
  EXPECT_TRUE(ctx_->compute_pipelines.contains(std::string("depthwise_2d_") + type_name(type) + "_true_1_relu6_1_1_1"));

  auto x = r16(reference::random({3, 5, 8}, 6));
  auto kept = r16(reference::random({6, 10, 8}, 7));
  auto out = resize_or_concat(network, *ctx_, upload(x, type), upload(kept, type), "dec");
  ASSERT_TRUE(out) << out.error().to_string();
  // The 3 × 5 × 8 input is projected to 4 channels with relu first and enlarged to 6 × 10
  // afterwards. The kept tensor's 8 channels follow, giving 12; the order of the two matters to
  // the layers that read the result.
  auto up = reference::resize2x(r16(reference::conv2d(x, host.at("dec").weights, &host.at("dec").biases, 0, std::string("relu"))));
  EXPECT_TRUE(close_to(r16(reference::concat(up, kept)), read(*out), tol));

  // Without a kept tensor the step only enlarges. From a single pixel there is nothing to
  // interpolate, so the 2 × 2 output must be four copies.
  auto single = resize_or_concat(network, *ctx_, upload(r16(reference::random({1, 1, 8}, 8)), type), nullptr, "dec");
  ASSERT_TRUE(single);
  auto copies = read(*single);
  for (uint32_t i = 1; i < 4; ++i) EXPECT_FLOAT_EQ(copies.at(i / 2, i % 2, 3), copies.at(0, 0, 3));

  // The enlarged tensor has 6 rows and the kept one 7.
  auto mismatch = resize_or_concat(network, *ctx_, upload(x, type), upload(reference::zeros({7, 10, 8}), type), "dec");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "Shader runtime error: Tensor shapes do not match");
  // Height and width fit here, so only the 18 channels, not a multiple of four, can be refused.
  auto odd = resize_or_concat(network, *ctx_, upload(x, type), upload(reference::zeros({6, 10, 18}), type), "dec");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "Tensor channels must be divisible by 4");
}

INSTANTIATE_TEST_SUITE_P(Types, Blocks, ::testing::Values(TensorDataType::F32, TensorDataType::F16),
                         [](const auto& info) { return std::string(type_name(info.param)); });

// The segmentation network with synthetic f32 weights, loaded on `device`.
struct LoadedNetwork {
  std::vector<AnonymousLayerParameters> layers;
  // Kept next to the loaded network because the reference reads its own weights from the same
  // bytes and layer list.
  std::vector<std::byte> blob;
  LoadedWeights network;
  ForwardProgram program;
};
LoadedNetwork load_segmentation_network(const platform::gpu::Device& device, TensorDataType type) {
  auto layers = segmentation_model_layers(type);
  auto blob = synthetic_blob(layers, type, 42);
  auto network = *load_weights(device, device.queue(), layers, blob, type);
  // The moves come after load_weights has read layers and blob; doing them earlier would load from
  // emptied vectors.
  return {std::move(layers), std::move(blob), std::move(network), segmentation_model_program()};
}

// Runs the whole network twice on the same input. The first frame is compared with the reference
// and fills the caches and the pool; the second must give the same mask without creating any
// device object.
TEST_F(Engine, SegmentationNetworkMatchesReferenceAndSteadyStateCreatesNothing) {
  auto type = TensorDataType::F32;
  auto loaded = load_segmentation_network(device_, type);
  auto& [layers, blob, network, program] = loaded;
  auto pixels = reference::random({512, 512, 4}, 99, 0.0f, 1.0f);
  // Every fourth value is alpha, set to opaque.
  for (size_t i = 3; i < pixels.data.size(); i += 4) pixels.data[i] = 1.0f;
  HostTensor input = pixels;
  // Maps 0 to range_min and 1 to range_max, the input range the program declares. Alpha is mapped
  // as well, so it ends at range_max.
  for (float& v : input.data) v = program.range_min + v * (program.range_max - program.range_min);
  auto mask = device_.create_texture({"mask", {256, 256, 1}, 1, 1, platform::gpu::TextureFormat::bgra8unorm,
                                      platform::gpu::TextureUsage::storage_binding | platform::gpu::TextureUsage::copy_src});
  auto frame = [&]() -> HostTensor {
    auto in = *ctx_->take({512, 512, 4}, type);
    reference::write(device_.queue(), *in, input);
    auto out = run_forward_program(network, *ctx_, program, in);
    EXPECT_TRUE(out) << out.error().to_string();
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
    // a failed run leaves here before *out is read.
    if (!out) return {};
    ctx_->give_back(in);
    EXPECT_TRUE(output_layer(*ctx_, *out, mask));
    // Read before the tensor goes back to the pool, from where a later pass could take it and
    // overwrite it.
    auto values = read(*out);
    ctx_->give_back(*out);
    return values;
  };
  auto first = frame();
  auto expected = reference::run_program(reference::host_weights(layers, blob, type), program, input);
  EXPECT_TRUE(close_to(expected, first, 1e-3f));
  // Waits for the device to finish, so that objects still in use by the first frame do not distort
  // the count; the same is done before the second count.
  device_.poll(true);
  auto objects = platform::gpu::testing::object_counts(device_);
  auto pipelines = ctx_->compute_pipelines.size();
  auto uniforms = ctx_->uniform_buffers.size();
  auto tensors = ctx_->tensor_pool.tensor_count;
  auto second = frame();
  // Exact equality also shows that old contents of reused tensors do not leak into the result.
  EXPECT_TRUE(close_to(first, second, 0));
  device_.poll(true);
  EXPECT_EQ(platform::gpu::testing::object_counts(device_), objects);
  EXPECT_EQ(ctx_->compute_pipelines.size(), pipelines);
  EXPECT_EQ(ctx_->uniform_buffers.size(), uniforms);
  EXPECT_EQ(ctx_->tensor_pool.tensor_count, tensors);
}

// A pass recorded a few steps at a time gives the whole pass's output; one dropped half-way
// gives back every tensor it held.
TEST_F(Engine, ForwardRunInSharesMatchesTheWholePassAndADroppedRunGivesItsTensorsBack) {
  auto type = TensorDataType::F32;
  auto loaded = load_segmentation_network(device_, type);
  auto& [layers, blob, network, program] = loaded;
  // Held through all the runs below and given back at the end, since each run reads it.
  auto in = *ctx_->take({512, 512, 4}, type);
  reference::write(device_.queue(), *in, reference::random({512, 512, 4}, 7, 0.0f, 1.0f));
  auto whole = run_forward_program(network, *ctx_, program, in);
  ASSERT_TRUE(whole) << whole.error().to_string();
  const HostTensor expected = read(*whole);
  ctx_->give_back(*whole);

  constexpr std::size_t kShare = 3;
  ForwardRun run(network, *ctx_, program, in);
  TensorPtr out;
  std::size_t shares = 0;
  while (!out) {
    // Ends the loop with a failure if no steps remain and still no output came.
    ASSERT_GT(run.remaining(), 0u);
    auto share = run.advance(kShare);
    ASSERT_TRUE(share) << share.error().to_string();
    // Null until the share that completes the program.
    out = *share;
    ++shares;
  }
  EXPECT_EQ(run.remaining(), 0u);
  EXPECT_GT(shares, 2u);
  // 27 steps in shares of three need at most (27 + 2) / 3 = 9 calls; the lower bound shows that
  // the work was really split.
  EXPECT_LE(shares, (program.steps.size() + kShare - 1) / kShare);
  EXPECT_TRUE(close_to(expected, read(out), 0));
  ctx_->give_back(out);

  device_.poll(true);
  // Taken when the tensors of both finished runs are back in the pool, so a further run has all it
  // needs.
  const auto tensors = ctx_->tensor_pool.tensor_count;
  {
    ForwardRun dropped(network, *ctx_, program, in);
    // Stops after 13 of the 27 steps while later steps still need earlier results; leaving the
    // scope destroys the run, which must hand them back.
    ASSERT_TRUE(dropped.advance(program.steps.size() / 2));
  }
  ForwardRun again(network, *ctx_, program, in);
  // If the dropped run had kept its tensors, this one would make the pool create new ones and
  // tensor_count would rise.
  auto rerun = again.advance(program.steps.size());
  ASSERT_TRUE(rerun && *rerun);
  ctx_->give_back(*rerun);
  EXPECT_EQ(ctx_->tensor_pool.tensor_count, tensors) << "the dropped run's tensors were reused";
  ctx_->give_back(in);
}

// The same comparison in f16, this time through load_model, which reads the program from the
// model's files along with the weights.
TEST_F(Engine, SyntheticNetworkInPackedHalvesMatchesReference) {
  auto type = TensorDataType::F16;
  auto files = synthetic_model_files(type, 42);
  auto model = load_model(device_, device_.queue(), files, type);
  ASSERT_TRUE(model) << model.error().to_string();
  const auto& program = model->program;
  auto pixels = reference::random({512, 512, 4}, 99, 0.0f, 1.0f);
  for (size_t i = 3; i < pixels.data.size(); i += 4) pixels.data[i] = 1.0f;
  for (float& v : pixels.data) v = program.range_min + v * (program.range_max - program.range_min);
  // Rounded after the range mapping, so both sides start from the halves that the device stores.
  HostTensor input = reference::round_f16(pixels);
  auto in = *ctx_->take({512, 512, 4}, type);
  reference::write(device_.queue(), *in, input);
  auto out = run_forward_program(model->network, *ctx_, program, in);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ((*out)->data_type, TensorDataType::F16);
  auto expected = reference::run_program(reference::host_model(files, type), program, input, true);
  EXPECT_TRUE(close_to(expected, read(*out), 2e-3f));
}

}  // namespace
}  // namespace gpu_inference
