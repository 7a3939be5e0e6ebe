// The envelope in both directions, the SFU configuration and the token records.
#include <gtest/gtest.h>

#include <string>

#include "platform/json/testing.hpp"
#include "shared_lib/utils/debug_described.hpp"
#include "shared_lib/ws/client.hpp"
#include "shared_lib/ws/config.hpp"
#include "shared_lib/ws/envelope.hpp"
#include "shared_lib/ws/sfu.hpp"

namespace ws = shared_lib::ws;
namespace sfu = shared_lib::ws::sfu;
using platform::json::testing::outcome;

namespace {
// Flattens a parse into one string, "ok" on success or the error's text, so that accepted and
// refused texts can share one table.
std::string incoming_outcome(std::string_view text) {
  return outcome(ws::deserialize_incoming<sfu::IncomingSFUMessage>(text));
}
// Spliced into larger JSON texts by plain concatenation, so it has to stay a complete JSON object
// on its own.
const std::string kBody = R"({"type":"slowlink","data":{"peerConnectionId":"p1"}})";
}  // namespace

TEST(Envelope, WritesCompactMembersInOrder) {
  sfu::OutgoingSFUMessage restart{};
  // The alternative is picked by index, not by type, which keeps working even where two message
  // kinds carry the same payload type.
  restart.value.emplace<sfu::outgoing::kIceRestart>(sfu::PeerIdMessage{"p1"});
  EXPECT_EQ(ws::serialize(ws::Outgoing<sfu::OutgoingSFUMessage>{ws::Message<sfu::OutgoingSFUMessage>{"m2", restart}}),
            R"({"kind":"msg","id":"m2","body":{"type":"iceRestart","data":{"peerConnectionId":"p1"}}})");
  EXPECT_EQ(ws::serialize(ws::Outgoing<sfu::OutgoingSFUMessage>{ws::OutgoingAck{"m1"}}),
            R"({"kind":"ack","id":"m1"})");
  EXPECT_EQ(ws::serialize(ws::Outgoing<sfu::OutgoingSFUMessage>{ws::OutgoingAck{"a\"b\\c\nd\x01"}}),
            R"({"kind":"ack","id":"a\"b\\c\nd\u0001"})");
}

TEST(Envelope, ReadsTable) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Rows with `kind` last show that the reader cannot rely on seeing it first, and the `extra`
  // rows that unknown members are skipped even when nested. With several members missing one is
  // named: {"kind":"ack"} lacks both `id` and `success`, and `id` is reported.
  const Case cases[] = {
      {R"({"id":"m1","success":true,"kind":"ack"})", "ok"},
      {R"({"kind":"ack","id":"m1","success":false,"extra":{"x":[1,null]}})", "ok"},
      {R"({"kind":"msg","id":"m2","extra":[1,2],"body":)" + kBody + "}", "ok"},
      {R"({"body":)" + kBody + R"(,"id":"m2","kind":"msg"})", "ok"},
      {"  {\"kind\":\"ack\",\"id\":\"m1\",\"success\":true} \r\n\t", "ok"},
      {R"({"kind":"ack","id":"m1"})", "missing field `success`"},
      {R"({"kind":"ack"})", "missing field `id`"},
      {R"({"kind":"msg","id":"m2"})", "missing field `body`"},
      {R"({"id":"m1","success":true})", "missing field `kind`"},
      {R"({"kind":"Ack","id":"m1","success":true})", "unknown variant `Ack`, expected `ack` or `msg`"},
      {R"({"kind":"ack","kind":"ack","id":"m1","success":true})", "duplicate field `kind`"},
      {R"({"kind":"ack","id":"m1","id":"m1","success":true})", "duplicate field `id`"},
      {R"({"kind":"ack","id":7,"success":true})", "invalid type: integer `7`, expected a string"},
      {R"({"kind":"ack","id":"m1","success":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"kind":"msg","id":"m2","body":{"type":"slowlink"}})", "missing field `data`"},
      {R"({"kind":"msg","id":"m2","body":{"type":"iceRestart","data":{}}})", "unknown variant `iceRestart`"},
  };
  for (const auto& c : cases) {
    const std::string got = incoming_outcome(c.text);
    // Only the start is compared, so an error may go on with more detail. For "missing field `id`"
    // the first 18 characters count; a shorter result stays whole and fails the comparison.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.text << " -> " << got;
  }
  // Texts that are not one envelope: errors with positions, whatever their wording.
  for (std::string_view text : {"", "nope", R"({"kind":"ack","id":"m1","success":true}{})", "null", "\"ack\""}) {
    EXPECT_NE(incoming_outcome(text), "ok") << text;
  }
}

TEST(Envelope, ReadsValuesBack) {
  // In this raw string the backslashes are JSON escapes for the parser to undo. The literal
  // compared below uses C++ escapes, so it holds the real quote, backslash and newline.
  auto ack = ws::deserialize_incoming<sfu::IncomingSFUMessage>(R"({"success":false,"id":"a\"b\\c\nd","kind":"ack"})");
  ASSERT_TRUE(ack) << ack.error().message();
  EXPECT_EQ(std::get<ws::IncomingAck>(ack->value), (ws::IncomingAck{"a\"b\\c\nd", false}));
  auto msg = ws::deserialize_incoming<sfu::IncomingSFUMessage>(R"({"kind":"msg","id":"m2","body":)" + kBody + "}");
  ASSERT_TRUE(msg) << msg.error().message();
  const auto& m = std::get<ws::Message<sfu::IncomingSFUMessage>>(msg->value);
  EXPECT_EQ(m.id, "m2");
  // Checked first because std::get on another alternative would throw instead of reporting a plain
  // mismatch.
  ASSERT_EQ(m.body.value.index(), sfu::incoming::kSlowlink);
  EXPECT_EQ(std::get<sfu::incoming::kSlowlink>(m.body.value).peer_connection_id, "p1");
}

TEST(SfuConfig, ValuesAndTokenRecords) {
  const ws::ServiceEndpoint endpoint{"https://example.test:8443", std::nullopt};
  const auto a = ws::sfu_config(endpoint);
  EXPECT_EQ(a, ws::sfu_config(endpoint));
  EXPECT_EQ(a.name, "SFU");
  // The scheme turns from https to wss while host and port are kept, and the socket path is
  // appended.
  EXPECT_EQ(a.url, "wss://example.test:8443/ws/sfu");
  EXPECT_EQ(a.ping_interval, 10000u);
  EXPECT_EQ(a.heartbeat_timeout, 25000u);
  EXPECT_EQ(a.ack_timeout, 10000u);
  EXPECT_EQ(a.reconnect_base, 500u);
  EXPECT_EQ(a.reconnect_max, 30000u);
  EXPECT_EQ(endpoint.token_url(), "https://example.test:8443/api/ws_token");
  EXPECT_EQ(endpoint.host(), "example.test:8443");
  // Without a port the bare name is left, and the trailing slash of the base URL is not part of
  // it.
  EXPECT_EQ((ws::ServiceEndpoint{"https://example.test/", std::nullopt}.host()), "example.test");

  // Three values go in and four members come out: `resourceType` is supplied by the record itself.
  // It equals `resourceId` here only because the test passes "studio" as the id.
  EXPECT_EQ(platform::json::to_text(ws::WsTokenRequest{"key", "salt", "studio"}),
            R"({"clientIdPrivateKey":"key","clientSessionIdSalt":"salt","resourceId":"studio","resourceType":"studio"})");
  using R = ws::GetWebSocketTokenResponse;
  struct Case {
    std::string text, expected;
  };
  // An empty object names `token`, the first of the two missing members. A null counts as a wrong
  // type, not as an absent member.
  const Case cases[] = {
      {R"({"clientId":"c","token":"t"})", "ok"},
      {R"({"token":"t","clientId":"c","more":[{}]})", "ok"},
      {R"({"token":"t"})", "missing field `clientId`"},
      {R"({})", "missing field `token`"},
      {R"({"token":null,"clientId":"c"})", "invalid type: null"},
      {R"({"token":"t","token":"t","clientId":"c"})", "duplicate field `token`"},
  };
  for (const auto& c : cases) {
    const std::string got = platform::json::testing::text_outcome<R>(c.text);
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.text << " -> " << got;
  }
  EXPECT_NE(platform::json::testing::text_outcome<R>(R"({"token":"t","clientId":"c"} x)"), "ok");
  EXPECT_NE(platform::json::testing::text_outcome<R>(""), "ok");
  // Credentials never reach a rendering.
  const std::string shown = shared_lib::utils::debug::to_debug(R{"secret-token", "c1"});
  EXPECT_EQ(shown.find("secret-token"), std::string::npos) << shown;
  // The client id must still show; otherwise an empty rendering would pass the check above.
  EXPECT_NE(shown.find("c1"), std::string::npos) << shown;
  const std::string request = shared_lib::utils::debug::to_debug(ws::WsTokenRequest{"private-key", "s", "r"});
  EXPECT_EQ(request.find("private-key"), std::string::npos) << request;
}

TEST(SocketUrl, EncodesStudioIdAndToken) {
  // Letters, digits and - _ . ~ need no escaping in a URL, so this token passes through unchanged.
  EXPECT_EQ(ws::socket_url("wss://h/ws/sfu", "studio1", "tok-1_2.3~"), "wss://h/ws/sfu/studio1?token=tok-1_2.3~");
  // A raw slash would split the id into two path segments and a raw & would end the token
  // parameter. The space becomes %20, not a plus sign.
  EXPECT_EQ(ws::socket_url("wss://h/ws/sfu", "a/b", "x&y z"), "wss://h/ws/sfu/a%2Fb?token=x%26y%20z");
}
