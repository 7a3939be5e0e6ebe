// What the media events cost as they are felt: a level message of a pipeline that feeds four
// sources becoming 4 + 4 UI events (goal: at most 5 us per source), and the internal broadcast
// drained by four subscribers (goal: at most 0.5 us per event per subscriber).
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"
#include "shared_lib/studio/studio_event.hpp"

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"
#include <gst/gst.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace ie = shared_lib::media_stream::events::internal_events;

// A level element's message for a stereo stream, as the element posts it: in the value arrays
// GLib has deprecated, which the element still uses.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
GstMessage* stereo_level_message(GstElement* level) {
  auto values = [](double left, double right) {
    GValueArray* array = g_value_array_new(2);
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_DOUBLE);
    g_value_set_double(&v, left);
    g_value_array_append(array, &v);
    g_value_set_double(&v, right);
    g_value_array_append(array, &v);
    g_value_unset(&v);
    return array;
  };
  GstStructure* s = gst_structure_new_empty("level");
  GValueArray* rms = values(-9.03, -9.03);
  GValueArray* peak = values(-6.02, -6.02);
  GValueArray* decay = values(-6.02, -6.02);
  gst_structure_set(s, "rms", g_value_array_get_type(), rms, "peak", g_value_array_get_type(), peak, "decay",
                    g_value_array_get_type(), decay, nullptr);
  g_value_array_free(rms);
  g_value_array_free(peak);
  g_value_array_free(decay);
  return gst_message_new_element(GST_OBJECT(level), s);
}
G_GNUC_END_IGNORE_DEPRECATIONS

void BM_LevelMessageToUiEvents(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  auto sink = std::make_shared<shared_lib::studio::InProcessEventSink>();
  std::size_t delivered = 0;
  const std::set<std::string> ids{"mic-a", "mic-b", "mic-c", "mic-d"};
  for (const auto& id : ids) sink->listen("audio_level::" + id, [&](std::string_view) { ++delivered; });
  sink->listen("internal-media-stream-events", [&](std::string_view) { ++delivered; });
  ie::MediaStreamEmitter emitter(sink);
  auto pipeline = shared_lib::gst::pipeline::GstreamerPipeline::create({.name = "bench-levels"});
  GstElement* level = gst_element_factory_make("level", "level0");
  GstMessage* message = stereo_level_message(level);
  auto weak = pipeline->downgrade();
  for (auto _ : state) ie::handle_pipeline_message(emitter, weak, ids, message);
  gst_message_unref(message);
  gst_object_unref(level);
  if (delivered != static_cast<std::size_t>(state.iterations()) * 8) state.SkipWithError("events were not all delivered");
  // Seconds per source (an inverted rate).
  state.counters["per_source"] = benchmark::Counter(
      double(state.iterations()) * double(ids.size()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LevelMessageToUiEvents)->Unit(benchmark::kMicrosecond);

void BM_BroadcastDrainedByFourSubscribers(benchmark::State& state) {
  ie::MediaStreamEmitter emitter(nullptr);
  constexpr int kEvents = 1024;
  constexpr int kSubscribers = 4;
  for (auto _ : state) {
    std::vector<ie::Subscription> subscriptions;
    for (int i = 0; i < kSubscribers; ++i) subscriptions.push_back(emitter.subscribe());
    for (int i = 0; i < kEvents; ++i) {
      ie::send(emitter, ie::InternalFileUpdateEvent{{}, std::uint64_t(i), {}});
    }
    std::size_t received = 0;
    for (auto& subscription : subscriptions) {
      while (subscription.try_receive()) ++received;
    }
    if (received != kEvents * kSubscribers) state.SkipWithError("events lost");
  }
  // Seconds per event and subscriber (an inverted rate).
  state.counters["per_event_per_subscriber"] = benchmark::Counter(
      double(state.iterations()) * kEvents * kSubscribers, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BroadcastDrainedByFourSubscribers)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_goals(argc, argv, [](const bench::RatioReporter& r) {
    r.print_counter("level message to UI events, per source", "BM_LevelMessageToUiEvents", "per_source", "<= 5 us",
                    1e6, "us");
    r.print_counter("broadcast drained, per event and subscriber", "BM_BroadcastDrainedByFourSubscribers",
                    "per_event_per_subscriber", "<= 0.5 us", 1e6, "us");
  });
}
