// The incoming collaboration body with the studio's own document and edit-record readers.
#include <gtest/gtest.h>

#include <string>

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
