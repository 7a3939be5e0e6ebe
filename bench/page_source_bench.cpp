// A web page as a live source, measured on the main side.
//
// PageFrames720p: a 1280x720 page animated by requestAnimationFrame, opened at 60 fps through
// the page host (quorvinta-helper); one iteration per frame that reaches the controller's
// receiver. Goal: at least 55 frames/s.
//
// EngineIdlePerFramePeriod: the page host and the pump with no page, per 60 fps frame period:
// the fixed share of the page's figure.
//
// BareReceiver720p: the same receiver alone, `shmsrc ! gdpdepay ! appsink`, fed by a live
// 1280x720 60 fps videotestsrc in a gst-launch-1.0 child process (its sink waits for the reader,
// so the stream's caps come first, as the page host's do). Goal for the page: main-side
// CPU per frame (this process's CPU time, every thread) at most 1.2x this one.

#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "shared_lib/browser/browser_controller.hpp"
#include "shared_lib/browser/testing/page_host.hpp"
#include "shared_lib/gst/init.hpp"
#include "temp_dir.hpp"

namespace {

namespace browser = shared_lib::browser;
using namespace std::chrono_literals;

constexpr int kWidth = 1280, kHeight = 720, kRate = 60;

const std::string kAnimatedPage =
    "<html><body style=\"margin:0\"><script>let n=0;function f(){document.body.style.background="
    "'hsl('+(n++%360)+',80%,50%)';requestAnimationFrame(f);}requestAnimationFrame(f);</script></body></html>";

const std::filesystem::path& private_dir() { return bench::program_temp_dir(); }

bool media_started() {
  static const bool started = shared_lib::gst::init_media_framework((private_dir() / "registry").string()).has_value();
  return started;
}

// Frames arriving at a receiver's appsink, waited for one at a time.
class FrameCounter {
 public:
  void attach(GstElement* pipeline) {
    GstIterator* it = gst_bin_iterate_sinks(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      if (GST_IS_APP_SINK(element)) {
        GstPad* pad = gst_element_get_static_pad(element, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, this, nullptr);
        gst_object_unref(pad);
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }
  // The next frame after `seen`, within a second.
  bool wait_past(std::int64_t& seen) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 1s, [&] { return frames_ > seen; })) return false;
    seen = frames_;
    return true;
  }
  std::int64_t frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  static GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<FrameCounter*>(data);
    {
      std::lock_guard lock(self->mutex_);
      ++self->frames_;
    }
    self->changed_.notify_all();
    return GST_PAD_PROBE_OK;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t frames_ = 0;
};

void run_frames(benchmark::State& state, FrameCounter& counter) {
  std::int64_t seen = counter.frames();
  if (!counter.wait_past(seen)) return state.SkipWithError("no frames");
  for (auto _ : state) {
    if (!counter.wait_past(seen)) return state.SkipWithError("the frames stopped");
  }
  state.counters["frames_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The page server, then the runtime, the program's main thread, the page host and the pump.
struct Engine {
  browser::testing::PageServer server{
      [](const std::string&) { return browser::testing::http_answer("200 OK", kAnimatedPage); }};
  browser::testing::RunningPageHost host{{.helper_path = QUORVINTA_HELPER_PATH,
                                          .cache_dir = private_dir() / "Browser",
                                          .runtime = {.workers = 2, .blocking_threads = 1, .name = "bench"}}};
};

void BM_PageFrames720p(benchmark::State& state) {
  if (!media_started()) return state.SkipWithError("media framework did not start");
  Engine engine;
  if (!engine.host.started()) return state.SkipWithError("the page host did not start");
  auto made = engine.host.run(browser::BrowserController::create(
      "bench", {engine.server.url("/animated"), kWidth, kHeight, kRate, false}, nullptr));
  if (!made) return state.SkipWithError("the page did not open");
  FrameCounter counter;
  counter.attach((*made)->video_pipeline().pipeline());
  run_frames(state, counter);
}
BENCHMARK(BM_PageFrames720p)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(5.0);

// The engine with no page, one iteration per 60 fps frame period: the pump's own share of
// the page's CPU per frame, which does not grow with pages or frames.
void BM_EngineIdlePerFramePeriod(benchmark::State& state) {
  if (!media_started()) return state.SkipWithError("media framework did not start");
  Engine engine;
  if (!engine.host.started()) return state.SkipWithError("the page host did not start");
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    next += std::chrono::nanoseconds(1'000'000'000 / kRate);
    std::this_thread::sleep_until(next);
  }
}
BENCHMARK(BM_EngineIdlePerFramePeriod)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinTime(5.0);

GstFlowReturn drop_sample(GstAppSink* sink, gpointer) {
  if (GstSample* sample = gst_app_sink_pull_sample(sink)) gst_sample_unref(sample);
  return GST_FLOW_OK;
}

void BM_BareReceiver720p(benchmark::State& state) {
  if (!media_started()) return state.SkipWithError("media framework did not start");
  const std::string socket = (private_dir() / "bare.video").string();
  std::filesystem::remove(socket);
  const std::string caps = "video/x-raw,format=BGRA,width=" + std::to_string(kWidth) +
                           ",height=" + std::to_string(kHeight) + ",framerate=" + std::to_string(kRate) + "/1";
  const std::string area = std::to_string(3 * kWidth * kHeight * 4 + (64 << 10));
  const std::string location = "socket-path=" + socket;
  const std::string size = "shm-size=" + area;
  const gchar* argv[] = {"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=ball", "!",
                         caps.c_str(), "!", "gdppay", "!", "shmsink", location.c_str(), size.c_str(),
                         "sync=false", nullptr};
  GPid feeder = 0;
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
                     &feeder, &error)) {
    if (error) g_error_free(error);
    return state.SkipWithError("gst-launch-1.0 did not start");
  }
  for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(50ms);
  GstElement* pipeline = gst_pipeline_new("bare");
  GstElement* src = gst_element_factory_make("shmsrc", nullptr);
  GstElement* depay = gst_element_factory_make("gdpdepay", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  g_object_set(src, "socket-path", socket.c_str(), "is-live", TRUE, "do-timestamp", TRUE, nullptr);
  g_object_set(sink, "sync", FALSE, "max-buffers", 2u, "drop", TRUE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = drop_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, nullptr, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), src, depay, sink, nullptr);
  if (!gst_element_link_many(src, depay, sink, nullptr) ||
      gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    state.SkipWithError("the bare receiver did not start");
  } else {
    FrameCounter counter;
    counter.attach(pipeline);
    run_frames(state, counter);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  kill(feeder, SIGTERM);
  waitpid(feeder, nullptr, 0);
  g_spawn_close_pid(feeder);
}
BENCHMARK(BM_BareReceiver720p)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(5.0);

// Keeps each benchmark's real and CPU time per iteration for the goals: the median when it
// was repeated (--benchmark_repetitions), else its one run.
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (median || (r.run_type == Run::RT_Iteration && r.repetitions <= 1)) {
        times[r.run_name.function_name] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  struct Times {
    double real;  // per frame, in the report's unit (ms)
    double cpu;
  };
  std::map<std::string, Times> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The page engine wants a runtime directory of its own.
  if (const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR"); runtime_dir == nullptr || *runtime_dir == '\0') {
    browser::testing::use_runtime_dir(private_dir() / "run");
  }
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.times;
  if (t.count("BM_PageFrames720p") != 0) {
    std::printf("page frames/s = %.1f (goal >= 55)\n", 1000.0 / t["BM_PageFrames720p"].real);
  }
  if (t.count("BM_PageFrames720p") != 0 && t.count("BM_BareReceiver720p") != 0) {
    std::printf("page CPU per frame / bare receiver = %.3f ms / %.3f ms = %.2f (goal <= 1.2)\n",
                t["BM_PageFrames720p"].cpu, t["BM_BareReceiver720p"].cpu,
                t["BM_PageFrames720p"].cpu / t["BM_BareReceiver720p"].cpu);
    if (t.count("BM_EngineIdlePerFramePeriod") != 0) {
      const double receiving = t["BM_PageFrames720p"].cpu - t["BM_EngineIdlePerFramePeriod"].cpu;
      std::printf("  of which the idle engine and pump: %.3f ms; the rest / bare receiver = %.2f\n",
                  t["BM_EngineIdlePerFramePeriod"].cpu, receiving / t["BM_BareReceiver720p"].cpu);
    }
  }
  benchmark::Shutdown();
  return 0;
}
