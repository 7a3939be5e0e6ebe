// 1080p RGBA frames through one intersink fanned out to three intersrc consumers, beside the
// same fan-out made by hand in the same run: the producer's appsink handing each frame (a
// reference) to three consumer appsrc elements that keep at most four frames and drop their
// oldest, as an intersrc does. Unpaced, the goal's figure is the time between the frames each
// consumer receives (the inverse of consumer_fps), the two fan-outs against each other.
//
// Counters: fps (frames the producer pushed per second), consumer_fps (frames each consumer
// received per second, averaged), copies_per_frame (received frames whose memory is not the
// producer's own memory block: 0 means every consumer got a reference), dropped_per_frame
// (frames a consumer lost to its bounded queue).

#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/gst/elements.hpp"
#include "ratio_reporter.hpp"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr gsize kFrameBytes = gsize(kWidth) * kHeight * 4;
constexpr int kConsumers = 3;
constexpr int kBlocks = 8;

struct Counts {
  std::atomic<long> received{0};
  std::atomic<long> copies{0};
};

struct Fixture {
  GstElement* producer = nullptr;
  GstAppSrc* appsrc = nullptr;
  std::vector<GstElement*> consumers;
  std::array<GstMemory*, kBlocks> blocks{};
  std::array<Counts, kConsumers> counts;

  static GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
    auto* counts = static_cast<std::pair<Fixture*, Counts*>*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_EOS;
    GstMemory* memory = gst_buffer_peek_memory(gst_sample_get_buffer(sample), 0);
    bool own = false;
    for (GstMemory* block : counts->first->blocks) own = own || block == memory;
    counts->second->received++;
    if (!own) counts->second->copies++;
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  std::array<std::pair<Fixture*, Counts*>, kConsumers> callback_data;

  // The hand-made fan-out: the producer's appsink pushes each sample's buffer to every consumer's
  // appsrc.
  std::vector<GstAppSrc*> fan_out;
  static GstFlowReturn on_fan_out(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<Fixture*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_EOS;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    for (GstAppSrc* src : self->fan_out) gst_app_src_push_buffer(src, gst_buffer_ref(buffer));
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  // `plain`: the hand-made fan-out instead of intersink and intersrc.
  Fixture(const std::string& name, bool live, bool plain = false) {
    gst_init(nullptr, nullptr);
    platform::gst::register_elements();
    GstClock* clock = gst_system_clock_obtain();
    auto shared_clock = [clock](GstElement* pipeline) {
      gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
      gst_element_set_base_time(pipeline, 0);
      gst_element_set_start_time(pipeline, GST_CLOCK_TIME_NONE);
    };
    std::string description =
        "appsrc name=in format=time block=true " + std::string(live ? "is-live=true " : "") +
        "caps=video/x-raw,format=RGBA,width=1920,height=1080,framerate=60/1 ! " +
        (plain ? std::string("appsink name=sink emit-signals=false max-buffers=0")
               : "intersink name=sink producer-name=" + name) +
        (live ? " sync=true" : " sync=false");
    producer = gst_parse_launch(description.c_str(), nullptr);
    shared_clock(producer);
    GstElement* in = gst_bin_get_by_name(GST_BIN(producer), "in");
    appsrc = GST_APP_SRC(in);
    for (int i = 0; i < kConsumers; ++i) {
      std::string consumer_description =
          plain ? std::string("appsrc name=src format=time max-buffers=4 leaky-type=downstream "
                              "caps=video/x-raw,format=RGBA,width=1920,height=1080,framerate=60/1 ! "
                              "appsink name=out sync=false")
                : "intersrc producer-name=" + name + " ! appsink name=out sync=false";
      GstElement* consumer = gst_parse_launch(consumer_description.c_str(), nullptr);
      shared_clock(consumer);
      GstElement* out = gst_bin_get_by_name(GST_BIN(consumer), "out");
      callback_data[i] = {this, &counts[i]};
      GstAppSinkCallbacks callbacks{};
      callbacks.new_sample = on_sample;
      gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, &callback_data[i], nullptr);
      gst_object_unref(out);
      if (plain) fan_out.push_back(GST_APP_SRC(gst_bin_get_by_name(GST_BIN(consumer), "src")));
      gst_element_set_state(consumer, GST_STATE_PLAYING);
      consumers.push_back(consumer);
    }
    if (plain) {
      GstElement* sink = gst_bin_get_by_name(GST_BIN(producer), "sink");
      GstAppSinkCallbacks callbacks{};
      callbacks.new_sample = on_fan_out;
      gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
      gst_object_unref(sink);
    }
    gst_object_unref(clock);
    for (auto& block : blocks) {
      block = gst_allocator_alloc(nullptr, kFrameBytes, nullptr);
      GstMapInfo map;
      gst_memory_map(block, &map, GST_MAP_WRITE);
      memset(map.data, 0x80, map.size);
      gst_memory_unmap(block, &map);
    }
    gst_element_set_state(producer, GST_STATE_PLAYING);
    gst_element_get_state(producer, nullptr, nullptr, 5 * GST_SECOND);
  }

  void push(long index, GstClockTime pts) {
    GstBuffer* buffer = gst_buffer_new();
    gst_buffer_append_memory(buffer, gst_memory_ref(blocks[index % kBlocks]));
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / 60;
    gst_app_src_push_buffer(appsrc, buffer);
  }

  long received() const {
    long total = 0;
    for (const auto& c : counts) total += c.received.load();
    return total;
  }

  // Waits until the consumers have taken what is on its way to them.
  void settle() {
    long before = -1;
    while (received() != before) {
      before = received();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void report(benchmark::State& state, long pushed) {
    long total = received();
    long copies = 0;
    for (const auto& c : counts) copies += c.copies.load();
    state.counters["fps"] = benchmark::Counter(double(pushed), benchmark::Counter::kIsRate);
    state.counters["consumer_fps"] =
        benchmark::Counter(double(total) / kConsumers, benchmark::Counter::kIsRate);
    state.counters["copies_per_frame"] = total ? double(copies) / double(total) : 0.0;
    state.counters["dropped_per_frame"] =
        pushed ? double(pushed * kConsumers - total) / double(pushed * kConsumers) : 0.0;
  }

  ~Fixture() {
    gst_element_set_state(producer, GST_STATE_NULL);
    gst_object_unref(appsrc);
    gst_object_unref(producer);
    for (GstAppSrc* src : fan_out) gst_object_unref(src);
    for (GstElement* consumer : consumers) {
      gst_element_set_state(consumer, GST_STATE_NULL);
      gst_object_unref(consumer);
    }
    for (GstMemory* block : blocks) gst_memory_unref(block);
  }
};

// As fast as the producer can push: the ceiling of the fan-out.
void fan_out_unpaced(benchmark::State& state, bool plain) {
  Fixture fixture(plain ? "bench-plain" : "bench-unpaced", /*live=*/false, plain);
  long pushed = 0;
  for (auto _ : state) {
    fixture.push(pushed, GstClockTime(pushed) * GST_SECOND / 60);
    ++pushed;
  }
  fixture.settle();
  fixture.report(state, pushed);
}
void BM_InterSinkFanOut1080p(benchmark::State& state) { fan_out_unpaced(state, false); }
void BM_AppSinkToAppSrcFanOut1080p(benchmark::State& state) { fan_out_unpaced(state, true); }
BENCHMARK(BM_InterSinkFanOut1080p)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppSinkToAppSrcFanOut1080p)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A live producer paced at 60 frames per second for three seconds: every consumer should
// receive every frame (dropped_per_frame 0, consumer_fps 60).
void BM_InterSinkFanOut1080p60Paced(benchmark::State& state) {
  Fixture fixture("bench-paced", /*live=*/true);
  GstClock* clock = gst_system_clock_obtain();
  long pushed = 0;
  for (auto _ : state) {
    GstClockTime now = gst_clock_get_time(clock);  // running time: base time is 0
    fixture.push(pushed, now);
    ++pushed;
    GstClockID id = gst_clock_new_single_shot_id(clock, now + GST_SECOND / 60);
    gst_clock_id_wait(id, nullptr);
    gst_clock_id_unref(id);
  }
  gst_object_unref(clock);
  fixture.settle();
  fixture.report(state, pushed);
}
BENCHMARK(BM_InterSinkFanOut1080p60Paced)
    ->Iterations(180)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::printf("intersink_bench: 1080p RGBA frames from one producer to three consumers, through intersink and "
              "intersrc and through a hand-made appsink to appsrc fan-out, unpaced and paced at 60 a second\n");
  return bench::run_with_goals(argc, argv, [](const bench::RatioReporter& r) {
    // A frame's way from the producer to three consumers costs no more than handing it on by hand:
    // the time between the frames each consumer receives. (The producer's time a frame would count
    // the frames a consumer's bounded queue lets go, and the hand-made fan-out's slower consumers
    // lose a third of theirs unpaced where intersrc's lose next to none.)
    const auto consumer_fps = [&](const std::string& run) {
      auto found = r.counters.find(run);
      return found == r.counters.end() || !found->second.count("consumer_fps") ? 0.0
                                                                               : found->second.at("consumer_fps");
    };
    const double inter = consumer_fps("BM_InterSinkFanOut1080p/real_time");
    const double plain = consumer_fps("BM_AppSinkToAppSrcFanOut1080p/real_time");
    if (inter > 0 && plain > 0) {
      std::printf("time a pushed frame unpaced, intersink fan-out / appsink to appsrc fan-out = %.3f\n",
                  r.times.at("BM_InterSinkFanOut1080p/real_time") / r.times.at("BM_AppSinkToAppSrcFanOut1080p/real_time"));
      std::printf("intersink fan-out / appsink to appsrc fan-out, time a frame reaches each consumer unpaced = %.3f "
                  "(goal <= 1.0)\n",
                  plain / inter);
    }
    // Every consumer gets the producer's memory, never a copy.
    r.print_counter("intersink fan-out, copies a received frame", "BM_InterSinkFanOut1080p/real_time",
                    "copies_per_frame", "<= 0");
    // Paced at 60 a second, no consumer loses a frame.
    r.print_counter("intersink fan-out paced at 60 a second, frames lost a frame",
                    "BM_InterSinkFanOut1080p60Paced/iterations:180/real_time", "dropped_per_frame", "<= 0");
  });
}
