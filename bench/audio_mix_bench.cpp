// The four mixes under load: 8 live tone sources, each shown by an active node and monitored, so
// 16 inputs (8 in vod, 8 in the monitor) read through bridge channels; 10 s of audio after every
// input is linked. Beside it, in the same run, a GStreamer pipeline that mixes the same tones
// into two audiomixers directly, each tone teed to both through queues, without inter channels.
//
// The reported time of each is the process's CPU seconds per second of audio (manual time; one
// iteration of 10 s), one side after the other. The machine's speed changes over seconds, so
// much that this order alone moved their ratio from 0.82 to 1.67 between runs. The goal is
// measured in turns: MixInTurns runs 5 rounds of 2 s of each side (each side built anew and
// measured after 1 s of running, the first side of a round alternating), and EngineMix /
// DirectMix, the median of the rounds' ratios, is <= 1.5. The ratio of the 10 s runs is printed
// beside it, without a goal.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_engine_bench.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace audio_engine_bench;

constexpr int kSources = 8;
constexpr std::chrono::milliseconds kAudio{10000};
// The rounds in turns: kRounds of kRound each side, each measured once the side has run for
// kSettle (a side's first half second after start costs up to half as much again as the rest:
// in a round of 2 s that start, which the 10 s runs spread thin, would weigh five times as much).
constexpr int kRounds = 5;
constexpr std::chrono::milliseconds kRound{2000};
constexpr std::chrono::milliseconds kSettle{1000};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds per second of wall time over `audio`.
double cpu_per_audio_second(std::chrono::milliseconds audio) {
  const double cpu_before = cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(audio);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return (cpu_seconds() - cpu_before) / wall;
}

double hz(int i) { return 220.0 + 110.0 * i; }

// The engine side, running: the tones, the engine, the studio diff applied (every input linked).
class EngineSide {
 public:
  // None, with `error` set, when a part failed.
  static std::unique_ptr<EngineSide> start(std::string& error) {
    std::unique_ptr<EngineSide> side(new EngineSide);
    studio::StudioState document;
    document.settings.active_scene_id = "scene";
    studio::SceneSource scene;
    scene.id = "scene";
    document.graph.sources.emplace("scene", studio::Source{scene});
    std::vector<studio::Source> sources;
    std::unordered_set<std::string> monitored;
    for (int i = 0; i < kSources; ++i) {
      const std::string id = "tone" + std::to_string(i);
      if (!side->tones_.add(id, hz(i))) {
        error = "tone failed";
        return nullptr;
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
    auto made = runtime().block_on(audio_engine::AudioEngine::create(side->tones_.events(), studio_handle, emitter));
    if (!made) {
      error = "engine failed";
      return nullptr;
    }
    side->engine_ = std::move(*made);
    auto applied = runtime().block_on(shared_lib::errors::events::receive_notification<void>(
        side->engine_->send_studio_diff(std::make_shared<const std::vector<studio::Source>>(sources),
                                        std::make_shared<const std::vector<studio::Source>>(),
                                        std::make_shared<const std::unordered_set<std::string>>(monitored))));
    if (!applied) {
      error = applied.error().to_string();
      return nullptr;
    }
    return side;
  }
  ~EngineSide() {
    if (engine_) runtime().block_on(engine_->destroy());
  }

 private:
  EngineSide() = default;
  ToneSources tones_;
  std::shared_ptr<audio_engine::AudioEngine> engine_;
};

// The direct side, playing: the same tones into two audiomixers, each tone teed to both.
class DirectSide {
 public:
  static std::unique_ptr<DirectSide> start(std::string& error) {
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
    GError* failure = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &failure);
    if (failure) {
      error = failure->message;
      g_error_free(failure);
      if (pipeline) gst_object_unref(pipeline);
      return nullptr;
    }
    std::unique_ptr<DirectSide> side(new DirectSide);
    side->pipeline_ = pipeline;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND);
    return side;
  }
  ~DirectSide() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }

 private:
  DirectSide() = default;
  GstElement* pipeline_ = nullptr;
};

// One side started, left to settle for `settle`, measured over `audio` and stopped: its CPU per
// audio second, or none.
template <class Side>
std::optional<double> run_side(benchmark::State& state, std::chrono::milliseconds audio,
                               std::chrono::milliseconds settle = {}) {
  std::string error;
  auto side = Side::start(error);
  if (!side) {
    state.SkipWithError(error.c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(settle);
  return cpu_per_audio_second(audio);
}

// One side alone, for kAudio.
template <class Side>
void MixAlone(benchmark::State& state) {
  if (!init_media()) {
    state.SkipWithError("media framework did not start");
    return;
  }
  for (auto _ : state) {
    auto per_second = run_side<Side>(state, kAudio);
    if (!per_second) return;
    state.SetIterationTime(*per_second);
    state.counters["cpu_s_per_audio_s"] = *per_second;
  }
}
BENCHMARK(MixAlone<EngineSide>)->Name("EngineMix")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(MixAlone<DirectSide>)->Name("DirectMix")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The two sides in turns, kRound of audio each per round after kSettle, the first side of a
// round alternating: each round's ratio compares two measures seconds apart, and the median over the
// rounds is the figure (the lowest and highest round beside it).
void MixInTurns(benchmark::State& state) {
  if (!init_media()) {
    state.SkipWithError("media framework did not start");
    return;
  }
  std::vector<double> ratios;
  for (auto _ : state) {
    const bool engine_first = ratios.size() % 2 == 0;
    std::optional<double> engine, direct;
    for (int part = 0; part < 2; ++part) {
      if ((part == 0) == engine_first) {
        engine = run_side<EngineSide>(state, kRound, kSettle);
        if (!engine) return;
      } else {
        direct = run_side<DirectSide>(state, kRound, kSettle);
        if (!direct) return;
      }
    }
    ratios.push_back(*engine / *direct);
    state.SetIterationTime(*engine + *direct);
  }
  bench::set_turn_counters(state, ratios);
}
BENCHMARK(MixInTurns)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_goals(argc, argv, [](const bench::RatioReporter& r) {
    // The goal: the median of the rounds in turns.
    r.print_counter("EngineMix / DirectMix CPU per audio second (median of 5 rounds of 2 s in turns)",
                    "MixInTurns/iterations:5/manual_time", "ratio", "<= 1.50");
    // The 10 s runs one after the other: shown beside the goal, not measured for it (the
    // machine's speed changes over seconds, and this ratio with it).
    auto engine = r.times.find("EngineMix/iterations:1/manual_time");
    auto direct = r.times.find("DirectMix/iterations:1/manual_time");
    if (engine != r.times.end() && direct != r.times.end()) {
      std::printf("EngineMix / DirectMix CPU per audio second, 10 s each one after the other = %.3f\n",
                  engine->second / direct->second);
    }
  });
}
