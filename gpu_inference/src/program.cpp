/*
 * Describes the built-in segmentation network, makes synthetic weights for it, and executes
 * forward programs step by step. A program is a list of steps whose inputs are indices of earlier
 * steps, or -1 for the program's input. ForwardRun first works out each output's last reader;
 * advance then calls run_step, which tries to fold neighbouring steps into one pass before running
 * a step alone, and release_done hands back outputs no later step needs. Fusing and early release
 * both rest on that last-reader table. load_model turns the stored files into the weights and
 * program such a run takes.
 */
#include "gpu_inference/model.hpp"

#include "internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace gpu_inference {

namespace {

// Kernel height and width, input channels and output channels, in the order the weights' shape
// uses.
struct Row {
  const char* name;
  uint32_t kh, kw, cin, cout;
};

// Every layer of the model in blob order; cout 0 marks a depthwise layer.
constexpr Row kLayers[] = {
    {"layer_1", 3, 3, 4, 32},     {"layer_2", 3, 3, 32, 0},     {"layer_3", 1, 1, 32, 16},
    {"layer_4", 3, 3, 16, 0},     {"layer_5", 1, 1, 16, 24},    {"layer_6", 3, 3, 24, 0},
    {"layer_7", 1, 1, 24, 24},    {"layer_9", 5, 5, 24, 0},     {"layer_10", 1, 1, 24, 40},
    {"layer_11", 5, 5, 40, 0},    {"layer_12", 1, 1, 40, 40},   {"layer_14", 3, 3, 40, 0},
    {"layer_15", 1, 1, 40, 80},   {"layer_16", 3, 3, 80, 0},    {"layer_17", 1, 1, 80, 80},
    {"layer_19", 3, 3, 80, 0},    {"layer_20", 1, 1, 80, 80},   {"layer_22", 5, 5, 80, 0},
    {"layer_23", 1, 1, 80, 112},  {"layer_24", 5, 5, 112, 0},   {"layer_25", 1, 1, 112, 112},
    {"layer_27", 5, 5, 112, 0},   {"layer_28", 1, 1, 112, 112}, {"layer_30", 5, 5, 112, 0},
    {"layer_31", 1, 1, 112, 192}, {"layer_32", 5, 5, 192, 0},   {"layer_33", 1, 1, 192, 192},
    {"layer_35", 5, 5, 192, 0},   {"layer_36", 1, 1, 192, 192}, {"layer_38", 5, 5, 192, 0},
    {"layer_39", 1, 1, 192, 192}, {"layer_41", 3, 3, 192, 0},   {"layer_42", 1, 1, 192, 320},
    {"layer_43", 1, 1, 320, 128}, {"layer_45", 1, 1, 320, 128}, {"layer_47", 1, 1, 128, 112},
    {"layer_50", 1, 1, 224, 40},  {"layer_53", 1, 1, 80, 24},   {"layer_56", 1, 1, 48, 16},
    {"layer_58", 1, 1, 16, 4},
};

// One depthwise layer followed by a pointwise layer, written as a single depthwise_block step by
// segmentation_model_program.
struct Block {
  const char* depthwise;
  const char* pointwise;
  uint32_t stride;
  bool residual;
};

// Blocks marked residual have stride 1 and a pointwise layer with equal input and output channels,
// for example layer_7 with 24 and 24. Otherwise the block's result would not have the shape of the
// input added to it.
constexpr Block kBlocks[] = {
    {"layer_2", "layer_3", 1, false},   {"layer_4", "layer_5", 2, false},   {"layer_6", "layer_7", 1, true},
    {"layer_9", "layer_10", 2, false},  {"layer_11", "layer_12", 1, true},  {"layer_14", "layer_15", 2, false},
    {"layer_16", "layer_17", 1, true},  {"layer_19", "layer_20", 1, true},  {"layer_22", "layer_23", 1, false},
    {"layer_24", "layer_25", 1, true},  {"layer_27", "layer_28", 1, true},  {"layer_30", "layer_31", 2, false},
    {"layer_32", "layer_33", 1, true},  {"layer_35", "layer_36", 1, true},  {"layer_38", "layer_39", 1, true},
    {"layer_41", "layer_42", 1, false},
};

// xorshift32: the same values on every platform.
struct Random {
  // Must not be zero: every shift and xor of zero is zero, so the sequence would never leave it.
  uint32_t state;
  // Returns a value from 0 up to but excluding 1. The top 24 bits fit a float exactly, and
  // 16777216 is 2 to the 24th. From state 1 the next state is 270369, whose upper bits are 1056,
  // giving about 0.000063.
  float next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<float>(state >> 8) / 16777216.0f;
  }
};

}  // namespace

// Lays the layers end to end, each as weights followed by biases, with offsets counted in values.
// layer_1 has 3 * 3 * 4 * 32 = 1152 weights at 0 and 32 biases at 1152, so layer_2 starts at 1184.
std::vector<AnonymousLayerParameters> segmentation_model_layers(TensorDataType type) {
  std::vector<AnonymousLayerParameters> layers;
  uint32_t at = 0;
  for (const auto& row : kLayers) {
    // A depthwise layer has one filter per input channel, so its output count of 0 is replaced by
    // 1 here and its bias count is the input channels.
    uint32_t weights = row.kh * row.kw * row.cin * (row.cout ? row.cout : 1);
    uint32_t biases = row.cout ? row.cout : row.cin;
    // The pairs are count first, offset second, as load_weights reads them. The shape keeps the 0
    // of a depthwise layer, which load_weights uses to recognise it.
    layers.push_back({row.name, {weights, at}, {biases, at + weights}, {row.kh, row.kw, row.cin, row.cout},
                      static_cast<uint32_t>(type)});
    at += weights + biases;
  }
  return layers;
}

// Fills a blob that fits the given layer table with repeatable pseudo-random values. The draws
// follow table order, weights before biases, so seed and table together fix the result.
std::vector<std::byte> synthetic_blob(const std::vector<AnonymousLayerParameters>& layers, TensorDataType type,
                                      uint32_t seed) {
  uint64_t values = 0;
  // The size is the furthest end of any range, so records may come in any order; values in gaps
  // between them stay zero.
  for (const auto& p : layers) values = std::max<uint64_t>({values, uint64_t{p.a[1]} + p.a[0], uint64_t{p.k[1]} + p.k[0]});
  std::vector<float> data(values, 0.0f);
  // Seed 0 would lock the generator at zero, so it gives the same blob as seed 1.
  Random random{seed ? seed : 1u};
  for (const auto& p : layers) {
    // Scaled by fan-in so activations keep their size through the network.
    uint32_t fan_in = p.l[0] * p.l[1] * (p.l[3] ? p.l[2] : 1);
    // Uniform values in [-s, s) have variance s² / 3, so this scale gives a variance of 1 /
    // fan_in. A 3 × 3 depthwise layer has fan-in 9 and scale 0.577; a 1 × 1 layer with 32 inputs
    // has scale 0.306.
    float scale = std::sqrt(3.0f / static_cast<float>(std::max(fan_in, 1u)));
    for (uint32_t i = 0; i < p.a[0]; ++i) data[p.a[1] + i] = (2.0f * random.next() - 1.0f) * scale;
    for (uint32_t i = 0; i < p.k[0]; ++i) data[p.k[1] + i] = (2.0f * random.next() - 1.0f) * 0.1f;
  }
  std::vector<std::byte> blob(values * bytes_per_element(type));
  for (uint64_t i = 0; i < values; ++i) {
    // Values are drawn as floats for both types and converted last, so F16 and F32 blobs from one
    // seed differ just by rounding.
    if (type == TensorDataType::F16) {
      uint16_t h = float_to_half(data[i]);
      std::memcpy(blob.data() + 2 * i, &h, 2);
    } else {
      std::memcpy(blob.data() + 4 * i, &data[i], 4);
    }
  }
  return blob;
}

// Builds the network as steps: a first convolution, the blocks of kBlocks, a channel-weighting
// head, and a decoder that doubles the resolution four times. Later steps name earlier ones by
// fixed index, so inserting or removing a step means renumbering all that follow.
ForwardProgram segmentation_model_program() {
  ForwardProgram program;
  program.input_height = 512;
  program.input_width = 512;
  // (pixel − 0.498) × 1.992
  program.range_min = -0.498f * 1.992f;
  program.range_max = (1.0f - 0.498f) * 1.992f;
  program.output_height = 256;
  program.output_width = 256;
  auto& steps = program.steps;
  // Input -1 is the program's own input tensor. For "conv" steps the stride option is a code: 1
  // here, 0 for the stride-1 layers.
  steps.push_back({"conv", "layer_1", {-1}, {{"stride", "1"}, {"activation", "relu6"}}});
  for (const auto& block : kBlocks) {
    // Each block reads the step just before it. The first convolution is step 0, so the n-th block
    // becomes step n.
    int32_t input = static_cast<int32_t>(steps.size()) - 1;
    steps.push_back({"depthwise_block", block.depthwise, {input},
                     {{"pointwise", block.pointwise},
                      {"stride", std::to_string(block.stride)},
                      {"residual", block.residual ? "true" : "false"}}});
  }
  // Steps 3, 5 and 11 are the outputs of blocks 3, 5 and 11, kept for the decoder.
  steps.push_back({"conv", "layer_43", {16}, {{"stride", "0"}, {"activation", "relu6"}}});       // 17: F
  // The pooling step that follows reads this reordered copy, while step 16 itself also feeds
  // layer_43.
  steps.push_back({"hwc_to_chw", "", {16}, {}});                                                 // 18
  steps.push_back({"global_average_pool", "", {18}, {}});                                        // 19: G
  steps.push_back({"conv", "layer_45", {19}, {{"stride", "0"}, {"activation", "sigmoid"}}});     // 20: W
  // Step 20 holds one weight per channel and scales the matching channels of step 17; both have
  // 128.
  steps.push_back({"mul", "", {20, 17}, {}});                                                    // 21
  // The first input is upsampled and the second appended. Step 21 is 16 × 16 and step 11 is 32 ×
  // 32 with 112 channels, so the result has 112 + 112 = 224, the input count of layer_50.
  steps.push_back({"resize_or_concat", "layer_47", {21, 11}, {}});                               // 22
  steps.push_back({"resize_or_concat", "layer_50", {22, 5}, {}});                                // 23
  steps.push_back({"resize_or_concat", "layer_53", {23, 3}, {}});                                // 24
  // With a single input nothing is appended: the 16 channels at 256 × 256 go straight to the last
  // convolution.
  steps.push_back({"resize_or_concat", "layer_56", {24}, {}});                                   // 25
  steps.push_back({"conv", "layer_58", {25}, {{"stride", "0"}, {"activation", "softmax"}}});     // 26
  return program;
}

namespace {

// The fallback is for a missing key; a key present with an empty value returns that empty value.
std::string option(const ProgramStep& step, const std::string& key, const std::string& fallback = {}) {
  auto it = step.options.find(key);
  return it == step.options.end() ? fallback : it->second;
}

// Reads an unsigned decimal. A missing or empty option and one holding any non-digit give the
// fallback, so "-1" and "2x" are both treated as not set, not as errors.
uint32_t number_option(const ProgramStep& step, const std::string& key, uint32_t fallback) {
  auto text = option(step, key);
  if (text.empty()) return fallback;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

// A resize step's sampling; none for an unknown one.
std::optional<ResizeSampling> resize_sampling(const ProgramStep& step) {
  // A missing option means half_pixel, whereas a misspelt one gives none, so the step can be
  // refused.
  auto sampling = option(step, "sampling", "half_pixel");
  if (sampling == "half_pixel") return ResizeSampling::HalfPixel;
  if (sampling == "align_corners") return ResizeSampling::AlignCorners;
  if (sampling == "asymmetric") return ResizeSampling::Asymmetric;
  return std::nullopt;
}

// An empty activation means none. An absent pad leaves the choice to the layer function, which is
// not the same as a padding of zero.
struct LayerSettings {
  std::string activation;
  std::optional<Padding> pad;
};

// A step's activation (its own option, else the layer's "act") and the layer's padding.
Result<LayerSettings> layer_settings(const LoadedWeights& network, const ProgramStep& step) {
  LayerSettings settings;
  // The step's own option is read first, so the layer's value below merely fills a gap.
  settings.activation = option(step, "activation");
  auto found = network.options.find(step.layer);
  // A layer without an options entry is normal, not an error; tables in the array form have none.
  if (found == network.options.end()) return settings;
  if (settings.activation.empty() && found->second.act) settings.activation = *found->second.act;
  if (found->second.pad) {
    const auto& pad = *found->second.pad;
    if (pad.size() != 2) return NetworkError::shader_validation("Padding of layer '" + step.layer + "' is not [top, left]");
    settings.pad = Padding{pad[0], pad[1]};
  }
  return settings;
}

// When step s + 1 adds step s to another tensor and nothing else reads step s: that other
// tensor's step (-1 for the program's input).
std::optional<int32_t> added_after(const std::vector<ProgramStep>& steps, const std::vector<int>& last_use, size_t s) {
  // An add can follow directly or not at all: a step in between prevents the fold even if it is
  // unrelated.
  size_t add = s + 1;
  if (add >= steps.size() || steps[add].op != "add" || steps[add].inputs.size() != 2) return std::nullopt;
  // Step s + 1 is the first that can read step s, so a last use there makes it the sole reader.
  // The program's final output has a last use past the end and never matches.
  if (last_use[s] != static_cast<int>(add)) return std::nullopt;
  const auto& in = steps[add].inputs;
  const auto self = static_cast<int32_t>(s);
  // Exactly one side may be step s. Adding s to itself leaves no other tensor, so it is refused.
  // For s = 5 and inputs {5, 3} the answer is 3.
  if ((in[0] == self) == (in[1] == self)) return std::nullopt;
  return in[0] == self ? in[1] : in[0];
}

// The steps from `s` that make a squeeze-and-excite head: a pooling step, then one or two 1 × 1
// convolutions each reading only the step before, every intermediate read by nothing else. The
// head's layers, or none.
std::vector<DenseLayer> squeeze_excite_head(const LoadedWeights& network, const std::vector<ProgramStep>& steps,
                                            const std::vector<int>& last_use, size_t s) {
  std::vector<DenseLayer> layers;
  if (steps[s].op != "global_average_pool_hwc") return layers;
  // A convolution that does not qualify ends the head but keeps what was found, so a pool followed
  // by one fitting layer gives a head of one.
  for (size_t next = s + 1; next < steps.size() && layers.size() < 2; ++next) {
    const auto& step = steps[next];
    size_t before = next - 1;
    if (step.op != "conv" || step.inputs != std::vector<int32_t>{static_cast<int32_t>(before)}) break;
    // The last-use test covers the pooling result on the first turn and the first convolution on
    // the second. The last layer's own output may have several readers, since it is the result of
    // the fused pass.
    if (last_use[before] != static_cast<int>(next) || number_option(step, "stride", 0) != 0) break;
    auto settings = layer_settings(network, step);
    auto weights = network.weights.find(step.layer);
    auto bias = network.biases.find(step.layer);
    // A missing layer or bad padding is not reported here. The step is left to run alone, and that
    // path returns the message.
    if (!settings || settings->pad || weights == network.weights.end() || bias == network.biases.end()) break;
    const auto& shape = weights->second->shape;
    if (shape.size() != 4 || shape[0] != 1 || shape[1] != 1) break;
    layers.push_back({weights->second, bias->second,
                      settings->activation.empty() ? std::nullopt : std::optional<std::string>(settings->activation)});
  }
  return layers;
}

// A pointwise layer with the steps folded into it (see pointwise_fused): from step `s`, either a
// resize or a broadcast mul by a (1, 1, C) tensor with optionally a resize or an add of a tensor
// of the mul's shape after it, then a 1 × 1 stride-1 convolution reading only that, and an
// optional add of an earlier tensor to the convolution's result, each intermediate read by
// nothing else. `end` is the last step it stands for; none unless it folds in something.
struct FusedPointwise {
  // An index into the program's steps, never less than the step the search began at when a value
  // is returned.
  size_t end = 0;
  TensorPtr input;
  TensorPtr weights;
  TensorPtr bias;
  std::optional<std::string> activation;
  PointwiseExtras extras;
};

// Matches in three stages: what comes before the convolution, the convolution itself, then an add
// after it. `conv` moves forward past each folded step, and every refusal returns none, which
// leaves the steps to run one by one.
std::optional<FusedPointwise> fused_pointwise(const LoadedWeights& network, const std::vector<ProgramStep>& steps,
                                              const std::vector<int>& last_use, size_t s,
                                              const std::function<TensorPtr(int32_t)>& get) {
  FusedPointwise fused;
  size_t conv = s;
  // True when `reader` takes step's output and no step after it does. Calls pass the step right
  // after, so no reader can lie in between.
  auto only_reader = [&](size_t step, size_t reader) {
    return reader < steps.size() && last_use[step] == static_cast<int>(reader) &&
           std::find(steps[reader].inputs.begin(), steps[reader].inputs.end(), static_cast<int32_t>(step)) !=
               steps[reader].inputs.end();
  };
  if (steps[s].op == "mul" && steps[s].inputs.size() == 2) {
    TensorPtr a = get(steps[s].inputs[0]), b = get(steps[s].inputs[1]);
    if (!a || !b || a->shape.size() != 3 || b->shape.size() != 3) return std::nullopt;
    // The scale is the side with a single pixel, and the other side must have more than one. The
    // mul may name them in either order; two single-pixel tensors are left unfused.
    if (b->shape[0] == 1 && b->shape[1] == 1 && a->shape[0] * a->shape[1] > 1) {
      fused.input = a;
      fused.extras.scale = b;
    } else if (a->shape[0] == 1 && a->shape[1] == 1 && b->shape[0] * b->shape[1] > 1) {
      fused.input = b;
      fused.extras.scale = a;
    } else {
      return std::nullopt;
    }
    conv = s + 1;
    // The scaled tensor is never written out when fused, so nobody else may need it.
    if (!only_reader(s, conv)) return std::nullopt;
    const auto& next = steps[conv];
    if (next.op == "resize" && next.inputs.size() == 1 && conv + 1 < steps.size()) {
      auto sampling = resize_sampling(next);
      uint32_t height = number_option(next, "height", 0), width = number_option(next, "width", 0);
      if (!sampling || height == 0 || width == 0 || !only_reader(conv, conv + 1)) return std::nullopt;
      fused.extras.resize = InputResize{height, width, *sampling};
      ++conv;
    } else if (next.op == "add" && next.inputs.size() == 2 && conv + 1 < steps.size()) {
      // The add may name the mul's result on either side. With s = 7 and inputs {7, 4} the addend
      // is step 4.
      int32_t other = next.inputs[0] == static_cast<int32_t>(s) ? next.inputs[1] : next.inputs[0];
      TensorPtr addend = get(other);
      // The addend is compared with the mul's large input, whose shape the product has.
      if (other == static_cast<int32_t>(s) || !addend || addend->shape != fused.input->shape) return std::nullopt;
      fused.extras.addend = addend;
      if (!only_reader(conv, conv + 1)) return std::nullopt;
      ++conv;
    }
    if (steps[conv].inputs.size() != 1) return std::nullopt;
  } else if (steps[s].op == "resize" && steps[s].inputs.size() == 1) {
    auto sampling = resize_sampling(steps[s]);
    uint32_t height = number_option(steps[s], "height", 0), width = number_option(steps[s], "width", 0);
    fused.input = get(steps[s].inputs[0]);
    if (!sampling || height == 0 || width == 0 || !fused.input) return std::nullopt;
    fused.extras.resize = InputResize{height, width, *sampling};
    conv = s + 1;
    if (!only_reader(s, conv) || steps[conv].inputs.size() != 1) return std::nullopt;
  }
  const auto& step = steps[conv];
  // Steps that are neither mul nor resize reach this point with conv still equal to s, so this
  // test also turns away every unrelated operation.
  if (step.op != "conv" || number_option(step, "stride", 0) != 0) return std::nullopt;
  auto settings = layer_settings(network, step);
  auto weights = network.weights.find(step.layer);
  auto bias = network.biases.find(step.layer);
  if (!settings || settings->pad || weights == network.weights.end() || bias == network.biases.end()) {
    return std::nullopt;
  }
  if (weights->second->shape.size() != 4 || weights->second->shape[0] != 1 || weights->second->shape[1] != 1) {
    return std::nullopt;
  }
  // Still empty when the convolution itself is the first step; otherwise the folded mul or resize
  // has set the real input.
  if (!fused.input) fused.input = get(step.inputs[0]);
  fused.weights = weights->second;
  fused.bias = bias->second;
  if (!settings->activation.empty()) fused.activation = settings->activation;
  fused.end = conv;
  // An unsuitable add does not cancel the match: the group then ends at the convolution and the
  // add runs later by itself.
  if (auto other = added_after(steps, last_use, conv)) {
    TensorPtr residual = get(*other);
    const auto& resize = fused.extras.resize;
    // The size the convolution's result will have: the resized plane if there is a resize, with
    // the weights' output channels. Resizing 16 × 16 to 32 × 32 before a layer with 24 outputs
    // needs a residual of {32, 32, 24}.
    std::vector<uint32_t> shape = {resize ? resize->height : fused.input->shape[0],
                                   resize ? resize->width : fused.input->shape[1], fused.weights->shape[3]};
    if (residual && residual->shape == shape) {
      fused.extras.residual = residual;
      fused.end = conv + 1;
    }
  }
  // A bare 1 × 1 convolution gains nothing here and goes to the ordinary path. An addend occurs
  // just alongside a scale, so it needs no test of its own.
  if (!fused.extras.scale && !fused.extras.residual && !fused.extras.resize) return std::nullopt;
  return fused;
}

}  // namespace

// Checks the program's references and builds the last-reader table. A bad reference cannot be
// returned from a constructor, so its step is remembered and the first call of advance reports it.
ForwardRun::ForwardRun(const LoadedWeights& network, ShaderResources& ctx, const ForwardProgram& program,
                       TensorPtr input)
    : network_(network), ctx_(ctx), program_(program), input_(std::move(input)) {
  const auto& steps = program_.steps;
  // The last step that reads each output; the network's output is read by its caller.
  last_use_.assign(steps.size(), -1);
  for (size_t s = 0; s < steps.size() && !invalid_step_; ++s) {
    for (int32_t in : steps[s].inputs) {
      // A step may read the program's input or an earlier step. Step 0 can therefore read nothing
      // but -1, and a step reading itself is invalid.
      if (in < -1 || in >= static_cast<int32_t>(s)) {
        invalid_step_ = s;
        break;
      }
      // Steps are visited in order, so a later reader overwrites an earlier one. Outputs nobody
      // reads keep -1.
      if (in >= 0) last_use_[in] = static_cast<int>(s);
    }
  }
  // One past the last index is larger than any step, so release_done never hands back the final
  // output.
  if (!steps.empty()) last_use_.back() = static_cast<int>(steps.size());
  outputs_.resize(steps.size());
}

// Hands back what a run still holds when it fails or is dropped midway. After a complete run the
// final output has been moved out and belongs to the caller.
ForwardRun::~ForwardRun() {
  // Each tensor once, and never the input, which is its owner's.
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    const TensorPtr& output = outputs_[i];
    if (!output || output == input_ || std::find(outputs_.begin(), outputs_.begin() + i, output) != outputs_.begin() + i) {
      continue;
    }
    ctx_.give_back(output);
  }
}

// Counts steps, not passes, so one fused group can lower it by several. A failed run reports 0,
// which ends a loop that waits for it.
std::size_t ForwardRun::remaining() const { return failed_ ? 0 : program_.steps.size() - next_; }

// Any negative index means the program's input. A slot already released or folded into a group
// gives a null pointer.
TensorPtr ForwardRun::get(int32_t index) const { return index < 0 ? input_ : outputs_[index]; }

// Gives back every output whose last reader has run (the ops that consume their inputs have
// already given them back and cleared the slot).
void ForwardRun::release_done(std::size_t s) {
  // The comparison is at most s, not equal to s, because a group jumps ahead: after one covering
  // steps 5 to 7, tensors last read at 5, 6 or 7 all go back now. Folded steps never filled their
  // slots and are skipped by the null test. Slot s itself is left out, as its readers come later.
  for (size_t i = 0; i < s; ++i) {
    if (outputs_[i] && last_use_[i] <= static_cast<int>(s)) {
      ctx_.give_back(outputs_[i]);
      outputs_[i].reset();
    }
  }
}

// Runs about `budget` steps and can be called repeatedly until the program is done. A null tensor
// in a successful result means steps remain; the last call returns the output. After a failure or
// the final output, further calls return an error.
Result<TensorPtr> ForwardRun::advance(std::size_t budget) {
  const auto& steps = program_.steps;
  if (steps.empty()) return NetworkError::shader_validation("Forward program has no steps");
  if (invalid_step_) {
    failed_ = true;
    return NetworkError::shader_validation("Step " + std::to_string(*invalid_step_) + " reads a later step");
  }
  if (failed_ || next_ >= steps.size()) return NetworkError::shader_validation("Forward run has ended");
  // A budget of 0 counts as 1, so each call makes progress. Groups are not split: from step 4 with
  // budget 2, a group over steps 5 to 7 leaves the run at step 8.
  const std::size_t stop = next_ + std::max<std::size_t>(budget, 1);
  while (next_ < steps.size() && next_ < stop) {
    std::size_t s = next_;
    // run_step may move s forward, so the result is filed under the group's last step, which is
    // the index later steps refer to.
    auto result = run_step(s);
    if (!result) {
      failed_ = true;
      return std::move(result).error();
    }
    outputs_[s] = *result;
    release_done(s);
    next_ = s + 1;
  }
  // An empty pointer marks an unfinished run, as opposed to the error for a failed one.
  if (next_ < steps.size()) return TensorPtr{};
  // Moving the output out of its slot passes it to the caller and keeps the destructor from giving
  // it back.
  TensorPtr output = std::move(outputs_.back());
  outputs_.back().reset();
  return output;
}

// One step, or the fused group that starts at step `s`; `s` ends on the group's last step.
Result<TensorPtr> ForwardRun::run_step(std::size_t& s) {
  const auto& steps = program_.steps;
  auto get = [this](int32_t index) { return this->get(index); };
  auto need = [&](const ProgramStep& step, size_t count) -> Status {
    if (step.inputs.size() < count) return NetworkError::shader_validation("Step " + step.op + " lacks inputs");
    return ok();
  };
  const auto& step = steps[s];
  auto enough = need(step, 1);
  if (!enough) return std::move(enough).error();
  // Starts as the error for an unknown operation; a matching branch below replaces it.
  Result<TensorPtr> result = NetworkError::shader_validation("Unsupported program operation: " + step.op);
  int32_t first = step.inputs[0];
  // False for the program's input, so a depthwise block never hands back a tensor the run does not
  // own.
  bool last_reader = first >= 0 && last_use_[first] == static_cast<int>(s);
  // A pooling step and the 1 × 1 layers on its result run as one pass when it can take them, with
  // the add before it when the pooling is that add's only reader.
  if (auto head = squeeze_excite_head(network_, steps, last_use_, s); !head.empty()) {
    // If the fused pass cannot be made, its error is dropped and the step runs through the
    // branches below. The same holds for the other fused forms.
    auto fused = squeeze_excite(ctx_, get(first), head);
    if (fused) {
      // A pool at step 18 with two layers moves s to 20, so advance continues at 21.
      s += head.size();
      return *fused;
    }
  }
  if (step.op == "add" && step.inputs.size() == 2 && s + 1 < steps.size() &&
      last_use_[s] == static_cast<int>(s + 1) && steps[s + 1].inputs == std::vector<int32_t>{static_cast<int32_t>(s)}) {
    TensorPtr a = get(step.inputs[0]), b = get(step.inputs[1]);
    auto head = squeeze_excite_head(network_, steps, last_use_, s + 1);
    // The fused pass takes both addends, so they need equal shapes; a broadcasting add runs as its
    // own step.
    if (!head.empty() && a && b && a->shape == b->shape) {
      auto fused = squeeze_excite(ctx_, a, head, b);
      if (fused) {
        // One for the pooling step, plus one for each layer of the head.
        s += 1 + head.size();
        return *fused;
      }
    }
  }
  // A pointwise layer and the broadcast mul before it or the add after it run as one pass.
  if (auto pointwise = fused_pointwise(network_, steps, last_use_, s, get)) {
    auto fused = pointwise_fused(ctx_, pointwise->input, pointwise->weights, pointwise->bias, pointwise->activation,
                                 pointwise->extras);
    if (fused) {
      s = pointwise->end;
      return *fused;
    }
  }
  if (step.op == "conv") {
    auto layer = layer_settings(network_, step);
    if (!layer) return std::move(layer).error();
    auto found = network_.weights.find(step.layer);
    auto bias = network_.biases.find(step.layer);
    if (found == network_.weights.end() || bias == network_.biases.end()) {
      result = run_conv_layer(network_, ctx_, get(first), step.layer, std::nullopt, 0);  // its message
    } else {
      // The default stride code 0 applies to convolutions, unlike the depthwise branch below,
      // where the option is a real stride and defaults to 1.
      result = conv2d_tiled(ctx_, get(first), found->second, bias->second, number_option(step, "stride", 0),
                            layer->activation.empty() ? std::nullopt : std::optional<std::string>(layer->activation),
                            layer->pad);
    }
  } else if (step.op == "depthwise") {
    auto layer = layer_settings(network_, step);
    if (!layer) return std::move(layer).error();
    auto found = network_.weights.find(step.layer);
    auto bias = network_.biases.find(step.layer);
    if (found == network_.weights.end() || bias == network_.biases.end()) {
      return NetworkError::shader_validation("Weights for layer '" + step.layer + "' not found");
    }
    // The add of an earlier tensor after it, when that add is its only reader, is folded in.
    uint32_t stride = number_option(step, "stride", 1);
    TensorPtr residual;
    // The residual has the input's size, so with a larger stride it could not match the output.
    if (auto other = added_after(steps, last_use_, s); other && stride == 1) {
      TensorPtr candidate = get(*other);
      // depthwise_layer returns an error for a residual of the wrong shape. Checking here first
      // lets such an add run as a separate step instead.
      if (candidate && candidate->shape == get(first)->shape && candidate->shape[2] == bias->second->shape[0]) {
        residual = candidate;
      }
    }
    result = depthwise_layer(ctx_, get(first), found->second, bias->second, stride, layer->activation, layer->pad,
                             residual);
    // The add is already part of the result, so it is skipped; on failure s stays at the failing
    // step.
    if (result && residual) ++s;
  } else if (step.op == "resize") {
    auto mode = resize_sampling(step);
    if (!mode) return NetworkError::shader_validation("Unsupported resize sampling: " + option(step, "sampling"));
    // Missing sizes become 0, which resize_bilinear refuses.
    result = resize_bilinear(ctx_, get(first), number_option(step, "height", 0), number_option(step, "width", 0), *mode);
  } else if (step.op == "depthwise_block") {
    // When this step is the input's last reader, the block may hand the input back itself, earlier
    // than release_done would.
    DepthwiseBlockOptions options{number_option(step, "stride", 1), option(step, "residual") == "true",
                                  last_reader};
    result = depthwise_conv2d(network_, ctx_, get(first), step.layer, option(step, "pointwise"), options);
    // The block has already given this tensor back; with the slot still set, release_done would
    // give it back a second time.
    if (result && last_reader) outputs_[first].reset();
  } else if (step.op == "hwc_to_chw") {
    result = hwc_to_chw(ctx_, get(first));
  } else if (step.op == "global_average_pool") {
    result = global_average_pool(ctx_, get(first));
  } else if (step.op == "global_average_pool_hwc") {
    result = global_average_pool_hwc(ctx_, get(first));
  } else if (step.op == "mul" || step.op == "add" || step.op == "sub") {
    auto two = need(step, 2);
    if (!two) return std::move(two).error();
    ElementwiseOp op = step.op == "mul" ? ElementwiseOp::Mul : step.op == "add" ? ElementwiseOp::Add : ElementwiseOp::Sub;
    // A broadcast mul whose only reader adds an earlier tensor: one pass for both.
    TensorPtr a = get(first), b = get(step.inputs[1]), residual;
    if (auto other = added_after(steps, last_use_, s); other && op == ElementwiseOp::Mul) residual = get(*other);
    // This form needs the single-pixel tensor as the second input, and a residual with the first
    // input's shape.
    if (residual && b->shape.size() == 3 && b->shape[0] == 1 && b->shape[1] == 1 && residual->shape == a->shape) {
      result = scale_add(ctx_, a, b, residual);
      if (result) ++s;
    }
    // Covers both the case where scale_add was not tried, as result then still holds the initial
    // error, and the case where it failed. Since s has not moved, the add then runs as its own
    // step.
    if (!result || !residual) {
      result = elementwise(ctx_, a, b, op);
    }
  } else if (step.op == "resize_or_concat") {
    // The stage gives its inputs back: they must have no later reader.
    for (int32_t in : step.inputs) {
      // The program's input is refused as well, because it belongs to the caller and must not
      // enter the pool.
      if (in < 0 || last_use_[in] != static_cast<int>(s)) {
        return NetworkError::shader_validation("Step " + std::to_string(s) + " consumes a tensor read later");
      }
    }
    TensorPtr kept = step.inputs.size() > 1 ? get(step.inputs[1]) : nullptr;
    result = resize_or_concat(network_, ctx_, get(first), kept, step.layer);
    if (result) {
      // The stage has given these tensors back, so the slots are emptied to keep release_done and
      // the destructor from doing it again.
      for (int32_t in : step.inputs) outputs_[in].reset();
    }
  }
  return result;
}

// Runs the whole program in one call, since the budget covers every step. An empty program still
// reaches advance and gets its error there. The input remains the caller's.
Result<TensorPtr> run_forward_program(const LoadedWeights& network, ShaderResources& ctx,
                                      const ForwardProgram& program, const TensorPtr& input) {
  ForwardRun run(network, ctx, program, input);
  return run.advance(program.steps.size());
}

}  // namespace gpu_inference

namespace gpu_inference {

// Chooses how the network's output is drawn to the target. A program that names no output layer
// gets the standard one, and an unknown name is an error, not a fallback.
Status write_mask(ShaderResources& ctx, const ForwardProgram& program, const TensorPtr& output,
                  const gpu::Texture& target) {
  if (!program.output_layer) return output_layer(ctx, output, target);
  if (*program.output_layer == kSubPixelOutput) return output_layer_sub_pixel(ctx, output, target);
  return NetworkError::shader_validation("Unsupported output layer: " + *program.output_layer);
}

// Builds a model from the layer table, the program text and the blob. Unreadable JSON in either
// text gives weights_read, while errors from load_weights pass through unchanged. The element type
// is the caller's choice and has to match the blob.
Result<LoadedModel> load_model(const gpu::Device& device, const gpu::Queue& queue, const ModelFiles& files,
                               TensorDataType type) {
  auto layers = AnonymousLayerParameters::deserialize(files.layers);
  if (!layers) return NetworkError::weights_read();
  auto program = ForwardProgram::deserialize(files.program);
  if (!program) return NetworkError::weights_read();
  // Lists in the array form carry no options.
  auto options = LayerOptions::deserialize(files.layers);
  // The parsed layers are moved away here; the options were parsed separately from the same text
  // and stay usable.
  auto loaded = load_weights(device, queue, std::move(layers).value(), files.blob, type);
  if (!loaded) return std::move(loaded).error();
  LoadedModel model{std::move(loaded).value(), std::move(program).value()};
  // Failing to read options is accepted: the model then has none, and layer_settings falls back to
  // what the steps say.
  if (options) {
    // If a name occurs twice the later entry wins, as it does for the weights.
    for (auto& o : *options) model.network.options[o.layer_name] = o;
  }
  return model;
}

// One layer table serves for both the text and the blob, so their offsets agree. The result is in
// the form load_model reads, and must be loaded with the same type.
ModelFiles synthetic_model_files(TensorDataType type, uint32_t seed) {
  auto layers = segmentation_model_layers(type);
  return {serialize_layers(layers), synthetic_blob(layers, type, seed), segmentation_model_program().serialize()};
}

}  // namespace gpu_inference
