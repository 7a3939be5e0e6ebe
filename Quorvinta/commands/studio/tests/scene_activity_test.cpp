// Selecting a scene and showing or hiding a node, through select_scene and set_node_active:
// the document, the event under the downgraded hold, the media layer's notice, the compositor's
// and the audio engine's messages and the record.
#include <gtest/gtest.h>

#include "Quorvinta/commands/studio/testing/harness.hpp"
#include "graphics_engine/graphics_engine_state/messages.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

namespace gm = graphics_engine::message;
namespace ie = shared_lib::media_stream::events::internal_events;
using platform::shell::Reply;
using shared_lib::errors::ErrorCode;
using S = sl::StateChange;

// The test document plus the scene "second", showing the microphone (shared with the first
// scene) and its own shape node.
HarnessOptions two_scenes() {
  HarnessOptions options;
  options.document = test_document();
  sl::SceneSource scene;
  // Set apart from the first scene by its id, "second", which the nodes below name as the scene
  // they belong to.
  scene.id = "second", scene.key = "k", scene.name = "Second", scene.width = 1920, scene.height = 1080;
  options.document.graph.sources.emplace("second", sl::Source{scene});
  options.document.graph.insert_node(sl::Node{"mic_2", "k", "Mic", true, 0x200000u, "mic", "second", sl::GraphicsNodeData{}});
  // Inserted as inactive on purpose: SelectScene tests expect it among the activated nodes all the
  // same.
  options.document.graph.insert_node(
      sl::Node{"shape_2", "k", "Shape", false, 0x100000u, "shape", "second", sl::GraphicsNodeData{}});
  return options;
}

// Reduces the nodes to their ids, so the tests ask about membership and do not depend on the order
// of the lists or on other fields.
std::vector<std::string> node_ids(const std::vector<sl::SourceNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.node.id);
  return out;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST(SelectScene, SwitchesTellsEveryoneAndSharesTheId) {
  StudioHarness h(two_scenes());
  // Read before the switch, since afterwards the document no longer tells which scene was active;
  // it is compared with previous_scene_id below.
  const std::string first = active_scene(h.document());
  Reply reply = h.invoke("select_scene", R"({"id":"second"})");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_EQ(active_scene(h.document()), "second");
  // Both engine messages are awaited before the trace and the compositor's messages are read, so
  // the checks below do not race with their arrival.
  ASSERT_TRUE(h.wait_traced("compositor:SelectScene"));
  ASSERT_TRUE(h.wait_traced("audio:SyncNodeRefs"));
  // The event went out under the downgraded hold, before the engines were told.
  ASSERT_FALSE(h.trace().empty());
  EXPECT_EQ(h.trace()[0].what, "event");
  EXPECT_EQ(h.trace()[0].hold, 'R');
  const auto selects = h.compositor_messages<gm::SelectScene>();
  ASSERT_EQ(selects.size(), 1u);
  // The document already names "second" at this point, so the message has to carry the scene that
  // was left.
  EXPECT_EQ(selects[0]->previous_scene_id, first);

  const auto events = h.media_events();
  // One event carries both lists; the media layer is not told separately about what starts and
  // what stops.
  ASSERT_EQ(events.size(), 1u);
  const auto* changed = std::get_if<ie::SceneChangedEvent>(&events[0]);
  ASSERT_NE(changed, nullptr);
  const auto activated = node_ids(changed->activated);
  const auto deactivated = node_ids(changed->deactivated);
  // The microphone is in both scenes: it keeps its stream and is in neither list. An inactive
  // node is listed like any other.
  EXPECT_FALSE(contains(activated, "mic_2"));
  EXPECT_FALSE(contains(deactivated, "mic_n"));
  EXPECT_TRUE(contains(activated, "shape_2"));
  EXPECT_TRUE(contains(deactivated, "shape_n"));

  const auto records = h.wait_records(1);
  // The record consists of the scene's id alone. Unlike the record of set_node_active, it has no
  // change key.
  EXPECT_EQ(records[0], S{S::SetActiveSceneId{"second"}});
}

TEST(SelectScene, ANestedScenesNodesAreActivatedInactiveOnesToo) {
  HarnessOptions options = two_scenes();
  sl::SceneSource inner;
  inner.id = "inner", inner.key = "k", inner.name = "Inner", inner.width = 1920, inner.height = 1080;
  options.document.graph.sources.emplace("inner", sl::Source{inner});
  // This node in "second" shows the source "inner", which is itself a scene. To find text_in, the
  // command has to go from "second" through inner_n into "inner".
  options.document.graph.insert_node(sl::Node{"inner_n", "k", "Inner", true, 0x50000u, "inner", "second", sl::GraphicsNodeData{}});
  options.document.graph.insert_node(
      sl::Node{"text_in", "k", "Text", false, 0x50000u, "text", "inner", sl::GraphicsNodeData{}});
  StudioHarness h(std::move(options));
  ASSERT_TRUE(h.invoke("select_scene", R"({"id":"second"})").ok);
  const auto events = h.media_events();
  ASSERT_EQ(events.size(), 1u);
  // std::get throws if the event is of another kind, which gtest reports as a failure of this
  // test.
  const auto activated = node_ids(std::get<ie::SceneChangedEvent>(events[0]).activated);
  EXPECT_TRUE(contains(activated, "inner_n"));
  EXPECT_TRUE(contains(activated, "text_in"));
}

TEST(SelectScene, TheActiveSceneAgainStillRunsEveryStep) {
  StudioHarness h(two_scenes());
  const std::string first = active_scene(h.document());
  // The id is known only at run time, so the body is built as a JSON value in place and not
  // written as a literal.
  ASSERT_TRUE(h.invoke_body("select_scene", [&] {
                 auto body = platform::json::Value::object();
                 body["id"] = first;
                 return body;
               }()).ok);
  ASSERT_TRUE(h.wait_traced("compositor:SelectScene"));
  const auto selects = h.compositor_messages<gm::SelectScene>();
  ASSERT_EQ(selects.size(), 1u);
  // Selected and previous scene are the same here: there is no early return for a scene that is
  // already active.
  EXPECT_EQ(selects[0]->previous_scene_id, first);
  EXPECT_TRUE(selects[0]->node_transitions.empty());
  EXPECT_TRUE(selects[0]->kind_transitions.empty());
  EXPECT_EQ(h.events().size(), 1u);
  EXPECT_EQ(h.wait_records(1)[0], S{S::SetActiveSceneId{first}});
}

TEST(SelectScene, ASourceThatIsNoSceneIsNotFound) {
  StudioHarness h(two_scenes());
  const std::string before = document_json(h.document());
  // A source called "text" exists, so finding the id is not enough. The wrong kind of source is
  // answered as NotFound, not as InvalidType as with nodes that have no graphics.
  EXPECT_EQ(h.invoke("select_scene", R"({"id":"text"})").value, graph_error(ErrorCode::NotFound, "Scene not found", "text"));
  EXPECT_EQ(document_json(h.document()), before);
  // An empty trace rules out the event as well as any traced engine message, so the refusal comes
  // before the first step that others can see.
  EXPECT_EQ(h.trace_text(), "");
  EXPECT_TRUE(h.media_events().empty());
}

TEST(SetNodeActive, HidingANodeRenewsItsKeyTellsTheEnginesAndShares) {
  struct Case {
    const char* node;
    bool active;
    bool media;      // a NodeActivation event goes to the media layer
    bool graphics;   // an UpdateNodes goes to the compositor
  };
  // The rows differ in who is told: a shape concerns the compositor only, the microphone also the
  // media layer, and "bare_n" neither of them. "bare_n" still succeeds here, although
  // set_node_position refuses it.
  const Case cases[] = {
      {"shape_n", false, false, true},
      {"shape_n", true, false, true},  // already active: every step still runs
      {"mic_n", false, true, true},
      {"bare_n", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.node) + (c.active ? " on" : " off"));
    // A new harness for each row keeps the event and message counts at zero to begin with, and
    // lets the second row find shape_n still active.
    StudioHarness h(two_scenes());
    auto body = platform::json::Value::object();
    body["id"] = std::string(c.node);
    body["active"] = c.active;
    Reply reply = h.invoke_body("set_node_active", body);
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    // Copied after the call, so it holds the renewed key that the record below must repeat.
    const auto node = *h.document().graph.get_node(c.node);
    EXPECT_EQ(node.active, c.active);
    EXPECT_EQ(node.key.size(), 24u);
    // Expected in all rows, even for "bare_n" and for the node that was already active.
    ASSERT_TRUE(h.wait_traced("audio:SyncNodeRefs"));
    EXPECT_EQ(h.trace()[0].what, "event");
    EXPECT_EQ(h.trace()[0].hold, 'R');
    const auto events = h.media_events();
    EXPECT_EQ(events.size(), c.media ? 1u : 0u);
    if (c.media) {
      EXPECT_TRUE(std::holds_alternative<ie::NodeActivationEvent>(events[0]));
    }
    const auto records = h.wait_records(1);
    EXPECT_EQ(records[0], S{(S::SetNodeActive{c.node, node.key, c.active})});
    if (c.graphics) {
      EXPECT_TRUE(h.wait_traced("compositor:UpdateNodes"));
    } else {
      // An absence cannot be awaited, so it is checked last, once the audio message and the record
      // have arrived.
      EXPECT_TRUE(h.compositor_messages<gm::UpdateNodes>().empty());
    }
  }
}

TEST(SetNodeActive, AnUnknownNodeIsNotFoundAndAClosedCompositorDoesNotFail) {
  StudioHarness h(two_scenes());
  EXPECT_EQ(h.invoke("set_node_active", R"({"id":"nope","active":true})").value,
            graph_error(ErrorCode::NotFound, "No node found", "nope"));
  EXPECT_EQ(h.trace_text(), "");
  // Hiding shape_n normally sends UpdateNodes to the compositor, as the table above shows. With
  // that engine closed the command must still answer ok and share its record.
  h.close(Engine::Compositor);
  ASSERT_TRUE(h.invoke("set_node_active", R"({"id":"shape_n","active":false})").ok);
  EXPECT_EQ(h.wait_records(1)[0].get_if<S::SetNodeActive>()->id, "shape_n");
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
