// The incoming collaboration body with the studio's own document and edit-record readers.
#include <gtest/gtest.h>

#include <string>

#include "Quorvinta/records/incoming_envelope.hpp"
#include "Quorvinta/records/incoming_message.hpp"
#include "platform/json/json.hpp"
#include "platform/json/testing.hpp"

namespace rec = quorvinta::records;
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
