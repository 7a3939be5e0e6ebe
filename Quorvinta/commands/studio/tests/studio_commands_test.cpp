// Opening a studio, private chat and removing a participant, as the pages invoke them.
#include <gtest/gtest.h>

#include "media_fixture.hpp"
#include "platform/log/capture.hpp"
#include "shared_lib/studio/studio_event.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

// The command answers through the reply's optional text rather than its value, and the test holds
// that text against the document as it stands after each call.
TEST(StudioCommands, GetStudioStateAnswersTheStudioMessageText) {
  StudioHarness h(media_options());
  const Reply reply = h.invoke("get_studio_state", R"({"id":"studio-1"})");
  ASSERT_TRUE(reply.ok) << platform::shell::reply_json(reply);
  // The optional is dereferenced from here on, so an answer without text must end the test at this
  // point.
  ASSERT_TRUE(reply.text.has_value());
  // The same text the "studio_event" carries, written from the document the link joined.
  EXPECT_EQ(*reply.text, sl::studio_state_message_text(h.document()));
  auto parsed = platform::json::Value::parse(*reply.text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["type"], platform::json::Value("studioState"));
  // Reading the state is free of side effects: no event to the pages, no engine message and no
  // record for the other clients.
  EXPECT_EQ(h.trace_text(), "");
  EXPECT_TRUE(h.records().empty());
  // Every call joins again (the studio already joined: at once) and reads the document anew.
  ASSERT_TRUE(h.invoke("add_banner", R"({"content":"Hello","bannerType":"banner"})").ok);
  const Reply again = h.invoke("get_studio_state", R"({"id":"studio-1"})");
  ASSERT_TRUE(again.ok && again.text.has_value()) << platform::shell::reply_json(again);
  EXPECT_EQ(*again.text, sl::studio_state_message_text(h.document()));
  // The added banner must show in the text. Without this check, the comparison above could pass on
  // a document that had not changed between the two calls.
  EXPECT_NE(*again.text, *reply.text);
}

TEST(StudioCommands, RefusalsOfTheStudioCommands) {
  struct Row {
    const char* what;
    const char* command;
    const char* body;
    Expected expected;
  };
  // The refused id travels in the error. The row for an empty studio id builds its error without
  // one, while the chat row with an empty id expects the empty string to be named.
  const auto bad_studio = [](const char* id) {
    return generic_error(ErrorCode::InvalidType, "Invalid studio id", id);
  };
  const Row rows[] = {
      {"a studio id with a slash", "get_studio_state", R"({"id":"../studio"})",
       {.reply = bad_studio("../studio"), .unchanged = true}},
      {"an empty studio id", "get_studio_state", R"({"id":""})",
       {.reply = generic_error(ErrorCode::InvalidType, "Invalid studio id"), .unchanged = true}},
      {"a studio id of 65 characters", "get_studio_state", R"({"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
       {.reply = bad_studio("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), .unchanged = true}},
      {"no studio id", "get_studio_state", R"({})",
       {.refusal = "invalid args `id` for command `get_studio_state`", .unchanged = true}},
      {"a chat message without an id", "create_private_chat_message",
       R"({"payload":{"displayName":"Ann","text":"hi"}})",
       {.refusal = "invalid args `payload` for command `create_private_chat_message`", .unchanged = true}},
      {"a chat message with an empty id", "create_private_chat_message",
       R"({"payload":{"displayName":"Ann","id":"","text":"hi"}})",
       {.reply = generic_error(ErrorCode::InvalidType, "Invalid id", ""), .unchanged = true}},
      {"a client id of 257 bytes", "remove_client", nullptr,
       {.reply = generic_error(ErrorCode::InvalidType, "Invalid id", std::string(256, 'c')), .unchanged = true}},
  };
  // Each row gets a fresh harness, so a change that slipped through in one row cannot disturb the
  // document text the next one compares with.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    StudioHarness h(media_options());
    const std::string before = document_json(h.document());
    // A row with a null body gets one built here, as its id is too long to write out: 7 characters
    // of opening, 257 of the letter c and 2 of closing make 266 bytes.
    const std::string body = row.body ? row.body : R"({"id":")" + std::string(257, 'c') + R"("})";
    const Reply reply = h.invoke(row.command, body);
    expect_outcome(h, reply, row.expected, before);
    // This also covers chat messages, which go over the link without being edit records.
    EXPECT_TRUE(h.sent_messages().empty());
  }
}

TEST(StudioCommands, BeforeTheStateIsManagedNothingRuns) {
  HarnessOptions options = media_options();
  options.manage = false;
  StudioHarness h(std::move(options));
  for (const char* command : {"get_studio_state", "remove_client", "create_private_chat_message"}) {
    // The same body serves all three commands, although the chat command expects a payload. Its
    // answer is still the state text, so the state is asked for before the arguments are judged.
    const Reply reply = h.invoke(command, R"({"id":"studio-1"})");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, platform::json::Value(platform::shell::state_not_managed(command)));
  }
  EXPECT_TRUE(h.sent_messages().empty());
}

TEST(StudioCommands, ChatAndRemovalOnlyGoToTheLink) {
  // The filter and the capture stand before the harness, so debug lines written from its start
  // onwards are caught too and the search at the end covers them.
  platform::log::ScopedFilter debug("debug");
  platform::log::ScopedCapture capture;
  StudioHarness h(media_options());
  // The guest is put straight into the document. The trace checked below holds only the events of
  // the two removals, so this edit must not add one.
  h.edit([](sl::StudioState& doc) {
    sl::Client guest;
    guest.id = "guest", guest.key = "k", guest.display_name = "Guest";
    doc.insert_client("guest", guest);
  });
  // The expected document is copied after the guest is added and before any command runs, so the
  // only difference allowed at the end is the missing guest.
  sl::StudioState without_guest = h.document();
  without_guest.clients.erase("guest");
  Reply chat = h.invoke("create_private_chat_message",
                        R"({"payload":{"displayName":"Ann","id":"m1","text":"private-chat-x","extra":true}})");
  ASSERT_TRUE(chat.ok) << chat.value.dump();
  Reply removal = h.invoke("remove_client", R"({"id":"guest"})");
  ASSERT_TRUE(removal.ok) << removal.value.dump();
  // A client the document does not list is no error: the call succeeds, and its record and its
  // event go out as they do for the guest.
  Reply nobody = h.invoke("remove_client", R"({"id":"nobody"})");
  ASSERT_TRUE(nobody.ok) << nobody.value.dump();
  // Sending runs apart from the replies, so the test waits for both removal records before it
  // reads the sent messages. The chat message was invoked first and is expected at index 0.
  const auto records = h.wait_records(2);
  const auto sent = h.sent_messages();
  ASSERT_EQ(sent.size(), 3u);
  const auto* payload = std::get_if<Quorvinta::records::CreatePrivateChatMessagePayload>(&sent[0].value);
  ASSERT_NE(payload, nullptr);
  // The unknown "extra" field is dropped: only the three known fields arrive. The outer
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*payload, (Quorvinta::records::CreatePrivateChatMessagePayload{"Ann", "m1", "private-chat-x"}));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], S{S::RemoveClient{"guest"}});
  EXPECT_EQ(records[1], S{S::RemoveClient{"nobody"}});
  // The removal is made here as on the peers: the document lists the guest no more, and the
  // pages hear of each removal.
  EXPECT_EQ(document_json(h.document()), document_json(without_guest));
  // Two removals give two events, both emitted under the write hold; the chat message gives none,
  // so the pages hear nothing of it from here.
  EXPECT_EQ(h.trace_text(), "event@W event@W");
  for (const auto& record : capture.records())
    EXPECT_EQ(record.message.find("private-chat-x"), std::string::npos) << record.target << ": " << record.message;
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
