// The segmentation network per frame: the default (converted) model's forward pass and mask on
// the GPU (llvmpipe here), with its dispatches and the GL objects a steady-state frame leaves
// behind; beside it the synthetic-weight model of the same engine and the CPU reference.

#include "ratio_reporter.hpp"

#include "gpu_inference/model.hpp"
#include "gpu_inference/reference.hpp"

#include "platform/gpu/gpu.hpp"
#include "platform/gpu/testing.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

namespace gpu = platform::gpu;
using gpu_inference::TensorDataType;
namespace reference = gpu_inference::reference;

namespace {

int64_t live_objects(const gpu::Device& device) {
  auto c = gpu::testing::object_counts(device);
  return c.buffers + c.textures + c.samplers + c.programs + c.vertex_arrays + c.framebuffers + c.queries + c.fences +
         c.surfaces;
}

// A seeded frame of (r, g, b, 1) pixels in the program's input range.
reference::HostTensor frame_for(const gpu_inference::ForwardProgram& program) {
  auto pixels = reference::random({program.input_height, program.input_width, 4}, 7, 0.0f, 1.0f);
  for (size_t i = 0; i < pixels.data.size(); ++i) {
    float v = i % 4 == 3 ? 1.0f : pixels.data[i];
    pixels.data[i] = program.range_min + v * (program.range_max - program.range_min);
  }
  return pixels;
}

struct Network {
  gpu::Instance instance;
  gpu::Device device;
  std::unique_ptr<gpu_inference::ShaderResources> ctx;
  std::optional<gpu_inference::LoadedModel> model;
  gpu::Texture mask;
  gpu_inference::TensorPtr input;
  std::string error;

  explicit Network(const gpu_inference::ModelFiles& files) {
    auto adapter = instance.request_adapter();
    if (!adapter) {
      error = "no GL 4.5 device";
      return;
    }
    device = adapter->request_device({"bench"});
    ctx = std::make_unique<gpu_inference::ShaderResources>(device);
    auto loaded = gpu_inference::load_model(device, device.queue(), files, TensorDataType::F32);
    if (!loaded) {
      error = loaded.error().to_string();
      return;
    }
    model = std::move(loaded).value();
    const auto& program = model->program;
    mask = device.create_texture({"mask", {program.output_width, program.output_height, 1}, 1, 1,
                                  gpu::TextureFormat::bgra8unorm,
                                  gpu::TextureUsage::storage_binding | gpu::TextureUsage::copy_src});
    auto taken = ctx->take({program.input_height, program.input_width, 4}, TensorDataType::F32);
    if (!taken) {
      error = taken.error().to_string();
      return;
    }
    input = *taken;
    reference::write(device.queue(), *input, frame_for(program));
  }

  // One frame: forward pass, mask, and the mask read back (which waits for the GPU).
  bool frame() {
    auto out = gpu_inference::run_forward_program(model->network, *ctx, model->program, input);
    if (!out) {
      error = out.error().to_string();
      return false;
    }
    bool written = static_cast<bool>(gpu_inference::write_mask(*ctx, model->program, *out, mask));
    ctx->give_back(*out);
    benchmark::DoNotOptimize(gpu::testing::read_texture(device, mask));
    return written;
  }
};

void run_frames(benchmark::State& state, const gpu_inference::ModelFiles& files) {
  Network network(files);
  if (!network.error.empty()) return state.SkipWithError(network.error.c_str());
  // The first frame builds every kernel, uniform block and pooled tensor.
  if (!network.frame()) return state.SkipWithError(network.error.c_str());
  network.device.poll(true);
  int64_t objects = live_objects(network.device);
  uint64_t dispatches = network.ctx->dispatch_count;
  for (auto _ : state) {
    if (!network.frame()) return state.SkipWithError(network.error.c_str());
  }
  network.device.poll(true);
  double frames = static_cast<double>(state.iterations());
  state.counters["dispatches_per_frame"] = static_cast<double>(network.ctx->dispatch_count - dispatches) / frames;
  state.counters["objects_per_frame"] = static_cast<double>(live_objects(network.device) - objects) / frames;
}

void BM_DefaultModelFrame(benchmark::State& state) {
  run_frames(state, gpu_inference::embedded_model(TensorDataType::F32));
}
BENCHMARK(BM_DefaultModelFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 40-layer model with synthetic weights: 512 × 512 in, 256 × 256 mask.
void BM_SyntheticModelFrame(benchmark::State& state) {
  run_frames(state, gpu_inference::synthetic_model_files(TensorDataType::F32, 42));
}
BENCHMARK(BM_SyntheticModelFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// The default model's forward pass in plain C++ (the tests' oracle).
void BM_DefaultModelCpuReference(benchmark::State& state) {
  auto files = gpu_inference::embedded_model(TensorDataType::F32);
  auto program = gpu_inference::ForwardProgram::deserialize(files.program);
  if (!program) return state.SkipWithError("the embedded program does not read");
  auto weights = reference::host_model(files, TensorDataType::F32);
  auto input = frame_for(*program);
  for (auto _ : state) benchmark::DoNotOptimize(reference::run_program(weights, *program, input));
}
BENCHMARK(BM_DefaultModelCpuReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_goals(argc, argv, [](const bench::RatioReporter& r) {
    r.print_ratio("forward pass / scalar CPU reference", "BM_DefaultModelFrame/real_time",
                  "BM_DefaultModelCpuReference/real_time", "<= 0.25");
  });
}
