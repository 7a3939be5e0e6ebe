// A remote track's decoding chain on real pipelines: RTP made by GStreamer's own encoders and
// payloaders is pushed into the chain the subscriber builds, and what leaves it is counted.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/log/capture.hpp"
#include "shared_lib/gst/background_work.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/webrtc/subscriber.hpp"
#include "test_support.hpp"

namespace shared_lib::webrtc {
namespace {

using gst::testing::poll_until;

// Registered during static initialisation, so it is in place before the tests start. GoogleTest
// owns the environment and deletes it; the constant exists only to give the call somewhere to run.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new gst::testing::MediaEnvironment);

// The RTP packets of `frames` VP8 frames of `width`x`height`.
std::vector<GstBuffer*> vp8_packets(int width, int height, int frames) {
  // The buffer limit makes the stream finite, so it ends by itself. Payload type 96 has to match
  // the payload in rtp_caps, and the 1200-byte limit splits a large picture over many packets, so
  // expect more packets than frames.
  std::string description = "videotestsrc num-buffers=" + std::to_string(frames) + " ! video/x-raw,width=" +
                            std::to_string(width) + ",height=" + std::to_string(height) +
                            ",framerate=30/1 ! vp8enc deadline=1 cpu-used=16 ! rtpvp8pay pt=96 mtu=1200 ! "
                            "appsink name=out sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  EXPECT_EQ(error, nullptr);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::vector<GstBuffer*> packets;
  // A null sample ends the loop. It means end of stream, or 30 seconds without a packet, so a
  // stalled encoder gives a short or empty list rather than a hang.
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 30 * GST_SECOND)) {
    // The sample owns its buffer, so an extra reference is taken before the sample goes. The
    // caller receives one reference per packet and has to hand it on or drop it.
    packets.push_back(gst_buffer_ref(gst_sample_get_buffer(sample)));
    gst_sample_unref(sample);
  }
  // An element must be back in the NULL state before its last reference is dropped.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return packets;
}

// The caller owns the returned caps and must unref them.
GstCaps* rtp_caps(const char* media, const char* encoding, int clock_rate) {
  return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, media, "encoding-name", G_TYPE_STRING,
                             encoding, "clock-rate", G_TYPE_INT, clock_rate, "payload", G_TYPE_INT, 96, nullptr);
}

// Runs on a streaming thread while the test thread reads the counter, hence the atomic. Returning
// OK lets the buffer pass and keeps the probe installed for the next one.
GstPadProbeReturn count_buffer(GstPad*, GstPadProbeInfo*, gpointer data) {
  ++*static_cast<std::atomic<int>*>(data);
  return GST_PAD_PROBE_OK;
}

// An appsrc feeding the chain in a pipeline of its own, as webrtcbin's pad feeds it in the
// subscriber's.
struct ChainRun {
  std::optional<gst::pipeline::GstreamerPipeline> pipeline;
  GstElement* source = nullptr;
  std::vector<gst::ElementRef> chain;
  std::atomic<int> decoded{0};  // buffers leaving the decoder
  std::atomic<int> delivered{0};  // buffers reaching the channel's sink

  // Runs on an early ASSERT return too. Stopping the pipeline here, before the members are
  // destroyed, ends the streaming threads while the counters their probes point at still exist.
  ~ChainRun() {
    if (pipeline) (void)pipeline->set_state(GST_STATE_NULL);
  }
};

// Runs the same chain twice: 1280x720 lies within the 3840x2160 bound and must be decoded and
// delivered, while 7680x4320 exceeds it and must be reported, logged and kept from the decoder.
TEST(RemoteDecodingChain, PicturesUpToTheBoundFlowAndLargerOnesAreRefused) {
  struct Case {
    int width, height;
    bool refused;
  };
  for (const Case c : {Case{1280, 720, false}, Case{7680, 4320, true}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // Made anew for each size, as is the event channel, so one case cannot satisfy the other's
    // checks.
    platform::log::ScopedCapture capture;
    WebrtcEventChannel events("webrtc_subscriber");
    GstCaps* caps = rtp_caps("video", "VP8", 90000);
    auto chain = remote_decoding_chain(caps, RemoteTrackChain{"track", "stream", "guest-video-channel", events.sender()});
    ASSERT_TRUE(chain) << chain.error().to_string();
    ChainRun run;
    run.pipeline.emplace(*gst::pipeline::GstreamerPipeline::create({.name = "remote-track-test"}));
    run.source = gst_element_factory_make("appsrc", nullptr);
    g_object_set(run.source, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, nullptr);
    gst_caps_unref(caps);
    gst_bin_add(GST_BIN(run.pipeline->pipeline()), run.source);
    GstElement* previous = run.source;
    // Elements can only be linked inside a common parent, so each is added to the bin before it is
    // linked to the one before it.
    for (const auto& element : *chain) {
      gst_bin_add(GST_BIN(run.pipeline->pipeline()), element.get());
      ASSERT_TRUE(gst_element_link(previous, element.get()));
      previous = element.get();
    }
    // Relies on the decoder being the second element of the chain. If the chain's order changes,
    // this index must follow, or the count is taken at another element.
    GstPad* decoder_src = gst_element_get_static_pad((*chain)[1].get(), "src");
    gst_pad_add_probe(decoder_src, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, &run.decoded, nullptr);
    gst_object_unref(decoder_src);
    GstPad* sink_pad = gst_element_get_static_pad(chain->back().get(), "sink");
    gst_pad_add_probe(sink_pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, &run.delivered, nullptr);
    gst_object_unref(sink_pad);
    // Must come before the pushes: an appsrc that has not been started is flushing and refuses
    // buffers.
    ASSERT_TRUE(run.pipeline->set_state(GST_STATE_PLAYING));

    auto packets = vp8_packets(c.width, c.height, 5);
    ASSERT_FALSE(packets.empty());
    for (GstBuffer* packet : packets) {
      // The push takes over the packet's reference. OK only means the packet was queued; decoding
      // happens later on another thread, which is why the results are polled for.
      ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(run.source), packet), GST_FLOW_OK);
    }
    // Queued behind the packets, so when it comes out at the far end every packet has already been
    // dealt with.
    gst_app_src_end_of_stream(GST_APP_SRC(run.source));

    bool linked = false, refused = false;
    // Empties the channel without blocking. The flags live outside the lambda, so what one poll
    // finds is still known at the next.
    auto drain = [&] {
      while (auto event = events.try_receive()) {
        if (auto* l = std::get_if<event::RemoteTrackLinked>(&*event)) linked = l->track_id == "track";
        if (auto* e = std::get_if<event::Error>(&*event)) {
          auto* creation = std::get_if<TrackCreationError>(&e->error);
          refused = creation && creation->stream_id == std::optional<std::string>("stream");
        }
      }
    };
    if (c.refused) {
      ASSERT_TRUE(poll_until([&] {
        drain();
        return refused;
      })) << "no refusal reported";
      // Everything the sender had sent has reached the chain and gone no further.
      GstMessage* end = gst_bus_timed_pop_filtered(gst_element_get_bus(run.pipeline->pipeline()), 20 * GST_SECOND,
                                                   GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
      // Null if neither message came within 20 seconds; the checks below run either way.
      if (end) gst_message_unref(end);
      // Picks up events sent between the refusal and the end of the stream, so a late link report
      // would still fail the test.
      drain();
      EXPECT_FALSE(linked);
      EXPECT_EQ(run.decoded.load(), 0) << "nothing of a refused picture is decoded";
      EXPECT_EQ(run.delivered.load(), 0);
      bool logged = false;
      for (const auto& r : capture.records()) {
        constexpr std::string_view kRefused =
            R"(Refused remote video of 7680x4320 for stream "stream": larger than 3840x2160)";
        logged = logged || r.message.find(kRefused) != std::string::npos;
      }
      EXPECT_TRUE(logged) << "the refusal is logged as an error";
    } else {
      // Three delivered buffers out of the five frames sent are enough, so the check does not
      // depend on the last frames coming through.
      ASSERT_TRUE(poll_until([&] {
        drain();
        return linked && run.delivered.load() >= 3;
      })) << "decoded " << run.decoded.load() << ", delivered " << run.delivered.load();
      EXPECT_FALSE(refused);
    }
  }
}

// The encoding name in the caps decides alone: no pipeline is built and no data flows. An empty
// name gets the same error as an unknown one.
TEST(RemoteDecodingChain, OtherCodecsAreRefusedByName) {
  WebrtcEventChannel events("webrtc_subscriber");
  for (const char* encoding : {"H265", "THEORA", ""}) {
    GstCaps* caps = rtp_caps("video", encoding, 90000);
    auto chain = remote_decoding_chain(caps, RemoteTrackChain{"track", "stream", "channel", events.sender()});
    gst_caps_unref(caps);
    ASSERT_FALSE(chain) << encoding;
    EXPECT_EQ(chain.error().inner().message, "Unsupported remote codec");
  }
  GstCaps* opus = rtp_caps("audio", "OPUS", 48000);
  auto audio = remote_decoding_chain(opus, RemoteTrackChain{"track", "stream", "channel", events.sender()});
  gst_caps_unref(opus);
  ASSERT_TRUE(audio) << audio.error().to_string();
  // Searching backwards from position 0 is a prefix test, needed because GStreamer appends a
  // number to default names, as in "interaudiosink0".
  EXPECT_EQ(gst::object_name(audio->back().get()).rfind("interaudiosink", 0), 0u);
}

// Counts buffers released: each buffer pushed carries a finaliser.
struct Released {
  std::atomic<int> count{0};
};
// Called when the buffer's last reference is dropped, on whichever thread drops it.
void note_release(gpointer data, GstMiniObject*) { ++static_cast<Released*>(data)->count; }

TEST(RemovedTrack, EveryBufferPushedAfterRemovalIsReleased) {
  auto pipeline = gst::pipeline::GstreamerPipeline::create({.name = "removed-track-test"});
  ASSERT_TRUE(pipeline);
  // A source pad of the test's own plays the webrtcbin pad the track was built on.
  GstPad* pad = GST_PAD(gst_object_ref_sink(gst_pad_new("src", GST_PAD_SRC)));
  // An inactive pad is flushing and would refuse the events and buffers pushed below.
  ASSERT_TRUE(gst_pad_set_active(pad, TRUE));
  GstElement* queue = gst_element_factory_make("queue", nullptr);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  // Without this the sink would wait for a first buffer before completing its state change, and
  // none is sent before the removal.
  g_object_set(sink, "async", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline->pipeline()), queue, sink, nullptr);
  gst_object_ref(queue);  // looked at after the removal
  ASSERT_TRUE(gst_element_link(queue, sink));
  GstPad* queue_sink = gst_element_get_static_pad(queue, "sink");
  ASSERT_EQ(gst_pad_link(pad, queue_sink), GST_PAD_LINK_OK);
  gst_object_unref(queue_sink);
  ASSERT_TRUE(pipeline->set_state(GST_STATE_PLAYING));
  // Stream start, caps and segment have to go in this order, ahead of any buffer.
  gst_pad_push_event(pad, gst_event_new_stream_start("removed-track"));
  GstCaps* caps = gst_caps_new_empty_simple("application/x-test");
  gst_pad_push_event(pad, gst_event_new_caps(caps));
  gst_caps_unref(caps);
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(pad, gst_event_new_segment(&segment));

  {
    // This is the only owner, so leaving the block destroys the track, and that starts the
    // removal.
    auto track = std::make_shared<SubscriberTrack>();
    track->id = "guest-video";
    track->pipeline = pipeline->downgrade();
    track->src_pad = gst::PadRef::share(pad);
    track->elements = {gst::ElementRef::share(queue), gst::ElementRef::share(sink)};
  }
  // The removal ran on GStreamer's call-async thread: the chain left the pipeline.
  ASSERT_TRUE(gst::wait_for_background_work(std::chrono::seconds(20)));
  ASSERT_TRUE(poll_until([&] { return GST_OBJECT_PARENT(queue) == nullptr; })) << "the chain is still in the pipeline";

  Released released;
  constexpr int kPushed = 50;
  for (int i = 0; i < kPushed; ++i) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 1024, nullptr);
    // Attached before the push, because the push gives the buffer away and it may be gone on
    // return.
    gst_mini_object_weak_ref(GST_MINI_OBJECT(buffer), note_release, &released);
    (void)gst_pad_push(pad, buffer);
    gst_pad_push_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM, gst_structure_new_empty("after")));
  }
  // Read without polling: all 50 must be released by the time the loop ends, so a buffer held
  // anywhere downstream shows up as a shortfall.
  EXPECT_EQ(released.count.load(), kPushed) << "buffers leaked after the track's removal";
  EXPECT_FALSE(gst_pad_is_linked(pad));
  gst_pad_set_active(pad, FALSE);
  gst_object_unref(pad);
  gst_object_unref(queue);
  (void)pipeline->set_state(GST_STATE_NULL);
}

}  // namespace
}  // namespace shared_lib::webrtc
