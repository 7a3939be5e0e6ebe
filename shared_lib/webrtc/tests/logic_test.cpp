// The WebRTC layer's pure parts: TURN URLs, reading descriptions, reattachment delays, the ICE
// restart table, the socket's soft close, the publish cache and late event senders.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/log/capture.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/webrtc/events.hpp"
#include "shared_lib/webrtc/peer_connection.hpp"
#include "shared_lib/webrtc/session.hpp"
#include "shared_lib/webrtc/socket.hpp"
#include "shared_lib/webrtc/traits.hpp"
#include "shared_lib/webrtc/webrtc_manager.hpp"

namespace {

using namespace shared_lib::webrtc;
namespace sfu = shared_lib::ws::sfu;

class GstEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { gst_init(nullptr, nullptr); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

TEST(TurnUrls, FormsEachTurnUrlWithEncodedCredentials) {
  struct Case {
    IceServer server;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {{{"stun:stun.example.org:3478"}, "u", "p"}, {}},
      {{{"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349?transport=tcp"}, "user", "pa:ss"},
       {"turn://user:pa%3Ass@turn.example.org:3478?transport=udp",
        "turns://user:pa%3Ass@turn.example.org:5349?transport=tcp"}},
      {{{"turn:turn.example.org:3478"}, std::nullopt, std::nullopt}, {"turn://turn.example.org:3478"}},
      {{{"turn:turn.example.org:3478"}, "user", std::nullopt}, {"turn://user@turn.example.org:3478"}},
      {{{"turn:[bad"}, "u", "p"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server.urls.front());
    EXPECT_EQ(traits::turn_urls(c.server), c.expected);
  }
}

TEST(TurnUrls, CredentialIsMaskedInRenderings) {
  WebRTCState state;
  state.ice_servers.push_back({{"turn:h:3478"}, "user", "secret-credential"});
  EXPECT_EQ(render(state).find("secret-credential"), std::string::npos);
  EXPECT_NE(render(state).find("user"), std::string::npos);
}

constexpr const char* kSdp =
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-ufrag:abcd\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 97\r\nc=IN IP4 0.0.0.0\r\na=mid\r\na=mid:a0\r\na=rtpmap:97 OPUS/48000/2\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:d1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 101\r\nc=IN IP4 0.0.0.0\r\na=mid:v2\r\na=rtpmap:101 VP8/90000\r\n";

TEST(Session, FromReplyReadsMidsKindsAndIndexes) {
  auto answer = parse_description(kSdp, GST_WEBRTC_SDP_TYPE_ANSWER);
  ASSERT_TRUE(answer.has_value());
  GstStructure* reply = gst_structure_new("reply", "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, answer->get(), nullptr);
  auto session = Session::from_reply(reply);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->sdp_type, GST_WEBRTC_SDP_TYPE_ANSWER);
  // The application m-line adds nothing but is counted; the valueless mid is passed over.
  EXPECT_EQ(session->medias, (std::vector<SessionMedia>{{"a0", GST_WEBRTC_KIND_AUDIO, 0}, {"v2", GST_WEBRTC_KIND_VIDEO, 2}}));
  EXPECT_EQ(ice_ufrag(session->sdp), std::optional<std::string>("abcd"));

  // Both present: the offer wins.
  auto offer = parse_description(kSdp, GST_WEBRTC_SDP_TYPE_OFFER);
  gst_structure_set(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, offer->get(), nullptr);
  EXPECT_EQ(Session::from_reply(reply)->sdp_type, GST_WEBRTC_SDP_TYPE_OFFER);
  gst_structure_free(reply);

  GstStructure* empty = gst_structure_new_empty("reply");
  auto none = Session::from_reply(empty);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().inner().message, "Failed to get offer or answer description");
  gst_structure_free(empty);
}

TEST(Session, OversizedSdpIsRefused) {
  EXPECT_FALSE(parse_description(std::string(kMaxSdpBytes + 1, 'x'), GST_WEBRTC_SDP_TYPE_OFFER).has_value());
}

TEST(Reattachment, DelaysDoubleUpTo40Seconds) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> table{
      {0, 2500}, {1, 5000}, {2, 10000}, {3, 20000}, {4, 40000}, {5, 40000}, {31, 40000}, {4000000000u, 40000}};
  for (auto [attempts, delay] : table) EXPECT_EQ(reattachment_delay_ms(attempts), delay) << attempts;
}

struct ManualWall {
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  WallClock clock() const {
    return [n = now] { return std::optional<std::uint64_t>(n->load()); };
  }
};

TEST(IceRestart, ScheduledOnDisconnectAndSentOnlyWhenConnected) {
  ManualWall wall;
  PeerConnection pc("webrtc_publisher", "pc-1", nullptr, {}, false, wall.clock());
  EXPECT_EQ(pc.schedule_ice_restart(PeerConnectionState::Connected), PeerConnectionState::Connected);
  EXPECT_EQ(pc.schedule_ice_restart(PeerConnectionState::Connected), std::nullopt);
  EXPECT_EQ(pc.schedule_ice_restart(PeerConnectionState::Disconnected), PeerConnectionState::Disconnected);
  EXPECT_EQ(pc.restart_due_ms(), 1'000'000u + kIceRestartWindowMs);
  // Without a connected socket the check clears the restart.
  *wall.now += 100;
  pc.check_ice_restart();
  EXPECT_EQ(pc.restart_due_ms(), 0u);
  // Another state cancels a scheduled one; negotiating never schedules.
  EXPECT_TRUE(pc.schedule_ice_restart(PeerConnectionState::Connected));
  pc.set_negotiating(true);
  EXPECT_TRUE(pc.schedule_ice_restart(PeerConnectionState::Disconnected));
  EXPECT_EQ(pc.restart_due_ms(), 0u);
}

TEST(IceCandidates, NeedASessionAndAnIndex) {
  ManualWall wall;
  PeerConnection pc("webrtc_publisher", "pc-1", nullptr, {}, false, wall.clock());
  EXPECT_EQ(pc.on_ice_candidate(0, "candidate:1").error().inner().message,
            "Session not found when processing ICE candidate");
  auto desc = parse_description(kSdp, GST_WEBRTC_SDP_TYPE_OFFER);
  pc.session() = Session::from_description(desc->get());
  EXPECT_EQ(pc.on_ice_candidate(std::nullopt, "c").error().inner().message, "Failed to get m_line_index");
  EXPECT_EQ(pc.on_ice_candidate(1, "c").error().inner().message, "Failed to get mid from m_line_index");
  EXPECT_TRUE(pc.on_ice_candidate(2, "c").has_value());
  EXPECT_TRUE(pc.on_ice_candidate(7, std::nullopt).has_value());  // end of candidates
}

TEST(EventQueue, LateSenderLogsOnceAndOrderIsKept) {
  platform::log::ScopedCapture capture;
  WebrtcEventSender late;
  {
    WebrtcEventChannel channel("webrtc_publisher");
    auto sender = channel.sender();
    sender.send(event::LocalDescriptionSet{});
    sender.send(event::IceCandidate{"c", 0});
    auto first = channel.try_receive();
    auto second = channel.try_receive();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(std::holds_alternative<event::LocalDescriptionSet>(*first));
    EXPECT_TRUE(std::holds_alternative<event::IceCandidate>(*second));
    late = channel.sender();
  }
  late.send(event::IceCandidate{"c", 0});
  int lines = 0;
  for (const auto& r : capture.records()) lines += r.message == "WebRTC event sender is no longer available";
  EXPECT_EQ(lines, 1);
}

TEST(EventQueue, ErrorTexts) {
  EXPECT_EQ(debug_text(IceCandidateError{}), "IceCandidateError");
  EXPECT_EQ(debug_text(OfferCreationFailed{}), "OfferCreationFailed(None)");
  EXPECT_EQ(debug_text(TrackCreationError{"s1"}), "TrackCreationError { stream_id: Some(\"s1\") }");
}

TEST(ChannelNames, PeerIdsAreCheckedAndMatchTheRemoteSource) {
  EXPECT_EQ(SubscriberTrack::channel_name(GST_WEBRTC_KIND_AUDIO, "c2", "s1"), "webrtc_subscriber::audio::c2::s1");
  for (const char* bad : {"", "a::b", "a/b", "x y"}) EXPECT_FALSE(valid_channel_component(bad)) << bad;
  EXPECT_FALSE(valid_channel_component(std::string(65, 'a')));
  EXPECT_TRUE(valid_channel_component("Client_1-x"));
}

TEST(MessageCache, KeepsOneEntryPerStreamAndMediumInCachedOrder) {
  MessageCache cache;
  PublisherResources v1;
  v1.stream_id = "s1";
  v1.key.name = "v1";
  v1.video = std::make_shared<PublisherVideoResources>(PublisherVideoResources{{"p", nullptr}, "ch"});
  PublisherResources v2 = v1;
  v2.key.name = "v2";
  PublisherResources other = v1;
  other.stream_id = "s2";
  other.key.name = "other";
  cache.insert(v1);
  cache.insert(other);
  cache.insert(v2);  // replaces v1
  auto entries = cache.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key.name, "other");
  EXPECT_EQ(entries[1].key.name, "v2");
  cache.remove_stream("s1");
  ASSERT_EQ(cache.entries().size(), 1u);
  EXPECT_EQ(cache.entries()[0].key.name, "other");
}

// The socket's client reaches for a closed loopback port: running, never connected.
TEST(SoftClose, ClosesOnlyAfterMoreThan30Seconds) {
  platform::runtime::Runtime rt(platform::runtime::Runtime::Options{.workers = 1, .name = "webrtc-logic"});
  rt.start();
  ManualWall wall;
  WebrtcSocket socket("key", "me", shared_lib::ws::ServiceEndpoint{"https://127.0.0.1:9", std::nullopt}, std::nullopt,
                      wall.clock());
  EXPECT_EQ(socket.update_clients({"guest"}, {}).error().inner().message,
            "Cannot start webrtc socket. Studio ID is not set.");
  EXPECT_EQ(socket.guests(), (std::set<std::string>{"guest"}));
  socket.configure("studio", [] { return shared_lib::Result<std::string>(std::string("t")); }, rt.executor());
  ASSERT_TRUE(socket.update_clients({"me", "guest"}, {}).has_value());
  ASSERT_TRUE(socket.is_running());
  ASSERT_TRUE(socket.update_clients({"me"}, {"guest"}).has_value());
  ASSERT_TRUE(socket.close_timer_started_at());
  *wall.now += 30000;
  EXPECT_FALSE(socket.check_close_timer());
  *wall.now += 1;
  EXPECT_TRUE(socket.check_close_timer());
  EXPECT_FALSE(socket.is_running());
  rt.stop();
}

}  // namespace
