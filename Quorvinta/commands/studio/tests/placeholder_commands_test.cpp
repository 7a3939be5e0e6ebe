// Placeholders and the commands that point nodes at another source: the rescale that keeps a
// node's area, which sources are left over and removed, the change set and the record shared.
#include <gtest/gtest.h>

#include <set>

#include "Quorvinta/commands/studio/testing/harness.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

using platform::shell::Reply;
using shared_lib::errors::ErrorCode;
using S = sl::StateChange;

// No size is set here, yet the rescale tests rest on one: their numbers work out when a
// placeholder counts as 1920 x 1080, so that at scale 0.5 it covers 960 x 540.
sl::Source placeholder(const std::string& id, bool assigned) {
  sl::PlaceholderSource p;
  p.id = id, p.key = "k", p.name = "Seat", p.link_id = "guest-cam", p.assigned = assigned;
  return sl::Source{p};
}

// The expected scales and positions are worked out from this width and height. The stream id is
// built from the id, which keeps two cameras in one document apart.
sl::Source camera(const std::string& id, std::uint32_t w, std::uint32_t h) {
  sl::DevicesSource cam;
  cam.id = id, cam.key = "k", cam.name = "Cam", cam.client_id = "me", cam.stream_id = "s-" + id, cam.is_extra = true;
  sl::VideoSourceData video;
  video.device_name = "cam";
  video.width = w;
  video.height = h;
  cam.video = video;
  return sl::Source{cam};
}

sl::GraphicsNodeData placed(float x, float y, float sx, float sy) {
  sl::GraphicsNodeData g;
  g.x = x, g.y = y, g.scale_x = sx, g.scale_y = sy;
  return g;
}

// The active scene shows the placeholder "seat" through "seat_n" (scale 0.5, x 100, y 40); the
// camera "cam" (640 x 480) has no node.
HarnessOptions seat_document(bool assigned) {
  HarnessOptions o;
  o.document = test_document();
  const std::string scene = active_scene(o.document);
  o.document.graph.sources.emplace("seat", placeholder("seat", assigned));
  o.document.graph.sources.emplace("cam", camera("cam", 640, 480));
  // The source id and the parent scene's id are both plain strings, so swapping them would still
  // compile and put the node in the wrong place.
  o.document.graph.insert_node(sl::Node{"seat_n", "k", "Seat", true, 0x400000u, "seat", scene, placed(100, 40, 0.5f, 0.5f)});
  return o;
}

// The node covered 960 x 540 at (100, 40). The 640 x 480 camera is fitted into that area by the
// tighter axis: 540 / 480 = 1.125 against 960 / 640 = 1.5, so both scales become 1.125. It is then
// 720 wide, and half of the spare 240 is added to x, giving 220. The height is filled, so y stays
// 40.
TEST(AssignCommands, AssigningKeepsTheNodesAreaAndRemovesWhatIsLeftOver) {
  struct Row {
    const char* what;
    bool assigned;          // the placeholder's flag
    bool placeholder_kept;  // still in the document afterwards
  };
  const Row rows[] = {{"an unassigned placeholder goes with its last node", false, false},
                      {"an assigned one stays with no node", true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row needs its own harness, because the call repoints seat_n and may remove the
    // placeholder.
    StudioHarness h(seat_document(row.assigned));
    Reply reply = h.invoke("assign_source", R"({"prevSourceId":"seat","nextSourceId":"cam","swap":false})");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const auto doc = h.document();
    const sl::Node* node = doc.graph.get_node("seat_n");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->source_id, "cam");
    EXPECT_EQ(node->key, "k");  // repointed nodes keep their keys
    EXPECT_FLOAT_EQ(node->graphics->scale_y, 1.125f);
    EXPECT_FLOAT_EQ(node->graphics->scale_x, 1.125f);
    EXPECT_FLOAT_EQ(node->graphics->x, 220);
    EXPECT_FLOAT_EQ(node->graphics->y, 40);
    EXPECT_EQ(doc.graph.get_source("seat") != nullptr, row.placeholder_kept);
    const auto records = h.wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(records[0], (S{S::AssignSource{"seat", "cam", false, std::nullopt}}));
    ASSERT_EQ(h.events().size(), 1u);
    // The event leaves under the downgraded hold: no writer came between the change and it.
    EXPECT_EQ(h.trace().front().what, "event");
    EXPECT_EQ(h.trace().front().hold, 'R');
  }
}

// A placeholder scaled 0.5 by 0.25 covers 960 x 270. Each axis is matched alone: 960 / 960 = 1 and
// 270 / 540 = 0.5. The area is then filled exactly, nothing is left to centre, and x stays 100.
TEST(AssignCommands, ANodeOfUnequalScalesKeepsItsXAndScalesEachAxis) {
  HarnessOptions o = seat_document(true);
  o.document.graph.sources.emplace("half", camera("half", 960, 540));
  o.document.graph.get_node("seat_n")->graphics = placed(100, 40, 0.5f, 0.25f);
  StudioHarness h(std::move(o));
  ASSERT_TRUE(h.invoke("assign_source", R"({"prevSourceId":"seat","nextSourceId":"half","swap":false})").ok);
  const auto g = *h.document().graph.get_node("seat_n")->graphics;
  EXPECT_FLOAT_EQ(g.scale_x, 1.0f);
  EXPECT_FLOAT_EQ(g.scale_y, 0.5f);
  EXPECT_FLOAT_EQ(g.x, 100);
}

// One harness serves the three rows, so a change leaked by any refusal shows in the comparison
// after the loop. The first two rows miss the previous and the next source in turn, and the error
// names the missing id; the cycle error names none.
TEST(AssignCommands, RefusalsChangeNothing) {
  HarnessOptions o = seat_document(true);
  // "box" is a scene shown inside the active scene; pointing that node at the active scene
  // would make the scene hold itself.
  const std::string active = active_scene(o.document);
  sl::SceneSource box;
  box.id = "box", box.key = "k", box.name = "Box", box.width = 1920, box.height = 1080, box.sort_order = 3;
  o.document.graph.sources.emplace("box", sl::Source{box});
  o.document.graph.insert_node(sl::Node{"box_n", "k", "Box", true, 0x500000u, "box", active, placed(0, 0, 1, 1)});
  // The string active was copied before this move, so the last row can still use it.
  StudioHarness h(std::move(o));
  struct Row {
    std::string body;
    platform::json::Value expected;
  };
  const Row rows[] = {
      {R"({"prevSourceId":"nope","nextSourceId":"cam","swap":false})",
       graph_error(ErrorCode::NotFound, "No source found", "nope")},
      {R"({"prevSourceId":"seat","nextSourceId":"nope","swap":true})",
       graph_error(ErrorCode::NotFound, "No source found", "nope")},
      {R"({"prevSourceId":"box","nextSourceId":")" + active + R"(","swap":false})",
       graph_error(ErrorCode::Error, "Cycle detected", std::nullopt)},
  };
  const std::string before = document_json(h.document());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    Reply reply = h.invoke("assign_source", row.body);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, row.expected);
  }
  EXPECT_EQ(document_json(h.document()), before);
  EXPECT_TRUE(h.events().empty());
  EXPECT_EQ(h.queued_on_link(), 0u);
}

// The engine's error reaches the caller but rolls nothing back: the node already shows cam, one
// event has gone out and the record is shared. Without that record the other participants would
// keep the old source while this document has the new one.
TEST(AssignCommands, AFailedEnginePushKeepsTheChangeAndStillSendsTheRecord) {
  StudioHarness h(seat_document(true));
  h.script(Engine::Media, Answer::Error);
  Reply reply = h.invoke("assign_source", R"({"prevSourceId":"seat","nextSourceId":"cam","swap":false})");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(h.document().graph.get_node("seat_n")->source_id, "cam");
  EXPECT_EQ(h.events().size(), 1u);
  const auto records = h.wait_records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (S{S::AssignSource{"seat", "cam", false, std::nullopt}}));
}

// No node shows cam in seat_document, so three are added first. Each ends up with an unassigned
// placeholder and a new key, whereas assign_source leaves the key at k.
TEST(AssignCommands, UnassigningGivesEachNodeAPlaceholderOfItsOwn) {
  HarnessOptions o = seat_document(true);
  const std::string scene = active_scene(o.document);
  for (const char* id : {"cam_a", "cam_b", "cam_c"}) {
    o.document.graph.insert_node(sl::Node{id, "k", id, true, 0x10000u, "cam", scene, placed(0, 0, 0.5f, 0.5f)});
  }
  StudioHarness h(std::move(o));
  ASSERT_TRUE(h.invoke("unassign_source", R"({"id":"cam"})").ok);
  const auto doc = h.document();
  // The ids go into a set, so a placeholder shared by two nodes would leave fewer than three.
  std::set<std::string> placeholders;
  for (const char* id : {"cam_a", "cam_b", "cam_c"}) {
    const sl::Node* node = doc.graph.get_node(id);
    ASSERT_NE(node, nullptr);
    EXPECT_NE(node->key, "k");
    const auto* p = doc.graph.get_source(node->source_id)->get_if<sl::PlaceholderSource>();
    ASSERT_NE(p, nullptr) << id;
    EXPECT_EQ(p->name, "Placeholder");
    EXPECT_FALSE(p->assigned);
    placeholders.insert(p->id);
  }
  EXPECT_EQ(placeholders.size(), 3u);
  const auto records = h.wait_records(1);
  ASSERT_EQ(records.size(), 1u);
  const auto* unassigned = records[0].get_if<S::UnassignSource>();
  ASSERT_NE(unassigned, nullptr);
  EXPECT_EQ(unassigned->placeholders.size(), 3u);
}

// The camera has no node here, so there is nothing to repoint; the placeholder is still made,
// marked as assigned and added to the sources.
TEST(AssignCommands, ANewPlaceholderIsMadeEvenWhenNoNodeShowsTheSource) {
  StudioHarness h(seat_document(true));
  ASSERT_TRUE(h.invoke("assign_source_to_new_placeholder",
                       R"({"prevSourceId":"cam","name":"Guest seat","headline":"Soon","linkId":"g1"})")
                  .ok);
  const auto records = h.wait_records(1);
  ASSERT_EQ(records.size(), 1u);
  const auto* made = records[0].get_if<S::AssignSourceToNewPlaceholder>();
  ASSERT_NE(made, nullptr);
  const auto* p = made->placeholder.get_if<sl::PlaceholderSource>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->name, "Guest seat");
  EXPECT_EQ(p->headline, std::optional<std::string>("Soon"));
  EXPECT_EQ(p->link_id, "g1");
  EXPECT_TRUE(p->assigned);
  // Looking it up by the id from the record shows that the document and the record hold the same
  // placeholder.
  EXPECT_EQ(h.document().graph.get_source(p->id)->get_if<sl::PlaceholderSource>()->name, "Guest seat");
}

// In both rows the placeholder takes half the scene's width and is centred on both axes. In 1920 x
// 1080 that is scale 0.5, so 960 x 540 at (480, 270). In 1080 x 1920 it is 540 / 1920 = 0.28125,
// so 540 x 303.75, at x (1080 - 540) / 2 = 270 and y (1920 - 303.75) / 2 = 808.125.
TEST(PlaceholderCommands, ANewPlaceholderCoversTheMiddleOfItsScene) {
  struct Row {
    std::uint32_t w, h;
    float scale, x, y;
  };
  const Row rows[] = {{1920, 1080, 0.5f, 480, 270}, {1080, 1920, 0.28125f, 270, 808.125f}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h));
    HarnessOptions o;
    o.document = test_document();
    sl::SceneSource stage;
    stage.id = "stage", stage.key = "k", stage.name = "Stage", stage.width = row.w, stage.height = row.h;
    o.document.graph.sources.emplace("stage", sl::Source{stage});
    StudioHarness h(std::move(o));
    Reply reply = h.invoke("add_placeholder_source",
                           R"({"name":"Seat","assigned":false,"linkId":"g2","sceneId":"stage"})");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const auto doc = h.document();
    const auto children = doc.graph.child_node_ids("stage");
    ASSERT_EQ(children.size(), 1u);
    const sl::Node node = *doc.graph.get_node(children[0]);
    EXPECT_EQ(node.name, "Seat");
    EXPECT_FLOAT_EQ(node.graphics->scale_x, row.scale);
    EXPECT_FLOAT_EQ(node.graphics->x, row.x);
    EXPECT_FLOAT_EQ(node.graphics->y, row.y);
    EXPECT_EQ(node.graphics->overflow, sl::Overflow::Visible);
    const auto* p = doc.graph.get_source(node.source_id)->get_if<sl::PlaceholderSource>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->link_id, "g2");
    EXPECT_EQ(h.events().size(), 1u);
  }
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
