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

struct TransformRow {
  const char* what;
  const char* command;
  const char* body;
  // The node's x, y, rotation, scale_x, scale_y after the call.
  float x, y, rotation, scale_x, scale_y;
  bool shared;
};

TEST(NodeTransform, EachCallLeavesTheNodeAndSharesItsFiveValues) {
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
    const auto node = *h.document().graph.get_node("shape_n");
    const auto& g = *node.graphics;
    const bool position = std::string(row.command) == "set_node_position";
    EXPECT_EQ(g.x, row.x);
    EXPECT_EQ(g.y, row.y);
    EXPECT_EQ(g.rotation, position ? 30 : row.rotation);
    EXPECT_EQ(g.scale_x, position ? 2 : row.scale_x);
    EXPECT_EQ(g.scale_y, position ? 0.5f : row.scale_y);
    EXPECT_NE(node.key, "k");
    if (!row.shared) {
      EXPECT_TRUE(h.events().empty());
      EXPECT_EQ(h.trace_text(), "");
      continue;
    }
    EXPECT_EQ(h.trace_text(), "event@R");
    const auto records = h.wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], S{(S::SetNodeTransform{"shape_n", node.key, g.x, g.y, g.rotation, g.scale_x, g.scale_y})});
  }
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
