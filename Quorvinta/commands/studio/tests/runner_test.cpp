// The command runner as the pages reach it: binding, the state not yet managed, failed
// lookups, gestures and a link that is not running. `set_node_position` is the worked entry.
#include <gtest/gtest.h>

#include <set>

#include "Quorvinta/commands/studio/runner.hpp"
#include "Quorvinta/commands/studio/testing/harness.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

namespace json = platform::json;
using platform::shell::Reply;
using shared_lib::errors::ErrorCode;

// Drives `set_node_position` through a StudioHarness and checks the reply together with what the
// call leaves behind: the document, the events, the lock trace and the records on the link. Each
// test builds its harness from with_document, whose flags leave the state unmanaged or the link
// unjoined, so nothing carries over between tests. Refused calls compare the document's text
// before and after; accepted ones read the node back and match it with the event and the record.
// The last test turns to ordering, holding one command at the compositor while a later one
// completes.
HarnessOptions with_document(bool manage = true, bool join = true) {
  HarnessOptions options;
  options.document = test_document();
  options.manage = manage;
  options.join = join;
  return options;
}

TEST(Runner, BindingFailuresAnswerTheShellsTextAndTouchNothing) {
  StudioHarness h(with_document());
  // Taken before the first call, so the one comparison at the end covers all five refused calls:
  // the four in the table and the mistyped `y`.
  const std::string before = document_json(h.document());
  struct Case {
    const char* what;
    platform::shell::Body body;
    // An empty text means the exact wording is not pinned; the loop then asks only that the answer
    // contains the command's name.
    std::string expected;
  };
  const Case cases[] = {
      {"missing id", *json::Value::parse(R"({"x":1,"y":2,"finished":true})"),
       platform::json::invalid_args_error("set_node_position", "id",
                                          platform::json::missing_argument_error("set_node_position", "id"))
           .message()},
      {"x as a string", *json::Value::parse(R"({"id":"shape_n","x":"1","y":2,"finished":true})"), ""},
      {"finished as a number", *json::Value::parse(R"({"id":"shape_n","x":1,"y":2,"finished":1})"), ""},
      {"bytes body", platform::shell::Bytes{1, 2, 3},
       platform::json::bytes_payload_error("set_node_position", "id").message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The body is handed over ready-made, because the bytes case has no JSON text that could be
    // parsed.
    Reply reply = h.invoke_body("set_node_position", c.body);
    EXPECT_FALSE(reply.ok);
    ASSERT_TRUE(reply.value.is_string()) << reply.value.dump();
    if (!c.expected.empty()) {
      EXPECT_EQ(reply.value.as_string(), c.expected);
    } else {
      EXPECT_NE(reply.value.as_string().find("set_node_position"), std::string::npos) << reply.value.as_string();
    }
  }
  // The key named is the one that failed.
  Reply mistyped = h.invoke("set_node_position", R"({"id":"shape_n","x":1,"y":"2","finished":true})");
  // `id` and `x` are valid here and `y` is a string, so binding has to get past two good arguments
  // before it fails.
  ASSERT_TRUE(mistyped.value.is_string());
  EXPECT_NE(mistyped.value.as_string().find("`y`"), std::string::npos) << mistyped.value.as_string();
  // No key made, no lock taken, nothing emitted or shared.
  EXPECT_EQ(document_json(h.document()), before);
  EXPECT_TRUE(h.events().empty());
  EXPECT_TRUE(h.trace().empty());
  EXPECT_EQ(h.queued_on_link(), 0u);
}

TEST(Runner, BeforeTheStateIsManagedTheShellsStateTextAnswers) {
  StudioHarness h(with_document(false));
  const std::string before = document_json(h.document());
  Reply reply = h.invoke("set_node_position", R"({"id":"shape_n","x":1,"y":2,"finished":true})");
  EXPECT_FALSE(reply.ok);
  // The whole reply value is compared: the shell's text arrives as a plain JSON string, not
  // wrapped in an error object.
  EXPECT_EQ(reply.value, json::Value(platform::shell::state_not_managed("set_node_position")));
  EXPECT_EQ(document_json(h.document()), before);
  EXPECT_TRUE(h.events().empty());

  h.manage();
  // The same body now succeeds, which shows that the earlier refusal came from the unmanaged state
  // and not from the arguments.
  EXPECT_TRUE(h.invoke("set_node_position", R"({"id":"shape_n","x":1,"y":2,"finished":true})").ok);
}

TEST(Runner, FailedLookupsAnswerTheGraphErrorAndShareNothing) {
  StudioHarness h(with_document());
  struct Case {
    const char* body;
    json::Value expected;
    bool key_renewed;
  };
  // Two different failures after a successful binding: "nope" matches no node at all, while
  // "bare_n" is found but is not a graphics node and so answers InvalidType.
  const Case cases[] = {
      {R"({"id":"nope","x":1,"y":2,"finished":true})", graph_error(ErrorCode::NotFound, "No node found", "nope"), false},
      {R"({"id":"bare_n","x":1,"y":2,"finished":true})",
       graph_error(ErrorCode::InvalidType, "Node is not a graphics node", "bare_n"), false},
  };
  const std::string before = document_json(h.document());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply reply = h.invoke("set_node_position", c.body);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, c.expected);
  }
  EXPECT_EQ(document_json(h.document()), before);
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(h.queued_on_link(), 0u);
  EXPECT_TRUE(h.records().empty());
  // The lock was released: a later call goes through.
  EXPECT_TRUE(h.invoke("set_node_position", R"({"id":"shape_n","x":1,"y":2,"finished":true})").ok);
}

TEST(Runner, AGestureSharesOneEventAndOneRecordAndRenewsTheKeyEachCall) {
  StudioHarness h(with_document());
  // A set drops duplicates, so eleven entries after eleven calls prove that no key was used twice.
  std::set<std::string> keys;
  // Eleven calls, with x going from 0 to 100 in steps of 10; only the one with i == 10 is
  // finished.
  for (int i = 0; i <= 10; ++i) {
    const bool finished = i == 10;
    // For i == 3 the body reads {"id":"shape_n","x":30,"y":-5.5,"finished":false}.
    Reply reply = h.invoke("set_node_position", R"({"id":"shape_n","x":)" + std::to_string(i * 10) +
                                                    R"(,"y":-5.5,"finished":)" + (finished ? "true" : "false") + "}");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(reply.value.is_null());
    const std::string key = h.document().graph.get_node("shape_n")->key;
    EXPECT_EQ(key.size(), kChangeKeyLength);
    // The cast is needed because std::isalnum has undefined behaviour for a negative char.
    for (char c : key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << key;
    keys.insert(key);
    if (!finished) {
      // Checked inside the loop, so an event sent too early is reported at the call that sent it
      // and not merely counted at the end.
      EXPECT_TRUE(h.events().empty());
    }
  }
  EXPECT_EQ(keys.size(), 11u);
  ASSERT_EQ(h.events().size(), 1u);
  // The event went out under the downgraded (read) hold.
  EXPECT_EQ(h.trace_text(), "event@R");
  const auto records = h.wait_records(1);
  ASSERT_EQ(records.size(), 1u);
  const auto* moved = records[0].get_if<sl::StateChange::SetNodeTransform>();
  ASSERT_NE(moved, nullptr);
  // A copy made after the last call, so its key is the eleventh one. The record and the event must
  // both carry exactly this key, or other clients would hold a different one from the document.
  const auto node = *h.document().graph.get_node("shape_n");
  // 100 is the x of the last call (10 * 10). The record holds the full transform and not just the
  // position, so the fields the command did not set are compared too.
  EXPECT_EQ(*moved, (sl::StateChange::SetNodeTransform{"shape_n", node.key, 100, -5.5f, 0, 1, 1}));
  EXPECT_NE(h.events()[0].find("\"key\":\"" + node.key + "\""), std::string::npos);
}

TEST(Runner, WithoutALinkAFinalCallStillChangesEmitsAndAnswers) {
  // The state is managed but the link is not joined: the command must not depend on the link to
  // succeed.
  StudioHarness h(with_document(true, false));
  Reply reply = h.invoke("set_node_position", R"({"id":"shape_n","x":7,"y":8,"finished":true})");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_TRUE(reply.value.is_null());
  const auto g = *h.document().graph.get_node("shape_n")->graphics;
  EXPECT_EQ(g.x, 7);
  EXPECT_EQ(g.y, 8);
  EXPECT_EQ(h.events().size(), 1u);
  EXPECT_TRUE(h.records().empty());
}

TEST(Runner, ExtraKeysAreIgnoredAndIntegersAreFloats) {
  StudioHarness h(with_document());
  // The call is unfinished, yet the values read back below are the new ones: `finished` holds back
  // the event and the record, not the change to the document.
  Reply reply = h.invoke("set_node_position", R"({"id":"shape_n","x":3,"y":4.25,"finished":false,"other":[1]})");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const auto g = *h.document().graph.get_node("shape_n")->graphics;
  EXPECT_EQ(g.x, 3.0f);
  // 4.25 has an exact float representation, so plain equality is enough.
  EXPECT_EQ(g.y, 4.25f);
}

// A record waits behind the record of an earlier change whose command still awaits an engine,
// so the other clients apply the edits in the order this document took them; a command whose
// engine fails there still shares its record in its place (the change is made) and answers the
// engine's error.
TEST(Runner, RecordsLeaveInTheOrderOfTheirChanges) {
  using S = sl::StateChange;
  for (const bool drawn : {true, false}) {
    SCOPED_TRACE(drawn ? "the compositor draws the effects" : "the compositor fails");
    StudioHarness h(with_document());
    // Must be set before the call: the compositor then keeps the message without answering, which
    // leaves set_node_effects pending.
    h.script(Engine::Compositor, Answer::Keep);
    // Started asynchronously because its answer is sent further down by this same thread; a
    // blocking call would wait for it forever.
    auto effects =
        h.invoke_async("set_node_effects", *json::Value::parse(R"({"id":"shape_n","effects":[{"type":"blur","radius":8}]})"));
    // Fixes the order of the two changes. Without this wait the alpha call could reach the
    // document first, and the expected order of the records would no longer follow.
    ASSERT_TRUE(h.wait_traced("compositor:SetNodeEffects"));
    // The later command itself is not held up and answers at once; only its record has to wait.
    ASSERT_TRUE(h.invoke("set_node_alpha", R"({"id":"text_n","alpha":0.5})").ok);
    EXPECT_EQ(h.queued_on_link(), 0u) << "a later change's record overtook an earlier one";
    const auto kept = h.compositor_messages<graphics_engine::message::SetNodeEffects>();
    ASSERT_EQ(kept.size(), 1u);
    if (drawn) {
      kept[0]->reply.send(shared_lib::Result<void>{});
    } else {
      kept[0]->reply.send(shared_lib::errors::ApplicationError::generic(ErrorCode::Error, kScriptedFailure));
    }
    // The time limit turns a command that never completes into a failed assertion before get()
    // could block on it.
    ASSERT_EQ(effects.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Reply reply = effects.get();
    EXPECT_EQ(reply.ok, drawn);
    if (!drawn) {
      EXPECT_NE(reply.value.dump().find(kScriptedFailure), std::string::npos) << reply.value.dump();
    }
    const auto records = h.wait_records(2);
    ASSERT_EQ(records.size(), 2u);
    // The effects record comes first in both rounds, so a failed engine neither drops it nor moves
    // it behind the alpha record.
    EXPECT_NE(records.front().get_if<S::SetNodeEffects>(), nullptr);
    EXPECT_NE(records.back().get_if<S::SetNodeAlpha>(), nullptr);
  }
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
