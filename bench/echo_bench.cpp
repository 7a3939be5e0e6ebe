// The microphone's echo canceller on a PulseAudio daemon of the program's own: a far-end tone is
// played by the audio engine's monitor mix into the default null sink (and, through the
// monitor's echo reference, into the DSP provider), and the microphone is that sink's monitor,
// so it hears exactly what was played. The level of the microphone chain's output is taken
// with the canceller off, then with it on after it has converged (noise suppression and gain
// control off in both, so that only the canceller differs).
//
// Reported: "echo return loss enhancement = X dB (goal >= 10)", the level off minus the level
// on. The iteration's time is the seconds of audio measured (manual time); counters hold both
// levels.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "audio_engine_bench.hpp"
#include "pulse_server.hpp"
#include "ratio_reporter.hpp"
#include "shared_lib/gst/background_work.hpp"
#include "shared_lib/media_stream/manager.hpp"
#include "shared_lib/media_stream/manager/operations.hpp"
#include "test_support.hpp"

namespace {

using namespace audio_engine_bench;
namespace ms = shared_lib::media_stream;

constexpr const char* kMicrophone = "Monitor of Test_Sink";
constexpr double kFarEndHz = 440;
constexpr auto kSettle = std::chrono::seconds(2);
constexpr auto kConverge = std::chrono::seconds(8);
constexpr double kMeasureSeconds = 3;

std::optional<double> g_enhancement;

using shared_lib::gst::testing::poll_until;

// The RMS level (dBFS) of the S16LE or F32LE audio through a pad since the last reset.
class LevelProbe {
 public:
  explicit LevelProbe(GstPad* pad) : pad_(GST_PAD(gst_object_ref(pad))) {
    id_ = gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_BUFFER, &LevelProbe::on_buffer, this, nullptr);
  }
  ~LevelProbe() {
    gst_pad_remove_probe(pad_, id_);
    gst_object_unref(pad_);
  }
  LevelProbe(const LevelProbe&) = delete;
  LevelProbe& operator=(const LevelProbe&) = delete;

  void reset() {
    std::lock_guard guard(mutex_);
    sum_squares_ = 0;
    samples_ = 0;
  }
  std::size_t samples() const {
    std::lock_guard guard(mutex_);
    return samples_;
  }
  double level_db() const {
    std::lock_guard guard(mutex_);
    if (samples_ == 0) return -200;
    return 10 * std::log10(std::max(sum_squares_ / double(samples_), 1e-20));
  }
  // The level of the next `seconds` of stereo 48 kHz audio; none if it did not come in time.
  std::optional<double> level_over(double seconds) {
    reset();
    const auto wanted = static_cast<std::size_t>(seconds * 48000 * 2);
    if (!poll_until([&] { return samples() >= wanted; }, std::chrono::seconds(30))) return std::nullopt;
    return level_db();
  }

 private:
  static GstPadProbeReturn on_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<LevelProbe*>(data);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) return GST_PAD_PROBE_OK;
    const char* format = gst_structure_get_string(gst_caps_get_structure(caps, 0), "format");
    const std::string_view kind = format ? format : "";
    GstMapInfo map;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if ((kind == "S16LE" || kind == "F32LE") && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      double sum = 0;
      std::size_t count = 0;
      if (kind == "S16LE") {
        const auto* s = reinterpret_cast<const std::int16_t*>(map.data);
        count = map.size / 2;
        for (std::size_t i = 0; i < count; ++i) sum += (s[i] / 32768.0) * (s[i] / 32768.0);
      } else {
        const auto* s = reinterpret_cast<const float*>(map.data);
        count = map.size / 4;
        for (std::size_t i = 0; i < count; ++i) sum += double(s[i]) * s[i];
      }
      gst_buffer_unmap(buffer, &map);
      std::lock_guard guard(self->mutex_);
      self->sum_squares_ += sum;
      self->samples_ += count;
    }
    gst_caps_unref(caps);
    return GST_PAD_PROBE_OK;
  }

  GstPad* pad_;
  gulong id_ = 0;
  mutable std::mutex mutex_;
  double sum_squares_ = 0;
  std::size_t samples_ = 0;
};

studio::Source microphone(bool echo_cancellation) {
  studio::DevicesSource devices;
  devices.id = "mic";
  devices.key = "mic";
  devices.name = "Microphone";
  devices.client_id = "client";
  devices.stream_id = "stream-mic";
  devices.audio = studio::AudioSourceData::make(kMicrophone);
  devices.audio->echo_cancellation = echo_cancellation;
  return studio::Source{devices};
}

std::shared_ptr<const studio::StudioState> studio_with(const studio::Source& source) {
  auto state = std::make_shared<studio::StudioState>(studio::StudioState::new_default());
  state->graph.sources.insert_or_assign(source.id(), source);
  auto node = studio::graph::Node::for_source(source, "scene", 0);
  state->graph.nodes.insert_or_assign(node.id, node);
  return state;
}

// The media stream manager with the microphone, and the audio engine whose monitor mix plays
// the far-end tone.
struct Studio {
  std::shared_ptr<studio::InProcessEventSink> app = std::make_shared<studio::InProcessEventSink>();
  std::optional<ms::MediaStreamManager> manager;
  std::optional<ToneSources> tones;
  std::shared_ptr<audio_engine::AudioEngine> engine;
  std::string error;

  bool start() {
    auto made = runtime().block_on(
        ms::MediaStreamManager::create(app, shared_lib::utils::ClientKeys{"client", "session", "private", "salt"}));
    if (!made) return fail("manager: " + made.error().to_string());
    manager.emplace(std::move(*made));
    const bool found = poll_until(
        [&] {
          return bool(runtime().block_on(ms::events::device_manager_events::get_device(
              *manager->device_manager_sender, kMicrophone, shared_lib::media_types::DeviceType::AudioSource)));
        },
        std::chrono::seconds(20));
    if (!found) return fail("the microphone device never appeared");

    tones.emplace();
    if (!tones->add("far", kFarEndHz)) return fail("far-end tone");
    studio::StudioState document;
    document.settings.active_scene_id = "scene";
    studio::SceneSource scene;
    scene.id = "scene";
    document.graph.sources.emplace("scene", studio::Source{scene});
    const studio::Source far = devices("far");
    document.graph.sources.emplace("far", far);
    studio::Node node;
    node.id = "far-node";
    node.source_id = "far";
    node.parent_source_id = "scene";
    node.active = true;
    document.graph.insert_node(std::move(node));
    auto handle = std::make_shared<platform::runtime::RwLock<studio::StudioState>>(std::move(document));
    auto emitter = std::make_shared<ms::events::internal_events::MediaStreamEmitter>(app);
    auto created = runtime().block_on(audio_engine::AudioEngine::create(tones->events(), handle, emitter));
    if (!created) return fail("engine: " + created.error().to_string());
    engine = std::move(*created);
    auto applied = runtime().block_on(shared_lib::errors::events::receive_notification<void>(engine->send_studio_diff(
        std::make_shared<const std::vector<studio::Source>>(std::vector<studio::Source>{far}),
        std::make_shared<const std::vector<studio::Source>>(),
        std::make_shared<const std::unordered_set<std::string>>(std::unordered_set<std::string>{"far"}))));
    if (!applied) return fail("far-end tone into the mixes: " + applied.error().to_string());
    return true;
  }

  bool sync(const studio::Source& source) {
    auto [slot, reply] = ms::events::reply_slot<void>();
    auto synced = runtime().block_on(ms::events::media_state_events::send_media_stream_command(
        *manager->media_stream_sender,
        ms::events::media_state_events::SyncMediaStreams{nullptr, studio_with(source), std::move(slot)},
        std::move(reply)));
    return synced ? true : fail("sync: " + synced.error().to_string());
  }

  // A probe on the input of the microphone's tee: what the chain hands to the mixes.
  std::unique_ptr<LevelProbe> watch(const studio::Source& source) {
    auto task = [](shared_lib::application_loop::StateHandle<ms::MediaStreamManagerState> state,
                   studio::Source of) -> boost::asio::awaitable<std::unique_ptr<LevelProbe>> {
      auto guard = co_await state->write();
      const ms::AudioTrack* track = ms::state::audio_track_of_source(*guard, of);
      if (!track) co_return nullptr;
      GstPad* pad = gst_element_get_static_pad(track->bridge->output().tee.get(), "sink");
      auto probe = std::make_unique<LevelProbe>(pad);
      gst_object_unref(pad);
      co_return probe;
    };
    return runtime().block_on(task(manager->state, source));
  }

  void stop() {
    if (engine) runtime().block_on(engine->destroy());
    engine.reset();
    tones.reset();
    manager.reset();
    (void)shared_lib::gst::wait_for_background_work(std::chrono::seconds(20));
  }

  bool fail(std::string what) {
    error = std::move(what);
    return false;
  }
};

void EchoReturnLossEnhancement(benchmark::State& state) {
  for (auto _ : state) {
    Studio studio;
    if (!studio.start() || !studio.sync(microphone(false))) {
      state.SkipWithError(studio.error.c_str());
      studio.stop();
      return;
    }
    auto probe = studio.watch(microphone(false));
    std::this_thread::sleep_for(kSettle);  // the chain's start-up, not a wait for a condition
    std::optional<double> off = probe ? probe->level_over(kMeasureSeconds) : std::nullopt;
    // Switching the canceller restarts the microphone's pipeline; its tee stays the same.
    std::optional<double> on;
    if (off && studio.sync(microphone(true))) {
      std::this_thread::sleep_for(kConverge);  // the canceller adapts
      on = probe->level_over(kMeasureSeconds);
    }
    probe.reset();
    studio.stop();
    if (!off || !on) {
      state.SkipWithError(studio.error.empty() ? "the microphone delivered no audio" : studio.error.c_str());
      return;
    }
    state.SetIterationTime(2 * kMeasureSeconds);
    state.counters["off_dbfs"] = *off;
    state.counters["on_dbfs"] = *on;
    state.counters["erle_db"] = *off - *on;
    g_enhancement = *off - *on;
  }
}
BENCHMARK(EchoReturnLossEnhancement)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The daemon first: the media framework's sound devices are found through it.
  shared_lib::media_stream::testing::PulseServer server;
  if (!server.started() ||
      !server.wait_until([] { return std::system("pactl info > /dev/null 2>&1") == 0; })) {
    std::fprintf(stderr, "no PulseAudio daemon\n");
    return 1;
  }
  if (!shared_lib::gst::init_media_framework(shared_lib::gst::prepare_registry_environment())) {
    std::fprintf(stderr, "media framework did not start\n");
    return 1;
  }
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_enhancement) std::printf("echo return loss enhancement = %.1f dB (goal >= 10)\n", *g_enhancement);
  benchmark::Shutdown();
  return 0;
}
