// Removals, new nodes for existing sources, new and nested scenes and copies of nodes, as the
// pages invoke them: the document afterwards, the records shared, what the engines heard.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "Quorvinta/commands/studio/testing/harness.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

using platform::shell::Reply;
using shared_lib::errors::ErrorCode;
using S = sl::StateChange;

// The test document with room for new nodes in the active scene: its lowest child sits well
// above the reserved sort orders (a re-spacing walk passes over the size-less microphone).
HarnessOptions with_document() {
  HarnessOptions o;
  o.document = test_document();
  // Both nodes must exist in the test document, since the returned pointers are written through
  // unchecked. bare_n at 0x280000 becomes the lower of the two, below mic_n at 0x380000.
  o.document.graph.get_node("mic_n")->sort_order = 0x380000u;
  o.document.graph.get_node("bare_n")->sort_order = 0x280000u;
  return o;
}

// The fixed key "k" lets a test tell an untouched object from one whose key was renewed. The
// source has no node yet, so a test that adds one gets the first.
sl::Source shape_of(const std::string& id, std::uint32_t w, std::uint32_t h) {
  sl::ShapeSource shape;
  shape.id = id, shape.key = "k", shape.name = id, shape.width = w, shape.height = h;
  return sl::Source{shape};
}

sl::Source scene_of(const std::string& id, std::uint32_t w, std::uint32_t h) {
  sl::SceneSource scene;
  // Scenes built here share the sort order 7, so two of them in one document tie. Tests that
  // depend on the order of scenes set or read it on the active scene instead.
  scene.id = id, scene.key = "k", scene.name = id, scene.width = w, scene.height = h, scene.sort_order = 7;
  return sl::Source{scene};
}

// The nodes the document holds now that it did not hold before.
std::vector<sl::Node> new_nodes(const sl::StudioState& before, const sl::StudioState& after) {
  // Compares by id alone: a node that was merely changed is not reported, nor is one that was
  // removed. The nodes are copied, so the result outlives both snapshots. Callers require exactly
  // one entry before they read added[0].
  std::vector<sl::Node> out;
  for (const auto& [id, node] : after.graph.nodes) {
    if (before.graph.get_node(id) == nullptr) out.push_back(node);
  }
  return out;
}

// ---- Removals ------------------------------------------------------------------------------

TEST(RemovalCommands, EachRemovalLeavesTheDocumentAsTheGraphRulesSayAndSharesItsRecord) {
  struct Row {
    const char* what;
    const char* command;
    const char* id;
    std::vector<std::string> gone;   // sources and nodes no longer there
    std::vector<std::string> kept;   // still there
  };
  // The rows differ in what goes along with the named object. text_n is the last node of its
  // source, so both vanish; the source of bare_n is still shown by another node and stays. The
  // microphone is removed by its source id, and its node mic_n goes with it.
  const Row rows[] = {
      {"an unknown node removes nothing", "remove_node", "nope", {}, {"shape", "shape_n"}},
      {"the last node of a text takes the text", "remove_node", "text_n", {"text_n", "text"}, {"shape"}},
      {"a node of a source still shown elsewhere", "remove_node", "bare_n", {"bare_n"}, {"shape", "shape_n"}},
      {"the local client's own microphone", "remove_source", "mic", {"mic", "mic_n"}, {"shape", "text"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new harness for each row, so that the counts of one event and one record below start from
    // zero and no removal sees the result of the one before.
    StudioHarness h(with_document());
    Reply reply = h.invoke(row.command, std::string(R"({"id":")") + row.id + R"("})");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(reply.value.is_null());
    const auto doc = h.document();
    // The lists mix source ids and node ids. A gone id must therefore be missing from both maps,
    // while a kept id needs to be found in just one of them.
    for (const auto& id : row.gone) EXPECT_TRUE(doc.graph.get_source(id) == nullptr && doc.graph.get_node(id) == nullptr) << id;
    for (const auto& id : row.kept) EXPECT_TRUE(doc.graph.get_source(id) != nullptr || doc.graph.get_node(id) != nullptr) << id;
    // This holds for the unknown node "nope" too: a removal that finds nothing still succeeds,
    // sends one event and shares one record.
    ASSERT_EQ(h.events().size(), 1u);
    // The event leaves before the engines hear of the removal, under the read hold the change's
    // write hold became (no writer between, the compositor's readers beside it).
    EXPECT_EQ(h.trace().front().what, "event");
    EXPECT_EQ(h.trace().front().hold, 'R');
    const auto records = h.wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    // The command is a C string, so it is wrapped in std::string to compare the text; == on two
    // char pointers would compare addresses.
    if (std::string(row.command) == "remove_node") {
      // The record carries the id just as the caller sent it, without the source that went along:
      // for text_n it is RemoveNode with "text_n" and no mention of "text".
      EXPECT_EQ(records[0], S{S::RemoveNode{row.id}});
    } else {
      EXPECT_EQ(records[0], S{S::RemoveSource{row.id}});
    }
  }
}

TEST(RemovalCommands, ARefusedRemovalAnswersTheGraphErrorAndChangesNothing) {
  struct Row {
    const char* id;
    platform::json::Value expected;
  };
  // One row for each ground of refusal: a source that goes with its last node instead, an id that
  // names no source, and a camera owned by another client who is still connected. Each answer
  // carries the id that was asked for.
  const Row rows[] = {
      {"text", graph_error(ErrorCode::InvalidType, "Source does not require explicit removal", "text")},
      {"nope", graph_error(ErrorCode::NotFound, "No source found", "nope")},
      {"guest_cam", graph_error(ErrorCode::Error, "Cannot remove a remote client source while the client is connected",
                                "guest_cam")},
  };
  HarnessOptions o = with_document();
  sl::Client guest;
  guest.id = "guest", guest.key = "k", guest.display_name = "Guest", guest.role = sl::ClientRole::Guest;
  // The camera below names this client as its owner through client_id "guest". The third row is
  // about a remote client that is connected, so the client has to be in the document and not just
  // named by the camera.
  o.document.insert_client("guest", guest);
  sl::DevicesSource cam;
  cam.id = "guest_cam", cam.key = "k", cam.name = "Cam", cam.client_id = "guest", cam.stream_id = "s", cam.is_extra = true;
  o.document.graph.sources.emplace("guest_cam", sl::Source{cam});
  // One harness serves all the rows because a refusal must leave nothing behind. The checks after
  // the loop then cover the three calls together: same document text, no event, nothing queued.
  StudioHarness h(std::move(o));
  const std::string before = document_json(h.document());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    Reply reply = h.invoke("remove_source", std::string(R"({"id":")") + row.id + R"("})");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, row.expected);
  }
  EXPECT_EQ(document_json(h.document()), before);
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(h.queued_on_link(), 0u);
}

// Unlike a refusal, this failure comes after the change. The node stays removed and the record is
// the same as on success, so a failed reply does not by itself mean that the document is
// unchanged.
TEST(RemovalCommands, AFailedEnginePushAnswersItsErrorAfterTheEventAndStillSharesTheRecord) {
  StudioHarness h(with_document());
  h.script(Engine::Media, Answer::Error);
  Reply reply = h.invoke("remove_node", R"({"id":"text_n"})");
  EXPECT_FALSE(reply.ok);
  // Searches the reply's JSON text for the scripted message, so the test does not depend on the
  // shape of the error around it.
  EXPECT_NE(reply.value.dump().find(std::string(kScriptedFailure)), std::string::npos) << reply.value.dump();
  EXPECT_EQ(h.document().graph.get_node("text_n"), nullptr);
  EXPECT_EQ(h.events().size(), 1u);
  const auto records = h.wait_records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], S{S::RemoveNode{"text_n"}});
}

// ---- New nodes -----------------------------------------------------------------------------

TEST(NodeCommands, AGraphicsNodeFitsItsSourceIntoHalfTheSceneCentred) {
  struct Row {
    std::uint32_t w, h;
    float scale, x, y;
  };
  // The expected values follow from a 1920x1080 scene, whose half is 960x540. The scale is the
  // smaller of 960/w and 540/h: for 3840x1080 that is min(0.25, 0.5) = 0.25, giving 960x270, so x
  // = (1920-960)/2 = 480 and y = (1080-270)/2 = 405. The scales are exact in binary, which lets
  // the test compare floats with EXPECT_EQ.
  const Row rows[] = {{1920, 1080, 0.5f, 480, 270}, {1080, 1080, 0.5f, 690, 270}, {3840, 1080, 0.25f, 480, 405}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h));
    HarnessOptions o = with_document();
    o.document.graph.sources.emplace("pic", shape_of("pic", row.w, row.h));
    StudioHarness h(std::move(o));
    const auto before = h.document();
    Reply reply = h.invoke("add_graphics_node", R"({"sourceId":"pic"})");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(reply.value.is_null());
    const auto added = new_nodes(before, h.document());
    ASSERT_EQ(added.size(), 1u);
    const sl::Node& node = added[0];
    // The call names no sceneId, so the parent falls back to the active scene.
    EXPECT_EQ(node.parent_source_id, active_scene(before));
    EXPECT_EQ(node.source_id, "pic");
    // rfind with position 0 can match at the very start only, which makes this a prefix test: the
    // new id begins with the source's id and an underscore.
    EXPECT_EQ(node.id.rfind("pic_", 0), 0u) << node.id;
    ASSERT_TRUE(node.graphics);
    EXPECT_EQ(node.graphics->scale_x, row.scale);
    EXPECT_EQ(node.graphics->scale_y, row.scale);
    EXPECT_EQ(node.graphics->x, row.x);
    EXPECT_EQ(node.graphics->y, row.y);
    EXPECT_EQ(node.graphics->overflow, sl::Overflow::Visible);
    EXPECT_TRUE(node.graphics->lock_aspect_ratio);
    // The insertion shares the node, then the event follows under a read hold of its own.
    const auto records = h.wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    const auto* subgraph = records[0].get_if<S::AddSubgraph>();
    ASSERT_NE(subgraph, nullptr);
    ASSERT_EQ(subgraph->subgraph.nodes.size(), 1u);
    // The shared node must equal the one in the document in full, generated id and key included,
    // so that both sides hold the same node.
    EXPECT_EQ(subgraph->subgraph.nodes.begin()->second, node);
    ASSERT_EQ(h.events().size(), 1u);
    const auto trace = h.trace();
    // The event is looked up by name because its place in the trace is not fixed here, unlike in
    // the removals, where it comes first.
    const auto event = std::find_if(trace.begin(), trace.end(), [](const Traced& t) { return t.what == "event"; });
    ASSERT_NE(event, trace.end());
    EXPECT_EQ(event->hold, 'R');
  }
}

TEST(NodeCommands, AMissingSourceOrParentAnswersNoSourceFound) {
  StudioHarness h(with_document());
  const std::string before = document_json(h.document());
  // The first row lacks the source; the second has a valid source but an unknown scene. Both get
  // the same message, and the id in it tells which one was missing.
  const std::pair<const char*, const char*> rows[] = {
      {R"({"sourceId":"nope"})", "nope"},
      {R"({"sourceId":"shape","sceneId":"elsewhere"})", "elsewhere"},
  };
  for (const auto& [body, id] : rows) {
    SCOPED_TRACE(body);
    Reply reply = h.invoke("add_graphics_node", body);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, graph_error(ErrorCode::NotFound, "No source found", id));
  }
  EXPECT_EQ(document_json(h.document()), before);
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(h.queued_on_link(), 0u);
}

TEST(NodeCommands, ANestedSceneFillsTheActiveSceneInOneDirection) {
  struct Row {
    std::uint32_t w, h;
    float scale, x, y;
  };
  // Here the whole 1920x1080 scene is the frame, and the scale, min(1920/w, 1080/h), may exceed 1.
  // 1280x720 grows by 1.5 and fills it exactly; 1080x1080 keeps scale 1 and is centred at x =
  // (1920-1080)/2 = 420; 3840x1080 shrinks to 1920x540, so y = 270.
  const Row rows[] = {{1280, 720, 1.5f, 0, 0}, {1080, 1080, 1, 420, 0}, {3840, 1080, 0.5f, 0, 270}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h));
    HarnessOptions o = with_document();
    o.document.graph.sources.emplace("inner", scene_of("inner", row.w, row.h));
    StudioHarness h(std::move(o));
    const auto before = h.document();
    Reply reply = h.invoke("add_nested_scene_source", R"({"sceneId":"inner"})");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const auto added = new_nodes(before, h.document());
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].parent_source_id, active_scene(before));
    ASSERT_TRUE(added[0].graphics);
    EXPECT_EQ(added[0].graphics->scale_x, row.scale);
    EXPECT_EQ(added[0].graphics->x, row.x);
    EXPECT_EQ(added[0].graphics->y, row.y);
    EXPECT_EQ(h.events().size(), 1u);
  }
}

TEST(NodeCommands, ANestedSceneThatWouldHoldItselfOrIsNoSceneIsRefused) {
  HarnessOptions o = with_document();
  const std::string active = active_scene(o.document);
  // "outer" holds a node showing the active scene; "free" holds nothing.
  o.document.graph.sources.emplace("outer", scene_of("outer", 1920, 1080));
  o.document.graph.sources.emplace("free", scene_of("free", 1920, 1080));
  // The shown source comes before the parent in this list: the node stands in "outer" and shows
  // the active scene. With the two swapped there would be no path from "outer" back to the active
  // scene, and nesting it would close no loop.
  o.document.graph.insert_node(sl::Node{"back_n", "k", "Back", true, 0x100000u, active, "outer", sl::GraphicsNodeData{}});
  StudioHarness h(std::move(o));
  struct Row {
    std::string scene;
    platform::json::Value expected;
  };
  // The active scene would hold itself directly, "outer" would do so through back_n. "text" does
  // exist as a source but is not a scene, hence "Scene not found". The cycle errors carry no id.
  const Row rows[] = {
      {active, graph_error(ErrorCode::Error, "Cycle detected", std::nullopt)},
      {"outer", graph_error(ErrorCode::Error, "Cycle detected", std::nullopt)},
      {"text", graph_error(ErrorCode::NotFound, "Scene not found", "text")},
  };
  const std::string before = document_json(h.document());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scene);
    Reply reply = h.invoke("add_nested_scene_source", R"({"sceneId":")" + row.scene + R"("})");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, row.expected);
  }
  EXPECT_EQ(document_json(h.document()), before);
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(h.queued_on_link(), 0u);
  // The counterpart to the refusals: in the same document a scene without a way back is accepted.
  // It has to come last, because it changes the document and shares a record.
  EXPECT_TRUE(h.invoke("add_nested_scene_source", R"({"sceneId":"free"})").ok);
}

// ---- Scenes --------------------------------------------------------------------------------

TEST(SceneCommands, ANewSceneGoesAboveTheOthersAndADynamicOneGetsItsSoloLayout) {
  for (const bool dynamic : {false, true}) {
    SCOPED_TRACE(dynamic ? "dynamic" : "static");
    StudioHarness h(with_document());
    const auto before = h.document();
    // Takes the active scene's order as the highest, which holds as long as no other scene of the
    // test document lies above it.
    const std::uint32_t highest = before.graph.get_source(active_scene(before))->get_if<sl::SceneSource>()->sort_order;
    Reply reply = h.invoke("add_scene", std::string(R"({"name":"Second","dynamic":)") + (dynamic ? "true" : "false") + "}");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const auto doc = h.document();
    const sl::SceneSource* scene = nullptr;
    const sl::LayoutSource* layout = nullptr;
    // Ids are generated, so the new scene and layout are found as the sources the earlier snapshot
    // lacks. The pointers reach into doc, which must stay alive and unchanged while they are used.
    for (const auto& [id, source] : doc.graph.sources) {
      if (before.graph.get_source(id) != nullptr) continue;
      if (const auto* s = source.get_if<sl::SceneSource>()) scene = s;
      if (const auto* l = source.get_if<sl::LayoutSource>()) layout = l;
    }
    ASSERT_NE(scene, nullptr);
    EXPECT_EQ(scene->name, "Second");
    EXPECT_EQ(scene->dynamic, dynamic);
    EXPECT_EQ(scene->width, 1920u);
    EXPECT_EQ(scene->height, 1080u);
    EXPECT_EQ(scene->sort_order, highest + 0x100000u);
    EXPECT_EQ(scene->id.size(), 24u);
    // The new scene is not selected.
    EXPECT_EQ(doc.settings.active_scene_id, before.settings.active_scene_id);
    const auto added = new_nodes(before, doc);
    // A static scene starts empty. A dynamic one brings two more objects: a layout source and the
    // node that places it in the new scene at full scale.
    if (!dynamic) {
      EXPECT_EQ(layout, nullptr);
      EXPECT_TRUE(added.empty());
    } else {
      ASSERT_NE(layout, nullptr);
      EXPECT_EQ(layout->name, sl::LayoutName::Solo);
      ASSERT_EQ(added.size(), 1u);
      EXPECT_EQ(added[0].parent_source_id, scene->id);
      EXPECT_EQ(added[0].source_id, layout->id);
      // This is 0xFFFFFFFF - 0x100000, one step of the size used between scenes below the largest
      // 32-bit value.
      EXPECT_EQ(added[0].sort_order, 0xFFEFFFFFu);
      ASSERT_TRUE(added[0].graphics);
      EXPECT_EQ(added[0].graphics->scale_x, 1);
      EXPECT_EQ(added[0].graphics->x, 0);
    }
    // One record in both rounds: the dynamic scene, its layout and the node between them are
    // shared together, not one by one.
    EXPECT_EQ(h.wait_records(1).size(), 1u);
    EXPECT_EQ(h.events().size(), 1u);
  }
}

TEST(SceneCommands, WithNoSortOrderLeftTheScenesAreRespacedFirstAndThatIsShared) {
  HarnessOptions o = with_document();
  const std::string active = active_scene(o.document);
  // Leaves no room for the usual step: 0xFFFFFFF0 + 0x100000 does not fit in 32 bits and would
  // wrap to 0x000FFFF0, putting the new scene below the old one.
  o.document.graph.get_source(active)->get_if<sl::SceneSource>()->sort_order = 0xFFFFFFF0u;
  StudioHarness h(std::move(o));
  ASSERT_TRUE(h.invoke("add_scene", R"({"name":"Top","dynamic":false})").ok);
  const auto records = h.wait_records(2);
  ASSERT_EQ(records.size(), 2u);
  // The order of the two records matters, as the new scene's sort order is chosen after the
  // respacing. The first equals a default-made record, so it does not carry the new orders.
  EXPECT_EQ(records[0], S{S::RebalanceSceneSortOrder{}});
  EXPECT_NE(records[1].get_if<S::AddSubgraph>(), nullptr);
  const auto doc = h.document();
  // Read again after the command, since the respacing may have moved this scene from 0xFFFFFFF0.
  // The test fixes no exact values, just that the new scene ends up above.
  std::uint32_t old_order = doc.graph.get_source(active)->get_if<sl::SceneSource>()->sort_order;
  for (const auto& [id, source] : doc.graph.sources) {
    if (const auto* scene = source.get_if<sl::SceneSource>(); scene != nullptr && scene->name == "Top") {
      EXPECT_GT(scene->sort_order, old_order);
    }
  }
}

// ---- Copies --------------------------------------------------------------------------------

TEST(DuplicateCommands, ACopyOfATextNodeGetsItsOwnTextAndStandsMovedBy100) {
  StudioHarness h(with_document());
  const auto before = h.document();
  const std::string scene = active_scene(before);
  Reply reply = h.invoke("duplicate_source_node", R"({"nodeId":"text_n","parentSourceId":")" + scene + R"("})");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  ASSERT_TRUE(reply.value.is_string());
  const std::string copy_id = reply.value.as_string();
  EXPECT_EQ(copy_id.rfind("text_", 0), 0u) << copy_id;
  // The 24 characters include the prefix: "text_" takes 5 and leaves 19 for the generated part.
  EXPECT_EQ(copy_id.size(), 24u);
  const auto doc = h.document();
  const sl::Node* copy = doc.graph.get_node(copy_id);
  ASSERT_NE(copy, nullptr);
  // A text is copied along with its node, so later edits to one do not reach the other. The new
  // keys on both show that they are objects of their own.
  EXPECT_NE(copy->source_id, "text");
  EXPECT_NE(copy->key, "k");
  EXPECT_EQ(copy->graphics->x, 100);
  EXPECT_EQ(copy->graphics->y, 100);
  const auto* text = doc.graph.get_source(copy->source_id)->get_if<sl::TextSource>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text, "hello");
  EXPECT_NE(text->key, "k");
  EXPECT_NE(doc.graph.get_source("text"), nullptr);
  const auto records = h.wait_records(1);
  ASSERT_EQ(records.size(), 1u);
  const auto* added = records[0].get_if<S::AddSubgraph>();
  ASSERT_NE(added, nullptr);
  // Both new objects travel in the same record; the node alone would point at a text the receiver
  // does not have.
  EXPECT_EQ(added->subgraph.sources.size(), 1u);
  EXPECT_EQ(added->subgraph.nodes.size(), 1u);
}

// In contrast to a text, a device source is not copied: the new node points at "mic" itself, which
// is then shown by two nodes, mic_n and the copy.
TEST(DuplicateCommands, ACopyOfADeviceNodeShowsTheSameSource) {
  StudioHarness h(with_document());
  const std::string scene = active_scene(h.document());
  Reply reply = h.invoke("duplicate_source_node", R"({"nodeId":"mic_n","parentSourceId":")" + scene + R"("})");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const auto doc = h.document();
  const sl::Node* copy = doc.graph.get_node(reply.value.as_string());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->source_id, "mic");
  EXPECT_EQ(doc.graph.node_ids_of_source("mic").size(), 2u);
}

TEST(DuplicateCommands, AnUnknownNodeOrParentIsRefused) {
  StudioHarness h(with_document());
  const std::string scene = active_scene(h.document());
  const std::string before = document_json(h.document());
  struct Row {
    std::string body;
    platform::json::Value expected;
  };
  // Each row has one wrong id beside a valid one, so the answer can be tied to it. An unknown node
  // and an unknown parent differ in their message as well as in the id.
  const Row rows[] = {
      {R"({"nodeId":"nope","parentSourceId":")" + scene + R"("})", graph_error(ErrorCode::NotFound, "No node found", "nope")},
      {R"({"nodeId":"text_n","parentSourceId":"nowhere"})",
       graph_error(ErrorCode::NotFound, "No source found", "nowhere")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    Reply reply = h.invoke("duplicate_source_node", row.body);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, row.expected);
  }
  EXPECT_EQ(document_json(h.document()), before);
  EXPECT_EQ(h.queued_on_link(), 0u);
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
