// Moving, rotating and scaling nodes: one row per call, the document after it, the record
// shared and what went to the engines.
#include <gtest/gtest.h>

#include "Quorvinta/commands/studio/testing/harness.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

using platform::shell::Reply;
using S = sl::StateChange;

HarnessOptions with_document() {
  HarnessOptions options;
  options.document = test_document();
  return options;
}

// One call and the five values expected after it. In the set_node_position rows the last three are
// not compared as written: the test presets rotation 30 and scales 2 and 0.5 and expects those
// back, so the 0, 1, 1 there has no effect.
struct TransformRow {
  const char* what;
  const char* command;
  const char* body;
  // The node's x, y, rotation, scale_x, scale_y after the call.
  float x, y, rotation, scale_x, scale_y;
  bool shared;
};

TEST(NodeTransform, EachCallLeavesTheNodeAndSharesItsFiveValues) {
  // The transform row passes a scaleX of 0, a negative scaleY and a rotation of 450 and expects
  // them back unchanged, so set_node_transform neither limits a scale nor wraps an angle (450 does
  // not become 90).
  const TransformRow rows[] = {
      {"position, final", "set_node_position", R"({"id":"shape_n","x":-3,"y":4,"finished":true})", -3, 4, 0, 1, 1, true},
      {"position, intermediate", "set_node_position", R"({"id":"shape_n","x":-3,"y":4,"finished":false})", -3, 4, 0, 1,
       1, false},
      {"transform as passed", "set_node_transform",
       R"({"id":"shape_n","x":1,"y":2,"scaleX":0,"scaleY":-2,"rotation":450})", 1, 2, 450, 0, -2, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    StudioHarness h(with_document());
    if (std::string(row.command) == "set_node_position") {
      // The record carries the node's current rotation and scales, not defaults.
      h.edit([](sl::StudioState& doc) {
        auto& g = *doc.graph.get_node("shape_n")->graphics;
        g.rotation = 30;
        g.scale_x = 2;
        g.scale_y = 0.5f;
      });
    }
    Reply reply = h.invoke(row.command, row.body);
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(reply.value.is_null());
    // Copied into a local, so that the reference g taken from it stays valid for the rest of the
    // loop body.
    const auto node = *h.document().graph.get_node("shape_n");
    const auto& g = *node.graphics;
    const bool position = std::string(row.command) == "set_node_position";
    EXPECT_EQ(g.x, row.x);
    EXPECT_EQ(g.y, row.y);
    EXPECT_EQ(g.rotation, position ? 30 : row.rotation);
    EXPECT_EQ(g.scale_x, position ? 2 : row.scale_x);
    EXPECT_EQ(g.scale_y, position ? 0.5f : row.scale_y);
    // An intermediate call replaces the key as well, although nothing is shared for it.
    EXPECT_NE(node.key, "k");
    // An unfinished gesture changes the document and nothing else: no event and no engine message.
    // The preset made through h.edit must leave no trace either, or this branch would fail.
    if (!row.shared) {
      EXPECT_TRUE(h.events().empty());
      EXPECT_EQ(h.trace_text(), "");
      continue;
    }
    // The mark after @ names the hold on the document at that moment: R for read, W for write, -
    // for none.
    EXPECT_EQ(h.trace_text(), "event@R");
    const auto records = h.wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    // The inner parentheses keep the commas of the braced list from being read by the macro as
    // extra arguments. The key in the record must be the node's new one.
    EXPECT_EQ(records[0], S{(S::SetNodeTransform{"shape_n", node.key, g.x, g.y, g.rotation, g.scale_x, g.scale_y})});
  }
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing

namespace Quorvinta::commands::studio::testing {
namespace {

namespace gm = graphics_engine::message;
using shared_lib::errors::ErrorCode;

// A 100 x 100 shape "square" shown by "square_n" at (0, 0) with the crop given.
void add_square(sl::StudioState& doc, sl::Crop crop) {
  sl::ShapeSource shape;
  shape.id = "square", shape.key = "k", shape.width = 100, shape.height = 100;
  // Stored under the same id that the node below names as its source; the two must agree for the
  // node to find its size.
  doc.graph.sources.emplace("square", sl::Source{shape});
  sl::GraphicsNodeData g;
  g.crop = crop;
  doc.graph.insert_node(sl::Node{"square_n", "k", "Square", true, 0x400000u, "square", active_scene(doc), g});
}

TEST(NodeRotation, ARectCropKeepsItsCentreStillOthersOnlyTurn) {
  struct Case {
    const char* what;
    sl::Crop crop;
    float rotation;
    float x, y;
  };
  // The visible quarter has its centre at (25, 25), 25 left of and above the shape's centre (50,
  // 50). A 90 degree turn about the latter would carry it to (75, 25), so the node has to move by
  // -50 in x and 0 in y to hold it still. Without a rect crop there is nothing to make up for and
  // (0, 0) stays.
  const Case cases[] = {
      {"quarter crop, 90 degrees", sl::crop::Rect{0, 0, 0.5f, 0.5f}, 90, -50, 0},
      {"no rect crop, 450 kept", sl::crop::Stretch{}, 450, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HarnessOptions options;
    options.document = test_document();
    add_square(options.document, c.crop);
    StudioHarness h(std::move(options));
    auto body = platform::json::Value::object();
    body["id"] = "square_n";
    body["rotation"] = static_cast<double>(c.rotation);
    body["finished"] = true;
    Reply reply = h.invoke_body("set_node_rotation", body);
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const auto node = *h.document().graph.get_node("square_n");
    // The shifted position is a computed float and gets a tolerance; the rotation is stored as
    // passed and is compared exactly.
    EXPECT_NEAR(node.graphics->x, c.x, 1e-3);
    EXPECT_NEAR(node.graphics->y, c.y, 1e-3);
    EXPECT_EQ(node.graphics->rotation, c.rotation);
    // The write hold lasts through the event.
    EXPECT_EQ(h.trace_text(), "event@W");
    const auto records = h.wait_records(1);
    EXPECT_EQ(records[0], S{(S::SetNodeTransform{"square_n", node.key, node.graphics->x, node.graphics->y, c.rotation, 1, 1})});
  }
}

TEST(NodeRotation, ASourceWithoutSizeFailsAndTheNodeKeepsItsNewKey) {
  HarnessOptions options;
  options.document = test_document();
  StudioHarness h(std::move(options));
  // mic_n shows a devices source, which has no size to work out a centre from. That is found out
  // only after the key has been replaced, so the failed call changes the key but sends no event.
  Reply reply = h.invoke("set_node_rotation", R"({"id":"mic_n","rotation":10,"finished":true})");
  EXPECT_EQ(reply.value, graph_error(ErrorCode::InvalidType, "devices source does not have size", "mic"));
  EXPECT_NE(h.document().graph.get_node("mic_n")->key, "k");
  EXPECT_EQ(h.trace_text(), "");
}

TEST(NodeScale, NodesGrowAboutTheOrigin) {
  struct Case {
    const char* what;
    const char* body;
    float x, y, scale_x, scale_y;
    bool shared;
  };
  // shape_n starts at (100, 100) and its corner goes to origin + (corner - origin) * scale. About
  // (200, 150) with scale 2 that is 200 - 100 * 2 = 0 and 150 - 50 * 2 = 50. A scaleX of 0.001 is
  // raised to 0.005, which leaves the 200 wide shape one pixel. With scaleX exactly 0 the scales
  // are stored but the position stays: y remains 100, where the formula would give 150 - 50 * 3 =
  // 0.
  const Case cases[] = {
      {"about the centre", R"({"id":"shape_n","originX":200,"originY":150,"scaleX":2,"scaleY":2,"finished":true})", 0, 50,
       2, 2, true},
      {"about the corner", R"({"id":"shape_n","originX":100,"originY":100,"scaleX":2,"scaleY":2,"finished":true})", 100,
       100, 2, 2, true},
      {"one pixel wide", R"({"id":"shape_n","originX":100,"originY":100,"scaleX":0.001,"scaleY":1,"finished":false})",
       100, 100, 0.005f, 1, false},
      {"zero width", R"({"id":"shape_n","originX":150,"originY":150,"scaleX":0,"scaleY":3,"finished":false})", 100, 100,
       0, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HarnessOptions options;
    options.document = test_document();
    StudioHarness h(std::move(options));
    Reply reply = h.invoke("set_node_scale", c.body);
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const auto node = *h.document().graph.get_node("shape_n");
    EXPECT_NEAR(node.graphics->x, c.x, 1e-3);
    EXPECT_NEAR(node.graphics->y, c.y, 1e-3);
    // The tolerance is far smaller than 0.005, so the raised scale cannot pass for the 0.001 that
    // was sent.
    EXPECT_NEAR(node.graphics->scale_x, c.scale_x, 1e-6);
    EXPECT_NEAR(node.graphics->scale_y, c.scale_y, 1e-6);
    EXPECT_EQ(h.trace_text(), c.shared ? "event@R" : "");
    if (c.shared) {
      const auto records = h.wait_records(1);
      const auto* shared = records[0].get_if<S::SetNodeTransform>();
      ASSERT_NE(shared, nullptr);
      EXPECT_EQ(shared->key, node.key);
      EXPECT_EQ(shared->scale_x, node.graphics->scale_x);
    }
  }
}

TEST(NodeScale, TheEndOfATextGestureBecomesItsFontSize) {
  HarnessOptions options;
  options.document = test_document();
  StudioHarness h(std::move(options));
  // Answers the layout request with the font size it asked for and a measured size of 321 by 77,
  // numbers that are looked for later in the source and in the record.
  h.on_compositor([](graphics_engine::GraphicsMessage& message) {
    if (auto* layout = std::get_if<gm::UpdateTextSource>(&message.value)) {
      layout->reply.send(graphics_engine::TextMeasurement{*layout->id, 321, 77, layout->font_size});
      return true;
    }
    return false;
  });
  // During the gesture the node scales like any node, with no layout and nothing shared.
  ASSERT_TRUE(h.invoke("set_node_scale", R"({"id":"text_n","originX":0,"originY":0,"scaleX":1.5,"scaleY":1.5,"finished":false})").ok);
  EXPECT_EQ(h.document().graph.get_node("text_n")->graphics->scale_x, 1.5f);
  EXPECT_EQ(h.trace_text(), "");

  // The font size follows scaleX; the scaleY of 9 does not survive. Since the scale has moved into
  // the font size, both node scales must return to 1, or the text would be enlarged twice.
  Reply reply = h.invoke("set_node_scale", R"({"id":"text_n","originX":0,"originY":0,"scaleX":1.5,"scaleY":9,"finished":true})");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const auto doc = h.document();
  // This reference points into doc, which is why the document is kept in a local first.
  const auto& text = *doc.graph.get_source("text")->get_if<sl::TextSource>();
  EXPECT_EQ(text.font_size, 60);
  EXPECT_EQ(text.width, 321u);
  EXPECT_EQ(text.height, 77u);
  const auto node = *doc.graph.get_node("text_n");
  EXPECT_EQ(node.graphics->scale_x, 1);
  EXPECT_EQ(node.graphics->scale_y, 1);
  // Source and node get the same new key, so the text record needs to carry only one.
  EXPECT_EQ(text.key, node.key);
  // The layout and the refresh wait with no hold; the event goes out between them.
  EXPECT_EQ(h.trace_text(), "compositor:UpdateTextSource@- event@R compositor:RefreshSource@-");
  // One event but two records: first the text change with its font size and measured size, then
  // the plain transform with the scales back at 1.
  const auto records = h.wait_records(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], S{(S::SetTextNodeScale{"text_n", "text", node.key, node.graphics->x, node.graphics->y, 60, 321, 77})});
  EXPECT_EQ(records[1], S{(S::SetNodeTransform{"text_n", node.key, node.graphics->x, node.graphics->y, 0, 1, 1})});
}

TEST(NodeScale, RefusedAndFailedTextGesturesShareNothing) {
  struct Case {
    const char* what;
    const char* body;
    Answer compositor;
    platform::json::Value error;
  };
  // Each case stops at a later step: the node lookup, the check of the computed font size, the
  // layout itself. In the first two the compositor is set to answer Ok, so the error cannot be its
  // doing.
  const Case cases[] = {
      {"unknown node", R"({"id":"nope","originX":0,"originY":0,"scaleX":1,"scaleY":1,"finished":true})", Answer::Ok,
       graph_error(ErrorCode::NotFound, "No node found", "nope")},
      {"font size too large", R"({"id":"text_n","originX":0,"originY":0,"scaleX":200,"scaleY":1,"finished":true})",
       Answer::Ok,
       shared_lib::errors::ApplicationError::graphics(ErrorCode::InvalidType, "Invalid font size", "text").into_invoke_error()},
      {"layout fails", R"({"id":"text_n","originX":0,"originY":0,"scaleX":2,"scaleY":1,"finished":true})", Answer::Error,
       shared_lib::errors::ApplicationError::generic(ErrorCode::Error, kScriptedFailure).into_invoke_error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HarnessOptions options;
    options.document = test_document();
    StudioHarness h(std::move(options));
    h.script(Engine::Compositor, c.compositor);
    // Comparing the whole serialised document also catches a partial change, such as a scale reset
    // to 1 before the layout failed.
    const std::string before = document_json(h.document());
    Reply reply = h.invoke("set_node_scale", c.body);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, c.error);
    EXPECT_EQ(document_json(h.document()), before);
    EXPECT_TRUE(h.events().empty());
  }
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
