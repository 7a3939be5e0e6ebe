// The SFU messages: golden writes of the outbound set, reader tables of the inbound set and its
// records, and the masked TURN credential.
#include <gtest/gtest.h>

#include <string>

#include "platform/json/testing.hpp"
#include "shared_lib/utils/debug_described.hpp"
#include "shared_lib/ws/sfu.hpp"

namespace sfu = shared_lib::ws::sfu;
using platform::json::testing::content_outcome;
using platform::json::testing::read_content;

namespace {
// The index, not the record type, picks the alternative: kReattach, kIceRestart and
// kIceCandidatesEnded each carry a PeerIdMessage, so the type alone could not tell them apart. The
// record is taken by value and moved into place.
template <std::size_t I, class R>
sfu::OutgoingSFUMessage out(R record) {
  sfu::OutgoingSFUMessage m{};
  m.value.emplace<I>(std::move(record));
  return m;
}
// A complete track object, spliced as text into the larger documents of the body table. It must
// stay valid by itself, or the rows that use it would fail on the track before reaching the error
// they expect.
const std::string kTrack =
    R"({"enabled":true,"id":"t1","kind":"video","publisherMid":"0","publisherClientId":"c1","sourceType":"screen","streamId":"s1"})";
}  // namespace

// Each message is compared with its whole text, so the order of the members, the variant's type
// name and the way an empty optional is written are all fixed here.
TEST(OutgoingSfu, GoldenWrites) {
  using namespace sfu::outgoing;
  struct Case {
    sfu::OutgoingSFUMessage message;
    std::string text;
  };
  // The two iceCandidate rows separate zero from empty: an sdpMLineIndex of 0u is written as 0,
  // and std::nullopt as null with the member kept. In the offer with no tracks, the input holds a
  // real carriage return and line feed, while the raw string expects their backslash escapes.
  const Case cases[] = {
      {out<kSetSubscribed>(sfu::SetSubscribedMessage{"t1", true}),
       R"({"type":"setSubscribed","data":{"id":"t1","subscribed":true}})"},
      {out<kUpdateTrack>(sfu::UpdateTrackMessage{false, "t1"}),
       R"({"type":"updateTrack","data":{"enabled":false,"id":"t1"}})"},
      {out<kReattach>(sfu::PeerIdMessage{"p1"}), R"({"type":"reattach","data":{"peerConnectionId":"p1"}})"},
      {out<kIceRestart>(sfu::PeerIdMessage{"p1"}), R"({"type":"iceRestart","data":{"peerConnectionId":"p1"}})"},
      {out<kIceCandidatesEnded>(sfu::PeerIdMessage{"p1"}),
       R"({"type":"iceCandidatesEnded","data":{"peerConnectionId":"p1"}})"},
      {out<kIceCandidate>(sfu::IceCandidateMessage{"c1", "0", 0u, "p1"}),
       R"({"type":"iceCandidate","data":{"candidate":"c1","sdpMid":"0","sdpMLineIndex":0,"peerConnectionId":"p1"}})"},
      {out<kIceCandidate>(sfu::IceCandidateMessage{"c1", "0", std::nullopt, "p1"}),
       R"({"type":"iceCandidate","data":{"candidate":"c1","sdpMid":"0","sdpMLineIndex":null,"peerConnectionId":"p1"}})"},
      {out<kOffer>(sfu::OfferMessage{{sfu::JsepType::Offer, "d1"}, "p1",
                                     {{true, "t1", "video", "0", sfu::MediaStreamSourceType::Devices, "s1"}}}),
       R"({"type":"offer","data":{"jsep":{"type":"offer","sdp":"d1"},"peerConnectionId":"p1","tracks":[{"enabled":true,"id":"t1","kind":"video","publisherMid":"0","sourceType":"devices","streamId":"s1"}]}})"},
      {out<kOffer>(sfu::OfferMessage{{sfu::JsepType::Offer, "v=0\r\n"}, "p1", {}}),
       R"({"type":"offer","data":{"jsep":{"type":"offer","sdp":"v=0\r\n"},"peerConnectionId":"p1","tracks":[]}})"},
      {out<kAnswer>(sfu::AnswerMessage{{sfu::JsepType::Answer, "d"}, "p2"}),
       R"({"type":"answer","data":{"jsep":{"type":"answer","sdp":"d"},"peerConnectionId":"p2"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::json::to_text(c.message), c.text);
  // The names stand in the order of the enumerators' values, since the loop casts the index: 0
  // must write "devices" and 6 "internal". Reordering the enumeration breaks this even if its
  // names are unchanged.
  const char* names[] = {"devices", "application", "browser", "screen", "inboundWebrtc", "file", "internal"};
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(platform::json::to_text(static_cast<sfu::MediaStreamSourceType>(i)), std::string("\"") + names[i] + "\"");
  // A copy is independent.
  auto original = out<kSetSubscribed>(sfu::SetSubscribedMessage{"t1", true});
  auto copy = original;
  // The change goes through the copy's own alternative; storage shared between the two variants
  // would show up as "changed" in the original.
  std::get<kSetSubscribed>(copy.value).id = "changed";
  EXPECT_EQ(std::get<kSetSubscribed>(original.value).id, "t1");
}

TEST(IncomingSfu, BodyReaderTable) {
  struct Case {
    std::string text, expected;
  };
  // The rows cover data arriving before type, unknown members at both levels, and repeats found
  // even after a full type and data pair. The empty object lacks both members and reports type. In
  // the last joined row two good tracks precede one without an id, and that one fails the whole
  // list.
  const Case cases[] = {
      {R"({"data":{"peerConnectionId":"p"},"type":"detached"})", "ok"},
      {R"({"x":1,"type":"slowlink","y":[],"data":{"peerConnectionId":"p","z":null},"w":{}})", "ok"},
      {R"({"type":"slowlink"})", "missing field `data`"},
      {R"({"data":{"peerConnectionId":"p"}})", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"type":"slowlink","type":"slowlink","data":{"peerConnectionId":"p"}})", "duplicate field `type`"},
      {R"({"type":"slowlink","data":{"peerConnectionId":"p"},"data":{"peerConnectionId":"p"}})", "duplicate field `data`"},
      {R"({"type":"slowlink","data":{"peerConnectionId":"p"},"type":"slowlink"})", "duplicate field `type`"},
      {R"({"type":"SlowLink","data":{}})", "unknown variant `SlowLink`, expected one of `joined`, `iceServers`, `answer`, `offer`, `slowlink`, `trackUpdated`, `trackDeleted`, `detached`, `fatalError`"},
      {R"({"type":"trackUpdated","data":{"track":)" + kTrack + R"(,"track":)" + kTrack + "}}", "duplicate field `track`"},
      {R"({"type":"slowlink","data":{"peerConnectionId":null}})", "invalid type: null"},
      {R"({"type":"offer","data":null})", "invalid type: null"},
      {R"({"type":"offer","data":{}})", "missing field `jsep`"},
      {R"({"type":"fatalError","data":{"reason":"studioFull"}})", "ok"},
      {R"({"type":"fatalError","data":{"reason":"nope"}})", "unknown variant `nope`, expected `multipleSessions` or `studioFull`"},
      {R"({"type":"iceServers","data":{"iceServers":[]}})", "ok"},
      {R"({"type":"joined","data":{"subscriberTracks":[]}})", "ok"},
      {R"({"type":"joined","data":{"subscriberTracks":[)" + kTrack + "," + kTrack + R"(,{"enabled":true}]}})", "missing field `id`"},
      {"null", "invalid type: null"},
  };
  // Only the start of the outcome is compared, cut to the length of the expected text, so a row
  // may leave out the tail of a long message. The full outcome is printed on a mismatch.
  for (const auto& c : cases) {
    const std::string got = content_outcome<sfu::IncomingSFUMessage>(c.text);
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.text << " -> " << got;
  }
}

TEST(IncomingSfu, RecordReaderTable) {
  struct Case {
    std::string text, expected;
  };
  // The base text leaves its object open, and the edit goes in before the closing brace. An edit
  // must therefore be empty or begin with a comma; passing a second id member yields the duplicate
  // row.
  auto track = [](std::string edit) {
    std::string t = R"({"enabled":true,"id":"t1","kind":"other","publisherMid":"0","publisherClientId":"c1","sourceType":"screen","streamId":"s1")";
    return t + edit + "}";
  };
  // A bad value is reported ahead of members still missing: with enabled null, the outcome is the
  // invalid type although kind and others are absent. Source type names are case-sensitive, so
  // "Screen" and "inboundWebRTC" are both refused.
  const Case tracks[] = {
      {track(""), "ok"},
      {track(R"(,"subscribed":null,"extra":[1])"), "ok"},
      {R"({"enabled":null,"id":"t1"})", "invalid type: null"},
      {R"({"enabled":true,"id":7})", "invalid type: integer `7`"},
      {R"({"enabled":true,"id":"t1","kind":"k","publisherClientId":"c","sourceType":"screen","streamId":"s"})", "missing field `publisherMid`"},
      {track(R"(,"id":"t1")"), "duplicate field `id`"},
      {R"({"enabled":true,"id":"t1","kind":"other","publisherMid":"0","publisherClientId":"c1","sourceType":"Screen","streamId":"s1"})", "unknown variant `Screen`"},
      {R"({"enabled":true,"id":"t1","kind":"other","publisherMid":"0","publisherClientId":"c1","sourceType":"inboundWebRTC","streamId":"s1"})", "unknown variant `inboundWebRTC`"},
  };
  for (const auto& c : tracks) {
    const std::string got = content_outcome<sfu::TrackState>(c.text);
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.text << " -> " << got;
  }
  // An explicit null and an absent member read alike: subscribed is given as null, the other two
  // optionals are not given, and all three end up empty.
  auto read = read_content<sfu::TrackState>(track(R"(,"subscribed":null)"));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->subscribed.has_value());
  EXPECT_FALSE(read->subscriber_mid.has_value());
  EXPECT_FALSE(read->is_publisher_track_ready.has_value());
  EXPECT_EQ(read->source_type, sfu::MediaStreamSourceType::Screen);

  // A lone string is not accepted in place of a list of urls, though an empty list is. The
  // username may be null and the credential may be left out.
  const Case others[] = {
      {R"({"urls":[]})", "ok"},
      {R"({"urls":"turn:x"})", "invalid type: string \"turn:x\""},
      {R"({"urls":["a",1]})", "invalid type: integer `1`"},
      {R"({"urls":["a"],"username":null})", "ok"},
  };
  for (const auto& c : others) {
    const std::string got = content_outcome<sfu::IceServer>(c.text);
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.text << " -> " << got;
  }
  // Read with sdp first and written with type first: input order is free, output order is fixed.
  auto jsep = read_content<sfu::Jsep>(R"({"sdp":"d","type":"answer"})");
  ASSERT_TRUE(jsep);
  EXPECT_EQ(platform::json::to_text(*jsep), R"({"type":"answer","sdp":"d"})");
  EXPECT_NE(content_outcome<sfu::Jsep>(R"({"type":"pranswer","sdp":"d"})"), "ok");
}

TEST(IceServer, CredentialIsMaskedInRenderings) {
  sfu::IceServer server{{"turn:t.example:3478"}, "user", "very-secret"};
  sfu::IceServersMessage message{{server}};
  // The server is rendered both directly and nested inside a message, because the mask has to hold
  // when the record is reached through its container.
  for (const std::string& shown : {shared_lib::utils::debug::to_debug(server),
                                   shared_lib::utils::debug::to_debug(message, true)}) {
    EXPECT_EQ(shown.find("very-secret"), std::string::npos) << shown;
    // The field name and the mask must both appear; checking only that the secret is absent would
    // also pass if the credential were dropped from the rendering.
    EXPECT_NE(shown.find("credential"), std::string::npos) << shown;
    EXPECT_NE(shown.find("***"), std::string::npos) << shown;
  }
}
