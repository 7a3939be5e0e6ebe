// Tensors, the pool, the registries, kernel text and the compute pass machinery.
#include "fixture.hpp"

#include "gpu_inference/kernel.hpp"

namespace gpu_inference {
namespace {

TEST(NetworkErrorText, VariantsDisplayTheirSentenceOrPrefix) {
  EXPECT_EQ(NetworkError::data_size_mismatch().to_string(), "Data size does not match tensor size.");
  EXPECT_EQ(NetworkError(NetworkError::Kind::TimestampRead).to_string(), "Failed to read timer stamp from GPU buffer.");
  // TimestampRead is the sixteenth kind, so a code of 15 pins the numbering to start at zero.
  EXPECT_EQ(NetworkError(NetworkError::Kind::TimestampRead).code(), 15);
  EXPECT_EQ(NetworkError::compute_pass("Pipeline for label k not found").to_string(),
            "Compute pass error for: Pipeline for label k not found");
  EXPECT_EQ(NetworkError::shader_runtime("").to_string(), "Shader runtime error: ");
  EXPECT_EQ(NetworkError::weights_read().to_string(), "Failed to read weights and biases from file.");
}

TEST(HalfFloats, RoundTripAndRounding) {
  // Each value is exactly representable as a half, so equality is fair. 65504 is the largest
  // finite half, 6.1035156e-05 the smallest normal one and 5.9604645e-08 the smallest subnormal.
  for (float v : {0.0f, 1.0f, -2.5f, 65504.0f, 6.1035156e-05f, 5.9604645e-08f}) EXPECT_EQ(half_to_float(float_to_half(v)), v);
  // Halves just above 1 are 1/1024 apart, so 1/4096 is a quarter of a step and 1 is the nearest.
  EXPECT_EQ(float_to_half(1.0f + 1.0f / 4096.0f), float_to_half(1.0f));  // halfway rounds to even
  // 0x7c00 is positive infinity: values beyond the range overflow and are not clamped to 65504.
  EXPECT_EQ(float_to_half(1e6f), 0x7c00);
}

TEST_F(Engine, TensorCreationShapesLabelsAndSizes) {
  auto t = Tensor::create(device_, {144, 256, 16}, TensorDataType::F16);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->element_count, 589824u);
  EXPECT_EQ(t->strides, (std::vector<uint32_t>{4096, 16, 1}));
  // 589824 elements of 2 bytes make 1179648, already a multiple of 256, so no padding is added.
  EXPECT_EQ(t->buffer.size(), 1179648u);
  EXPECT_EQ(t->label, "Tensor: 144,256,16: f16");
  EXPECT_EQ(Tensor::create(device_, {3, 3, 32, 16}, TensorDataType::F32)->strides,
            (std::vector<uint32_t>{1536, 512, 16, 1}));
  // Padding cases: 12 bytes grow to 256, and 260 bytes, just past one block, grow to 512.
  EXPECT_EQ(Tensor::create(device_, {3}, TensorDataType::F32)->buffer.size(), 256u);
  EXPECT_EQ(Tensor::create(device_, {1, 1, 65}, TensorDataType::F32)->buffer.size(), 512u);
  struct Case {
    std::vector<uint32_t> shape;
    const char* message;
  };
  // The last shape breaks two rules at once and fixes which is reported: the zero dimension, not
  // the rank of 5.
  for (const auto& c : std::vector<Case>{{{}, "Shape cannot be empty"},
                                         {{4, 0, 2}, "Shape dimensions cannot be zero"},
                                         {{1, 1, 1, 1, 1}, "Shape dimensions must be between 1 and 4"},
                                         {{2, 0, 1, 1, 1}, "Shape dimensions cannot be zero"}}) {
    auto failed = Tensor::create(device_, c.shape, TensorDataType::F32);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), std::string("Invalid tensor shape provided. ") + c.message);
  }
}

TEST_F(Engine, PoolReusesByShapeMostRecentFirst) {
  auto& pool = ctx_->tensor_pool;
  EXPECT_EQ(TensorPool::shape_key({144, 256, 16}, TensorDataType::F16), "144,256,16:f16");
  auto a = *ctx_->take({8, 8, 4}, TensorDataType::F32);
  ctx_->give_back(a);
  auto again = *ctx_->take({8, 8, 4}, TensorDataType::F32);
  EXPECT_EQ(again, a);
  EXPECT_EQ(again->buffer, a->buffer);
  // Still one tensor, because the second take reused the first instead of creating another.
  EXPECT_EQ(pool.tensor_count, 1u);
  // The data type is part of the key, so the same shape in F16 cannot reuse an F32 tensor.
  auto half = *ctx_->take({8, 8, 4}, TensorDataType::F16);
  EXPECT_NE(half, a);
  EXPECT_EQ(pool.tensor_count, 2u);
  // 256 elements take 1024 bytes as F32 and 512 as F16, 1536 together. Reuse added nothing.
  EXPECT_EQ(pool.memory_usage, 8u * 8 * 4 * 4 + 8u * 8 * 4 * 2);

  // `again` is still out, so this take has to create a second F32 tensor. Giving back `again` and
  // then `b` makes `b` the first to return.
  auto b = *ctx_->take({8, 8, 4}, TensorDataType::F32);
  ctx_->give_back(again);
  ctx_->give_back(b);
  EXPECT_EQ(*ctx_->take({8, 8, 4}, TensorDataType::F32), b);
  EXPECT_EQ(*ctx_->take({8, 8, 4}, TensorDataType::F32), again);

  // A tensor the pool did not make is ignored.
  auto own = std::make_shared<Tensor>(*Tensor::create(device_, {8, 8, 4}, TensorDataType::F32));
  ctx_->give_back(own);
  // Both pooled tensors are out again at this point, so an entry in the list could only be `own`.
  EXPECT_EQ(pool.free_count("8,8,4:f32"), 0u);
}

TEST_F(Engine, PoolMemoryLimit) {
  auto& pool = ctx_->tensor_pool;
  // This tensor must be free before usage is raised, so that the last take of the test can find
  // it.
  auto free_one = *ctx_->take({1024}, TensorDataType::F32);
  ctx_->give_back(free_one);
  // Usage is set by hand to come near the limit without allocating that much. The 8192 bytes of
  // the next take then go over it.
  pool.memory_usage = 1073741000;
  uint32_t count = pool.tensor_count;
  auto failed = ctx_->take({2048}, TensorDataType::F32);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Memory limit exceeded: Tensor creation exceeds memory limit");
  // A refused take must leave both counters alone.
  EXPECT_EQ(pool.memory_usage, 1073741000u);
  EXPECT_EQ(pool.tensor_count, count);
  // Reuse needs no new memory, so it works even where creating a tensor is refused.
  auto reused = ctx_->take({1024}, TensorDataType::F32);
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused, free_one);
}

TEST_F(Engine, ReleasingThePoolSparesHeldTensors) {
  auto held = *ctx_->take({4, 4, 4}, TensorDataType::F32);
  auto other = *ctx_->take({4, 4, 8}, TensorDataType::F32);
  ctx_->give_back(other);
  // A weak reference does not add to the use count, so the test can watch the tensor without
  // keeping it alive.
  std::weak_ptr<Tensor> other_weak = other;
  // Without this reset the test itself would hold a second reference, and release would spare the
  // tensor.
  other.reset();
  ctx_->tensor_pool.release();
  // The test's own reference lifts the use count above 1, so release leaves the buffer intact.
  EXPECT_FALSE(held->destroyed);
  EXPECT_TRUE(held->buffer.is_valid());
  EXPECT_TRUE(other_weak.expired());
  // Both counters fall to zero even though `held` is still alive: the pool stops tracking it.
  EXPECT_EQ(ctx_->tensor_pool.memory_usage, 0u);
  EXPECT_EQ(ctx_->tensor_pool.tensor_count, 0u);
  // The held buffer still round-trips.
  auto values = reference::random({4, 4, 4}, 3);
  reference::write(device_.queue(), *held, values);
  EXPECT_TRUE(close_to(values, read(held), 0));
}

TEST_F(Engine, RegistriesAndTiming) {
  std::byte first[16]{}, second[32]{};
  create_uniform_buffer(*ctx_, "u", first);
  // Keeping a copy of the first handle allows the comparison after the label is registered again.
  auto a = ctx_->uniform_buffers.at("u");
  create_uniform_buffer(*ctx_, "u", second);
  // The same label with larger contents gets a new buffer, since the size comes from the contents.
  EXPECT_NE(ctx_->uniform_buffers.at("u"), a);
  EXPECT_EQ(ctx_->uniform_buffers.at("u").size(), 32u);
  EXPECT_EQ(read_timestamps(*ctx_, "any"), 0.0f);
  EXPECT_FALSE(ctx_->timing_enabled);
  EXPECT_EQ(ctx_->resolve_buffer.size(), 16u);
}

TEST(KernelText, DeclarationsNumberVariablesInOrder) {
  auto decls = bind_group_decls({{"inputTensor", "array<vec4<f32>>"}, {"outputTensor", "array<f32>"}});
  ASSERT_TRUE(decls);
  ASSERT_EQ(decls->properties.size(), 2u);
  // The binding, third in the braces, is the variable's position in the list. Kernel code relies
  // on it when it lines tensors up with variables.
  EXPECT_EQ(decls->properties[0], (IOVarsBindGroupProperties{"inputTensor", "array<vec4<f32>>", 0, 0}));
  EXPECT_EQ(decls->properties[1], (IOVarsBindGroupProperties{"outputTensor", "array<f32>", 1, 0}));
  // One blank line separates two declarations.
  auto split = decls->text.find("\n\nlayout(std430, binding = 1)");
  EXPECT_NE(split, std::string::npos) << decls->text;
  EXPECT_TRUE(decls->text.starts_with("layout(std430, binding = 0) buffer inputTensor_block"));
  EXPECT_EQ(decls->text.back(), '\n');

  // Tensors a kernel only reads are texel buffers in texture slots, with a load and no store.
  auto texels = bind_group_decls({{"a", "texel_buffer<vec4<f32>>"}, {"b", "texel_buffer<vec4<f16>>"}});
  ASSERT_TRUE(texels);
  EXPECT_NE(texels->text.find("layout(binding = 0) uniform samplerBuffer a;\nvec4 a_load(uint i)"), std::string::npos);
  // Halves are fetched as unsigned words and unpacked in the load function, hence the
  // usamplerBuffer where F32 has a samplerBuffer.
  EXPECT_NE(texels->text.find("layout(binding = 1) uniform usamplerBuffer b;\nvec4 b_load(uint i)"), std::string::npos);
  EXPECT_NE(texels->text.find("unpackHalf2x16"), std::string::npos);
  EXPECT_EQ(texels->text.find("_store"), std::string::npos);

  // A bare vector is neither an array nor a texel buffer, so there is no way to bind it and the
  // call reports an error.
  auto bad = bind_group_decls({{"x", "vec4<f32>"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "Shader string creation error: Unsupported type for IOVarsBindGroupProperties: vec4<f32>");
  // An empty list is valid and yields empty text, not an error.
  auto empty = bind_group_decls({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->properties.empty());
  EXPECT_TRUE(empty->text.empty());
}

TEST(KernelText, FrameOrderAndF16Helpers) {
  auto f32 = wgsl_index_helpers(64, 1, 1, false, "DECLS\n", "BODY");
  auto f16 = wgsl_index_helpers(8, 8, 1, true, "DECLS\n", "BODY");
  EXPECT_TRUE(f32.starts_with(" \n        DECLS"));
  EXPECT_TRUE(f16.starts_with(" #define ENABLE_F16"));
  // The F32 kernel must not mention F16 anywhere, neither the define nor a helper.
  EXPECT_EQ(f32.find("F16"), std::string::npos);
  EXPECT_NE(f32.find("layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;"), std::string::npos);
  // Positions in the text show the order of the parts. It matters because GLSL needs a name
  // declared before its use: declarations, library, F16 helpers, index helpers, then main around
  // the body.
  auto library = f16.find("safeDivisionF32"), f16_helper = f16.find("vec4 safeDivisionF16"),
       global = f16.find("uint global2DIndex"), main = f16.find("void main()"), body = f16.find("BODY");
  EXPECT_LT(f16.find("DECLS"), library);
  EXPECT_LT(library, f16_helper);
  EXPECT_LT(f16_helper, global);
  EXPECT_LT(global, main);
  EXPECT_LT(main, body);
  // The body comes last inside main, with nothing but the closing brace after it.
  EXPECT_TRUE(f32.ends_with("BODY\n}\n    "));
}

TEST(KernelText, Activations) {
  EXPECT_TRUE(wgsl_activation("relu", "v"));
  EXPECT_TRUE(wgsl_activation("relu6", "v"));
  EXPECT_TRUE(wgsl_activation("sigmoid", "v"));
  EXPECT_TRUE(wgsl_activation("softmax", "v"));
  EXPECT_TRUE(wgsl_activation("hard_swish", "v"));
  // Names are case sensitive. squeeze_excite passes this same error on to its caller when a layer
  // names an unknown activation.
  auto upper = wgsl_activation("ReLU", "v");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().to_string(), "Shader string creation error: Unsupported activation function: ReLU");
}

// Runs an activation over one vec4 on the GPU.
TEST_F(Engine, ActivationsMatchReference) {
  for (std::string activation : {"relu", "relu6", "sigmoid", "softmax", "hard_swish"}) {
    SCOPED_TRACE(activation);
    // The tensor is declared as an array and not a texel buffer because the kernel reads it and
    // writes the result back in place.
    auto decls = *bind_group_decls({{"a", "array<vec4<f32>>"}});
    std::string body = "  vec4 v = a_load(GlobalID.x);\n" + *wgsl_activation(activation, "v") + "  a_store(GlobalID.x, v);\n";
    std::string label = "activation_" + activation;
    register_compiled(*ctx_, label,
                      {create_compute_pipeline(device_, wgsl_index_helpers(1, 1, 1, false, decls.text, body), label),
                       1, decls.properties});
    // The first vector reaches past both bends of the clamped functions, the second is all zeros
    // and the third is plainly uneven, which suits softmax. Three vectors at a local size of 1
    // need the three workgroups dispatched below.
    reference::HostTensor values{{3, 4}, {-7, -0.5f, 0.5f, 7, 0, 0, 0, 0, 1, 2, 3, 4}};
    auto tensor = upload(values, TensorDataType::F32);
    ASSERT_TRUE(run_compute_pass(*ctx_, {tensor}, {3, 1, 1}, label, "none"));
    // The reference works in place on the host copy, so it has to run after the upload.
    reference::activate(values.data, activation);
    EXPECT_TRUE(close_to(values, read(tensor), 1e-5f));
    if (activation == "softmax") {
      // Element 4 opens the all-zero vector, whose four exponentials sum to 4. The expected value
      // has 0.001 added to that divisor; a plain 1/4 would be off by about 6e-5 and miss the
      // tolerance.
      EXPECT_NEAR(read(tensor).data[4], 1.0f / 4.001f, 1e-6f);
    }
    if (activation == "hard_swish") {
      // x · relu6(x + 3) / 6: zero below −3, x above 3, a parabola between.
      EXPECT_EQ(read(tensor).data[0], 0.0f);
      // At -0.5 the clamped factor is 2.5, so the result is about -0.208.
      EXPECT_NEAR(read(tensor).data[1], -0.5f * 2.5f / 6.0f, 1e-6f);
      EXPECT_NEAR(read(tensor).data[3], 7.0f, 1e-6f);
    }
  }
}

TEST_F(Engine, ComputePassReportsInconsistentRegistries) {
  auto decls = *bind_group_decls({{"a", "array<vec4<f32>>"}});
  std::string text = wgsl_index_helpers(1, 1, 1, false, decls.text + "layout(std140, binding = 1) uniform Uniforms { vec4 add; } UNIFORMS;\n",
                                        "  a_store(GlobalID.x, a_load(GlobalID.x) + UNIFORMS.add);\n");
  auto pipeline = create_compute_pipeline(device_, text, "k");
  auto tensor = upload({{1, 4}, {1, 2, 3, 4}}, TensorDataType::F32);
  float add[4] = {1, 1, 1, 1};
  // Runs the pass with whatever is registered so far and checks which entry is reported missing.
  // ASSERT_FALSE leaves the lambda only, not the test.
  auto expect = [&](const char* text_format) {
    auto ran = run_compute_pass(*ctx_, {tensor}, {1, 1, 1}, "k", "u");
    ASSERT_FALSE(ran);
    std::string message = text_format;
    message.replace(message.find("{}"), 2, "k");
    EXPECT_EQ(ran.error().to_string(), "Compute pass error for: " + message);
  };
  // The entries are filled in one by one in the order the pass looks for them, so each message
  // appears just before its entry is supplied.
  expect("Pipeline for label {} not found");
  ctx_->compute_pipelines["k"] = pipeline;
  expect("Bind group properties for label {} not found");
  ctx_->bind_group_properties["k"] = std::make_shared<const std::vector<IOVarsBindGroupProperties>>(decls.properties);
  create_uniform_buffer(*ctx_, "u", platform::gpu::as_bytes_of(add));
  expect("Uniform index for label {} not found");
  // An entry without a value differs from no entry at all and has its own message.
  ctx_->uniform_bindings["k"] = std::nullopt;
  expect("Uniform index for label {} is None");
  // Matches binding 1 of the Uniforms block in the kernel text; the tensor has binding 0.
  ctx_->uniform_bindings["k"] = 1;
  expect("Bind group layout for label {} not found");
  ctx_->bind_group_layouts["k"] = pipeline.get_bind_group_layout(0);
  // With every registry filled the same call succeeds and adds 1 to each of the four values in
  // place.
  ASSERT_TRUE(run_compute_pass(*ctx_, {tensor}, {1, 1, 1}, "k", "u"));
  EXPECT_TRUE(close_to({{1, 4}, {2, 3, 4, 5}}, read(tensor), 0));
}

}  // namespace
}  // namespace gpu_inference
