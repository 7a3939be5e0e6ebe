// Attaching a mixer input: the time from an add_source request on the running vod mix until the
// input is linked on its first data (the call returns then), the channel coming from a live tone
// bridge through the media stream stand-in. Each iteration removes the input again, untimed.
//
// Counters (milliseconds): p50, p95, max. Goal: p95 <= 100 ms.
#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "audio_engine_bench.hpp"

namespace {

using namespace audio_engine_bench;

boost::asio::awaitable<shared_lib::Result<void>> add(audio_engine::AudioMixer& mix,
                                                     studio::Source source,
                                                     audio_engine::MediaEvents events) {
  auto adding = mix.add_source(std::move(source), std::move(events));
  co_return co_await std::move(adding);
}

boost::asio::awaitable<shared_lib::Result<void>> activate(audio_engine::AudioMixer& mix) {
  auto activating = mix.activate();
  co_return co_await std::move(activating);
}

void AttachInput(benchmark::State& state) {
  if (!init_media()) {
    state.SkipWithError("media framework did not start");
    return;
  }
  ToneSources tones;
  if (!tones.add("tone", 440)) {
    state.SkipWithError("tone failed");
    return;
  }
  auto made = audio_engine::AudioMixer::create(audio_engine::AudioMixerId::Vod);
  if (!made || !runtime().block_on(activate(**made))) {
    state.SkipWithError("mix failed");
    return;
  }
  auto& mix = **made;
  const studio::Source source = devices("tone");
  std::vector<double> millis;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto added = runtime().block_on(add(mix, source, tones.events()));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!added) {
      state.SkipWithError(added.error().to_string().c_str());
      break;
    }
    state.SetIterationTime(seconds);
    millis.push_back(seconds * 1e3);
    if (auto removed = mix.remove_source("tone"); !removed) {
      state.SkipWithError(removed.error().to_string().c_str());
      break;
    }
  }
  (void)mix.pipeline.set_state(GST_STATE_NULL);
  if (millis.empty()) return;
  std::sort(millis.begin(), millis.end());
  auto at = [&](double q) { return millis[std::min(millis.size() - 1, std::size_t(q * double(millis.size())))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
  state.counters["max_ms"] = millis.back();
}
BENCHMARK(AttachInput)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_goals(argc, argv, [](const bench::RatioReporter& r) {
    r.print_counter("AttachInput p95", "AttachInput/iterations:200/manual_time", "p95_ms", "<= 100 ms", 1.0, "ms");
  });
}
