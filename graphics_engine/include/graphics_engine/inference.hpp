// What the compositor uses of the GPU inference engine: its resource record (pipelines, uniform
// buffers and tensors cached by label), the loaded segmentation network, and the two operations
// built on them: setting the network up at registration and the virtual background pass of one
// camera. The operations are reached through `InferenceHooks` so tests can replace them.
// Thread-safety: a network and a ShaderResources record are used by one frame at a time under
// the compositor's locks; the per-source mask book has its own mutex (its forward times are
// written from the render thread).
#pragma once

#include "gpu_inference/model.hpp"
#include "gpu_inference/shader_resources.hpp"
#include "platform/gpu/gpu.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/studio/source.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace graphics_engine {

using shared_lib::Result;
using gpu_inference::ShaderResources;

struct VirtualBackgroundResources;

// The engine's record for this device, or none when the device cannot write bgra8unorm storage
// textures (then no inference runs at all).
std::shared_ptr<ShaderResources> create_shader_resources(const platform::gpu::Device& device);

// A model as the program carries it: the layer list (with its options), the weights blob of one
// element type and the forward program (JSON).
using ModelData = gpu_inference::ModelFiles;
using ModelSource = std::function<ModelData(gpu_inference::TensorDataType)>;

// The model the program ships: the person-segmentation model embedded at build time.
ModelData builtin_model(gpu_inference::TensorDataType type);

// The engine's own 40-layer model with seeded synthetic weights (its mask is meaningless): tests
// use it for its fixed constants.
ModelData synthetic_segmentation_model(gpu_inference::TensorDataType type);

// The last mask of every source and when its network runs next. A forward pass is slow on a
// software GPU, so it runs every n-th frame (n = ceil(forward time / half the frame period)),
// while the refinement and the composite run every frame on the source's last mask. The first
// source writes its mask into the network's "Output Texture"; others get a texture of their own
// so one camera's mask never refines another's frame.
class SourceMasks {
 public:
  using Clock = std::chrono::steady_clock;

  struct Turn {
    // A forward pass begins this frame.
    bool run_network = true;
    // The frames it may spread over, this one included: the frames until the network's next
    // turn, or 1 while the source has no mask yet.
    std::uint32_t frames = 1;
    platform::gpu::Texture mask;
    // Set from the render thread when the forward pass has finished on the GPU.
    std::shared_ptr<std::atomic<std::int64_t>> forward_nanoseconds;
  };

  // This frame's turn of a source: whether its network runs (always until it has a mask) and
  // the texture its mask lives in (`shared` if no other source has it, else `make_mask()`).
  Turn turn(const std::string& source_id, Clock::time_point now, const platform::gpu::Texture& shared,
            const std::function<platform::gpu::Texture()>& make_mask);
  // The source's network ran this frame: its mask is current.
  void ran(const std::string& source_id);
  // Forgets a source and its mask.
  void erase(const std::string& source_id);
  std::size_t size() const;
  // Runs the network every n-th frame whatever the timings (benchmarks and tests); none: the
  // cadence rule.
  void pin_cadence(std::optional<std::uint32_t> n);

 private:
  struct Entry {
    platform::gpu::Texture mask;
    bool has_mask = false;
    std::uint32_t frames_until_forward = 0;
    Clock::time_point last_call{};
    // The shortest recent call interval is the loop's period: a long frame drops ticks, so its
    // interval is a multiple of the period.
    std::array<std::chrono::nanoseconds, 8> intervals{};
    std::size_t next_interval = 0;
    std::shared_ptr<std::atomic<std::int64_t>> forward_nanoseconds = std::make_shared<std::atomic<std::int64_t>>(0);
  };

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::optional<std::uint32_t> pinned_;
};

// Frames between forward passes: ceil(forward ÷ (period ÷ 2)), at least 1; 1 while either is
// unknown (zero). A pass is spread over those frames, so each spends about half its period on it.
std::uint32_t forward_cadence(std::chrono::nanoseconds forward, std::chrono::nanoseconds period);

// The loaded model with its mask texture and the constants of the virtual background pass.
// Never changed after it is built, apart from the mask book.
struct SegmentationNetwork {
  platform::gpu::Texture output_texture;  // "Output Texture": the mask, bgra8unorm, red = background
  gpu_inference::LoadedWeights loaded_weights;
  gpu_inference::ForwardProgram program;
  // The input layer computes (pixel − input_offset) × input_scale, lane by lane.
  std::array<float, 4> input_scale{1.992f, 1.992f, 1.992f, 1.992f};
  std::array<float, 4> input_offset{0.498f, 0.498f, 0.498f, 0.498f};
  std::uint32_t input_width = 512;
  std::uint32_t input_height = 512;
  bool is_f16 = false;
  float bilateral_spatial_factor = 2.0f;
  float bilateral_color_sigma = 0.5f;
  float bilateral_step_factor = 0.5f;
  std::shared_ptr<SourceMasks> source_masks = std::make_shared<SourceMasks>();
};

// A source's forward pass spread over the frames until the network's next turn: the program
// run, its input tensor (given back when the record goes), the steps it records per frame and
// the GPU time its frames' shares have taken so far.
struct ForwardInFlight {
  // The network it runs, told apart by its address and its mask book (a network built later at
  // the same address has a book of its own).
  const SegmentationNetwork* network = nullptr;
  std::weak_ptr<const SourceMasks> masks;
  std::shared_ptr<ShaderResources> ctx;
  gpu_inference::TensorPtr input;
  std::unique_ptr<gpu_inference::ForwardRun> run;
  std::size_t steps_per_frame = 1;
  std::shared_ptr<std::atomic<std::int64_t>> spent = std::make_shared<std::atomic<std::int64_t>>(0);

  ForwardInFlight() = default;
  ForwardInFlight(const ForwardInFlight&) = delete;
  ForwardInFlight& operator=(const ForwardInFlight&) = delete;
  ~ForwardInFlight();
};

// The segmentation-network stage of registration: the 16-bit copy when the device offers
// shader-f16, else the 32-bit one. Errors: Graphics "Failed to create BackgroundEffnetV1 model: …".
Result<std::shared_ptr<const SegmentationNetwork>> create_segmentation_network(const platform::gpu::Device& device,
                                                                              const platform::gpu::Queue& queue,
                                                                              const ModelSource& model = builtin_model);

// The virtual background of one camera (blur, or an image without backdrop) into the texture of
// its `output_textures` record. The network's forward pass is spread over the frames until its
// next turn (its record in `forward_runs`); the mask changes in the frame its last share runs,
// and until then the refinement works on the previous one. Needs the resources' ShaderResources. The mask is refined at the
// resolution of the source's bilateral texture (the mask's), through an intermediate texture at
// the mask's size that the pass keeps in `bilateral_x_textures`; the blur runs on the source's
// BlurX and BlurY textures, a copy `kBlurDownscale` times smaller than the frame; the composite
// upsamples both once.
Result<void> run_virtual_background(const SegmentationNetwork& network, const std::string& source_id,
                                    const platform::gpu::Texture& frame, VirtualBackgroundResources& resources,
                                    const shared_lib::studio::VirtualBackgroundData& setting);

// The blurred background is computed this many times smaller than the frame in each direction.
inline constexpr std::uint32_t kBlurDownscale = 4;
// The size of the blur's work textures for a frame of w × h: each side divided by kBlurDownscale,
// rounded up.
std::array<std::uint32_t, 2> blur_texture_size(std::uint32_t width, std::uint32_t height);

// The bilateral window of a frame against the mask: radius R, step and samples per axis.
struct BilateralWindow {
  float radius = 0;
  float step = 0;
  std::uint32_t taps = 0;
};
BilateralWindow bilateral_window(std::uint32_t frame_width, std::uint32_t frame_height, std::uint32_t mask_width,
                                 std::uint32_t mask_height, float spatial_factor, float step_factor);

// Labels under which the pass files its pipelines in ShaderResources.
std::string input_layer_label(const SegmentationNetwork& network);
std::string bilateral_label(const SegmentationNetwork& network);

struct InferenceHooks {
  // The segmentation-network stage of registration.
  std::function<Result<std::shared_ptr<const SegmentationNetwork>>(const platform::gpu::Device&,
                                                                   const platform::gpu::Queue&)>
      create_segmentation_network = [](const platform::gpu::Device& device, const platform::gpu::Queue& queue) {
        return graphics_engine::create_segmentation_network(device, queue);
      };
  // The virtual background pass of one source (blur, or image without backdrop).
  std::function<Result<void>(const SegmentationNetwork&, const std::string& source_id,
                             const platform::gpu::Texture& frame, VirtualBackgroundResources&,
                             const shared_lib::studio::VirtualBackgroundData&)>
      run_virtual_background = graphics_engine::run_virtual_background;
};

}  // namespace graphics_engine
