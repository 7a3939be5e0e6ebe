// Building a file stream, which holds the media stream manager's tick while it probes the file,
// pre-rolls it and starts its tracks.
//
// FileStreamBuild: a studio change that adds a source of a generated 1080p H.264 + AAC MP4 (the
// teardown is not timed). ProbeAndPlay: the same file probed with GstDiscoverer, then played by
// a playbin3 into fake sinks until it is PLAYING, as the floor. Goal: FileStreamBuild at most
// 1.5x ProbeAndPlay, measured in the same run.

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"
#include "temp_dir.hpp"
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <filesystem>

#include "platform/runtime/runtime.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/media_stream/manager.hpp"

namespace {

namespace ms = shared_lib::media_stream;
namespace studio = shared_lib::studio;
namespace mse = ms::events::media_state_events;

// Starts the media framework and makes the file once; empty on failure.
std::string media_file() {
  // The lambda runs on the first call only and its result is kept for the whole process, so both
  // benchmarks work on the same file. A failure is kept as well: later calls return the empty
  // string without a second attempt.
  static const std::string path = []() -> std::string {
    const std::filesystem::path& dir = bench::program_temp_dir();
    // The benchmarks don't initialise the framework themselves, so each has to call media_file()
    // before its own GStreamer work.
    if (!shared_lib::gst::init_media_framework(dir.string())) return {};
    const std::string file = (dir / "1080p.mp4").string();
    // The two tracks end almost together: 90 frames at 30 per second are 3 s, and 141 buffers of
    // 1024 samples are 144,384 samples, or 3.008 s at 48 kHz. The num-buffers limits also make the
    // sources end the stream, which the wait below depends on.
    const std::string description =
        "mp4mux name=mux ! filesink location=\"" + file + "\" "
        "videotestsrc num-buffers=90 ! video/x-raw,width=1920,height=1080,framerate=30/1 ! "
        "x264enc speed-preset=ultrafast ! mux. "
        "audiotestsrc num-buffers=141 samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=2 ! avenc_aac ! mux.";
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    if (!pipeline) return {};
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Null after 60 s without either message, which counts as a failure. Only end-of-stream will
    // do, because mp4mux completes the file's index when the stream ends.
    GstMessage* message =
        gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
    // An element has to be back in the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok ? file : std::string();
  }();
  return path;
}

std::shared_ptr<const studio::StudioState> studio_with(const std::string& file) {
  auto state = std::make_shared<studio::StudioState>(studio::StudioState::new_default());
  // With no path the state holds no file source; syncing to it is how FileStreamBuild removes the
  // stream again.
  if (file.empty()) return state;
  studio::FileSource source;
  source.id = "file";
  source.key = "file";
  source.name = "file";
  source.client_id = "client";
  source.stream_id = "stream-file";
  source.audio = studio::AudioSourceData::make(file);
  // 1920, 1080 and 30 repeat the numbers in media_file()'s pipeline, so the two change together.
  source.video = studio::VideoSourceData{file, 1920, 1080, 30, false, std::nullopt};
  studio::Source wrapped{source};
  state->graph.sources.insert_or_assign("file", wrapped);
  auto node = studio::graph::Node::for_source(wrapped, "scene", 0);
  state->graph.nodes.insert_or_assign(node.id, node);
  return state;
}

shared_lib::Result<void> sync(platform::runtime::Runtime& runtime, const ms::MediaStreamManager& manager,
                              std::shared_ptr<const studio::StudioState> studio) {
  // The slot travels inside the command and the reply end stays with the sender. block_on holds
  // the benchmark's thread until the call has its result, so the time taken covers more than
  // queuing the command.
  auto [slot, reply] = ms::events::reply_slot<void>();
  return runtime.block_on(mse::send_media_stream_command(
      *manager.media_stream_sender, mse::SyncMediaStreams{nullptr, std::move(studio), std::move(slot)},
      std::move(reply)));
}

void FileStreamBuild(benchmark::State& state) {
  const std::string file = media_file();
  if (file.empty()) {
    state.SkipWithError("no media file");
    return;
  }
  platform::runtime::Runtime runtime{{.workers = 2, .blocking_threads = 1, .name = "bench"}};
  runtime.start();
  {
    // The inner block destroys the manager and both studio states before runtime.stop() runs
    // below.
    auto made = runtime.block_on(ms::MediaStreamManager::create(std::make_shared<studio::InProcessEventSink>(),
                                                                {"client", "session", "private", "salt"}));
    if (!made) {
      state.SkipWithError("manager did not start");
      runtime.stop();
      return;
    }
    const auto with_file = studio_with(file);
    const auto empty = studio_with({});
    for (auto _ : state) {
      if (!sync(runtime, *made, with_file)) state.SkipWithError("build failed");
      // Each iteration has to start from a manager without the file, or the next sync would find
      // nothing to build.
      state.PauseTiming();
      if (!sync(runtime, *made, empty)) state.SkipWithError("teardown failed");
      state.ResumeTiming();
    }
  }
  runtime.stop();
}
// The calling thread mostly waits in block_on, so its CPU time would miss the work done on other
// threads. UseRealTime also adds the "/real_time" that main looks up.
BENCHMARK(FileStreamBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

void ProbeAndPlay(benchmark::State& state) {
  const std::string file = media_file();
  if (file.empty()) {
    state.SkipWithError("no media file");
    return;
  }
  gchar* uri = gst_filename_to_uri(file.c_str(), nullptr);
  for (auto _ : state) {
    GstDiscoverer* discoverer = gst_discoverer_new(5 * GST_SECOND, nullptr);
    GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri, nullptr);
    if (!info) state.SkipWithError("probe failed");
    GstElement* player = gst_element_factory_make("playbin3", nullptr);
    // The player takes over the floating references of both fake sinks, so they are not released
    // here.
    g_object_set(player, "uri", uri, "audio-sink", gst_element_factory_make("fakesink", nullptr), "video-sink",
                 gst_element_factory_make("fakesink", nullptr), nullptr);
    gst_element_set_state(player, GST_STATE_PLAYING);
    GstState current = GST_STATE_NULL;
    // Reaching PLAYING is asynchronous. If the 5 s run out, the call doesn't report failure, but
    // the current state is still a lower one, which the second test catches.
    if (gst_element_get_state(player, &current, nullptr, 5 * GST_SECOND) == GST_STATE_CHANGE_FAILURE ||
        current != GST_STATE_PLAYING) {
      state.SkipWithError("not playing");
    }
    state.PauseTiming();
    gst_element_set_state(player, GST_STATE_NULL);
    gst_object_unref(player);
    if (info) g_object_unref(info);
    g_object_unref(discoverer);
    state.ResumeTiming();
  }
  g_free(uri);
}
BENCHMARK(ProbeAndPlay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int status = bench::run_with_goals(argc, argv, [](const bench::RatioReporter& r) {
    r.print_ratio("FileStreamBuild / ProbeAndPlay", "FileStreamBuild/real_time", "ProbeAndPlay/real_time", "<= 1.50");
  });
  return status;
}
