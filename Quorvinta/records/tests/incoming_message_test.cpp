// The collaboration bodies with the studio's own document and edit-record readers and writer.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Quorvinta/records/controller.hpp"
#include "Quorvinta/records/incoming_envelope.hpp"
#include "Quorvinta/records/incoming_message.hpp"
#include "Quorvinta/records/outgoing_message.hpp"
#include "platform/json/json.hpp"
#include "platform/json/testing.hpp"
#include "shared_lib/ws/config.hpp"

namespace rec = Quorvinta::records;
using platform::json::testing::content_outcome;
using platform::json::testing::read_content;

TEST(IncomingMessage, StudioRecordsAreReadByTheirOwnReaders) {
  using rec::IncomingMessage;
  EXPECT_EQ(content_outcome<IncomingMessage>(R"({"type":"studioState","data":{}})"),
            "missing field `banners`");
  const std::string bad_edit =
      content_outcome<IncomingMessage>(R"({"data":{"type":"noSuchEdit"},"type":"stateChanged"})");
  EXPECT_EQ(bad_edit.rfind("unknown variant `noSuchEdit`, expected one of ", 0), 0u) << bad_edit;
  auto chat = read_content<IncomingMessage>(
      R"({"type":"privateChatMessageCreated","data":{"clientId":"c","createdAt":1,)"
      R"("displayName":"A","id":"m","text":"hi"}})");
  ASSERT_TRUE(chat) << chat.error().message();
  EXPECT_EQ(std::get<rec::PrivateChatMessage>(chat->value).text, "hi");
}

// The collaboration link's received envelope: the body is read by the studio's own readers
// whatever the order of the envelope's keys; its failures name the body's fault.
TEST(IncomingEnvelope, CarriesTheCollaborationBody) {
  const std::string chat_body =
      R"({"type":"privateChatMessageCreated","data":{"clientId":"c","createdAt":1,)"
      R"("displayName":"A","id":"m","text":"hi"}})";
  for (const std::string& text : {R"({"kind":"msg","id":"e1","body":)" + chat_body + "}",
                                  R"({"body":)" + chat_body + R"(,"id":"e1","kind":"msg"})"}) {
    SCOPED_TRACE(text);
    auto read = shared_lib::ws::deserialize_incoming<rec::IncomingMessage>(text);
    ASSERT_TRUE(read) << read.error().message();
    const auto& msg = std::get<rec::IncomingEnvelope::Msg>(read->value);
    EXPECT_EQ(msg.id, "e1");
    EXPECT_EQ(std::get<rec::PrivateChatMessage>(msg.body.value).text, "hi");
  }
  auto ack = shared_lib::ws::deserialize_incoming<rec::IncomingMessage>(R"({"kind":"ack","id":"e2","success":false})");
  ASSERT_TRUE(ack) << ack.error().message();
  EXPECT_EQ(std::get<rec::IncomingEnvelope::Ack>(ack->value), (shared_lib::ws::IncomingAck{"e2", false}));

  auto bad = shared_lib::ws::deserialize_incoming<rec::IncomingMessage>(
      R"({"kind":"msg","id":"e3","body":{"type":"studioState","data":{}}})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("missing field `banners`"), std::string::npos) << bad.error().message();
}

// A key given twice is refused by the reader on every path by which outside text reaches one:
// a controller's message (its params included), the collaboration link's envelope and body,
// and a service's HTTP reply; each read as the program reads it.
TEST(IncomingText, AKeyGivenTwiceIsRefused) {
  auto controller = [](const std::string& text) {
    auto read = platform::json::from_text<rec::ControllerRequest>(text, rec::kControllerTextLimits);
    return read ? std::string("ok") : read.error().message();
  };
  auto collaboration = [](const std::string& text) {
    auto read = shared_lib::ws::deserialize_incoming<rec::IncomingMessage>(text);
    return read ? std::string("ok") : read.error().message();
  };
  auto reply = [](const std::string& text) {
    auto read = platform::json::from_text<shared_lib::ws::GetWebSocketTokenResponse>(text);
    return read ? std::string("ok") : read.error().message();
  };
  const std::string chat = R"("data":{"clientId":"c","createdAt":1,"displayName":"A","id":"m","text":"hi"})";
  const std::string chat_twice =
      R"("data":{"clientId":"c","createdAt":1,"displayName":"A","id":"m","id":"n","text":"hi"})";
  const std::string head = R"({"kind":"msg","id":"e1",)";
  const std::string head_twice = R"({"kind":"msg","id":"e1","id":"e2",)";
  const std::string body = R"("body":{"type":"privateChatMessageCreated",)";
  const struct {
    const char* path;
    std::function<std::string(const std::string&)> read;
    std::string text;
    std::string outcome;
  } cases[] = {
      {"controller", controller, R"({"action":"select_scene","params":{"scene_id":"s"}})", "ok"},
      {"controller", controller, R"({"action":"select_scene","action":"toggle_node"})", "duplicate field `action`"},
      {"controller", controller, R"({"action":"select_scene","params":{"scene_id":"s","scene_id":"t"}})",
       "duplicate field `scene_id`"},
      {"collaboration", collaboration, head + body + chat + "}}", "ok"},
      {"collaboration", collaboration, head_twice + body + chat + "}}", "duplicate field `id`"},
      {"collaboration", collaboration, head + body + chat_twice + "}}", "duplicate field `id`"},
      {"reply", reply, R"({"token":"t","clientId":"c"})", "ok"},
      {"reply", reply, R"({"token":"t","clientId":"c","token":"u"})", "duplicate field `token`"},
  };
  for (const auto& c : cases) {
    const std::string outcome = c.read(c.text);
    // The collaboration link's errors may carry the position of the envelope's fault.
    EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome)
        << c.path << ": " << c.text << " gave " << outcome;
  }
}

// Golden texts of the three outgoing bodies: "type" first, then "data"; the chat payload always
// carries its three keys in their order, also when empty.
TEST(OutgoingMessage, GoldenTexts) {
  namespace studio = shared_lib::studio;
  using rec::OutgoingMessage;
  const struct {
    OutgoingMessage message;
    std::string text;
  } cases[] = {
      {OutgoingMessage{studio::StateChange{studio::StateChange::RebalanceNodeSortOrder{"scene-1"}}},
       R"({"type":"appendStateChange","data":{"type":"rebalanceNodeSortOrder","parentSourceId":"scene-1"}})"},
      {OutgoingMessage{rec::CreatePrivateChatMessagePayload{"Ann", "m1", "hi \"there\""}},
       R"({"type":"createPrivateChatMessage","data":{"displayName":"Ann","id":"m1","text":"hi \"there\""}})"},
      {OutgoingMessage{rec::CreatePrivateChatMessagePayload{}},
       R"({"type":"createPrivateChatMessage","data":{"displayName":"","id":"","text":""}})"},
      {OutgoingMessage{rec::RemoteCommandMessage{"a", std::nullopt, rec::remote_command::Unmute{false, true}}},
       R"({"type":"remoteCommand","data":{"fromClientId":"a","toClientId":null,"command":{"type":"unmute","audio":false,"video":true}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::json::to_text(c.message), c.text);
    // What a peer would read back is the same record.
    auto back = read_content<OutgoingMessage>(c.text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.message);
  }
  // A chat payload renders its id only.
  const auto rendered = shared_lib::utils::debug::to_debug(rec::CreatePrivateChatMessagePayload{"Ann Secret", "m9", "psst"});
  EXPECT_EQ(rendered, R"(CreatePrivateChatMessagePayload { id: "m9", .. })");
}

// Cases of the incoming body not covered with stand-in records: the real edit record with data
// first, a remote command without addressee, and chat times beyond 2^53 kept exactly.
TEST(IncomingMessage, RealRecordsEdgeCases) {
  using rec::IncomingMessage;
  auto edit = read_content<IncomingMessage>(
      R"({"data":{"type":"rebalanceNodeSortOrder","parentSourceId":"p"},"type":"stateChanged"})");
  ASSERT_TRUE(edit) << edit.error().message();
  const auto& change = std::get<shared_lib::studio::StateChange>(edit->value);
  EXPECT_EQ(std::get<shared_lib::studio::StateChange::RebalanceNodeSortOrder>(change.value).parent_source_id, "p");

  auto command = read_content<IncomingMessage>(
      R"({"type":"remoteCommand","data":{"fromClientId":"a","command":{"type":"unmute","audio":true,"video":false},"extra":[1]}})");
  ASSERT_TRUE(command) << command.error().message();
  const auto& message = std::get<rec::RemoteCommandMessage>(command->value);
  EXPECT_EQ(message.to_client_id, std::nullopt);
  EXPECT_EQ(platform::json::to_text(message),
            R"({"fromClientId":"a","toClientId":null,"command":{"type":"unmute","audio":true,"video":false}})");

  auto chat = read_content<IncomingMessage>(
      R"({"type":"privateChatMessageCreated","data":{"clientId":"c","createdAt":18446744073709551615,)"
      R"("displayName":"A","id":"m","text":"t"}})");
  ASSERT_TRUE(chat) << chat.error().message();
  const auto& created = std::get<rec::PrivateChatMessage>(chat->value);
  EXPECT_EQ(created.created_at, 18446744073709551615u);
  EXPECT_EQ(platform::json::to_text(created),
            R"({"clientId":"c","createdAt":18446744073709551615,"displayName":"A","id":"m","text":"t"})");
  EXPECT_EQ(content_outcome<IncomingMessage>(R"({"type":"remoteCommand","data":{"fromClientId":"a","command":{"type":"mute","audio":true,"video":false}}})"),
            "unknown variant `mute`, expected `unmute`");
}
