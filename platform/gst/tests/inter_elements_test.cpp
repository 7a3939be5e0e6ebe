// Real pipelines through our intersink and intersrc elements.

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/check/gstharness.h>
#include <gst/check/gsttestclock.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/gst/elements.hpp"

namespace {

class GstEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(platform::gst::register_elements());
  }
};
const auto* const gst_environment = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

struct PipelineDeleter {
  void operator()(GstElement* pipeline) const {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
};
using Pipeline = std::unique_ptr<GstElement, PipelineDeleter>;

struct SampleDeleter {
  void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};
using Sample = std::unique_ptr<GstSample, SampleDeleter>;

// Puts the pipeline on the system clock with base time 0, as the program's pipelines are.
void use_shared_clock(GstElement* pipeline) {
  GstClock* clock = gst_system_clock_obtain();
  gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
  gst_object_unref(clock);
  gst_element_set_base_time(pipeline, 0);
  gst_element_set_start_time(pipeline, GST_CLOCK_TIME_NONE);
}

Pipeline launch(const std::string& description, bool shared_clock = true) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  if (pipeline && shared_clock) use_shared_clock(pipeline);
  return Pipeline(pipeline);
}

GstElement* child(const Pipeline& pipeline, const char* name) {
  GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline.get()), name);
  gst_object_unref(element);  // the pipeline keeps it alive
  return element;
}

void play(const Pipeline& pipeline) {
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
}

Sample pull(const Pipeline& pipeline, GstClockTime timeout = 3 * GST_SECOND) {
  return Sample(gst_app_sink_try_pull_sample(GST_APP_SINK(child(pipeline, "out")), timeout));
}

// Empties the consumer's queue: pulls until nothing arrives for a while.
void drain(const Pipeline& pipeline) {
  while (pull(pipeline, 300 * GST_MSECOND)) {
  }
}

const char* const kLiveProducer =
    "videotestsrc is-live=true ! video/x-raw,format=RGBA,width=64,height=48,framerate=30/1 ! "
    "intersink name=sink producer-name=";

std::string consumer_of(const std::string& name, const char* appsink_options = "sync=false") {
  return "intersrc name=src producer-name=" + name + " ! appsink name=out " + appsink_options;
}

TEST(InterElements, OneProducerFansOutTheSameBuffersToEveryConsumer) {
  auto producer = launch(std::string(kLiveProducer) + "fan");
  auto first = launch(consumer_of("fan"));
  auto second = launch(consumer_of("fan"));
  play(first);
  play(second);
  play(producer);

  std::vector<Sample> from_first;
  std::vector<Sample> from_second;
  for (int i = 0; i < 10; ++i) {
    from_first.push_back(pull(first));
    from_second.push_back(pull(second));
    ASSERT_TRUE(from_first.back() && from_second.back());
  }
  // Both consumers hold the very buffer objects the producer rendered: references, no copies.
  int shared = 0;
  for (const auto& a : from_first) {
    for (const auto& b : from_second) {
      if (gst_sample_get_buffer(a.get()) == gst_sample_get_buffer(b.get())) ++shared;
    }
  }
  EXPECT_GE(shared, 5);
  GstCaps* caps = gst_sample_get_caps(from_first.front().get());
  ASSERT_NE(caps, nullptr);
  EXPECT_STREQ(gst_structure_get_string(gst_caps_get_structure(caps, 0), "format"), "RGBA");
}

TEST(InterElements, ConsumerOnAnotherBaseTimePlaysInSync) {
  // The consumer keeps its own clock selection and base time; a sink that syncs would wait
  // for ever on the producer's running times if they were not moved into its own.
  auto producer = launch(std::string(kLiveProducer) + "synced");
  auto consumer = launch(consumer_of("synced", "sync=true"), /*shared_clock=*/false);
  play(producer);
  play(consumer);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pull(consumer)) << "frame " << i;
}

// The latency a consumer is told of: the producer's, as its pipeline configured it once
// playing (0 until then). False when none came before the deadline.
bool wait_for_channel_latency(const Pipeline& consumer, GstClockTime& latency) {
  GstPad* pad = gst_element_get_static_pad(child(consumer, "src"), "src");
  const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  latency = 0;
  while (latency == 0 && g_get_monotonic_time() < deadline) {
    GstQuery* query = gst_query_new_latency();
    if (gst_pad_query(pad, query)) gst_query_parse_latency(query, nullptr, &latency, nullptr);
    gst_query_unref(query);
    if (latency == 0) g_usleep(10 * 1000);
  }
  gst_object_unref(pad);
  return latency != 0;
}

TEST(InterElements, ConsumersAreToldTheSourcesLatencyWithNothingAddedForTheHandOver) {
  // A live 30 fps source is one frame late; the sink that hands its buffers over adds nothing
  // to that, and its consumers are told it.
  auto producer = launch(std::string(kLiveProducer) + "prompt");
  auto consumer = launch(consumer_of("prompt"));
  play(consumer);
  play(producer);
  ASSERT_TRUE(pull(consumer));
  GstClockTime latency = 0;
  ASSERT_TRUE(wait_for_channel_latency(consumer, latency));
  EXPECT_EQ(latency, gst_util_uint64_scale_int(GST_SECOND, 1, 30));
  gint64 deadline = -1;
  g_object_get(child(producer, "sink"), "processing-deadline", &deadline, nullptr);
  EXPECT_EQ(deadline, 0);
}

// The producer's latency is waited for once, at the consumers' sinks: the intersink hands each
// frame over when the clock reaches the frame's running time, not that plus the latency. The
// producer runs on a test clock that moves only when told, with a configured latency of ten
// minutes: a sink that waited for it too would ask the clock for ten minutes past each frame.
TEST(InterElements, ProducerHandsFramesOverAtTheirRunningTimeAndConsumersWaitForItsLatency) {
  constexpr GstClockTime kLatency = 600 * GST_SECOND;
  auto producer = launch(
      "appsrc name=in is-live=true format=time "
      "caps=video/x-raw,format=RGBA,width=16,height=16,framerate=30/1 ! "
      "intersink name=sink producer-name=held",
      /*shared_clock=*/false);
  GstClock* clock = gst_test_clock_new();  // at 0
  gst_pipeline_use_clock(GST_PIPELINE(producer.get()), clock);
  gst_element_set_start_time(producer.get(), GST_CLOCK_TIME_NONE);
  gst_element_set_base_time(producer.get(), 0);
  gst_pipeline_set_latency(GST_PIPELINE(producer.get()), kLatency);
  auto consumer = launch(consumer_of("held"));
  play(consumer);
  play(producer);

  GstAppSrc* appsrc = GST_APP_SRC(child(producer, "in"));
  auto push = [&](GstClockTime pts) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 16 * 16 * 4, nullptr);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
    return gst_app_src_push_buffer(appsrc, buffer) == GST_FLOW_OK;
  };
  struct Case {
    const char* name;
    GstClockTime running_time;
  };
  // Each frame is due when the clock reaches its running time.
  const Case cases[] = {{"first", 0}, {"later", 2 * GST_SECOND}, {"later still", 5 * GST_SECOND}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(push(c.running_time));
    // The sink waits on the clock for the frame's running time, and for nothing more; the
    // clock then moves on to exactly that time.
    GList* pending = nullptr;
    ASSERT_TRUE(gst_test_clock_timed_wait_for_multiple_pending_ids(GST_TEST_CLOCK(clock), 1, 5000, &pending));
    ASSERT_EQ(g_list_length(pending), 1u);
    EXPECT_EQ(gst_clock_id_get_time(static_cast<GstClockID>(pending->data)), c.running_time);
    g_list_free_full(pending, reinterpret_cast<GDestroyNotify>(gst_clock_id_unref));
    ASSERT_TRUE(gst_test_clock_crank(GST_TEST_CLOCK(clock)));
    auto sample = pull(consumer, 5 * GST_SECOND);
    ASSERT_TRUE(sample);
    EXPECT_EQ(GST_BUFFER_PTS(gst_sample_get_buffer(sample.get())), c.running_time);
  }
  // The consumers still add the producer's latency to theirs.
  GstClockTime latency = 0;
  ASSERT_TRUE(wait_for_channel_latency(consumer, latency));
  EXPECT_EQ(latency, kLatency);
  gst_object_unref(clock);
}

TEST(InterElements, ProducerRenamedWhilePlayingMovesToTheNewName) {
  auto producer = launch(std::string(kLiveProducer) + "before");
  auto old_consumer = launch(consumer_of("before"));
  auto new_consumer = launch(consumer_of("after"));
  play(old_consumer);
  play(new_consumer);
  play(producer);
  ASSERT_TRUE(pull(old_consumer));
  EXPECT_FALSE(pull(new_consumer, 300 * GST_MSECOND));

  g_object_set(child(producer, "sink"), "producer-name", "after", nullptr);
  drain(old_consumer);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pull(new_consumer)) << "frame " << i;
  EXPECT_FALSE(pull(old_consumer, 500 * GST_MSECOND));

  gchar* name = nullptr;
  g_object_get(child(producer, "sink"), "producer-name", &name, nullptr);
  EXPECT_STREQ(name, "after");
  g_free(name);
}

TEST(InterElements, ConsumersComeAndGoWhileTheProducerPlays) {
  auto producer = launch(std::string(kLiveProducer) + "churn");
  auto staying = launch(consumer_of("churn"));
  auto leaving = launch(consumer_of("churn"));
  play(staying);
  play(leaving);
  play(producer);
  ASSERT_TRUE(pull(staying));
  ASSERT_TRUE(pull(leaving));

  leaving.reset();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pull(staying)) << "frame " << i;

  // A late consumer gets the stream's caps and segment before its first buffer.
  auto late = launch(consumer_of("churn"));
  play(late);
  auto sample = pull(late);
  ASSERT_TRUE(sample);
  EXPECT_NE(gst_sample_get_caps(sample.get()), nullptr);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pull(staying)) << "frame " << i;

  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(producer.get(), &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_PLAYING);
}

GValue event_types(std::initializer_list<GstEventType> types) {
  GValue array = G_VALUE_INIT;
  gst_value_array_init(&array, types.size());
  for (GstEventType type : types) {
    GValue entry = G_VALUE_INIT;
    g_value_init(&entry, GST_TYPE_EVENT_TYPE);
    g_value_set_enum(&entry, type);
    gst_value_array_append_and_take_value(&array, &entry);
  }
  return array;
}

TEST(InterElements, ForwardsOnlyTheListedEventTypes) {
  struct Case {
    const char* name;
    std::initializer_list<GstEventType> types;
    bool expect_tag;
    bool expect_eos;
  };
  const Case cases[] = {
      {"all", {GST_EVENT_EOS, GST_EVENT_LATENCY, GST_EVENT_GAP, GST_EVENT_SEGMENT, GST_EVENT_TAG,
               GST_EVENT_STREAM_START, GST_EVENT_CAPS},
       true, true},
      {"no_tag_no_eos", {GST_EVENT_STREAM_START, GST_EVENT_CAPS, GST_EVENT_SEGMENT}, false, false},
      {"eos_only_extra", {GST_EVENT_STREAM_START, GST_EVENT_CAPS, GST_EVENT_SEGMENT, GST_EVENT_EOS},
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string channel = std::string("events-") + c.name;
    auto producer = launch(
        "videotestsrc is-live=true num-buffers=15 ! "
        "video/x-raw,format=RGBA,width=64,height=48,framerate=30/1 ! "
        "taginject tags=\"title=hello\" ! intersink name=sink producer-name=" + channel);
    GValue types = event_types(c.types);
    g_object_set_property(G_OBJECT(child(producer, "sink")), "event-types", &types);
    g_value_unset(&types);

    auto consumer = launch(consumer_of(channel));
    play(consumer);
    play(producer);
    int frames = 0;
    while (auto sample = pull(consumer, 1500 * GST_MSECOND)) ++frames;
    EXPECT_GE(frames, 10);

    GstElement* appsink = child(consumer, "out");
    EXPECT_EQ(bool(gst_app_sink_is_eos(GST_APP_SINK(appsink))), c.expect_eos);
    GstPad* pad = gst_element_get_static_pad(appsink, "sink");
    GstEvent* tag = gst_pad_get_sticky_event(pad, GST_EVENT_TAG, 0);
    EXPECT_EQ(tag != nullptr, c.expect_tag);
    if (tag) gst_event_unref(tag);
    gst_object_unref(pad);

    GValue read = G_VALUE_INIT;
    g_value_init(&read, GST_TYPE_ARRAY);
    g_object_get_property(G_OBJECT(child(producer, "sink")), "event-types", &read);
    EXPECT_EQ(gst_value_array_get_size(&read), c.types.size());
    g_value_unset(&read);
  }
}

std::atomic<int> live_buffers{0};

void buffer_released(gpointer, GstMiniObject*) { --live_buffers; }

TEST(InterElements, SlowConsumerDropsItsOldestBuffersWithoutStallingTheProducer) {
  auto producer = launch(
      "appsrc name=in format=time is-live=false "
      "caps=video/x-raw,format=RGBA,width=16,height=16,framerate=30/1 ! "
      "intersink name=sink sync=false producer-name=slow");
  // The consumer's appsink takes one buffer and then blocks its streaming thread.
  auto consumer =
      launch(consumer_of("slow", "sync=false max-buffers=1 drop=false emit-signals=false"));
  play(consumer);
  play(producer);

  GstAppSrc* appsrc = GST_APP_SRC(child(producer, "in"));
  constexpr int kFrames = 100;
  for (int i = 0; i < kFrames; ++i) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 16 * 16 * 4, nullptr);
    GST_BUFFER_PTS(buffer) = i * GST_SECOND / 30;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
    ++live_buffers;
    gst_mini_object_weak_ref(GST_MINI_OBJECT(buffer), buffer_released, nullptr);
    ASSERT_EQ(gst_app_src_push_buffer(appsrc, buffer), GST_FLOW_OK);
  }
  gst_app_src_end_of_stream(appsrc);

  // The producer reaches its end although the consumer never pulled.
  GstBus* bus = gst_element_get_bus(producer.get());
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, 5 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_EOS);
  gst_message_unref(message);
  gst_object_unref(bus);

  // What is still alive: the consumer's bounded queue, the buffer its blocked thread pushes
  // and the one the appsink holds.
  EXPECT_LE(live_buffers.load(), 4 + 2);
  consumer.reset();
  producer.reset();
  EXPECT_EQ(live_buffers.load(), 0);
}

struct HarnessDeleter {
  void operator()(GstHarness* harness) const { gst_harness_teardown(harness); }
};
using Harness = std::unique_ptr<GstHarness, HarnessDeleter>;

// The consumer's queue holds four buffers; the events behind them are never what gives way.
//
//   producer:  buffer 0 .. buffer 5, EOS        (consumer paused: nothing popped)
//   queue:     buffer 2, 3, 4, 5, EOS           (0 and 1 dropped as the oldest data)
TEST(InterElements, EndOfStreamBehindAFullQueueIsNeverDropped) {
  constexpr int kPushed = 6;
  Harness producer(gst_harness_new("intersink"));
  g_object_set(producer->element, "producer-name", "eos-behind", "sync", FALSE, nullptr);
  Harness consumer(gst_harness_new("intersrc"));
  g_object_set(consumer->element, "producer-name", "eos-behind", nullptr);
  // Attached, but its task does not pop before Playing.
  ASSERT_NE(gst_element_set_state(consumer->element, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);

  gst_harness_set_src_caps_str(producer.get(), "video/x-raw,format=RGBA,width=4,height=4,framerate=30/1");
  gst_harness_play(producer.get());
  for (int i = 0; i < kPushed; ++i) {
    GstBuffer* buffer = gst_harness_create_buffer(producer.get(), 4 * 4 * 4);
    GST_BUFFER_PTS(buffer) = i * GST_SECOND / 30;
    ASSERT_EQ(gst_harness_push(producer.get(), buffer), GST_FLOW_OK);
  }
  ASSERT_TRUE(gst_harness_push_event(producer.get(), gst_event_new_eos()));

  gst_harness_play(consumer.get());
  for (int i = kPushed - 4; i < kPushed; ++i) {
    GstBuffer* buffer = gst_harness_pull(consumer.get());  // waits up to a minute
    ASSERT_NE(buffer, nullptr) << "buffer " << i;
    EXPECT_EQ(GST_BUFFER_PTS(buffer), GstClockTime(i * GST_SECOND / 30));
    gst_buffer_unref(buffer);
  }
  bool eos = false;
  while (GstEvent* event = gst_harness_pull_event(consumer.get())) {
    eos = GST_EVENT_TYPE(event) == GST_EVENT_EOS;
    gst_event_unref(event);
    if (eos) break;
  }
  EXPECT_TRUE(eos);
  EXPECT_EQ(gst_harness_buffers_received(consumer.get()), 4u);
}

}  // namespace
