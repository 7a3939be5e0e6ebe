// A 1920x1080 display captured at 30 frames a second, for ten seconds a run, on a private X
// server: into a texture source through the convert chain (the display's device element, as
// the screen builder captures it), and through a bare "ximagesrc ! videoconvert ! appsink".
// Each run reports the frames delivered per second (goal: at least 29.5 for the texture
// source) and the process's CPU time per frame; after the report the program prints the
// texture source's CPU per frame over the bare pipeline's (goal: at most 1.3).
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "platform/shell/testing/xvfb.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/gst/video/bridge/gst_texture_source.hpp"

namespace {

constexpr auto kRunTime = std::chrono::seconds(10);
std::map<std::string, double> cpu_ms_per_frame;
std::map<std::string, double> frames_per_second;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

GstPadProbeReturn count_frame(GstPad*, GstPadProbeInfo*, gpointer data) {
  static_cast<std::atomic<std::size_t>*>(data)->fetch_add(1);
  return GST_PAD_PROBE_OK;
}

// Plays `pipeline` for the run time, counting the buffers into `sink`; reports the counters.
void measure(benchmark::State& state, GstElement* pipeline, GstElement* sink, const std::string& name) {
  std::atomic<std::size_t> frames{0};
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &count_frame, &frames, nullptr);
  gst_object_unref(pad);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND);
  // The first frames settle negotiation; the measurement starts after them.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (frames.load() < 5 && std::chrono::steady_clock::now() < settle) std::this_thread::yield();
  for (auto _ : state) {
    const std::size_t first = frames.load();
    const double cpu = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kRunTime);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t counted = frames.load() - first;
    const double used = cpu_seconds() - cpu;
    state.SetIterationTime(seconds);
    state.counters["frames_per_second"] = double(counted) / seconds;
    state.counters["cpu_ms_per_frame"] = counted ? used * 1000.0 / double(counted) : 0.0;
    cpu_ms_per_frame[name] = counted ? used * 1000.0 / double(counted) : 0.0;
    frames_per_second[name] = double(counted) / seconds;
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
}

// The display's device element, as the device monitor offers it.
GstElement* display_element() {
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, "Source/Monitor", nullptr);
  GList* devices = gst_device_monitor_get_devices(monitor);
  GstElement* element = devices ? gst_device_create_element(GST_DEVICE(devices->data), nullptr) : nullptr;
  g_list_free_full(devices, gst_object_unref);
  gst_object_unref(monitor);
  if (element) g_object_set(element, "show-pointer", FALSE, nullptr);
  return element;
}

void BM_DisplayIntoTextureSource(benchmark::State& state) {
  GstElement* element = display_element();
  if (!element) {
    state.SkipWithError("no display device");
    return;
  }
  shared_lib::media_types::VideoSettings settings;
  settings.mimetype = shared_lib::media_types::VideoCodec::Raw;
  settings.width = 1920;
  settings.height = 1080;
  settings.framerate = 30;
  settings.bitrate = 8000;
  settings.format = shared_lib::media_types::PixelFormat::Bgra;
  auto source = shared_lib::gst::video::bridge::create_convert_pipeline(
      "screen-bench", nullptr, shared_lib::gst::ElementRef::share(element), settings,
      shared_lib::gst::video::settings::TextureSourceBehavior::MediaDriven);
  if (!source) {
    state.SkipWithError("no texture source");
    return;
  }
  measure(state, source->pipeline()->pipeline(), source->app_sink(), "texture_source");
}

void BM_BareCapturePipeline(benchmark::State& state) {
  GstElement* pipeline = gst_parse_launch(
      "ximagesrc show-pointer=false use-damage=false ! video/x-raw,framerate=30/1 ! videoconvert ! "
      "video/x-raw,format=BGRA ! appsink name=out sync=false max-buffers=1 drop=true",
      nullptr);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  measure(state, pipeline, sink, "bare");
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}

BENCHMARK(BM_DisplayIntoTextureSource)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BareCapturePipeline)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  const std::string directory = shared_lib::gst::prepare_registry_environment();
  static platform::shell::testing::Xvfb x{1, "1920x1080x24"};
  if (!x.ok() || !shared_lib::gst::init_media_framework(directory)) {
    std::fprintf(stderr, "no X server or media framework\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (frames_per_second.count("texture_source") != 0) {
    std::printf("texture source frames per second = %.2f (goal >= 29.5)\n", frames_per_second["texture_source"]);
  }
  if (cpu_ms_per_frame.count("texture_source") && cpu_ms_per_frame["bare"] > 0) {
    std::printf("texture source CPU per frame / bare pipeline: %.2f (goal <= 1.3)\n",
                cpu_ms_per_frame["texture_source"] / cpu_ms_per_frame["bare"]);
  }
  return 0;
}
