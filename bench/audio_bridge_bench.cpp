// Audio bridges without a sound server.
//
// AppSrcPushWithThreeChannels: 10 ms F32 stereo chunks pushed unpaced into an AppSrcAudioSource
// whose tee feeds three active bridge channels. Goal: at least 20,000 chunks/s (200x real
// time). The bounded appsrc drops what the pipeline cannot take, so the figure is the cost of a
// push plus the share of the pipeline's work that keeps up.
//
// LoopbackMixerFourStreams: the loopback clock's mixing of four captured streams into one
// 10 ms chunk. Goal: at least 100,000 chunks/s.

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"
#include "temp_dir.hpp"
#include <gst/gst.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "shared_lib/gst/audio/bridge.hpp"
#include "shared_lib/gst/audio/loopback.hpp"
#include "shared_lib/gst/init.hpp"

namespace {

namespace bridge = shared_lib::gst::audio::bridge;

std::vector<std::uint8_t> chunk() {
  std::vector<float> samples(960);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.25f * std::sin(float(i) * 0.05f);
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

void AppSrcPushWithThreeChannels(benchmark::State& state) {
  static const bool started =
      shared_lib::gst::init_media_framework(bench::program_temp_dir().string()).has_value();
  if (!started) {
    state.SkipWithError("media framework did not start");
    return;
  }
  platform::runtime::Runtime runtime{{.workers = 2, .blocking_threads = 1, .name = "bench"}};
  runtime.start();
  {
    auto source = bridge::create_appsrc_source(
        "bench", {shared_lib::media_types::AudioCodec::Raw, 48000, 2, 128000,
                  shared_lib::media_types::AudioLayout::Interleaved,
                  shared_lib::media_types::SampleFormat::F32LE, std::nullopt});
    std::vector<bridge::ChannelPtr> channels;
    for (int i = 0; i < 3; ++i) {
      auto channel = source->create_sink_bin();
      if (!channel || !runtime.block_on((*channel)->activate())) {
        state.SkipWithError("channel failed");
        runtime.stop();
        return;
      }
      channels.push_back(*channel);
    }
    if (!runtime.block_on(source->activate())) state.SkipWithError("activation failed");
    const auto bytes = chunk();
    for (auto _ : state) {
      auto pushed = source->push_samples(bytes);
      benchmark::DoNotOptimize(pushed);
    }
    state.counters["chunks_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    (void)runtime.block_on(source->deactivate());
    channels.clear();
  }
  runtime.stop();
}
BENCHMARK(AppSrcPushWithThreeChannels)->UseRealTime();

void LoopbackMixerFourStreams(benchmark::State& state) {
  bridge::loopback::Mixer mixer;
  std::vector<float> samples(960, 0.125f);
  for (auto _ : state) {
    for (std::uint32_t stream = 0; stream < 4; ++stream) {
      mixer.append(stream, samples.data(), samples.size());
    }
    auto mixed = mixer.mix();
    benchmark::DoNotOptimize(mixed.data());
  }
  state.counters["chunks_per_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(LoopbackMixerFourStreams);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_goals(argc, argv, [](const bench::RatioReporter& r) {
    r.print_counter("AppSrcPushWithThreeChannels chunks/s", "AppSrcPushWithThreeChannels/real_time", "chunks_per_s",
                    ">= 20000");
    r.print_counter("LoopbackMixerFourStreams chunks/s", "LoopbackMixerFourStreams", "chunks_per_s", ">= 100000");
  });
}
