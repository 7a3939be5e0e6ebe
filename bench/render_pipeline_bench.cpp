// The virtual background of one 1280 × 720 camera on this machine's GPU (llvmpipe here): a Blur
// frame with the segmentation network every frame, and a 30-fps loop under the cadence rule
// (the network every n-th frame, refinement and composite every frame).

#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/engine.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/inference.hpp"
#include "platform/gpu/gpu.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

namespace gpu = platform::gpu;
using namespace graphics_engine;

namespace {

constexpr std::uint32_t kWidth = 1280, kHeight = 720;

struct Camera {
  gpu::Instance instance;
  gpu::Device device;
  std::shared_ptr<const SegmentationNetwork> network;
  VirtualBackgroundResources resources;
  gpu::Texture frame;

  bool open() {
    auto adapter = instance.request_adapter();
    if (!adapter) return false;
    device = adapter->request_device({"render pipeline bench"});
    auto built = create_segmentation_network(device, device.queue());
    if (!built) return false;
    network = *built;
    resources.shader_resources = create_shader_resources(device);
    auto layouts = gpu_pipeline::create_bind_group_layouts(device);
    const std::string id = "cam";
    auto texture = [&](const std::string& label, std::uint32_t w, std::uint32_t h) {
      return device.create_texture({label, {w, h, 1}, 1, 1, gpu::TextureFormat::bgra8unorm,
                                    gpu::TextureUsage::texture_binding | gpu::TextureUsage::render_attachment |
                                        gpu::TextureUsage::copy_dst});
    };
    resources.output_textures[id] =
        canvas_state::create_source_texture_resources("VB source texture " + id, device, layouts.texture, kWidth, kHeight);
    resources.bilateral_textures[id] = texture("VB Bilateral texture " + id, 512, 512);
    resources.blur_x_textures[id] = texture("VB BlurX texture " + id, kWidth, kHeight);
    resources.blur_y_textures[id] = texture("VB BlurY texture " + id, kWidth, kHeight);
    resources.samplers[id] = gpu_pipeline::create_source_sampler(device);
    frame = texture("camera", kWidth, kHeight);
    std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 11));
    device.queue().write_texture({frame, 0, {}}, std::as_bytes(std::span(pixels)), {0, 4 * kWidth, kHeight},
                                 {kWidth, kHeight, 1});
    return run();
  }

  // One frame, finished on the GPU.
  bool run() {
    auto done = run_virtual_background(*network, "cam", frame, resources,
                                       shared_lib::studio::source::virtual_background::Blur{});
    device.poll(true);
    return static_cast<bool>(done);
  }
};

void BM_VirtualBackgroundBlur720pNetworkEveryFrame(benchmark::State& state) {
  Camera camera;
  if (!camera.open()) return state.SkipWithError("no GPU or network");
  camera.network->source_masks->pin_cadence(1);
  for (auto _ : state) {
    if (!camera.run()) return state.SkipWithError("pass failed");
  }
}
BENCHMARK(BM_VirtualBackgroundBlur720pNetworkEveryFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VirtualBackgroundBlur720pRefineOnly(benchmark::State& state) {
  Camera camera;
  if (!camera.open()) return state.SkipWithError("no GPU or network");
  camera.network->source_masks->pin_cadence(1000000);
  for (auto _ : state) {
    if (!camera.run()) return state.SkipWithError("pass failed");
  }
}
BENCHMARK(BM_VirtualBackgroundBlur720pRefineOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// Three seconds of a 30-fps loop: ticks on a 33.3 ms grid, a tick that is missed is dropped
// (as the application loop does). Reports the frames drawn per second.
void BM_VirtualBackgroundLoop30fpsCadence(benchmark::State& state) {
  Camera camera;
  if (!camera.open()) return state.SkipWithError("no GPU or network");
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::nanoseconds(33'333'333);
  double fps = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto next = start;
    int frames = 0;
    while (Clock::now() - start < std::chrono::seconds(3)) {
      if (!camera.run()) return state.SkipWithError("pass failed");
      ++frames;
      next += period;
      while (next < Clock::now()) next += period;
      std::this_thread::sleep_until(next);
    }
    fps = frames / std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["fps"] = fps;
}
BENCHMARK(BM_VirtualBackgroundLoop30fpsCadence)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
