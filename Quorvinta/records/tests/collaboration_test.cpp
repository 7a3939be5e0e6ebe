// Remote commands (both flavours), chat messages and the incoming collaboration body.
#include <gtest/gtest.h>

#include <string>

#include "Quorvinta/records/collaboration.hpp"
#include "platform/json/json.hpp"
#include "platform/json/testing.hpp"

namespace pj = platform::json;
namespace rec = Quorvinta::records;
using platform::json::testing::content_outcome;
using platform::json::testing::read_content;
using platform::json::testing::value_outcome;

namespace {

// One input taken along both reading paths, with the whole outcome expected from each: "ok" or the
// exact error message. The two columns part in two situations only: where the tag is a number, and
// where a key is repeated.
struct Case {
  std::string json;
  std::string value;    // from a value tree (send_remote_command)
  std::string content;  // from buffered content (inside a remote-command message)
};

// Stand-ins for the studio document and the edit record, which the studio records describe.
struct FakeStudio {
  std::string id;
  bool operator==(const FakeStudio&) const = default;
};
struct FakeChange {
  std::string node_id;
  bool operator==(const FakeChange&) const = default;
};

namespace json_forms {
using namespace pj::describe;

// The descriptions sit in a nested namespace so that the names of pj::describe do not spill into
// the tests. The using-declaration after that namespace puts the overloads beside the fake types,
// where argument-dependent lookup through type_tag can find them.
constexpr auto json_description(pj::type_tag<FakeStudio>) {
  return record<FakeStudio>("StudioState", field("id", &FakeStudio::id));
}

// The JSON key is nodeId while the member is node_id, so {"nodeId":"n"} fills node_id with "n".
constexpr auto json_description(pj::type_tag<FakeChange>) {
  return record<FakeChange>("StateChange", field("nodeId", &FakeChange::node_id));
}
}  // namespace json_forms
using json_forms::json_description;

using Incoming = rec::BasicIncomingMessage<FakeStudio, FakeChange>;

}  // namespace

TEST(RemoteCommand, ValueAndContentFlavours) {
  // In the array form the tag comes first and the fields follow by position. The reported length
  // leaves the tag out: ["unmute",true] is length 1 and ["unmute",true,false,true] is length 3. A
  // numeric tag counts as a variant index in buffered content only, so 0 selects unmute there and
  // 1 is out of range, while a value tree refuses both as the wrong type. The repeated audio key
  // fails in the value flavour while the text is still being parsed, hence the "parse:" prefix and
  // a position: column 43 is the last character of the second value, false.
  const Case cases[] = {
      {R"({"type":"unmute","audio":true,"video":false,"extra":1})", "ok", "ok"},
      {R"({"audio":true,"video":false,"type":"unmute"})", "ok", "ok"},
      {R"(["unmute",true,false])", "ok", "ok"},
      {R"({"type":0,"audio":true,"video":true})",
       "invalid type: integer `0`, expected variant identifier", "ok"},
      {R"({"type":1,"audio":true,"video":true})",
       "invalid type: integer `1`, expected variant identifier",
       "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {R"({"type":"mute","audio":true,"video":true})",
       "unknown variant `mute`, expected `unmute`", "unknown variant `mute`, expected `unmute`"},
      {R"({"audio":true,"video":true})", "missing field `type`", "missing field `type`"},
      {R"({"type":"unmute","audio":true})", "missing field `video`", "missing field `video`"},
      {R"(["unmute",true])",
       "invalid length 1, expected struct variant RemoteCommand::Unmute with 2 elements",
       "invalid length 1, expected struct variant RemoteCommand::Unmute with 2 elements"},
      {R"(["unmute",true,false,true])", "invalid length 3, expected 2 elements in sequence",
       "invalid length 3, expected 2 elements in sequence"},
      {R"([])", "missing field `type`", "missing field `type`"},
      {R"("unmute")", "invalid type: string \"unmute\", expected internally tagged enum RemoteCommand",
       "invalid type: string \"unmute\", expected internally tagged enum RemoteCommand"},
      // A key given twice is refused in both flavours.
      {R"({"type":"unmute","audio":true,"audio":false,"video":true})",
       "parse: duplicate field `audio` at line 1 column 43", "duplicate field `audio`"},
      {R"({"type":"unmute","audio":1,"video":true})",
       "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean"},
  };
  // The input is streamed into each failure, since the line number alone would not tell which row
  // broke.
  for (const auto& c : cases) {
    EXPECT_EQ(value_outcome<rec::RemoteCommand>(c.json), c.value) << c.json;
    EXPECT_EQ(content_outcome<rec::RemoteCommand>(c.json), c.content) << c.json;
  }
  // An "ok" outcome does not show where the elements went. The two flags differ here, so swapping
  // audio and video would fail the comparison.
  auto cmd = read_content<rec::RemoteCommand>(R"(["unmute",true,false])");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(std::get<rec::remote_command::Unmute>(*cmd), (rec::remote_command::Unmute{true, false}));
}

TEST(RemoteCommand, SendRemoteCommandArgumentError) {
  // The only fault lies inside the command object, which has audio but no video. The null
  // toClientId beside it plays no part in the error.
  auto args = pj::Value::parse(R"({"command":{"type":"unmute","audio":true},"toClientId":null})");
  ASSERT_TRUE(args);
  // The reader's own message is kept and prefixed with the argument and command names, so the
  // caller sees which argument was at fault as well as why.
  auto r = pj::read_argument<rec::RemoteCommand>("send_remote_command", "command", *args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid args `command` for command `send_remote_command`: missing field `video`");
}

TEST(CollaborationRecords, MessagesReadFromContent) {
  // A numeric tag works here because the command is read from buffered content; 0 is the index of
  // unmute. The toClientId key is left out altogether, which reads as no addressee and not as an
  // error.
  auto m = read_content<rec::RemoteCommandMessage>(
      R"({"fromClientId":"a","command":{"type":0,"audio":false,"video":true}})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->to_client_id, std::nullopt);
  EXPECT_EQ(std::get<0>(m->command).video, true);
  // By position "a" is the sender and null the absent addressee, so the command is what is
  // lacking. The array form reports this as a length, not as a missing field.
  EXPECT_EQ(content_outcome<rec::RemoteCommandMessage>(R"(["a",null])"),
            "invalid length 2, expected struct RemoteCommandMessage with 3 elements");

  // The positional order is clientId, createdAt, displayName, id, text. The time in milliseconds
  // is far above 4294967295, so a 32-bit field could not hold it.
  auto chat = read_content<rec::PrivateChatMessage>(R"(["c",1700000000000,"Ann","m1","hi"])");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->created_at, 1700000000000u);
  // -1 is an integer, so the refusal is about its value and not its type: the time is unsigned.
  EXPECT_EQ(content_outcome<rec::PrivateChatMessage>(
                R"({"clientId":"c","createdAt":-1,"displayName":"A","id":"m","text":"t"})"),
            "invalid value: integer `-1`, expected u64");
}

TEST(IncomingMessage, AdjacentlyTaggedBody) {
  // A single expected outcome is enough, as these bodies are read from buffered content only.
  struct Body {
    std::string json;
    std::string expected;
  };
  // The data may come before the tag that says how to read it, so it has to be held until the tag
  // is known. Tags are names or indexes from 0 to 3, and 1 selects stateChanged. When both keys
  // are absent, as in {"x":1}, the tag is the one reported. The array form is exactly tag and
  // data, and its length counts the tag, unlike that of a remote command: ["stateChanged"] is
  // length 1.
  const Body cases[] = {
      {R"({"type":"stateChanged","data":{"nodeId":"n"}})", "ok"},
      {R"({"data":{"nodeId":"n"},"type":"stateChanged"})", "ok"},
      {R"({"type":1,"data":{"nodeId":"n"}})", "ok"},
      {R"(["remoteCommand",{"fromClientId":"a","command":["unmute",true,true]}])", "ok"},
      {R"({"type":"stateChanged"})", "missing field `data`"},
      {R"({"data":{}})", "missing field `type`"},
      {R"({"x":1})", "missing field `type`"},
      {R"({"type":"stateChanged","data":{"nodeId":"n"},"type":"x"})", "duplicate field `type`"},
      {R"({"data":{"nodeId":"n"},"type":"stateChanged","data":1})", "duplicate field `data`"},
      {R"({"type":4,"data":{}})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"type":"chat","data":{}})",
       "unknown variant `chat`, expected one of `studioState`, `stateChanged`, "
       "`privateChatMessageCreated`, `remoteCommand`"},
      {R"({"type":true,"data":{}})", "invalid type: boolean `true`, expected variant identifier"},
      {R"([])", "invalid length 0, expected adjacently tagged enum IncomingMessage"},
      {R"(["stateChanged"])", "invalid length 1, expected adjacently tagged enum IncomingMessage"},
      {R"(["stateChanged",{"nodeId":"n"},1])", "invalid length 3, expected 2 elements in sequence"},
      {R"("stateChanged")",
       "invalid type: string \"stateChanged\", expected adjacently tagged enum IncomingMessage"},
      {R"({"type":"privateChatMessageCreated","data":{"clientId":"c"}})",
       "missing field `createdAt`"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_outcome<Incoming>(c.json), c.expected) << c.json;

  // With the data first, this checks that the held payload reaches the record intact and that the
  // right alternative is chosen.
  auto body = read_content<Incoming>(R"({"data":{"nodeId":"n7"},"type":"stateChanged"})");
  ASSERT_TRUE(body);
  EXPECT_EQ(std::get<FakeChange>(body->value).node_id, "n7");
}

// The addressee is always written, as null when there is none: peers read three keys.
TEST(RemoteCommandMessage, WritesToClientIdEvenWhenAbsent) {
  rec::RemoteCommandMessage to_all{"a", std::nullopt, rec::remote_command::Unmute{true, false}};
  EXPECT_EQ(pj::to_text(to_all),
            R"({"fromClientId":"a","toClientId":null,"command":{"type":"unmute","audio":true,"video":false}})");
  // A copy with only the addressee changed, so the two expected texts differ in toClientId alone.
  auto to_one = to_all;
  to_one.to_client_id = "b";
  EXPECT_EQ(pj::to_text(to_one),
            R"({"fromClientId":"a","toClientId":"b","command":{"type":"unmute","audio":true,"video":false}})");
}

// Chat messages are private: a log line shows the kind and the id, never the text or the name,
// also where the message is the body of an incoming envelope.
TEST(PrivateChatMessage, RendersItsIdOnly) {
  using shared_lib::utils::debug::to_debug;
  // Each field has its own distinctive value, so a leaked one can be found by searching the
  // rendered text.
  const rec::PrivateChatMessage chat{"c7", 1700000000000, "Ann Secret", "m1", "meet at noon"};
  const Incoming body{chat};
  const struct {
    std::string rendered, expected;
  } cases[] = {
      {to_debug(chat), R"(PrivateChatMessage { id: "m1", .. })"},
      {to_debug(chat, true), "PrivateChatMessage {\n    id: \"m1\",\n    ..\n}"},
      {to_debug(body), R"(PrivateChatMessageCreated(PrivateChatMessage { id: "m1", .. }))"},
      {to_debug(body, true),
       "PrivateChatMessageCreated(\n    PrivateChatMessage {\n        id: \"m1\",\n"
       "        ..\n    },\n)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rendered, c.expected);
    // These are all the fields except the id. The exact comparison already rules them out; the
    // search keeps the rule in force if someone later edits the expected texts.
    for (const char* secret : {"meet at noon", "Ann Secret", "c7", "1700000000000"})
      EXPECT_EQ(c.rendered.find(secret), std::string::npos) << secret;
  }
}
