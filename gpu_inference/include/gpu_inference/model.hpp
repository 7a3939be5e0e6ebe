// The segmentation model: its layer list and weights blob, loading them onto the GPU, the
// composite blocks of the network, and the forward program that wires them.
#pragma once

#include "gpu_inference/layers.hpp"

#include "platform/json/error.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpu_inference {

// One record of the layer list. `a` = (weight count, first weight value), `k` = (bias count,
// first bias value), both counted in values; `l` = (kh, kw, cin, cout), cout 0 for depthwise.
struct AnonymousLayerParameters {
  std::string layer_name;
  std::vector<uint32_t> a;
  std::vector<uint32_t> k;
  std::vector<uint32_t> l;
  uint32_t d = 0;

  // A JSON array of records, each an object or a five-value array.
  static platform::json::Result<std::vector<AnonymousLayerParameters>> deserialize(std::string_view text);
  bool operator==(const AnonymousLayerParameters&) const = default;
};

// The optional keys of a layer list record, read from the same text: "pad" [top, left] (the
// padding of a kernel above 1 × 1; centred when absent) and "act" (the layer's activation when
// its program step names none).
struct LayerOptions {
  std::string layer_name;
  std::optional<std::vector<uint32_t>> pad;
  std::optional<std::string> act;

  static platform::json::Result<std::vector<LayerOptions>> deserialize(std::string_view text);
};

struct LoadedWeights {
  std::map<std::string, TensorPtr> weights;
  std::map<std::string, TensorPtr> biases;
  std::map<std::string, LayerOptions> options;
};

// Uploads every layer's weights and biases from the little-endian blob as `type` (F16 or F32).
// Every range is checked against the blob.
Result<LoadedWeights> load_weights(const platform::gpu::Device& device, const platform::gpu::Queue& queue,
                                   std::vector<AnonymousLayerParameters> layers, std::vector<std::byte> blob,
                                   TensorDataType type);

// One ordinary convolution layer by name, with its bias.
Result<TensorPtr> run_conv_layer(const LoadedWeights& network, ShaderResources& ctx, const TensorPtr& input,
                                 const std::string& layer, std::optional<std::string> activation,
                                 uint32_t stride_code);

struct DepthwiseBlockOptions {
  uint32_t stride = 1;
  bool residual = false;
  bool release_input = true;
};

// Depthwise convolution with bias and relu6, the pointwise layer after it, and the optional
// residual addition of the block's input.
Result<TensorPtr> depthwise_conv2d(const LoadedWeights& network, ShaderResources& ctx, TensorPtr input,
                                   const std::string& depthwise_layer, const std::string& pointwise_layer,
                                   const DepthwiseBlockOptions& options);

// A decoder stage: 1 × 1 convolution with relu, 2× bilinear up-sampling, optional concatenation
// with a kept encoder output (up-sampled channels first).
Result<TensorPtr> resize_or_concat(const LoadedWeights& network, ShaderResources& ctx, TensorPtr input,
                                   TensorPtr kept, const std::string& layer);

// A forward program: the ordered steps of a network over the operations above. A step's inputs
// name earlier steps by index, or -1 for the program's input tensor. The last step's output is
// the network's output, handed to `output_layer`.
struct ProgramStep {
  // "conv" (layer, options "stride", "activation"), "depthwise" (layer, option "stride"),
  // "depthwise_block" (layer, options "pointwise", "stride", "residual"), "hwc_to_chw",
  // "global_average_pool", "global_average_pool_hwc", "mul" / "add" / "sub", "resize" (options "height", "width",
  // "sampling": "half_pixel", "align_corners" or "asymmetric"), "resize_or_concat" (layer; a
  // second input is the kept tensor). A layer's "pad" and "act" apply to "conv" and "depthwise".
  std::string op;
  std::string layer;
  std::vector<int32_t> inputs;
  std::map<std::string, std::string> options;
};

// An output layer of a forward program: the plain one or the sub-pixel one (output_layer_sub_pixel).
inline constexpr const char* kSubPixelOutput = "sub_pixel_2x";

struct ForwardProgram {
  uint32_t input_height = 0;
  uint32_t input_width = 0;
  // The input tensor's values are range_min + pixel × (range_max − range_min), pixel in [0, 1],
  // one vector (r, g, b, 1) per pixel.
  float range_min = 0.0f;
  float range_max = 1.0f;
  // The mask: (height, width); its red channel is the background weight.
  uint32_t output_height = 0;
  uint32_t output_width = 0;
  // Absent: output_layer; kSubPixelOutput: output_layer_sub_pixel.
  std::optional<std::string> output_layer;
  std::vector<ProgramStep> steps;

  static platform::json::Result<ForwardProgram> deserialize(std::string_view text);
  std::string serialize() const;
};

// One forward pass recorded a few program steps at a time, so a caller can spread it over
// several frames. Every intermediate tensor goes back to the pool after its last reader; the
// input tensor is never given back (its owner does that once the run has ended or is dropped).
// A run that is dropped before its end, or that failed, gives back the tensors it still holds.
// The weights, the resources and the program must outlive the run; the input must stay out of
// the pool while it lives.
class ForwardRun {
 public:
  ForwardRun(const LoadedWeights& network, ShaderResources& ctx, const ForwardProgram& program, TensorPtr input);
  ~ForwardRun();
  ForwardRun(const ForwardRun&) = delete;
  ForwardRun& operator=(const ForwardRun&) = delete;

  // Records up to `steps` more program steps (a fused group counts as all the steps it covers,
  // at least one group is recorded). Returns the last step's output once it has run (the caller
  // then owns it and gives it back), null while steps remain. After an error the run is over.
  Result<TensorPtr> advance(std::size_t steps);
  // Program steps not yet recorded.
  std::size_t remaining() const;

 private:
  TensorPtr get(int32_t index) const;
  void release_done(std::size_t s);
  Result<TensorPtr> run_step(std::size_t& s);

  const LoadedWeights& network_;
  ShaderResources& ctx_;
  const ForwardProgram& program_;
  TensorPtr input_;
  std::vector<int> last_use_;
  std::vector<TensorPtr> outputs_;
  std::optional<std::size_t> invalid_step_;  // the first step that reads a later one
  std::size_t next_ = 0;
  bool failed_ = false;
};

// Runs all the steps at once (a ForwardRun to its end). The result is the last step's output
// (the caller gives it back); the input tensor is not given back.
Result<TensorPtr> run_forward_program(const LoadedWeights& network, ShaderResources& ctx,
                                      const ForwardProgram& program, const TensorPtr& input);

// Writes the program's output tensor into the mask texture with the program's output layer.
Status write_mask(ShaderResources& ctx, const ForwardProgram& program, const TensorPtr& output,
                  const platform::gpu::Texture& target);

// A model's files: the layer list, the blob of the element type, the forward program.
struct ModelFiles {
  std::string layers;
  std::vector<std::byte> blob;
  std::string program;
};

// Everything a forward pass needs, loaded onto the GPU.
struct LoadedModel {
  LoadedWeights network;
  ForwardProgram program;
};

// Reads the layer list and program (a reading error is WeightsRead) and loads the weights.
Result<LoadedModel> load_model(const platform::gpu::Device& device, const platform::gpu::Queue& queue,
                               const ModelFiles& files, TensorDataType type);

// The default model, converted at build time from the pinned person-segmentation model and
// carried in the program: 256 × 256 RGB in [0, 1] → 256 × 256 mask.
ModelFiles embedded_model(TensorDataType type);

// The 40-layer model of the engine: its layer list, its 28-step program and seeded synthetic
// weights in the blob layout (its mask is meaningless; trained weights of these shapes fit).
std::vector<AnonymousLayerParameters> segmentation_model_layers(TensorDataType type);
ForwardProgram segmentation_model_program();
// The blob for `layers`: seeded values, little-endian, weights then biases per layer.
std::vector<std::byte> synthetic_blob(const std::vector<AnonymousLayerParameters>& layers, TensorDataType type,
                                      uint32_t seed);
std::string serialize_layers(const std::vector<AnonymousLayerParameters>& layers);
// The 40-layer model's files with seeded weights.
ModelFiles synthetic_model_files(TensorDataType type, uint32_t seed);

}  // namespace gpu_inference
