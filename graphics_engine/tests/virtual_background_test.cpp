// The segmentation network set-up and the virtual background pass on llvmpipe: the record's
// constants and model copy, refused models, the exact failures in look-up order, blur and image
// composites over a mask the test controls, per-source masks under the cadence rule, and a
// steady-state frame that creates nothing.

#include "fixture.hpp"
#include "virtual_background_reference.hpp"
#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/engine.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/source_resources.hpp"
#include "platform/gpu/testing.hpp"
#include "platform/runtime/runtime.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace graphics_engine::testing {
namespace {

namespace studio = shared_lib::studio;
using gpu_inference::TensorDataType;
using studio::source::virtual_background::Blur;
using ImageSetting = studio::source::virtual_background::Image;
using source_resources::kBilateralSide;

constexpr const char* kModelPrefix = "Failed to create BackgroundEffnetV1 model: ";

// A one-layer model whose mask is the frame's red channel: a 4 → 4 identity 1 × 1 convolution
// on a 256 × 256 input in [0, 1] (the real model's range). The test thereby picks the mask.
ModelData red_channel_model(TensorDataType type) {
  gpu_inference::AnonymousLayerParameters layer{"identity", {16, 0}, {4, 16}, {1, 1, 4, 4}, static_cast<uint32_t>(type)};
  // Sixteen kernel values followed by four biases. The loop sets indices 0, 5, 10 and 15, the
  // diagonal of the 4 × 4 kernel, and the biases stay 0, so every channel passes through
  // unchanged.
  std::vector<float> values(20, 0.0f);
  for (int i = 0; i < 4; ++i) values[i * 4 + i] = 1.0f;
  ModelData model;
  model.layers = gpu_inference::serialize_layers({layer});
  // The blob is raw bytes, so each value is appended by growing it and copying into the new tail.
  // The twenty values take 80 bytes as F32 and 40 as F16, and the size has to agree with the layer
  // list above or the model is refused.
  for (float v : values) {
    if (type == TensorDataType::F16) {
      const std::uint16_t h = gpu_inference::float_to_half(v);
      model.blob.resize(model.blob.size() + 2);
      std::memcpy(model.blob.data() + model.blob.size() - 2, &h, 2);
    } else {
      model.blob.resize(model.blob.size() + 4);
      std::memcpy(model.blob.data() + model.blob.size() - 4, &v, 4);
    }
  }
  gpu_inference::ForwardProgram program;
  program.input_height = program.input_width = 256;
  program.output_height = program.output_width = 256;
  program.range_min = 0.0f;
  program.range_max = 1.0f;
  program.steps.push_back({"conv", "identity", {-1}, {{"stride", "0"}}});
  model.program = program.serialize();
  return model;
}

constexpr Rgba8 kRed{255, 0, 0, 255};
// Differs from kRed in blue alone. Both have red 255, so the red-channel model marks both as
// background, and the blue channel is free to show whether neighbouring columns were mixed.
constexpr Rgba8 kMagenta{255, 0, 254, 255};
constexpr Rgba8 kBlue{0, 0, 255, 255};
constexpr Rgba8 kGreen{0, 255, 0, 255};
constexpr Rgba8 kGrey{90, 90, 90, 255};
constexpr std::uint32_t kWidth = 128, kHeight = 64;

// Gives each test a device with shader resources and empty per-source records. A test builds a
// network, calls add_source for an id, runs the pass with that id and reads the result back with
// output; the pass finds its textures through resources_, so a test can remove or inspect them
// there.
class VirtualBackground : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    layouts_ = gpu_pipeline::create_bind_group_layouts(device_);
    resources_.shader_resources = create_shader_resources(device_);
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
    // shader_resources without checking it again.
    ASSERT_TRUE(resources_.shader_resources) << "llvmpipe offers bgra8unorm storage";
  }

  // Reports a failed build without ending the test, since a function that returns a value cannot
  // use ASSERT. It then returns null, so callers must assert the result before they dereference
  // it.
  std::shared_ptr<const SegmentationNetwork> network(const ModelSource& model) {
    auto built = create_segmentation_network(device_, queue_, model);
    EXPECT_TRUE(built) << built.error().to_string();
    return built ? *built : nullptr;
  }

  // One mip level and one sample. The usage covers all a mask texture goes through here: a pass
  // renders into it, a later pass samples it, and the test copies it out.
  gpu::Texture target(const std::string& label, std::uint32_t w, std::uint32_t h, gpu::TextureUsage extra = gpu::TextureUsage::none) {
    return device_.create_texture({label, {w, h, 1}, 1, 1, gpu::TextureFormat::bgra8unorm,
                                   gpu::TextureUsage::texture_binding | gpu::TextureUsage::render_attachment |
                                       gpu::TextureUsage::copy_src | extra});
  }

  // The records the image assets keep for a camera with a virtual background.
  void add_source(const std::string& id, std::uint32_t w = kWidth, std::uint32_t h = kHeight) {
    resources_.output_textures[id] =
        canvas_state::create_source_texture_resources("VB source texture " + id, device_, layouts_.texture, w, h);
    resources_.bilateral_textures[id] = target("VB Bilateral texture " + id, kBilateralSide, kBilateralSide);
    // Filled with grey so a pass that writes them shows.
    const auto [bw, bh] = blur_texture_size(w, h);
    auto grey = [](auto, auto) { return kGrey; };
    resources_.blur_x_textures[id] = make_texture(bw, bh, grey, gpu::TextureUsage::render_attachment);
    resources_.blur_y_textures[id] = make_texture(bw, bh, grey, gpu::TextureUsage::render_attachment);
    // Green occurs nowhere in the frames of frame(), so green in the output can only have come
    // from this texture.
    resources_.background_textures[id] = make_texture(w, h, [](auto, auto) { return kGreen; }, gpu::TextureUsage::render_attachment);
    resources_.samplers[id] = gpu_pipeline::create_virtual_background_sampler(device_);
  }

  // Background (red channel 1) on the side of `background_left`, blue person on the other; the
  // background is striped red/magenta by column so a blur shows.
  gpu::Texture frame(bool background_left = true) {
    return make_texture(kWidth, kHeight, [=](std::uint32_t x, std::uint32_t) {
      // Comparing the two booleans mirrors the picture: column 10 is background when
      // background_left is true and person when it is false. The split lies between columns 63 and
      // 64.
      const bool background = (x < kWidth / 2) == background_left;
      if (!background) return kBlue;
      return x % 2 ? kMagenta : kRed;
    });
  }

  // Uses at, so an id that was never added throws instead of inserting an empty record.
  Image output(const std::string& id) { return read(resources_.output_textures.at(id).texture); }

  gpu_pipeline::BindGroupLayouts layouts_;
  VirtualBackgroundResources resources_;
};

// Checks that the record takes its sizes, normalisation and filter constants from the model, and
// that the labels are built from them. The labels matter beyond naming: the pipelines and layouts
// are stored under them, as SecondFrameCreatesNothing looks them up.
TEST_F(VirtualBackground, RecordHoldsTheModelsConstantsAndItsMaskTexture) {
  auto built = network(synthetic_segmentation_model);
  ASSERT_TRUE(built);
  const SegmentationNetwork& n = *built;
  EXPECT_EQ(n.output_texture.label(), "Output Texture");
  EXPECT_EQ(n.output_texture.width(), 256u);
  EXPECT_EQ(n.output_texture.height(), 256u);
  EXPECT_EQ(n.output_texture.format(), gpu::TextureFormat::bgra8unorm);
  EXPECT_EQ(n.output_texture.usage(), gpu::TextureUsage::copy_src | gpu::TextureUsage::copy_dst |
                                          gpu::TextureUsage::texture_binding | gpu::TextureUsage::storage_binding |
                                          gpu::TextureUsage::render_attachment);
  EXPECT_EQ(n.input_width, 512u);
  EXPECT_EQ(n.input_height, 512u);
  EXPECT_EQ(n.input_scale, (std::array<float, 4>{1.992f, 1.992f, 1.992f, 1.992f}));
  EXPECT_EQ(n.input_offset, (std::array<float, 4>{0.498f, 0.498f, 0.498f, 0.498f}));
  // These three become p, q and r when RefinementAndBlurFollowTheirCpuReferences calls the CPU
  // reference, and they appear in the same order in the bilateral label below.
  EXPECT_EQ(n.bilateral_spatial_factor, 2.0f);
  EXPECT_EQ(n.bilateral_color_sigma, 0.5f);
  EXPECT_EQ(n.bilateral_step_factor, 0.5f);
  EXPECT_FALSE(n.is_f16);
  EXPECT_EQ(n.loaded_weights.weights.size(), 40u);
  EXPECT_EQ(n.loaded_weights.weights.at("layer_1")->data_type, TensorDataType::F32);
  // Data type, input size, offset and then scale are all part of the key, so networks that differ
  // in one of them do not share an input pipeline.
  EXPECT_EQ(input_layer_label(n), "input_layer_f32_512_512_0.498_0.498_0.498_0.498_1.992_1.992_1.992_1.992_8_8");
  EXPECT_EQ(bilateral_label(n), "Bilateral on Mask Shader 2 0.5 0.5");

  // A model in [0, 1] needs no normalisation.
  auto unit = network(red_channel_model);
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->input_scale, (std::array<float, 4>{1, 1, 1, 1}));
  EXPECT_EQ(unit->input_offset, (std::array<float, 4>{0, 0, 0, 0}));
  EXPECT_EQ(input_layer_label(*unit), "input_layer_f32_256_256_0_0_0_0_1_1_1_1_8_8");
}

// The model the program ships: a 256 × 256 input in [0, 1] and a mask written by its sub-pixel
// output layer, which the pass accepts as fitting the mask texture.
TEST_F(VirtualBackground, ShippedModelRunsThroughThePass) {
  auto n = network(builtin_model);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->input_width, 256u);
  EXPECT_EQ(n->input_height, 256u);
  EXPECT_EQ(n->input_scale, (std::array<float, 4>{1, 1, 1, 1}));
  EXPECT_EQ(n->input_offset, (std::array<float, 4>{0, 0, 0, 0}));
  EXPECT_EQ(n->output_texture.width(), 256u);
  EXPECT_EQ(n->output_texture.height(), 256u);
  add_source("cam");
  // Success is the whole check: what this model makes of a synthetic striped frame is not known in
  // advance, so no pixels are compared.
  auto done = run_virtual_background(*n, "cam", frame(), resources_, Blur{});
  ASSERT_TRUE(done) << done.error().to_string();
}

// Needs its own device, because a feature has to be requested when the device is created and the
// fixture's network is built as F32.
TEST(SegmentationNetworkF16, ShaderF16DeviceLoadsTheHalfCopy) {
  gpu::Instance instance{gpu::InstanceDescriptor{nullptr, true}};
  auto adapter = instance.request_adapter();
  ASSERT_TRUE(adapter.has_value());
  gpu::Device device = adapter->request_device({"f16 device", gpu::Feature::shader_f16});
  ASSERT_TRUE(device.has_feature(gpu::Feature::shader_f16));
  std::vector<TensorDataType> asked;
  // The source is wrapped to record what it is asked for. One F16 entry proves that the choice is
  // made before loading, and that no F32 copy is fetched first or as a fallback.
  auto built = create_segmentation_network(device, device.queue(), [&](TensorDataType type) {
    asked.push_back(type);
    return synthetic_segmentation_model(type);
  });
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(asked, std::vector<TensorDataType>{TensorDataType::F16});
  EXPECT_TRUE((*built)->is_f16);
  for (const auto& [name, tensor] : (*built)->loaded_weights.weights) {
    EXPECT_EQ(tensor->data_type, TensorDataType::F16) << name;
  }
  // Both copies hold the same number of values, at two bytes each against four.
  EXPECT_EQ(synthetic_segmentation_model(TensorDataType::F16).blob.size() * 2, synthetic_segmentation_model(TensorDataType::F32).blob.size());
  EXPECT_TRUE(input_layer_label(**built).starts_with("input_layer_f16_512_512_"));
}

// Each case spoils one part of a model that otherwise loads, so the refusal can be put down to
// that part. Besides the message, the object counts must return to what they were, so a refused
// model leaves neither its mask texture nor tensors already uploaded.
TEST_F(VirtualBackground, RefusedModelsGiveTheExactTextAndNoTexture) {
  struct Case {
    const char* name;
    std::function<void(ModelData&)> spoil;
    std::string message;
  };
  // The first list is valid JSON of the wrong shape and the second does not parse, yet both give
  // the same text. The third passes the layer list and fails on size: as F32, 4 bytes are one
  // value, so 76 bytes remain where the layers ask for 80.
  const Case cases[] = {
      {"layer list not an array", [](ModelData& m) { m.layers = R"({"layer_name": "identity"})"; },
       std::string(kModelPrefix) + "Failed to read weights and biases from file."},
      {"layer list not JSON", [](ModelData& m) { m.layers = "layer_1"; },
       std::string(kModelPrefix) + "Failed to read weights and biases from file."},
      {"blob shorter than the layers", [](ModelData& m) { m.blob.resize(m.blob.size() - 4); },
       std::string(kModelPrefix) + "Data size does not match tensor size."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Polled before both counts, so that releases still pending from earlier work do not show up
    // as a difference.
    device_.poll(true);
    const auto before = gpu::testing::object_counts(device_);
    auto built = create_segmentation_network(device_, queue_, [&](TensorDataType type) {
      // A new model is built on each call, so the damage of one case does not carry over into the
      // next.
      ModelData model = red_channel_model(type);
      c.spoil(model);
      return model;
    });
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().inner().message, c.message);
    EXPECT_EQ(built.error().variant(), shared_lib::errors::ApplicationError::Variant::Graphics);
    device_.poll(true);
    EXPECT_EQ(gpu::testing::object_counts(device_).textures, before.textures);
    EXPECT_EQ(gpu::testing::object_counts(device_).buffers, before.buffers) << "loaded tensors are released";
  }
}

// Fixes the order of the look-ups through the messages: output texture, bilateral texture,
// sampler, then the blur textures or, for an image setting, the background texture. A change that
// moves one look-up ahead of another fails here.
TEST_F(VirtualBackground, MissingRecordsFailInLookUpOrder) {
  auto n = network(red_channel_model);
  ASSERT_TRUE(n);
  struct Case {
    const char* name;
    std::function<void(VirtualBackgroundResources&)> remove;
    studio::VirtualBackgroundData setting;
    const char* message;
  };
  // Several cases remove later records as well. When the bilateral texture and the sampler are
  // both gone, the bilateral message must win, which shows the order and not just that the absence
  // is noticed. Either blur texture missing gives the same message.
  const Case cases[] = {
      {"everything missing",
       [](auto& r) { r.output_textures.clear(); r.bilateral_textures.clear(); r.samplers.clear(); r.blur_y_textures.clear(); },
       Blur{}, "Source texture not found for ID: cam"},
      {"bilateral and sampler", [](auto& r) { r.bilateral_textures.clear(); r.samplers.clear(); }, Blur{},
       "Bilateral texture not found for ID: cam"},
      {"sampler", [](auto& r) { r.samplers.clear(); r.blur_x_textures.clear(); }, Blur{}, "Sampler not found for ID: cam"},
      {"BlurY", [](auto& r) { r.blur_y_textures.clear(); }, Blur{}, "Blur textures not found for ID: cam"},
      {"BlurX", [](auto& r) { r.blur_x_textures.clear(); }, Blur{}, "Blur textures not found for ID: cam"},
      {"background", [](auto& r) { r.background_textures.clear(); }, ImageSetting{"bg.png", std::nullopt, std::nullopt},
       "Background texture not found for ID: cam"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything is rebuilt for each case, including the shader resources with their pipeline
    // caches. The check after the loop therefore sees only what the last case built, which ran
    // with the background texture removed.
    resources_ = VirtualBackgroundResources{};
    resources_.shader_resources = create_shader_resources(device_);
    add_source("cam");
    c.remove(resources_);
    auto failed = run_virtual_background(*n, "cam", frame(), resources_, c.setting);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().inner().message, c.message);
  }
  // Blur textures are looked up after the forward and bilateral passes have run.
  EXPECT_TRUE(resources_.shader_resources->render_pipelines.contains(bilateral_label(*n)));
}

TEST_F(VirtualBackground, ImageReplacesTheBackgroundAndLeavesTheBlurTextures) {
  auto n = network(red_channel_model);
  ASSERT_TRUE(n);
  add_source("cam");
  auto done = run_virtual_background(*n, "cam", frame(), resources_, ImageSetting{"bg.png", std::nullopt, std::nullopt});
  ASSERT_TRUE(done) << done.error().to_string();
  const Image out = output("cam");
  // The columns keep clear of the split at 64, where the refinement may soften the mask and mix
  // both colours. The tolerance of 2 leaves room for rounding in the 8-bit passes.
  for (std::uint32_t x : {4u, 20u, 40u}) EXPECT_TRUE(near(out.at(x, 32), kGreen, 2)) << "background at " << x;
  for (std::uint32_t x : {80u, 100u, 124u}) EXPECT_TRUE(near(out.at(x, 32), kBlue, 2)) << "person at " << x;
  // Still the grey of add_source, so the blur passes were skipped and not merely left out of the
  // composite.
  EXPECT_EQ(read(resources_.blur_x_textures.at("cam")).at(10, 10), kGrey);
  EXPECT_EQ(read(resources_.blur_y_textures.at("cam")).at(10, 10), kGrey);
  // The refined mask: background 1, person 0, in all four channels.
  const Image refined = read(resources_.bilateral_textures.at("cam"));
  EXPECT_TRUE(near(refined.at(20, 128), {255, 255, 255, 255}, 1));
  EXPECT_TRUE(near(refined.at(235, 128), {0, 0, 0, 0}, 1));
}

TEST_F(VirtualBackground, BlurSmoothsOnlyTheBackgroundAndWritesBothBlurTextures) {
  auto n = network(red_channel_model);
  ASSERT_TRUE(n);
  add_source("cam");
  auto done = run_virtual_background(*n, "cam", frame(), resources_, Blur{});
  ASSERT_TRUE(done) << done.error().to_string();
  const Image out = output("cam");
  // Columns 10 and 40 are red and 21 is magenta, so without a blur their blue values would be 0, 0
  // and 254. An even mix is 127, and the bounds around it reject both stripe colours.
  for (std::uint32_t x : {10u, 21u, 40u}) {
    const Rgba8 p = out.at(x, 32);
    // High red shows that the blue person does not bleed into the blurred background: its pixels
    // carry no weight, and the sum is divided by the weight gathered.
    EXPECT_GT(p[0], 240) << x;
    EXPECT_EQ(p[1], 0) << x;
    // The stripes (blue 0 and 254) are averaged, not kept.
    EXPECT_GT(p[2], 80) << x;
    EXPECT_LT(p[2], 175) << x;
  }
  for (std::uint32_t x : {90u, 124u}) EXPECT_TRUE(near(out.at(x, 32), kBlue, 2)) << "person at " << x;
  EXPECT_NE(read(resources_.blur_x_textures.at("cam")).at(10, 10), kGrey);
  EXPECT_NE(read(resources_.blur_y_textures.at("cam")).at(10, 10), kGrey);
}

// A 720p camera over the red-channel model: an elliptic person (red 0) on a background (red 1),
// both shaded so colour edges and gradients cross the windows. The refined mask is the CPU
// reference's of the frame and the network's mask; the blurred copy the reference's of the frame
// and that refined mask. Both within 2/255: the GPU filters with 8-bit bilinear weights.
TEST_F(VirtualBackground, RefinementAndBlurFollowTheirCpuReferences) {
  auto n = network(red_channel_model);
  ASSERT_TRUE(n);
  constexpr std::uint32_t w = 1280, h = 720;
  auto pixel = [](std::uint32_t x, std::uint32_t y) {
    // Converted to double before subtracting, as unsigned coordinates left of or above the centre
    // would wrap. The ellipse covers columns 440 to 960 and starts at row 120, which leaves
    // background rows above it.
    const double dx = (static_cast<double>(x) - 700.0) / 260.0, dy = (static_cast<double>(y) - 420.0) / 300.0;
    const bool person = dx * dx + dy * dy < 1.0;
    // Runs from 28 to 228. The person gets the mirrored value, so the outline is a colour edge
    // nearly everywhere, which is what the bilateral weights react to.
    const int green = static_cast<int>(128 + 100 * std::sin(x / 7.0) * std::cos(y / 5.0));
    const int blue = static_cast<int>((x * 255) / w);
    // Red is exactly 0 or 255, as the model copies it into the mask; shading it would shade the
    // mask too.
    return Rgba8{person ? 0 : 255, person ? 255 - green : green, blue, 255};
  };
  // Filled row by row from the same function as the camera texture below, so the reference and the
  // pass start from equal pixels.
  Image frame_image{w, h, {}};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) frame_image.texels.push_back(pixel(x, y));
  }
  add_source("cam", w, h);
  ASSERT_TRUE(run_virtual_background(*n, "cam", make_texture(w, h, pixel), resources_, Blur{}));
  // Each reference starts from what the GPU wrote for the stage before it. An error in the network
  // or the refinement therefore does not count again in the next comparison, and a failure points
  // at one stage.
  const Image mask = read(n->output_texture);
  const Image refined = read(resources_.bilateral_textures.at("cam"));
  const Image blurred = read(resources_.blur_y_textures.at("cam"));

  // The largest difference, each weighted by `shown(x, y)` in [0, 1].
  auto largest_difference = [](const Image& actual, const Image& expected,
                               const std::function<double(std::uint32_t, std::uint32_t)>& shown) {
    // A size mismatch is reported but does not end the lambda, so the loops stop at the smaller
    // size and never read past either image.
    EXPECT_EQ(actual.width, expected.width);
    EXPECT_EQ(actual.height, expected.height);
    double largest = 0;
    for (std::uint32_t y = 0; y < std::min(actual.height, expected.height); ++y) {
      for (std::uint32_t x = 0; x < std::min(actual.width, expected.width); ++x) {
        for (int k = 0; k < 4; ++k) {
          largest = std::max(largest, std::abs(actual.at(x, y)[k] - expected.at(x, y)[k]) * shown(x, y));
        }
      }
    }
    return largest;
  };
  EXPECT_LE(largest_difference(refined,
                               reference::bilateral_on_mask(frame_image, mask, kBilateralSide,
                                                            n->bilateral_spatial_factor, n->bilateral_color_sigma,
                                                            n->bilateral_step_factor),
                               [](auto, auto) { return 1.0; }),
            2.0);
  // Where the window holds little background the blur divides by a small weight, but the
  // composite shows it only by the refined mask's weight there: the difference is weighted so.
  const auto [bw, bh] = blur_texture_size(w, h);
  // Maps a blur texel to the refined mask by integer scaling, and the result stays below
  // kBilateralSide because x < bw and y < bh. A difference of 8 where the mask is 51 counts as 8 ×
  // 0.2 = 1.6 and passes; under full background it would fail.
  auto background_weight = [&](std::uint32_t x, std::uint32_t y) {
    return refined.at(x * kBilateralSide / bw, y * kBilateralSide / bh)[0] / 255.0;
  };
  EXPECT_LE(largest_difference(blurred, reference::masked_blur(frame_image, refined, bw, bh, kBlurDownscale),
                               background_weight),
            2.0);
  // The case is not degenerate: the refinement softens the edge and the blur mixes the shades.
  EXPECT_TRUE(std::any_of(refined.texels.begin(), refined.texels.end(),
                          [](const Rgba8& t) { return t[0] > 20 && t[0] < 235; }));
  // Green swings by 200 every 44 texels along u: the blur at least halves the swing in the
  // background rows above the person.
  const auto [lowest, highest] = std::minmax_element(blurred.texels.begin(), blurred.texels.begin() + bw * 10,
                                                     [](const Rgba8& a, const Rgba8& b) { return a[1] < b[1]; });
  EXPECT_LT((*highest)[1] - (*lowest)[1], 100);
}

// Two mirrored frames go through one network, whose output texture is shared. If the mask were
// kept there alone, the resting frame would composite the left source with the mask of the right
// one, and the colours would swap sides.
TEST_F(VirtualBackground, EverySourceKeepsItsOwnMaskWhileTheNetworkRests) {
  auto n = network(red_channel_model);
  ASSERT_TRUE(n);
  // Pinned so that the result does not depend on measured times: with 2, the network runs in the
  // first round and rests in the second.
  n->source_masks->pin_cadence(2);
  add_source("left");
  add_source("right");
  const ImageSetting setting_image{"bg.png", std::nullopt, std::nullopt};
  for (int frame_index = 0; frame_index < 2; ++frame_index) {
    SCOPED_TRACE(frame_index == 0 ? "network runs" : "network rests");
    ASSERT_TRUE(run_virtual_background(*n, "left", frame(true), resources_, setting_image));
    ASSERT_TRUE(run_virtual_background(*n, "right", frame(false), resources_, setting_image));
    // Read after both sources have run, so the second run is also shown not to touch the first
    // one's output.
    EXPECT_TRUE(near(output("left").at(10, 32), kGreen, 2));
    EXPECT_TRUE(near(output("left").at(110, 32), kBlue, 2));
    EXPECT_TRUE(near(output("right").at(10, 32), kBlue, 2));
    EXPECT_TRUE(near(output("right").at(110, 32), kGreen, 2));
  }
  EXPECT_EQ(n->source_masks->size(), 2u);
}

TEST_F(VirtualBackground, SecondFrameCreatesNothing) {
  auto n = network(synthetic_segmentation_model);
  ASSERT_TRUE(n);
  // With a cadence of 1 the network runs in both frames. If it rested in the second, unchanged
  // counts would say nothing about the forward pass.
  n->source_masks->pin_cadence(1);
  add_source("cam", 160, 90);
  auto camera = make_texture(160, 90, [](std::uint32_t x, std::uint32_t y) {
    return Rgba8{static_cast<int>(x), static_cast<int>(y), 128, 255};
  });
  ShaderResources& ctx = *resources_.shader_resources;
  ASSERT_TRUE(run_virtual_background(*n, "cam", camera, resources_, Blur{}));
  EXPECT_TRUE(ctx.compute_pipelines.contains(input_layer_label(*n)));
  EXPECT_TRUE(ctx.bind_group_layouts.contains(input_layer_label(*n)));
  EXPECT_TRUE(ctx.render_pipelines.contains(bilateral_label(*n)));
  device_.poll(true);
  // Counted after the first frame, which is allowed to fill the caches. From here on pipelines,
  // uniform buffers, tensors and device objects must all keep their number.
  const auto objects = gpu::testing::object_counts(device_);
  const auto compute = ctx.compute_pipelines.size(), render = ctx.render_pipelines.size();
  const auto uniforms = ctx.uniform_buffers.size();
  const auto tensors = ctx.tensor_pool.tensor_count;
  // Read after the count, so whatever the read itself creates has to be gone again by the second
  // count.
  const auto mask_before = read(n->output_texture);
  ASSERT_TRUE(run_virtual_background(*n, "cam", camera, resources_, Blur{}));
  device_.poll(true);
  EXPECT_EQ(gpu::testing::object_counts(device_), objects);
  EXPECT_EQ(ctx.compute_pipelines.size(), compute);
  EXPECT_EQ(ctx.render_pipelines.size(), render);
  EXPECT_EQ(ctx.uniform_buffers.size(), uniforms);
  EXPECT_EQ(ctx.tensor_pool.tensor_count, tensors);
  // Exactly one free tensor of the input's shape: none would mean it was not returned, and two
  // that the second frame allocated another instead of reusing it.
  EXPECT_EQ(ctx.tensor_pool.free_count(gpu_inference::TensorPool::shape_key({512, 512, 4}, TensorDataType::F32)), 1u)
      << "the input tensor went back";
  EXPECT_EQ(read(n->output_texture).texels, mask_before.texels) << "same frame, same mask";
}

// Every third frame a pass begins and spreads over three frames: the mask stays the last one
// until the pass's last share has run, and the pass's record goes with that share.
TEST_F(VirtualBackground, ASpreadPassChangesTheMaskInItsLastFrame) {
  auto n = network(synthetic_segmentation_model);
  ASSERT_TRUE(n);
  n->source_masks->pin_cadence(3);
  add_source("cam", 160, 90);
  // The modulo keeps the channels within a byte: with shade 200, column 100 gives 300 % 256 = 44.
  // The two shades differ widely, so their masks can be told apart.
  auto camera = [&](int shade) {
    return make_texture(160, 90, [=](std::uint32_t x, std::uint32_t y) {
      return Rgba8{static_cast<int>(x + shade) % 256, static_cast<int>(y * 2 + shade) % 256, shade, 255};
    });
  };
  const gpu::Texture first = camera(0), second = camera(200);
  // The first pass has no earlier mask to show, so it runs whole in the first of these frames, and
  // the network rests in the other two. The old mask is thus that of the first picture, and the
  // next frame is due to begin a pass.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_virtual_background(*n, "cam", first, resources_, Blur{}));
  const Image old_mask = read(n->output_texture);
  std::vector<bool> changed;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(run_virtual_background(*n, "cam", second, resources_, Blur{}));
    // Compared with the old mask in every frame, so a mask that was updated half-way through the
    // spread pass would show up as an early true.
    changed.push_back(read(n->output_texture).texels != old_mask.texels);
    // The entry itself stays in the map, and a null pointer marks that no pass is under way. It is
    // set after the first two shares and null once the third has run.
    EXPECT_EQ(resources_.forward_runs.at("cam") != nullptr, i < 2) << "frame " << i;
  }
  EXPECT_EQ(changed, (std::vector<bool>{false, false, true}));
}

TEST(VirtualBackgroundCadence, NetworkRunsEveryNthFrameByItsForwardTime) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::chrono::nanoseconds forward, period;
    std::uint32_t n;
  };
  // The expected counts agree with the forward time divided by half the period, rounded up: 17 ms
  // over 16 ms gives 2, and 50 ms over 17 ms gives 3. An unknown time on either side gives 1, so
  // the network runs every frame until both are measured.
  const Case cases[] = {
      {"unknown forward time", milliseconds(0), milliseconds(33), 1},
      {"unknown period", milliseconds(40), milliseconds(0), 1},
      {"fast GPU", milliseconds(5), milliseconds(33), 1},
      {"exactly half a period", milliseconds(16), milliseconds(32), 1},
      {"just over half", milliseconds(17), milliseconds(32), 2},
      {"software GPU", milliseconds(50), milliseconds(34), 3},
  };
  for (const Case& c : cases) EXPECT_EQ(forward_cadence(c.forward, c.period), c.n) << c.name;

  // 50 ms forward passes in a 34 ms loop: the network runs every third frame.
  SourceMasks masks;
  // Empty handles are enough, because the turns decide by id and time, and this test needs no
  // device.
  gpu::Texture none;
  auto make = [] { return gpu::Texture(); };
  // The test passes its own time to each turn and moves it on by hand, so the measured period is
  // exactly 34 ms and nothing has to sleep.
  auto at = SourceMasks::Clock::time_point{} + std::chrono::seconds(100);
  std::string pattern, frames;
  for (int i = 0; i < 8; ++i) {
    auto turn = masks.turn("cam", at, none, make);
    if (turn.run_network) {
      // Marks the pass as succeeded, which the source that comes last in this test never does. The
      // stored time stands in for the GPU's measurement and takes effect from later turns on.
      masks.ran("cam");
      turn.forward_nanoseconds->store(std::chrono::nanoseconds(milliseconds(50)).count());
    }
    pattern += turn.run_network ? 'N' : '.';
    // One character per frame, lined up with pattern. This works while the frame count is a single
    // digit.
    frames += turn.run_network ? static_cast<char>('0' + turn.frames) : '.';
    at += milliseconds(34);
  }
  // Frame 0 has no timings yet, frame 1 has no period yet: both run, then the rule holds.
  EXPECT_EQ(pattern, "NN..N..N");
  // The first pass, with no mask to show meanwhile, runs whole; the others spread over three frames.
  EXPECT_EQ(frames, "13..3..3");

  // A source whose network never succeeded keeps trying.
  auto first = masks.turn("new", at, none, make);
  auto second = masks.turn("new", at + milliseconds(33), none, make);
  EXPECT_TRUE(first.run_network);
  EXPECT_TRUE(second.run_network);
}

// Pins the window that bilateral_pass in the CPU reference computes by the same rule. For 1280 ×
// 720 over 256 × 256 the width decides: 640 / 256 × 2 = 5. The step is √5 × 0.5 = 1.118, the first
// tap sits at -4.441, and 9.441 / 1.118 = 8.4 steps fit, which makes 9 taps.
TEST(BilateralWindow, TapsGrowWithTheFrameAgainstTheMask) {
  struct Case {
    std::uint32_t width, height;
    float radius;
    std::uint32_t taps;
  };
  const Case cases[] = {{1920, 1080, 7.5f, 11}, {1280, 720, 5.0f, 9}, {640, 480, 2.5f, 5}};
  for (const Case& c : cases) {
    const BilateralWindow w = bilateral_window(c.width, c.height, 256, 256, 2.0f, 0.5f);
    EXPECT_FLOAT_EQ(w.radius, c.radius) << c.width;
    EXPECT_EQ(w.taps, c.taps) << c.width;
  }
  EXPECT_NEAR(bilateral_window(1920, 1080, 256, 256, 2, 0.5f).step, 1.369f, 0.001f);
  EXPECT_NEAR(bilateral_window(1280, 720, 256, 256, 2, 0.5f).step, 1.118f, 0.001f);
  // Compared exactly, as the computed step of 0.79 is replaced by the lower limit of 1.
  EXPECT_EQ(bilateral_window(640, 480, 256, 256, 2, 0.5f).step, 1.0f);
}

// Registration builds the inference record and the built-in network on a device that can run it.
TEST_F(VirtualBackground, RegistrationBuildsTheInferenceRecordAndTheNetwork) {
  platform::runtime::Runtime runtime{{2, 1, "vb"}};
  runtime.start();
  GraphicsEngine::Options options;
  // The engine gets the fixture's device and queue, so the network is built on the device SetUp
  // has already checked.
  options.device = device_;
  options.queue = queue_;
  auto engine = std::make_shared<GraphicsEngine>(std::move(options));
  auto state = std::make_shared<platform::runtime::RwLock<GraphicsEngineState>>();
  {
    // The canvas has to be in the state before registration, with its virtual background present,
    // for registration to hand it the network's masks.
    CanvasState main;
    main.key = CanvasKey{std::string(kMainCanvas), std::nullopt, std::nullopt};
    main.virtual_background.emplace();
    (*state->try_write())->canvases.emplace(main.key, std::move(main));
  }
  // Blocks until registration has finished, so the state and the pipeline can be inspected without
  // waiting. The runtime has to be started before this.
  auto registered = runtime.block_on(engine->on_register(state, runtime.executor()));
  ASSERT_TRUE(registered);
  EXPECT_TRUE((*state->try_write())->shader_resources);
  auto pipeline = engine->pipeline_state->try_write();
  ASSERT_TRUE(pipeline);
  ASSERT_TRUE((*pipeline)->segmentation_network);
  EXPECT_EQ((*pipeline)->segmentation_network->output_texture.label(), "Output Texture");
  EXPECT_TRUE((*pipeline)->render_pipeline.has_value());
  // The canvas's virtual background shares the network's masks, so a removed source's mask goes.
  const auto& canvases = (*state->try_write())->canvases;
  ASSERT_EQ(canvases.size(), 1u);
  EXPECT_EQ(canvases.begin()->second.virtual_background->source_masks,
            (*pipeline)->segmentation_network->source_masks);
  runtime.stop();
}

}  // namespace
}  // namespace graphics_engine::testing
