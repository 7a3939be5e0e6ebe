// The virtual background of one 1280 × 720 camera on this machine's GPU (llvmpipe here): a Blur
// frame with the segmentation network every frame, the refinement and blur alone, and a 30-fps
// loop under the cadence rule (the network every n-th frame, refinement and composite every
// frame) against the same loop without the virtual background.

#include "graphics_engine/canvas_state.hpp"
#include "graphics_engine/engine.hpp"
#include "graphics_engine/gpu_pipeline/pipelines.hpp"
#include "graphics_engine/inference.hpp"
#include "graphics_engine/source_resources.hpp"
#include "platform/gpu/gpu.hpp"

#include "ratio_reporter.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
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
    // The sampler and work textures the program gives a 1280 × 720 camera.
    source_resources::ensure_vb_textures(resources, id, device, layouts.texture, kWidth, kHeight);
    frame = device.create_texture({"camera", {kWidth, kHeight, 1}, 1, 1, gpu::TextureFormat::bgra8unorm,
                                   gpu::TextureUsage::texture_binding | gpu::TextureUsage::copy_dst});
    pixels.resize(std::size_t{kWidth} * kHeight * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 11));
    upload();
    return run();
  }

  // A new camera frame, as the media layer hands one over every tick.
  void upload() {
    device.queue().write_texture({frame, 0, {}}, std::as_bytes(std::span(pixels)), {0, 4 * kWidth, kHeight},
                                 {kWidth, kHeight, 1});
  }

  // One frame, finished on the GPU.
  bool run() {
    auto done = run_virtual_background(*network, "cam", frame, resources,
                                       shared_lib::studio::source::virtual_background::Blur{});
    device.poll(true);
    return static_cast<bool>(done);
  }

  std::vector<std::uint8_t> pixels;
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
// (as the application loop does); every tick takes a new camera frame. Reports the frames drawn
// per second, with the virtual background (cadence rule) and without it.
void loop_30fps(benchmark::State& state, bool virtual_background) {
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
      camera.upload();
      if (virtual_background) {
        if (!camera.run()) return state.SkipWithError("pass failed");
      } else {
        camera.device.poll(true);
      }
      ++frames;
      next += period;
      while (next < Clock::now()) next += period;
      std::this_thread::sleep_until(next);
    }
    fps = frames / std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["fps"] = fps;
}

void BM_VirtualBackgroundLoop30fpsCadence(benchmark::State& state) { loop_30fps(state, true); }
BENCHMARK(BM_VirtualBackgroundLoop30fpsCadence)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_VirtualBackgroundOffLoop30fps(benchmark::State& state) { loop_30fps(state, false); }
BENCHMARK(BM_VirtualBackgroundOffLoop30fps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_goals(argc, argv, [](const bench::RatioReporter& r) {
    // The reporter's unit is milliseconds here.
    r.print_time("refine and blur only, 720p", "BM_VirtualBackgroundBlur720pRefineOnly/real_time", "ms", "<= 12 ms");
    const auto fps = [&](const std::string& name) {
      auto it = r.counters.find(name);
      return it == r.counters.end() || !it->second.count("fps") ? -1.0 : it->second.at("fps");
    };
    const double on = fps("BM_VirtualBackgroundLoop30fpsCadence/iterations:1/real_time");
    const double off = fps("BM_VirtualBackgroundOffLoop30fps/iterations:1/real_time");
    if (on >= 0) std::printf("virtual background loop, 720p = %.1f fps (goal >= 25 fps)\n", on);
    if (on >= 0 && off > 0) {
      std::printf("virtual background loop fps / same loop without it = %.3f (goal >= 0.80)\n", on / off);
    }
  });
}
