// Latency of a live 1080p30 recording: frames pushed into the programme channel at their own
// time, each followed (by its timestamp) to (a) the encoded unit arriving at the file muxer's
// video pad and (b) the muxer handing its sample to the file sink on tmpfs, with the fragment
// that holds it. The limits are the muxer's own: it waits for its inputs up to its 1 s allowance
// for upstream latency, and writes 2 s fragments.
//
// Counters (milliseconds): to_muxer_p50/p95/max and to_written_p50/p95/max; frames_followed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

#include "ratio_reporter.hpp"
#include "recorder_bench.hpp"

namespace {

using namespace recorder_bench;
using Clock = std::chrono::steady_clock;

// Push and arrival times by timestamp.
struct Timeline {
  std::mutex mutex;
  std::map<GstClockTime, Clock::time_point> pushed;
  std::map<GstClockTime, Clock::time_point> at_muxer;
  std::map<GstClockTime, Clock::time_point> written;

  std::optional<GstClockTime> first_at_muxer;

  void note(std::map<GstClockTime, Clock::time_point>& where, GstClockTime pts) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    if (&where == &written) {
      // The file's samples are timed from the output's clean start, the first frame muxed.
      if (!first_at_muxer) return;
      pts += *first_at_muxer;
    }
    // Within a millisecond: the muxer's timescale rounds.
    auto found = pushed.lower_bound(pts > GST_MSECOND ? pts - GST_MSECOND : 0);
    if (found == pushed.end() || found->first > pts + GST_MSECOND) return;
    if (&where == &at_muxer && !first_at_muxer) first_at_muxer = found->first;
    where.emplace(found->first, now);
  }
};

struct Watch {
  Timeline* timeline;
  std::map<GstClockTime, Clock::time_point> Timeline::*where;
};

GstPadProbeReturn note_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (GST_BUFFER_PTS_IS_VALID(buffer)) {
    watch->timeline->note(watch->timeline->*watch->where, frame_key(GST_BUFFER_PTS(buffer)));
  }
  return GST_PAD_PROBE_OK;
}

GstPad* video_pad_of(GstElement* muxer) {
  GstPad* found = nullptr;
  GstIterator* it = gst_element_iterate_sink_pads(muxer);
  GValue item = G_VALUE_INIT;
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* pad = GST_PAD(g_value_get_object(&item));
    if (g_str_has_prefix(GST_OBJECT_NAME(pad), "video")) found = GST_PAD(gst_object_ref(pad));
    g_value_reset(&item);
  }
  if (G_IS_VALUE(&item)) g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

struct Percentiles {
  double p50 = 0, p95 = 0, max = 0;
  std::size_t count = 0;
};

Percentiles latencies(const std::map<GstClockTime, Clock::time_point>& pushed,
                      const std::map<GstClockTime, Clock::time_point>& arrived) {
  std::vector<double> ms;
  for (const auto& [pts, at] : arrived) {
    ms.push_back(std::chrono::duration<double, std::milli>(at - pushed.at(pts)).count());
  }
  Percentiles out;
  out.count = ms.size();
  if (ms.empty()) return out;
  std::sort(ms.begin(), ms.end());
  out.p50 = ms[ms.size() / 2];
  out.p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  out.max = ms.back();
  return out;
}

void BM_RecorderLatency1080p30(benchmark::State& state) {
  (void)frames();
  Producer producer(true);
  RecordingToTmpfs recording;
  if (!recording.ok()) return state.SkipWithError("no recorder");
  GstElement* muxer = recording.element("file_muxer::bench");
  GstElement* sink = recording.element("bench::file_sink");
  GstPad* muxer_pad = muxer ? video_pad_of(muxer) : nullptr;
  if (!muxer_pad || !sink) return state.SkipWithError("no file output");
  Timeline timeline;
  Watch at_muxer{&timeline, &Timeline::at_muxer};
  Watch written{&timeline, &Timeline::written};
  const gulong muxer_probe =
      gst_pad_add_probe(muxer_pad, GST_PAD_PROBE_TYPE_BUFFER, note_buffer, &at_muxer, nullptr);
  GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
  const gulong sink_probe =
      gst_pad_add_probe(sink_pad, GST_PAD_PROBE_TYPE_BUFFER, note_buffer, &written, nullptr);

  // Each frame is pushed when the producer's running time reaches its timestamp.
  GstClock* clock = gst_element_get_clock(producer.pipeline());
  const GstClockTime base = gst_element_get_base_time(producer.pipeline());
  const std::int64_t first = producer.next_frame_number() + 3;
  std::int64_t index = 0;
  for (auto _ : state) {
    const GstClockTime pts = frame_time(first + index);
    GstClockID due = gst_clock_new_single_shot_id(clock, base + pts);
    gst_clock_id_wait(due, nullptr);
    gst_clock_id_unref(due);
    {
      std::lock_guard lock(timeline.mutex);
      timeline.pushed.emplace(pts, Clock::now());
    }
    producer.push(frame_at(index, pts));
    ++index;
  }
  // The frames of the last whole fragment reach the file within one more fragment.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(timeline.mutex);
    if (timeline.at_muxer.size() + 1 >= timeline.pushed.size()) break;
  }

  Percentiles to_muxer, to_written;
  {
    std::lock_guard lock(timeline.mutex);
    to_muxer = latencies(timeline.pushed, timeline.at_muxer);
    // Frames still waiting for their fragment when the run ended are not counted.
    to_written = latencies(timeline.pushed, timeline.written);
  }
  state.counters["to_muxer_p50_ms"] = to_muxer.p50;
  state.counters["to_muxer_p95_ms"] = to_muxer.p95;
  state.counters["to_muxer_max_ms"] = to_muxer.max;
  state.counters["to_written_p50_ms"] = to_written.p50;
  state.counters["to_written_p95_ms"] = to_written.p95;
  state.counters["to_written_max_ms"] = to_written.max;
  state.counters["frames_followed"] = double(to_muxer.count);
  state.counters["frames_written"] = double(to_written.count);

  // Before the timeline goes; the recording is finished after this.
  gst_pad_remove_probe(muxer_pad, muxer_probe);
  gst_pad_remove_probe(sink_pad, sink_probe);
  gst_object_unref(clock);
  gst_object_unref(sink_pad);
  gst_object_unref(muxer_pad);
  gst_object_unref(muxer);
  gst_object_unref(sink);
}
BENCHMARK(BM_RecorderLatency1080p30)->Iterations(900)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::printf("recorder_latency: live 1080p30 frames followed from their push to the recorder's file muxer and to "
              "the file on tmpfs\n");
  return bench::run_with_goals(argc, argv, [](const bench::RatioReporter& r) {
    const auto counter = [&](const std::string& name, const std::string& c) -> std::optional<double> {
      auto run = r.counters.find(name);
      if (run == r.counters.end() || !run->second.count(c)) return std::nullopt;
      return run->second.at(c);
    };
    const std::string ours = "BM_RecorderLatency1080p30/iterations:900/real_time";
    const auto muxer = counter(ours, "to_muxer_p95_ms"), written = counter(ours, "to_written_p95_ms");
    // A frame reaches the muxer within the 1 s the muxer allows its inputs' latency, p95: past it
    // the muxer would write without the frame.
    if (muxer)
      std::printf("recorder p95 to the muxer / the muxer's 1 s allowance for upstream latency = %.3f (goal <= 1.0)\n",
                  *muxer / 1000.0);
    // A frame is in the file at most one 2 s fragment after it reached the muxer, p95.
    if (muxer && written)
      std::printf("recorder p95 to the file / (p95 to the muxer + one 2 s fragment) = %.3f (goal <= 1.0)\n",
                  *written / (*muxer + 2000.0));
  });
}
