// The manager against the stand-in SFU on the loopback test service: our VP8 and Opus tracks
// reach the SFU's decoder, and a guest's tracks reach their inter-pipeline channels. The program
// runs in a network namespace of its own where only loopback exists.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/gst/bridge_channel.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/studio/studio_state.hpp"
#include "shared_lib/webrtc/webrtc_manager.hpp"
#include "support/harness.hpp"

namespace {

using namespace shared_lib::webrtc;
namespace sfu = shared_lib::ws::sfu;
namespace cmd = shared_lib::media_stream::events::webrtc_events;

namespace wt = shared_lib::webrtc::testing;
using wt::Launched;
using wt::SfuTest;

// Runs both directions in one test: first our two tracks go out and are measured at the SFU, then
// the video track's frame-rate element is probed while it runs, and last a guest's offer comes in.
// The stages share one manager, so each relies on the connection and tracks left by the one
// before.
TEST_F(SfuTest, PublishedProgrammeAndMixReachTheSfuAndGuestTracksReachTheirChannels) {
  join_studio();
  // The programme at 1920x1080 and an audio mix behind a bridge channel.
  Launched programme(
      "videotestsrc is-live=true ! video/x-raw,width=1920,height=1080,framerate=30/1 ! intersink producer-name=programme");
  Launched mix("audiotestsrc is-live=true ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2 ! "
               "tee name=t allow-not-linked=true");
  gst_element_set_state(mix.pipeline, GST_STATE_PLAYING);
  GstElement* tee = mix.by_name("t");
  // by_name handed this test its own reference to the tee. That reference goes to the producer
  // through adopt, which is why the tee is not unreferenced at the end as the fakesinks are.
  shared_lib::gst::bridge_channel::BridgeSourceOutput producer{
      shared_lib::gst::pipeline::WeakGstreamerPipeline("mix", mix.pipeline), shared_lib::gst::ElementRef::adopt(tee),
      shared_lib::gst::bridge_channel::BridgeChannelKind::Audio};
  auto channel = shared_lib::gst::create_inter_sink_bin(producer, std::string("mix-channel"));
  ASSERT_TRUE(channel.has_value()) << channel.error().to_string();

  auto video = std::make_shared<cmd::TrackDescription>();
  video->resources.stream_id = "programme-stream";
  video->resources.key = {"programme", "host", shared_lib::media_stream::MediaStreamSourceType::Internal,
                          shared_lib::media_stream::MediaTrackKind::Video, std::nullopt};
  video->resources.video = std::make_shared<PublisherVideoResources>(
      PublisherVideoResources{shared_lib::gst::pipeline::WeakGstreamerPipeline("programme", programme.pipeline),
                              "programme"});
  publish(video);
  auto audio = std::make_shared<cmd::TrackDescription>();
  audio->resources.stream_id = "mix-stream";
  audio->resources.key = {"mix", "host", shared_lib::media_stream::MediaStreamSourceType::Internal,
                          shared_lib::media_stream::MediaTrackKind::Audio, std::nullopt};
  audio->resources.audio = *channel;
  publish(audio);

  // Both tracks must last, not just start: 60 frames are two seconds at 30 frames per second, and
  // audio_ns sums the buffers' durations, so 2'000'000'000 is two seconds of sound. The manager
  // moves on only while it is pumped, so a plain sleep here would see nothing.
  ASSERT_TRUE(pump_until([&] {
    auto media = fixture_->last_publisher_media();
    return media && media->video_frames >= 60 && media->audio_ns >= 2'000'000'000ull;
  }));
  auto media = fixture_->last_publisher_media();
  // max_width is the widest frame the SFU decoded. The source is 1920 wide, so staying under 1280
  // shows that the picture was scaled down on the way, and a value above 0 shows that a width was
  // read at all.
  EXPECT_LE(media->max_width.load(), 1279);
  EXPECT_GT(media->max_width.load(), 0);
  // The offer lists both tracks with their mids.
  bool listed = false;
  // The two tracks are published by separate commands, so an offer with one track may come first;
  // it is skipped. Each offer with two tracks overwrites the result, so the last of them decides.
  for (const auto& m : fixture_->received()) {
    if (m.value.index() != sfu::outgoing::kOffer) continue;
    const auto& offer = std::get<sfu::outgoing::kOffer>(m.value);
    if (offer.tracks.size() != 2) continue;
    listed = !offer.tracks[0].publisher_mid.empty() && !offer.tracks[1].publisher_mid.empty() &&
             offer.peer_connection_id == manager_->peer_connection_id();
  }
  EXPECT_TRUE(listed);
  ASSERT_NE(manager_->publisher(), nullptr);
  EXPECT_EQ(manager_->publisher()->tracks.active.size(), 2u);

  // The programme's frames leave the frame-rate element as they come into it: none waits there
  // for the frame after it.
  GstElement* rate = nullptr;
  // `rate` is a borrowed pointer: resetting the GValue drops the iterator's reference, and the
  // track's bin keeps the element alive. It stays null if no element in the video bin comes from
  // the videorate factory.
  for (const auto& [key, track] : manager_->publisher()->tracks.active)
    if (track->kind == GST_WEBRTC_KIND_VIDEO) {
      GstIterator* it = gst_bin_iterate_elements(GST_BIN(track->bin.get()));
      GValue item = G_VALUE_INIT;
      while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* e = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* f = gst_element_get_factory(e);
        if (f && std::string(GST_OBJECT_NAME(f)) == "videorate") rate = e;
        g_value_reset(&item);
      }
      gst_iterator_free(it);
    }
  ASSERT_NE(rate, nullptr);
  // Tells a frame that passes straight through from one kept back. If the frame stamped 100 ms
  // leaves while 100 ms is still the last stamp that entered, it counts in at_once; if it leaves
  // only after the next frame entered, the stamps differ and it counts in held. The fields are
  // atomic because the probes run on streaming threads while the test reads them.
  struct Passing {
    std::atomic<GstClockTime> entered{GST_CLOCK_TIME_NONE};
    std::atomic<int> at_once{0}, held{0};
  } passing;
  GstPad* rate_in = gst_element_get_static_pad(rate, "sink");
  GstPad* rate_out = gst_element_get_static_pad(rate, "src");
  const gulong in_probe = gst_pad_add_probe(
      rate_in, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer d) {
        static_cast<Passing*>(d)->entered = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
        return GST_PAD_PROBE_OK;
      },
      &passing, nullptr);
  const gulong out_probe = gst_pad_add_probe(
      rate_out, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer d) {
        auto* p = static_cast<Passing*>(d);
        const GstClockTime entered = p->entered;
        // A frame may leave before the first one has been seen entering, since the two probes are
        // added one after the other; there is nothing to compare it with, so it counts as neither.
        if (!GST_CLOCK_TIME_IS_VALID(entered)) return GST_PAD_PROBE_OK;
        ++(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)) == entered ? p->at_once : p->held);
        return GST_PAD_PROBE_OK;
      },
      &passing, nullptr);
  ASSERT_TRUE(pump_until([&] { return passing.at_once + passing.held >= 30; }));
  // Both probes point at `passing` on this function's stack, while the manager's pipeline runs on
  // after the test body returns, so they have to go before that.
  gst_pad_remove_probe(rate_in, in_probe);
  gst_pad_remove_probe(rate_out, out_probe);
  gst_object_unref(rate_in);
  gst_object_unref(rate_out);
  EXPECT_EQ(passing.held.load(), 0) << passing.at_once.load() << " passed at once";

  // A guest's tracks: the readers of their channels see BGRA frames and audio.
  Launched video_reader("intersrc producer-name=webrtc_subscriber::video::guest::gs1 ! fakesink name=v sync=false async=false");
  // The channel names are built from the client and stream passed to offer_guest below, here
  // "guest" and "gs1". With any other pair the readers would listen on channels that the guest's
  // tracks do not feed.
  Launched audio_reader("interaudiosrc channel=webrtc_subscriber::audio::guest::gs1 ! fakesink name=a sync=false async=false");
  std::atomic<std::uint64_t> frames{0}, audio_buffers{0};
  std::atomic<bool> bgra{false};
  GstElement* v = video_reader.by_name("v");
  GstPad* vpad = gst_element_get_static_pad(v, "sink");
  gst_pad_add_probe(vpad, GST_PAD_PROBE_TYPE_BUFFER, wt::count_buffers, &frames, nullptr);
  GstElement* a = audio_reader.by_name("a");
  GstPad* apad = gst_element_get_static_pad(a, "sink");
  gst_pad_add_probe(apad, GST_PAD_PROBE_TYPE_BUFFER, wt::count_buffers, &audio_buffers, nullptr);
  gst_element_set_state(video_reader.pipeline, GST_STATE_PLAYING);
  gst_element_set_state(audio_reader.pipeline, GST_STATE_PLAYING);
  fixture_->offer_guest("guest", "gs1");
  // Caps appear on the pad only once a format has been negotiated, so the format is read again in
  // every round and the last one seen is what gets checked. The reference from
  // gst_pad_get_current_caps is dropped each time.
  ASSERT_TRUE(pump_until([&] {
    if (GstCaps* caps = gst_pad_get_current_caps(vpad)) {
      const gchar* format = gst_structure_get_string(gst_caps_get_structure(caps, 0), "format");
      bgra = format && std::string(format) == "BGRA";
      gst_caps_unref(caps);
    }
    return frames >= 60 && audio_buffers >= 50;
  })) << "video frames " << frames << ", audio buffers " << audio_buffers;
  EXPECT_TRUE(bgra);
  ASSERT_NE(manager_->subscriber(), nullptr);
  EXPECT_EQ(manager_->subscriber()->tracks.linked.size(), 2u);
  gst_object_unref(vpad);
  gst_object_unref(apad);
  gst_object_unref(v);
  gst_object_unref(a);
}

// A guest's video decoder still waits for its first frame when the guest's audio chain is
// linked: the subscriber's media keeps running, the audio reaches its sink meanwhile, and the
// video follows once its frames come.
TEST_F(SfuTest, ATrackLinkedWhileAnotherDecoderWaitsLeavesBothFlowing) {
  join_studio();
  // Both gates close before the guest offers anything, so the connection can come up without one
  // media packet getting through. Closing them later would let the video decoder have its first
  // frame early.
  fixture_->gate_guests("video", wt::Gate::Closed);
  fixture_->gate_guests("audio", wt::Gate::Closed);
  auto video = wt::ChannelReader::video("guest", "gs1");
  fixture_->offer_guest("guest", "gs1");
  auto subscriber = [&] { return manager_->subscriber(); };
  // The connection must stand before the partial packets are let out: the gate passes just a few
  // and then closes itself, so any spent earlier would not reach the subscriber.
  ASSERT_TRUE(pump_until([&] {
    return subscriber() && subscriber()->peer_connection.state() == PeerConnectionState::Connected;
  }));
  // Pieces of video frames: the video track's decoder is made and waits.
  fixture_->gate_guests("video", wt::Gate::Partial);
  // The key is the track id the fixture announces, client id and kind joined by a dash.
  ASSERT_TRUE(pump_until([&] { return subscriber()->tracks.under_construction.count("guest-video") == 1; }));

  fixture_->gate_guests("audio", wt::Gate::Open);
  ASSERT_TRUE(pump_until([&] { return subscriber()->tracks.linked.count("guest-audio") == 1; }));
  const auto& chain = subscriber()->tracks.linked.at("guest-audio")->elements;
  ASSERT_FALSE(chain.empty());
  std::atomic<std::uint64_t> samples{0};
  GstPad* sink = gst_element_get_static_pad(chain.back().get(), "sink");
  const gulong probe = gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, wt::count_buffers, &samples, nullptr);
  // The outcome is kept in a variable so that the probe, which points at `samples` on this stack,
  // is removed before a failed assertion can leave the function.
  const bool audio_flowed = pump_until([&] { return samples >= 50; });
  gst_pad_remove_probe(sink, probe);
  gst_object_unref(sink);
  ASSERT_TRUE(audio_flowed) << "audio buffers at the channel's sink: " << samples;
  // Checked after the audio has flowed and before the video gate opens: this is the proof that the
  // video was still waiting during those 50 buffers.
  EXPECT_EQ(subscriber()->tracks.under_construction.count("guest-video"), 1u);
  EXPECT_EQ(video->buffers, 0u);

  // Opening the video gate also asks the guest's encoder for a key frame, which the decoder needs
  // to start after all the dropped packets.
  fixture_->gate_guests("video", wt::Gate::Open);
  ASSERT_TRUE(pump_until([&] { return video->buffers >= 30; })) << "video frames " << video->buffers;
  EXPECT_EQ(subscriber()->tracks.linked.size(), 2u);
  EXPECT_TRUE(subscriber()->tracks.under_construction.empty());
}

// The SFU reports our publisher detached: it is released, a reattachment is scheduled, and the
// new publisher republishes the cached track, whose frames reach the SFU again.
TEST_F(SfuTest, DetachedPublisherIsMadeAgainAndMediaFlowsAgain) {
  join_studio();
  Launched programme(
      "videotestsrc is-live=true ! video/x-raw,width=640,height=360,framerate=30/1 ! intersink producer-name=programme2");
  auto video = std::make_shared<cmd::TrackDescription>();
  video->resources.stream_id = "programme-stream";
  video->resources.key = {"programme", "host", shared_lib::media_stream::MediaStreamSourceType::Screen,
                          shared_lib::media_stream::MediaTrackKind::Video, std::nullopt};
  video->resources.video = std::make_shared<PublisherVideoResources>(
      PublisherVideoResources{shared_lib::gst::pipeline::WeakGstreamerPipeline("programme2", programme.pipeline),
                              "programme2"});
  publish(video);
  ASSERT_TRUE(pump_until([&] {
    auto media = fixture_->last_publisher_media();
    return media && media->video_frames >= 30;
  }));
  // A screen track: no frame-rate element.
  ASSERT_NE(manager_->publisher(), nullptr);
  ASSERT_EQ(manager_->publisher()->tracks.active.size(), 1u);
  EXPECT_EQ(manager_->publisher()->tracks.active.begin()->second->element_count, 6u);
  // Keeps the first connection's counters alive, so comparing pointers later tells the new
  // publisher's media from the old: a new object cannot take the same address while this one is
  // held.
  const auto first = fixture_->last_publisher_media();

  sfu::IncomingSFUMessage detached;
  detached.value.emplace<sfu::incoming::kDetached>(sfu::PeerIdMessage{manager_->peer_connection_id()});
  fixture_->send(detached);
  ASSERT_TRUE(pump_until([&] { return manager_->publisher() == nullptr; }));
  {
    // Read straight after the round in which the publisher vanished, with no pump in between, so
    // the counter still shows the first attempt as pending.
    auto counter = rt_.block_on([](auto lock) -> boost::asio::awaitable<PublisherReattachment> {
      auto guard = co_await lock->read();
      co_return *guard;
    }(manager_->publisher_reattachment()));
    EXPECT_TRUE(counter.reattach_pending);
    EXPECT_EQ(counter.delay_ms, 2500u);
    EXPECT_EQ(counter.attempts, 1u);
  }
  ASSERT_TRUE(pump_until([&] {
    auto media = fixture_->last_publisher_media();
    return media && media != first && media->video_frames >= 30;
  }));
  // One offer for the first publisher and one for the new one. The cache still holds a single
  // entry, so republishing the track did not add it a second time.
  EXPECT_EQ(fixture_->offers_answered(), 2u);
  ASSERT_NE(manager_->publisher(), nullptr);
  EXPECT_EQ(manager_->message_cache().size(), 1u);
}

}  // namespace

// A network namespace of our own with loopback up: ICE finds only 127.0.0.1.
int main(int argc, char** argv) {
  // Must come before any thread starts: unshare moves only the calling thread, and threads made
  // later inherit its namespace. Without the privilege for it the call fails, the block is skipped
  // and the tests run in the namespace the process already has.
  if (unshare(CLONE_NEWNET) == 0) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
      // The flags are read first and written back with IFF_UP added, so the interface's other
      // flags stay as they were.
      ifr.ifr_flags |= IFF_UP;
      ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    if (fd >= 0) close(fd);
  }
  ::testing::InitGoogleTest(&argc, argv);
  // The media registry every test process of this program shares, beside the program.
  std::string dir = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "webrtc-test-registry").string();
  // An existing directory is no error here. The path hangs on the program's own location and not
  // on the working directory, so test processes started from different places find the same
  // registry.
  std::filesystem::create_directories(dir);
  if (!shared_lib::gst::init_media_framework(dir)) return 1;
  return RUN_ALL_TESTS();
}
