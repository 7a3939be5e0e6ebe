// 1080p encoding throughput: 60 pre-rendered BGRA frames looped unpaced (a) through a bare
// appsrc ! videoconvert ! x264enc (the recorder's settings) ! fakesink, and (b) through the
// programme channel into a live recorder writing one file on tmpfs, in the same run.
//
// The recorder is live: its muxer holds video that runs ahead of the clock (the "vod" mix is a
// live source), so (b) cannot encode faster than real time however fast frames come. Its
// capacity is therefore also measured as the work per frame in its video input's streaming
// thread (channel -> rate -> scale -> convert -> encoder), the waits downstream left out.
//
// Counters: frames_per_second (frames encoded per second), capacity_fps (b: 1000 / mean work
// per frame in ms), vs_bare (b's capacity over a's rate, when both ran), dropped (frames the
// recorder's input lost; the producer waits so that it loses none).

#include <benchmark/benchmark.h>

#include <cstdio>

#include "ratio_reporter.hpp"
#include "recorder_bench.hpp"

namespace {

using namespace recorder_bench;

std::atomic<double> bare_rate{0.0};

void BM_BareEncode1080p(benchmark::State& state) {
  init_media();
  (void)frames();
  const std::string description =
      std::string("appsrc name=in format=time block=true max-bytes=") +
      std::to_string(3 * kWidth * kHeight * 4) + " caps=" + kRawCaps + " ! videoconvert ! " +
      kEncoder + " ! video/x-h264,profile=main ! fakesink name=out sync=false";
  GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
  GstElement* in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  PadCounter encoded;
  encoded.attach(out, "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);

  std::int64_t pushed = 0;
  auto push = [&] {
    gst_app_src_push_buffer(GST_APP_SRC(in), frame_at(pushed, frame_time(pushed)));
    ++pushed;
  };
  // The encoder's start-up is not measured.
  for (int i = 0; i < kFrames; ++i) push();
  if (!encoded.wait_for(kFrames)) state.SkipWithError("bare encoder stalled");
  const std::int64_t before = encoded.value();
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) push();
  gst_app_src_end_of_stream(GST_APP_SRC(in));
  if (!encoded.wait_for(pushed, std::chrono::seconds(30))) state.SkipWithError("bare encoder stalled");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double rate = double(encoded.value() - before) / seconds;
  bare_rate = rate;
  state.counters["frames_per_second"] = rate;

  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(in);
  gst_object_unref(out);
  gst_object_unref(pipeline);
}
BENCHMARK(BM_BareEncode1080p)->Iterations(900)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecorderEncode1080p(benchmark::State& state) {
  (void)frames();
  Producer producer(false);
  RecordingToTmpfs recording;
  if (!recording.ok()) return state.SkipWithError("no recorder");
  GstElement* input = recording.element("video_encoder_input");
  GstElement* encoder = recording.element("video_encoder-software");
  if (!input || !encoder) return state.SkipWithError("no software encoder in the recorder");
  PadCounter taken;  // frames the recorder's input took from the channel
  taken.attach(input, "src");
  PadCounter encoded;
  encoded.attach(encoder, "src");
  Stopwatch work;
  work.attach(input, encoder);

  // Unpaced, but never more frames waiting in the channel than it keeps (it drops the oldest).
  constexpr std::int64_t kInFlight = 3;
  std::int64_t pushed = 0;
  bool stalled = false;
  const std::int64_t first = producer.next_frame_number();
  auto push = [&] {
    if (!taken.wait_for(pushed - kInFlight)) stalled = true;
    producer.push(frame_at(pushed, frame_time(first + pushed)));
    ++pushed;
  };
  for (int i = 0; i < kFrames; ++i) push();
  if (!encoded.wait_for(kFrames - kInFlight)) stalled = true;
  const std::int64_t before = encoded.value();
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) push();
  if (!encoded.wait_for(pushed - kInFlight, std::chrono::seconds(30))) stalled = true;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (stalled) state.SkipWithError("the recorder stopped taking frames");
  const double rate = double(encoded.value() - before) / seconds;
  state.counters["frames_per_second"] = rate;
  state.counters["dropped"] = double(pushed - taken.value());
  const auto [timed, mean_ms] = work.mean_ms();
  const double capacity = mean_ms > 0.0 ? 1000.0 / mean_ms : 0.0;
  state.counters["capacity_fps"] = capacity;
  state.counters["frames_timed"] = double(timed);
  if (bare_rate > 0.0) state.counters["vs_bare"] = capacity / bare_rate;

  gst_object_unref(input);
  gst_object_unref(encoder);
}
BENCHMARK(BM_RecorderEncode1080p)->Iterations(900)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::printf("recorder_encode: 1080p frames encoded unpaced by a bare x264enc pipeline and by the live recorder "
              "writing a file on tmpfs (its work a frame in the video input's thread)\n");
  return bench::run_with_goals(argc, argv, [](const bench::RatioReporter& r) {
    // The recorder's encoding capacity against the bare encoder with the same settings: its
    // rate, scale and convert steps take little of it.
    r.print_counter("recorder capacity / bare x264enc rate", "BM_RecorderEncode1080p/iterations:900/real_time",
                    "vs_bare", ">= 0.85");
  });
}
