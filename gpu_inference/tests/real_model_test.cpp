// The default (converted) model: its conversion, the whole network against the CPU reference on a
// real photo, and the mask it makes of a known person.
#include "fixture.hpp"

#include "gpu_inference/model.hpp"
#include "tflite.hpp"

#include <png.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace gpu_inference {
namespace {

namespace gpu = platform::gpu;
using reference::HostTensor;

const std::string kCache = QUORVINTA_CACHE_DIR;

// The photo as (r, g, b, 1) values in [0, 1], 512 × 512.
HostTensor load_photo() {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::string path = kCache + "/astronaut.png";
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    ADD_FAILURE() << "cannot read " << path << " (scripts/install-deps fetches it)";
    return {};
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr));
  HostTensor out = reference::zeros({image.height, image.width, 4});
  for (size_t i = 0; i < rgba.size(); ++i) out.data[i] = (i % 4 == 3) ? 1.0f : rgba[i] / 255.0f;
  return out;
}

// Mean of each 2 × 2 block: the network's 256 × 256 input.
HostTensor half_size(const HostTensor& photo) {
  HostTensor out = reference::zeros({photo.shape[0] / 2, photo.shape[1] / 2, 4});
  for (uint32_t r = 0; r < out.shape[0]; ++r)
    for (uint32_t c = 0; c < out.shape[1]; ++c)
      for (uint32_t k = 0; k < 4; ++k)
        out.at(r, c, k) = (photo.at(2 * r, 2 * c, k) + photo.at(2 * r + 1, 2 * c, k) + photo.at(2 * r, 2 * c + 1, k) +
                           photo.at(2 * r + 1, 2 * c + 1, k)) / 4.0f;
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Converter, EmbeddedModelHasTheConvertedLayout) {
  for (auto type : {TensorDataType::F16, TensorDataType::F32}) {
    auto files = embedded_model(type);
    auto layers = AnonymousLayerParameters::deserialize(files.layers);
    ASSERT_TRUE(layers) << layers.error().message();
    ASSERT_FALSE(layers->empty());
    // The first convolution: 3 input channels padded to 4, SAME padding of a stride of 2 is
    // none above and left, hard swish fused.
    EXPECT_EQ(layers->front(), (AnonymousLayerParameters{"conv2d", {576, 0}, {16, 576}, {3, 3, 4, 16},
                                                         static_cast<uint32_t>(type)}));
    auto options = LayerOptions::deserialize(files.layers);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->front().pad, (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(options->front().act, "hard_swish");
    // The 5 × 5 stride-2 depthwise pads one row (TFLite SAME puts the odd row below).
    auto dw3 = std::find_if(options->begin(), options->end(), [](auto& o) { return o.layer_name == "depthwise_conv2d_3"; });
    ASSERT_NE(dw3, options->end());
    EXPECT_EQ(dw3->pad, (std::vector<uint32_t>{1, 1}));
    // The transposed convolution is a 1 × 1 with one output per sub-pixel and its bias four times.
    const auto& last = layers->back();
    EXPECT_EQ(last.layer_name, "segment");
    EXPECT_EQ(last.l, (std::vector<uint32_t>{1, 1, 16, 4}));
    EXPECT_EQ(last.k[0], 4u);
    EXPECT_EQ(options->back().act, "sigmoid");
    uint64_t values = uint64_t{last.k[0]} + last.k[1];
    EXPECT_EQ(files.blob.size(), values * bytes_per_element(type));
    auto program = ForwardProgram::deserialize(files.program);
    ASSERT_TRUE(program) << program.error().message();
    EXPECT_EQ(program->input_height, 256u);
    EXPECT_EQ(program->output_height, 256u);
    EXPECT_EQ(program->range_min, 0.0f);
    EXPECT_EQ(program->range_max, 1.0f);
    EXPECT_EQ(program->output_layer, std::string(kSubPixelOutput));
    EXPECT_EQ(program->steps.back().layer, "segment");
    auto count = [&](const std::string& op) {
      return std::count_if(program->steps.begin(), program->steps.end(), [&](auto& s) { return s.op == op; });
    };
    EXPECT_EQ(count("depthwise"), 11);
    EXPECT_EQ(count("global_average_pool_hwc"), 10);
    EXPECT_EQ(count("resize"), 3);
  }
  // The f16 blob holds the model's own half values; the f32 blob the same values widened.
  auto h = embedded_model(TensorDataType::F16), f = embedded_model(TensorDataType::F32);
  for (size_t i = 0; i < h.blob.size() / 2; i += 97) {
    uint16_t half;
    float wide;
    std::memcpy(&half, h.blob.data() + 2 * i, 2);
    std::memcpy(&wide, f.blob.data() + 4 * i, 4);
    ASSERT_EQ(half_to_float(half), wide) << i;
  }
}

TEST(Converter, RefusesWhatItCannotMap) {
  std::string model = read_file(kCache + "/selfie_segmentation.tflite");
  ASSERT_FALSE(model.empty()) << "scripts/install-deps fetches the model";
  auto bytes = [](std::string& text) { return std::as_writable_bytes(std::span(text.data(), text.size())); };
  ASSERT_NO_THROW(tflite::convert(bytes(model)));
  // Patches the first operator code of `code` to another builtin (both fields TFLite reads).
  auto patched = [&](int32_t code, int32_t replacement) {
    std::string copy = model;
    auto root = tflite::root(bytes(copy));
    for (const auto& op_code : root.tables(1)) {
      if (std::max<int32_t>(op_code.scalar<int8_t>(0, 0), op_code.scalar<int32_t>(3, 0)) != code) continue;
      int8_t small = static_cast<int8_t>(std::min(replacement, 127));
      if (uint32_t at = op_code.field_position(0)) std::memcpy(copy.data() + at, &small, 1);
      if (uint32_t at = op_code.field_position(3)) std::memcpy(copy.data() + at, &replacement, 4);
      break;
    }
    return copy;
  };
  struct Case {
    int32_t code, replacement;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{117, 40, "unsupported operation MEAN"},
                                         {23, 97, "unsupported operation RESIZE_NEAREST_NEIGHBOR"},
                                         {117, 150, "unsupported operation BUILTIN_150"}}) {
    std::string copy = patched(c.code, c.replacement);
    try {
      tflite::convert(bytes(copy));
      ADD_FAILURE() << c.message << ": converted";
    } catch (const tflite::FormatError& e) {
      EXPECT_EQ(e.what, c.message);
    }
  }
  // A custom operation of another name.
  std::string renamed = model;
  auto at = renamed.find("Convolution2DTransposeBias");
  ASSERT_NE(at, std::string::npos);
  renamed[at] = 'X';
  try {
    tflite::convert(bytes(renamed));
    ADD_FAILURE() << "converted an unknown custom operation";
  } catch (const tflite::FormatError& e) {
    EXPECT_EQ(e.what, "unsupported operation Xonvolution2DTransposeBias");
  }
  // A word of offsets or sizes made huge: converted or refused, never read outside the model.
  for (size_t at = 0; at + 4 <= model.size(); at += 1021) {
    std::string broken = model;
    std::memset(broken.data() + at, 0x7f, 4);
    try {
      tflite::convert(bytes(broken));
    } catch (const tflite::FormatError&) {
    }
  }
  // Cut short at every 997th byte: refused, never read past the end.
  for (size_t size = 0; size < model.size(); size += 997) {
    std::string cut = model.substr(0, size);
    EXPECT_THROW(tflite::convert(bytes(cut)), tflite::FormatError) << size;
  }
}

class RealModel : public Engine {
 protected:
  struct Frame {
    HostTensor probabilities;
    std::vector<float> background;  // the mask's red channel, 256 × 256, row-major
  };

  void load(TensorDataType type) {
    type_ = type;
    files_ = embedded_model(type);
    auto loaded = load_model(device_, device_.queue(), files_, type);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    model_ = std::make_unique<LoadedModel>(std::move(loaded).value());
    mask_ = device_.create_texture({"mask", {model_->program.output_width, model_->program.output_height, 1}, 1, 1,
                                    gpu::TextureFormat::bgra8unorm,
                                    gpu::TextureUsage::storage_binding | gpu::TextureUsage::copy_src});
  }

  Frame run(const HostTensor& input) {
    auto in = ctx_->take(input.shape, type_);
    EXPECT_TRUE(in);
    if (!in) return {};
    reference::write(device_.queue(), **in, input);
    auto out = run_forward_program(model_->network, *ctx_, model_->program, *in);
    EXPECT_TRUE(out) << out.error().to_string();
    if (!out) return {};
    ctx_->give_back(*in);
    EXPECT_TRUE(write_mask(*ctx_, model_->program, *out, mask_));
    Frame frame{read(*out), {}};
    ctx_->give_back(*out);
    auto bytes = gpu::testing::read_texture(device_, mask_);
    for (size_t i = 2; i < bytes.size(); i += 4) frame.background.push_back(std::to_integer<int>(bytes[i]) / 255.0f);
    return frame;
  }

  TensorDataType type_ = TensorDataType::F32;
  ModelFiles files_;
  std::unique_ptr<LoadedModel> model_;
  gpu::Texture mask_;
};

TEST_F(RealModel, MatchesReferenceOnThePhotoAndSteadyStateCreatesNothing) {
  load(TensorDataType::F32);
  auto input = half_size(load_photo());
  ASSERT_EQ(input.shape, (std::vector<uint32_t>{256, 256, 4}));
  auto first = run(input);
  auto expected = reference::run_program(reference::host_model(files_, TensorDataType::F32), model_->program, input);
  EXPECT_TRUE(close_to(expected, first.probabilities, 1e-3f));
  // The output layer places each sub-pixel and stores 1 − p in red.
  auto mask = reference::sub_pixel_mask(expected);
  ASSERT_EQ(first.background.size(), mask.data.size());
  for (size_t i = 0; i < mask.data.size(); ++i) {
    ASSERT_NEAR(first.background[i], mask.data[i], 1.0f / 255 + 1e-3f) << "pixel " << i;
  }
  device_.poll(true);
  auto objects = gpu::testing::object_counts(device_);
  auto pipelines = ctx_->compute_pipelines.size();
  auto uniforms = ctx_->uniform_buffers.size();
  auto tensors = ctx_->tensor_pool.tensor_count;
  auto second = run(input);
  EXPECT_TRUE(close_to(first.probabilities, second.probabilities, 0));
  device_.poll(true);
  EXPECT_EQ(gpu::testing::object_counts(device_), objects);
  EXPECT_EQ(ctx_->compute_pipelines.size(), pipelines);
  EXPECT_EQ(ctx_->uniform_buffers.size(), uniforms);
  EXPECT_EQ(ctx_->tensor_pool.tensor_count, tensors);
}

// The person, traced by hand on the 512 × 512 photo (x, y): hair, face, collar ring and suit
// down to the bottom edge; the held helmet (lower right) is left out of the score.
struct Point {
  float x, y;
};
const std::vector<Point> kPerson = {
    {228, 14},  {268, 22},  {293, 48},  {301, 85},  {294, 120}, {300, 175}, {306, 230},
    {340, 268}, {355, 300}, {362, 345}, {330, 511}, {20, 511},  {22, 420},  {30, 330},
    {42, 280},  {70, 255},  {112, 232}, {115, 185}, {140, 155}, {160, 128}, {153, 95},
    {155, 60},  {172, 32},  {200, 17}};

bool inside(const std::vector<Point>& polygon, float x, float y) {
  bool in = false;
  for (size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
    const auto &a = polygon[i], &b = polygon[j];
    if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) in = !in;
  }
  return in;
}

float edge_distance(const std::vector<Point>& polygon, float x, float y) {
  float best = 1e9f;
  for (size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
    const auto &a = polygon[i], &b = polygon[j];
    float dx = b.x - a.x, dy = b.y - a.y;
    float t = std::clamp(((x - a.x) * dx + (y - a.y) * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
    best = std::min(best, std::hypot(x - a.x - t * dx, y - a.y - t * dy));
  }
  return best;
}

bool helmet(float x, float y) {
  float dx = (x - 392.0f) / 120.0f, dy = (y - 440.0f) / 100.0f;
  return dx * dx + dy * dy <= 1.0f;
}

class KnownPerson : public RealModel, public ::testing::WithParamInterface<TensorDataType> {};

TEST_P(KnownPerson, MaskCoversTheTracedPerson) {
  load(GetParam());
  auto frame = run(half_size(load_photo()));
  ASSERT_EQ(frame.background.size(), 256u * 256u);
  // Each mask pixel covers 2 × 2 photo pixels; its centre is scored against the tracing.
  uint32_t both = 0, either = 0;
  for (uint32_t r = 0; r < 256; ++r) {
    for (uint32_t c = 0; c < 256; ++c) {
      float x = 2.0f * c + 1.0f, y = 2.0f * r + 1.0f;
      if (helmet(x, y) || edge_distance(kPerson, x, y) < 8.0f) continue;
      bool traced = inside(kPerson, x, y), found = frame.background[r * 256 + c] < 0.5f;
      both += traced && found;
      either += traced || found;
    }
  }
  ASSERT_GT(either, 0u);
  double iou = static_cast<double>(both) / either;
  EXPECT_GE(iou, 0.85);
  // The 32 × 32 corners of the mask (64 × 64 of the photo) that hold no person: the flag and the
  // wall above. The lower ones hold the suit's sleeve and the held helmet.
  struct Corner {
    uint32_t r, c;
  };
  for (auto corner : {Corner{0, 0}, Corner{0, 224}}) {
    double sum = 0;
    for (uint32_t r = corner.r; r < corner.r + 32; ++r)
      for (uint32_t c = corner.c; c < corner.c + 32; ++c) sum += frame.background[r * 256 + c];
    EXPECT_GE(sum / (32 * 32), 0.9) << "corner " << corner.r << "," << corner.c;
  }
  RecordProperty("iou", std::to_string(iou));
}

INSTANTIATE_TEST_SUITE_P(Types, KnownPerson, ::testing::Values(TensorDataType::F32, TensorDataType::F16),
                         [](const auto& info) { return std::string(type_name(info.param)); });

}  // namespace
}  // namespace gpu_inference
