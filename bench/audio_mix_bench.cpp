// The four mixes under load: 8 live tone sources, each shown by an active node and monitored, so
// 16 inputs (8 in vod, 8 in the monitor) read through bridge channels; 10 s of audio after every
// input is linked. Beside it, in the same run, a GStreamer pipeline that mixes the same tones
// into two audiomixers directly, each tone teed to both through queues, without inter channels.
//
// The reported time of each is the process's CPU seconds per second of audio (manual time; one
// iteration of 10 s). Goal: EngineMix / DirectMix <= 1.5.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "audio_engine_bench.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace audio_engine_bench;

constexpr int kSources = 8;
constexpr auto kAudio = std::chrono::seconds(10);

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds per second of wall time over `kAudio`.
double cpu_per_audio_second() {
  const double cpu_before = cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kAudio);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return (cpu_seconds() - cpu_before) / wall;
}

double hz(int i) { return 220.0 + 110.0 * i; }

void EngineMix(benchmark::State& state) {
  if (!init_media()) {
    state.SkipWithError("media framework did not start");
    return;
  }
  for (auto _ : state) {
    ToneSources tones;
    studio::StudioState document;
    document.settings.active_scene_id = "scene";
    studio::SceneSource scene;
    scene.id = "scene";
    document.graph.sources.emplace("scene", studio::Source{scene});
    std::vector<studio::Source> sources;
    std::unordered_set<std::string> monitored;
    for (int i = 0; i < kSources; ++i) {
      const std::string id = "tone" + std::to_string(i);
      if (!tones.add(id, hz(i))) {
        state.SkipWithError("tone failed");
        return;
      }
      sources.push_back(devices(id));
      monitored.insert(id);
      document.graph.sources.emplace(id, sources.back());
      studio::Node node;
      node.id = "node" + std::to_string(i);
      node.source_id = id;
      node.parent_source_id = "scene";
      node.active = true;
      document.graph.insert_node(std::move(node));
    }
    auto studio_handle = std::make_shared<platform::runtime::RwLock<studio::StudioState>>(std::move(document));
    auto app = std::make_shared<studio::InProcessEventSink>();
    auto emitter = std::make_shared<shared_lib::media_stream::events::internal_events::MediaStreamEmitter>(app);
    auto made = runtime().block_on(audio_engine::AudioEngine::create(tones.events(), studio_handle, emitter));
    if (!made) {
      state.SkipWithError("engine failed");
      return;
    }
    auto engine = std::move(*made);
    auto applied = runtime().block_on(shared_lib::errors::events::receive_notification<void>(
        engine->send_studio_diff(std::make_shared<const std::vector<studio::Source>>(sources),
                                 std::make_shared<const std::vector<studio::Source>>(),
                                 std::make_shared<const std::unordered_set<std::string>>(monitored))));
    if (!applied) {
      state.SkipWithError(applied.error().to_string().c_str());
      runtime().block_on(engine->destroy());
      return;
    }
    const double per_second = cpu_per_audio_second();
    state.SetIterationTime(per_second);
    state.counters["cpu_s_per_audio_s"] = per_second;
    runtime().block_on(engine->destroy());
  }
}
BENCHMARK(EngineMix)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void DirectMix(benchmark::State& state) {
  if (!init_media()) {
    state.SkipWithError("media framework did not start");
    return;
  }
  const std::string caps = "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved";
  std::string description;
  for (const char* mix : {"vod", "monitor"}) {
    description += "audiomixer name=" + std::string(mix) + " ! " + caps + " ! fakesink sync=true ";
  }
  for (int i = 0; i < kSources; ++i) {
    const std::string tee = "t" + std::to_string(i);
    description += "audiotestsrc is-live=true volume=0.1 freq=" + std::to_string(hz(i)) + " ! " + caps +
                   " ! tee name=" + tee + " " + tee + ". ! queue ! vod. " + tee + ". ! queue ! monitor. ";
  }
  for (auto _ : state) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (error) {
      state.SkipWithError(error->message);
      g_error_free(error);
      if (pipeline) gst_object_unref(pipeline);
      return;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND);
    const double per_second = cpu_per_audio_second();
    state.SetIterationTime(per_second);
    state.counters["cpu_s_per_audio_s"] = per_second;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
}
BENCHMARK(DirectMix)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  if (t.count("EngineMix/iterations:1/manual_time") && t.count("DirectMix/iterations:1/manual_time")) {
    const double ratio = t["EngineMix/iterations:1/manual_time"] / t["DirectMix/iterations:1/manual_time"];
    std::printf("EngineMix / DirectMix CPU per audio second = %.3f (goal <= 1.50)\n", ratio);
  }
  benchmark::Shutdown();
  return 0;
}
