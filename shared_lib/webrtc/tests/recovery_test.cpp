// Recovery against the stand-in SFU: a track added while an offer is out, the signalling service
// killed while an offer waits for its answer, and a peer that vanishes without a word.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>

#include "platform/log/capture.hpp"
#include "support/harness.hpp"

namespace {

using namespace shared_lib::webrtc;
using namespace std::chrono_literals;
namespace sfu = shared_lib::ws::sfu;
namespace wt = shared_lib::webrtc::testing;
using wt::SfuTest;

std::size_t lines(platform::log::ScopedCapture& capture, const std::string& text) {
  std::size_t n = 0;
  for (const auto& r : capture.records()) n += r.message.find(text) != std::string::npos;
  return n;
}

// A track published while the first offer waits for its answer: it waits, and once the answer
// is in, a second offer on the same peer connection carries both tracks to the SFU.
TEST_F(SfuTest, ATrackAddedDuringANegotiationFlowsAfterIt) {
  join_studio();
  fixture_->set_answering(false);
  wt::VideoSource first("first-track", 640, 360);
  publish(first.track("first-stream"));
  ASSERT_TRUE(pump_until([&] { return sent<sfu::outgoing::kOffer>().size() == 1; }));
  wt::VideoSource second("second-track", 320, 240);
  publish(second.track("second-stream"));
  ASSERT_TRUE(pump_until([&] { return manager_->publisher()->tracks.pending.size() == 1; }));
  EXPECT_EQ(sent<sfu::outgoing::kOffer>().size(), 1u);
  fixture_->set_answering(true);
  fixture_->answer_held();
  ASSERT_TRUE(pump_until([&] {
    auto media = fixture_->last_publisher_media();
    return sent<sfu::outgoing::kOffer>().size() == 2 && media && media->video_pads == 2 && media->video_frames >= 60;
  })) << "offers " << sent<sfu::outgoing::kOffer>().size();
  auto offers = sent<sfu::outgoing::kOffer>();
  EXPECT_EQ(offers[0].tracks.size(), 1u);
  EXPECT_EQ(offers[1].tracks.size(), 2u);
  EXPECT_EQ(offers[1].peer_connection_id, offers[0].peer_connection_id);
  EXPECT_EQ(manager_->publisher()->tracks.active.size(), 2u);
  EXPECT_EQ(fixture_->offers_answered(), 2u);
}

// A second guest joins the subscriber's peer connection: the SFU re-offers it with the second
// guest's tracks added and the same ICE credentials. The subscriber renegotiates in place (no
// fresh subscriber), the added tracks reach their own channels, and the first guest's media
// keeps flowing through the renegotiation.
TEST_F(SfuTest, ASecondGuestReofferedOnTheSubscriberFlowsBesideTheFirst) {
  platform::log::ScopedCapture capture;
  join_studio();
  auto first_video = wt::ChannelReader::video("guest", "gs1");
  auto first_audio = wt::ChannelReader::audio("guest", "gs1");
  const std::string pc_id = fixture_->offer_guest("guest", "gs1");
  ASSERT_TRUE(pump_until([&] { return first_video->buffers >= 30 && first_audio->buffers >= 30; }))
      << "first guest: video frames " << first_video->buffers << ", audio buffers " << first_audio->buffers;
  Subscriber* const subscriber = manager_->subscriber();
  ASSERT_NE(subscriber, nullptr);
  ASSERT_EQ(sent<sfu::outgoing::kAnswer>().size(), 1u);

  auto second_video = wt::ChannelReader::video("guest2", "gs2");
  auto second_audio = wt::ChannelReader::audio("guest2", "gs2");
  ASSERT_TRUE(fixture_->add_guest(pc_id, "guest2", "gs2"));
  ASSERT_TRUE(pump_until([&] { return second_video->buffers >= 30 && second_audio->buffers >= 30; }))
      << "second guest: video frames " << second_video->buffers << ", audio buffers " << second_audio->buffers
      << "; answers " << sent<sfu::outgoing::kAnswer>().size();
  // The first guest still flows after the renegotiation.
  const auto video_then = first_video->buffers.load();
  const auto audio_then = first_audio->buffers.load();
  ASSERT_TRUE(pump_until([&] { return first_video->buffers >= video_then + 30 && first_audio->buffers >= audio_then + 30; }))
      << "first guest after: video frames " << first_video->buffers - video_then << ", audio buffers "
      << first_audio->buffers - audio_then;
  EXPECT_EQ(manager_->subscriber(), subscriber);
  EXPECT_EQ(lines(capture, "making a fresh subscriber"), 0u);
  EXPECT_EQ(subscriber->tracks.linked.size(), 4u);
  for (const char* id : {"guest-video", "guest-audio", "guest2-video", "guest2-audio"})
    EXPECT_EQ(subscriber->tracks.linked.count(id), 1u) << id;
  auto answers = sent<sfu::outgoing::kAnswer>();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].peer_connection_id, pc_id);
  EXPECT_EQ(ice_ufrag(answers[1].jsep.sdp), ice_ufrag(answers[0].jsep.sdp));
  EXPECT_FALSE(subscriber->peer_connection.is_negotiating());
}

// The signalling service dies while our offer waits for its answer: the link comes back, the
// unacknowledged offer is sent again, answered, and media flows.
TEST_F(SfuTest, ServiceKilledMidNegotiationCompletesWithResentSignalling) {
  join_studio();
  fixture_->set_answering(false);
  service_.set_auto_ack(false);
  wt::VideoSource source("killed-mid-negotiation");
  publish(source.track("killed-stream"));
  ASSERT_TRUE(pump_until([&] { return sent<sfu::outgoing::kOffer>().size() == 1; }));
  const auto accepted = service_.sessions_accepted();
  service_.kill(shared_lib::ws::testing::KillKind::Reset);
  service_.restart();
  fixture_->set_answering(true);
  service_.set_auto_ack(true);
  ASSERT_TRUE(pump_until([&] { return service_.sessions_accepted() > accepted; }));
  ASSERT_TRUE(pump_until([&] {
    auto media = fixture_->last_publisher_media();
    return media && media->video_frames >= 30;
  }));
  // One offer, answered once, though it crossed the link twice.
  EXPECT_EQ(sent<sfu::outgoing::kOffer>().size(), 1u);
  EXPECT_EQ(fixture_->offers_answered(), 1u);
  EXPECT_FALSE(manager_->publisher()->peer_connection.is_negotiating());
}

// The SFU's media endpoints vanish. Both connections are found Failed (keep-alive checks); the
// publisher is made again and offers new credentials, the subscriber asks to reattach and the
// SFU's new offer goes to a fresh subscriber; frames flow both ways again.
TEST_F(SfuTest, AVanishedPeerIsFoundFailedAndBothSidesComeBack) {
  platform::log::ScopedCapture capture;
  join_studio();
  wt::VideoSource source("vanishing-source");
  publish(source.track("vanishing-stream"));
  auto video = wt::ChannelReader::video("guest", "gs1");
  fixture_->offer_guest("guest", "gs1");
  ASSERT_TRUE(pump_until([&] {
    auto media = fixture_->last_publisher_media();
    return media && media->video_frames >= 30 && video->buffers >= 30;
  }));
  const auto before = fixture_->last_publisher_media();
  const std::string first = shared_lib::gst::object_name(manager_->subscriber()->webrtcbin.get());
  const std::string first_ufrag = ice_ufrag(sent<sfu::outgoing::kOffer>().front().jsep.sdp).value_or("");

  fixture_->vanish();
  ASSERT_TRUE(pump_until(
      [&] {
        return lines(capture, "webrtc_publisher WebRTC connection state changed: Failed") >= 1 &&
               lines(capture, "webrtc_subscriber WebRTC connection state changed: Failed") >= 1;
      },
      90s));
  ASSERT_TRUE(pump_until(
      [&] {
        auto media = fixture_->last_publisher_media();
        return media && media != before && media->video_frames >= 30;
      },
      30s));
  auto offers = sent<sfu::outgoing::kOffer>();
  EXPECT_NE(ice_ufrag(offers.back().jsep.sdp).value_or(first_ufrag), first_ufrag);
  EXPECT_EQ(offers.back().peer_connection_id, manager_->peer_connection_id());

  const auto frames = video->buffers.load();
  ASSERT_TRUE(pump_until([&] { return manager_->subscriber() &&
           shared_lib::gst::object_name(manager_->subscriber()->webrtcbin.get()) != first &&
           video->buffers >= frames + 30; }, 30s));
  ASSERT_EQ(sent<sfu::outgoing::kReattach>().size(), 1u);
  EXPECT_EQ(sent<sfu::outgoing::kReattach>()[0].peer_connection_id, "sub-1");
  EXPECT_EQ(manager_->subscriber()->peer_connection.id(), "sub-1");
}

}  // namespace
