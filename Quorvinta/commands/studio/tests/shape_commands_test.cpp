// A shape's colour and kind through the shell on the studio harness: the nodes showing the
// shape, in any scene and among the derived nodes, are rounded or squared with it.
#include <gtest/gtest.h>

#include "source_property_cases.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

// Runs set_shape_color and set_shape_type as a table of cases: cases() describes each call with
// its expected trace, renewed source, record or error, and the suite passes every row to run_case
// with a new shape_document. The check callbacks compare the document before and after, using
// expect_corners where a shape's kind affects the nodes showing it. kCircle is the rounding those
// nodes must get from a circle, 540 at all four corners although the shape measures 100 by 100.
const sl::CornerRadius kCircle{540.0f, 540.0f, 540.0f, 540.0f};

// Builds the graph the table relies on. s1 is shown by s1_a in the active scene, s1_b and s1_plain
// in scene2 and the derived s1_d; s1_plain is there to stay untouched. Changing an id here means
// changing the rows and expect_corners as well.
sl::StudioState shape_document() {
  sl::StudioState doc = sl::StudioState::new_default();
  const std::string scene = doc.settings.active_scene_id;
  sl::SceneSource other;
  other.id = "scene2", other.key = "k", other.name = "Other", other.width = 1920, other.height = 1080;
  put(doc, sl::Source{other});
  // No node shows s2; it serves the case where a change of kind has no corners to update.
  for (const char* id : {"s1", "s2"}) {
    sl::ShapeSource shape;
    shape.id = id, shape.key = "k", shape.name = "Box", shape.width = 100, shape.height = 100;
    put(doc, sl::Source{shape});
  }
  // A source that exists but is no shape, so that the colour command can fail on the type and not
  // on the lookup. Its node t1_n must also stay as it is when s1 changes.
  sl::TextSource text;
  text.id = "t1", text.key = "k", text.font_size = 40;
  put(doc, sl::Source{text});

  sl::Node rounded = showing("s1_a", "s1", scene, 0x1000000u);
  // Starts with a radius of 10 so that both kinds have something to do: a circle must replace it
  // with 540 and a rectangle must remove it.
  rounded.graphics->corner_radius = sl::CornerRadius{10, 10, 10, 10};
  doc.graph.insert_node(rounded);
  doc.graph.insert_node(showing("s1_b", "s1", "scene2", 0x1000000u));
  doc.graph.insert_node(showing("s1_plain", "s1", "scene2", 0x2000000u, false));
  sl::Node derived = showing("s1_d", "s1", scene, 0x2000000u);
  // Placed in dynamic_nodes directly, which is what makes it a derived node. get_node finds it
  // there too, so the helpers below treat it like the others.
  doc.graph.dynamic_nodes.emplace(derived.id, derived);
  doc.graph.insert_node(showing("t1_n", "t1", scene, 0x3000000u));
  return doc;
}

// The id must name an existing shape, because the results of both lookups are dereferenced
// directly.
const sl::ShapeSource& shape_of(const sl::StudioState& doc, const std::string& id) {
  return *doc.graph.get_source(id)->get_if<sl::ShapeSource>();
}

// Gives nullopt for a node without rounding. The node must exist and have graphics.
std::optional<sl::CornerRadius> corners(const sl::StudioState& doc, const std::string& node_id) {
  return doc.graph.get_node(node_id)->graphics->corner_radius;
}

// Only the corners of the nodes showing s1 change; their keys stay.
void expect_corners(const sl::StudioState& before, const sl::StudioState& after,
                    std::optional<sl::CornerRadius> expected) {
  for (const char* id : {"s1_a", "s1_b", "s1_d"}) {
    EXPECT_EQ(corners(after, id), expected) << id;
    EXPECT_EQ(after.graph.get_node(id)->key, before.graph.get_node(id)->key) << id;
  }
  // Compared as whole nodes, not only by corners: one shows s1 but takes no rounding, the other
  // shows a different source.
  EXPECT_EQ(*after.graph.get_node("s1_plain"), *before.graph.get_node("s1_plain"));
  EXPECT_EQ(*after.graph.get_node("t1_n"), *before.graph.get_node("t1_n"));
}

// The compositor is asked to refresh first and the event follows under the read hold. This is the
// reverse of select_scene, where the event goes out before the engines are told.
const std::string kRedrawn = "compositor:RefreshSource@- event@R";

// Designated initialisers must follow the order in which Case declares its members; those left out
// keep their defaults. Rows that expect a refusal give no trace, renewed source or record. The row
// "type_with_capital" also fixes the order of the checks: its id is unknown too, yet the answer is
// about the shape type, so the type is examined before the source is looked up.
std::vector<Case> cases() {
  return {
      {.label = "colour_unchecked_values",
       .command = "set_shape_color",
       .body = R"({"id":"s1","color":[0.2,0.4,0.6,2]})",
       .trace = kRedrawn,
       .renewed = "s1",
       .record = [](const std::string& key) { return S{S::SetShapeColor{"s1", key, {0.2f, 0.4f, 0.6f, 2}}}; },
       .check = [](StudioHarness& h, const sl::StudioState&, const sl::StudioState& after) {
         // The last component, 2, lies above 1 and comes back as 2: values are stored as sent,
         // without clamping.
         EXPECT_EQ(shape_of(after, "s1").color, (sl::Rgba{0.2f, 0.4f, 0.6f, 2}));
         // The refresh names the source and not a node, so one message serves all nodes that show
         // the shape.
         EXPECT_EQ(h.compositor_messages<graphics_engine::message::RefreshSource>()[0]->source_id, "s1");
       }},
      {.label = "colour_of_three",
       .command = "set_shape_color",
       .body = R"({"id":"s1","color":[1,1,1]})",
       .shell_text = invalid_args("color", "set_shape_color")},
      {.label = "circle_rounds_every_node_showing_it",
       .command = "set_shape_type",
       .body = R"({"id":"s1","shapeType":"circle"})",
       .trace = kRedrawn,
       .renewed = "s1",
       .record = [](const std::string& key) { return S{S::SetShapeType{"s1", key, sl::ShapeType::Circle}}; },
       .check = [](StudioHarness&, const sl::StudioState& before, const sl::StudioState& after) {
         EXPECT_EQ(shape_of(after, "s1").shape_type, sl::ShapeType::Circle);
         expect_corners(before, after, kCircle);
       }},
      {.label = "rectangle_squares_them_again",
       .command = "set_shape_type",
       .body = R"({"id":"s1","shapeType":"rectangle"})",
       .trace = kRedrawn,
       .renewed = "s1",
       .record = [](const std::string& key) { return S{S::SetShapeType{"s1", key, sl::ShapeType::Rectangle}}; },
       .check = [](StudioHarness&, const sl::StudioState& before, const sl::StudioState& after) {
         // A rectangle means no radius at all, not a radius of zero: s1_a goes from 10 to nullopt.
         expect_corners(before, after, std::nullopt);
       }},
      {.label = "shape_shown_nowhere",
       .command = "set_shape_type",
       .body = R"({"id":"s2","shapeType":"circle"})",
       .trace = kRedrawn,
       .renewed = "s2",
       .record = [](const std::string& key) { return S{S::SetShapeType{"s2", key, sl::ShapeType::Circle}}; },
       .check = [](StudioHarness&, const sl::StudioState& before, const sl::StudioState& after) {
         // With no node to round, both maps must be equal to the earlier ones, while the source
         // still gets its new key and the refresh, event and record still happen.
         EXPECT_EQ(after.graph.nodes, before.graph.nodes);
         EXPECT_EQ(after.graph.dynamic_nodes, before.graph.dynamic_nodes);
       }},
      {.label = "type_with_capital",
       .command = "set_shape_type",
       .body = R"({"id":"nope","shapeType":"Circle"})",
       .error = generic_failure(ErrorCode::InvalidType, "Invalid shape type")},
      {.label = "type_with_trailing_blank",
       .command = "set_shape_type",
       .body = R"({"id":"s1","shapeType":"circle "})",
       .error = generic_failure(ErrorCode::InvalidType, "Invalid shape type")},
      {.label = "type_not_a_text",
       .command = "set_shape_type",
       .body = R"({"id":"s1","shapeType":1})",
       .shell_text = invalid_args("shapeType", "set_shape_type")},
      {.label = "type_of_unknown",
       .command = "set_shape_type",
       .body = R"({"id":"nope","shapeType":"circle"})",
       .error = graph_failure(ErrorCode::NotFound, "No source found", "nope")},
      {.label = "colour_of_a_text",
       .command = "set_shape_color",
       .body = R"({"id":"t1","color":[0,0,0,1]})",
       .error = graph_failure(ErrorCode::InvalidType, "Source is not a shape", "t1")},
      {.label = "circle_refresh_fails",
       .command = "set_shape_type",
       .body = R"({"id":"s1","shapeType":"circle"})",
       .compositor = Answer::Error,
       .error = generic_failure(ErrorCode::Error, std::string(kScriptedFailure)),
       // Changed all the same: announced and shared.
       .trace = "compositor:RefreshSource@- event@R",
       .renewed = "s1",
       .record = [](const std::string& key) { return S{S::SetShapeType{"s1", key, sl::ShapeType::Circle}}; },
       .check = [](StudioHarness&, const sl::StudioState& before, const sl::StudioState& after) {
         // The compositor's error is answered, but the corners are those of a circle: the change
         // is not rolled back when the refresh fails.
         expect_corners(before, after, kCircle);
       }},
  };
}

class ShapeCommands : public ::testing::TestWithParam<Case> {};

// The document is built anew for each row, so a key or radius changed by one case cannot influence
// another.
TEST_P(ShapeCommands, Call) { run_case(GetParam(), shape_document()); }

// The labels become part of the test names, so gtest needs them to be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, ShapeCommands, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
