/*
 * Checks that a channel built by create_inter_sink_bin hangs off a producer's tee, carries its
 * stream to other pipelines by name, and cleans up after itself. The fixture builds producer and
 * consumer pipelines from launch descriptions; a test hands the producer's weak handle and its tee
 * to create_inter_sink_bin. The new channel stays unlinked until activate() runs on the runtime,
 * and consumers find it by name through intersrc. Several tests judge the outcome by captured log
 * messages, so the exact wording of those messages is part of what is checked.
 */
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <regex>

#include "platform/log/capture.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/gst/bridge_channel.hpp"
#include "test_support.hpp"

namespace shared_lib::gst::bridge_channel {
namespace {

// Registration has to happen before RUN_ALL_TESTS, which static initialisation ensures. GoogleTest
// takes ownership of the environment, so nothing here deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new testing::MediaEnvironment);

// A test body's locals are destroyed before TearDown, so pipelines and channels are released while
// the runtime is still running.
struct BridgeTest : ::testing::Test {
  platform::runtime::Runtime runtime{{.workers = 2, .blocking_threads = 1, .name = "bridge"}};
  void SetUp() override { runtime.start(); }
  void TearDown() override { runtime.stop(); }

  pipeline::GstreamerPipeline make(const std::string& name, const std::string& description,
                                   bool shared_clock = true) {
    auto made = pipeline::GstreamerPipeline::create(
        {.name = name, .use_shared_clock = shared_clock, .disable_start_time = shared_clock});
    EXPECT_TRUE(made);
    GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, nullptr);
    // gst_bin_add sinks the floating reference of the parsed bin, so the pipeline owns it and
    // there is nothing to unref here.
    gst_bin_add(GST_BIN(made->pipeline()), bin);
    return *made;
  }
  // A live test source ending in a tee named "tee".
  pipeline::GstreamerPipeline producer(const std::string& name) {
    auto made = pipeline::GstreamerPipeline::create(
        {.name = name, .use_shared_clock = true, .disable_start_time = true});
    // allow-not-linked lets the tee drop frames while no branch is linked. Without it the tee
    // would return not-linked and the live source would stop with an error before a channel is
    // activated.
    GstElement* bin = gst_parse_bin_from_description(
        "videotestsrc is-live=true ! video/x-raw,format=RGBA,width=64,height=48,framerate=30/1 "
        "! tee name=tee allow-not-linked=true", FALSE, nullptr);
    gst_bin_add(GST_BIN(made->pipeline()), bin);
    return *made;
  }
  // The tee sits inside the parsed bin, one level below the pipeline; gst_bin_get_by_name searches
  // nested bins too. It returns a new reference, which adopt takes over.
  static ElementRef tee_of(const pipeline::GstreamerPipeline& p) {
    return ElementRef::adopt(gst_bin_get_by_name(GST_BIN(p.pipeline()), "tee"));
  }
  // Waits up to 10 s for a sample and gives null on timeout or end of stream. The caller owns the
  // sample and must unref it.
  static GstSample* pull(const pipeline::GstreamerPipeline& p) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p.pipeline()), "out");
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
    gst_object_unref(sink);
    return sample;
  }
};

TEST_F(BridgeTest, OneSourceReachesTwoConsumersThroughTheChannel) {
  platform::log::ScopedCapture capture;
  auto source = producer("bridge-producer");
  auto channel = create_inter_sink_bin({source.downgrade(), tee_of(source), BridgeChannelKind::Video},
                                       "Video::Devices::cam-1");
  ASSERT_TRUE(channel);
  EXPECT_EQ((*channel)->channel_name(), "Video::Devices::cam-1");
  EXPECT_FALSE(gst_pad_is_linked((*channel)->src_pad().get()));

  GValue types = G_VALUE_INIT;
  g_value_init(&types, GST_TYPE_ARRAY);
  g_object_get_property(G_OBJECT((*channel)->channel_element().get()), "event-types", &types);
  ASSERT_EQ(gst_value_array_get_size(&types), std::size(kForwardedEventTypes));
  for (guint i = 0; i < gst_value_array_get_size(&types); ++i) {
    EXPECT_EQ(g_value_get_enum(gst_value_array_get_value(&types, i)), kForwardedEventTypes[i]);
  }
  g_value_unset(&types);

  // The two consumers differ in sync: the first takes frames as they arrive, the second holds each
  // one until its timestamp is due on the clock, so it also depends on timestamps that suit the
  // consumer's own timeline.
  auto first = make("consumer-1", "intersrc producer-name=Video::Devices::cam-1 ! appsink name=out sync=false");
  auto second = make("consumer-2", "intersrc producer-name=Video::Devices::cam-1 ! appsink name=out sync=true");
  // Both consumers play before the producer starts and before the channel is linked, so they must
  // be able to wait for a first frame.
  ASSERT_TRUE(first.set_state(GST_STATE_PLAYING));
  ASSERT_TRUE(second.set_state(GST_STATE_PLAYING));
  ASSERT_TRUE(source.set_state(GST_STATE_PLAYING));
  ASSERT_TRUE(runtime.block_on((*channel)->activate()));
  EXPECT_TRUE(gst_pad_is_linked((*channel)->src_pad().get()));

  for (int i = 0; i < 5; ++i) {
    GstSample* a = pull(first);
    GstSample* b = pull(second);
    ASSERT_TRUE(a && b) << "frame " << i;
    gst_sample_unref(a);
    gst_sample_unref(b);
  }
  // A second activation only warns.
  ASSERT_TRUE(runtime.block_on((*channel)->activate()));
  // The count covers both activations: a total of 1 means that the first one logged no such
  // warning.
  int warnings = 0;
  for (const auto& r : capture.records()) {
    warnings += r.message == "Channel is already active: Video::Devices::cam-1";
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(BridgeTest, UnnamedChannelsGetAUuidAndOutliveTheirProducerQuietly) {
  platform::log::ScopedFilter log_filter("debug");
  platform::log::ScopedCapture capture;
  // Held in an optional so that the producer can be destroyed while the channel is still alive.
  std::optional<pipeline::GstreamerPipeline> source = producer("short-lived");
  auto channel = create_inter_sink_bin({source->downgrade(), tee_of(*source), BridgeChannelKind::Video});
  ASSERT_TRUE(channel);
  std::string name = (*channel)->channel_name();
  // The pattern is a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
  // b.
  EXPECT_TRUE(std::regex_match(
      name, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << name;
  EXPECT_EQ(object_name((*channel)->sink_bin().get()), name);

  source.reset();  // the producer pipeline goes first
  // Resets the pointer held in the result, not the result itself, which destroys the channel and
  // should log its drop once.
  channel->reset();
  int errors = 0, dropped = 0;
  for (const auto& r : capture.records()) {
    errors += r.level >= spdlog::level::err;
    dropped += r.message == "Bridge channel dropped: " + name;
  }
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(dropped, 1);
}

TEST_F(BridgeTest, AudioChannelsUseInteraudiosink) {
  auto source = make("audio-producer", "audiotestsrc is-live=true ! tee name=tee allow-not-linked=true");
  auto tee = ElementRef::adopt(gst_bin_get_by_name(GST_BIN(source.pipeline()), "tee"));
  auto channel = create_inter_sink_bin({source.downgrade(), tee, BridgeChannelKind::Audio}, "Audio::mix");
  ASSERT_TRUE(channel);
  EXPECT_EQ((*channel)->channel_name(), "Audio::mix");
  GstElementFactory* factory = gst_element_get_factory((*channel)->channel_element().get());
  EXPECT_STREQ(GST_OBJECT_NAME(factory), "interaudiosink");
}

TEST_F(BridgeTest, AStoppedChannelSitsInTheProducerUnlinkedAndAudioSetsOnlyTheChannel) {
  auto source = make("stopped-producer", "audiotestsrc is-live=true ! tee name=tee allow-not-linked=true");
  auto tee = tee_of(source);
  const int pads_before = GST_ELEMENT(tee.get())->numsrcpads;
  auto channel = create_inter_sink_bin({source.downgrade(), tee, BridgeChannelKind::Audio}, "stopped");
  ASSERT_TRUE(channel);
  // Creating the channel already requests a source pad from the tee, though nothing is linked to
  // it yet.
  EXPECT_EQ(GST_ELEMENT(tee.get())->numsrcpads, pads_before + 1);
  // The channel's bin is a direct child of the pipeline, beside the parsed bin that holds the tee.
  EXPECT_EQ(GST_ELEMENT_PARENT((*channel)->sink_bin().get()), source.pipeline());
  EXPECT_EQ(object_name((*channel)->sink_bin().get()), "stopped");
  EXPECT_EQ(object_name((*channel)->sink_pad().get()), "sink");
  EXPECT_FALSE(gst_pad_is_linked((*channel)->src_pad().get()));
  EXPECT_FALSE(gst_pad_is_linked((*channel)->sink_pad().get()));

  // Every writable property of the interaudiosink but "channel" keeps its default.
  GstElement* sink = (*channel)->channel_element().get();
  GstElement* fresh = gst_element_factory_make("interaudiosink", nullptr);
  guint count = 0;
  GParamSpec** specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(sink), &count);
  for (guint i = 0; i < count; ++i) {
    const char* property = specs[i]->name;
    if (!(specs[i]->flags & G_PARAM_WRITABLE) || !(specs[i]->flags & G_PARAM_READABLE)) continue;
    // "name" and "parent" differ between any two instances: `fresh` has its own generated name and
    // sits in no bin.
    if (std::string_view(property) == "channel" || std::string_view(property) == "name" ||
        std::string_view(property) == "parent") {
      continue;
    }
    GValue ours = G_VALUE_INIT, theirs = G_VALUE_INIT;
    g_value_init(&ours, specs[i]->value_type);
    g_value_init(&theirs, specs[i]->value_type);
    g_object_get_property(G_OBJECT(sink), property, &ours);
    g_object_get_property(G_OBJECT(fresh), property, &theirs);
    // Values of a type that GStreamer cannot compare come out as unordered, so they would fail
    // here rather than pass unnoticed.
    EXPECT_EQ(gst_value_compare(&ours, &theirs), GST_VALUE_EQUAL) << property;
    g_value_unset(&ours);
    g_value_unset(&theirs);
  }
  // Only the array is freed; the specs in it belong to the class.
  g_free(specs);
  // `fresh` was never added to a bin, so its reference is still floating: it is sunk first, then
  // released.
  gst_object_unref(gst_object_ref_sink(fresh));
}

TEST_F(BridgeTest, AGoneProducerFailsWhenTheBinIsAdded) {
  // The tee reference outlives the block below while the pipeline does not, leaving a valid tee
  // with a weak handle that no longer resolves.
  ElementRef tee;
  std::optional<pipeline::WeakGstreamerPipeline> weak;
  {
    auto source = producer("gone-producer");
    tee = tee_of(source);
    weak = source.downgrade();
  }
  auto channel = create_inter_sink_bin({*weak, tee, BridgeChannelKind::Video}, "orphan");
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().inner().message,
            "Weak pipeline with name 'gone-producer' not found or has been dropped");
  // The failed creation must leave no requested pad behind on the tee.
  EXPECT_EQ(GST_ELEMENT(tee.get())->numsrcpads, 0);
}

TEST(EventTypesValue, KeepsTheListOrder) {
  PropertyValue value = event_types_value({GST_EVENT_CAPS, GST_EVENT_EOS, GST_EVENT_TAG});
  ASSERT_TRUE(GST_VALUE_HOLDS_ARRAY(value.get()));
  ASSERT_EQ(gst_value_array_get_size(value.get()), 3u);
  const GstEventType expected[] = {GST_EVENT_CAPS, GST_EVENT_EOS, GST_EVENT_TAG};
  for (guint i = 0; i < 3; ++i) {
    EXPECT_EQ(g_value_get_enum(gst_value_array_get_value(value.get(), i)), expected[i]);
  }
  // An empty list still gives an array value, of size 0. The temporary lives until the end of the
  // full expression, so reading through get() is valid here.
  EXPECT_EQ(gst_value_array_get_size(event_types_value({}).get()), 0u);
}

}  // namespace
}  // namespace shared_lib::gst::bridge_channel
