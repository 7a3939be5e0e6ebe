// The reader of "graphics-input" payloads: every acceptance rule and exact error text, the
// array forms, the reader-filled fields and the bounds on what one payload may cost.

#include "graphics_engine/input_handler/events.hpp"

#include <gtest/gtest.h>

#include <string>

namespace graphics_engine::testing {
namespace {

// Folds success and failure into one string, so that a table can list "ok" beside exact error
// texts.
std::string outcome(std::string_view text) {
  auto event = InputEvent::deserialize(text);
  return event ? std::string("ok") : event.error().message();
}

// The edges agree with the origin and size: right is 1 + 3 = 4 and bottom is 2.5 + 4 = 6.5.
const std::string kBox = R"({"x":1,"y":2.5,"width":3,"height":4,"top":2.5,"right":4,"bottom":6.5,"left":1})";
// Built from kBox, so it must stay below it: strings at namespace scope are constructed from top
// to bottom within a file.
const std::string kCoords = R"({"viewport":{"width":1280,"height":720},"canvasBox":)" + kBox + "}";
const std::string kKey = R"({"canvasId":"c","sourceId":"s"})";
// The tail of the unknown-variant message, which lists the tags in a fixed order; a new or moved
// variant changes this text.
const std::string kVariants =
    "expected one of `elementResized`, `elementCreated`, `elementDestroyed`, `elementsPanelScrolled`, "
    "`inspectorPreviewUpdated`";

// The coordinates are pasted in as raw JSON, so a case can pass null or an incomplete object in
// their place.
std::string resized(const std::string& coords) {
  return R"({"type":"elementResized","key":)" + kKey + R"(,"coords":)" + coords + "}";
}
std::string panel(const std::string& members) { return R"({"type":"elementsPanelScrolled",)" + members + "}"; }
// Everything but the viewport is valid here, so an error in these cases can come only from the
// viewport.
std::string panel_with_viewport(const std::string& viewport) {
  return panel(R"("id":"p","viewport":)" + viewport + R"(,"panelBox":)" + kBox + R"(,"elements":[])");
}
// Ends where the value of an unknown member begins. That value is ignored, yet its nesting still
// counts towards the depth limit.
const std::string kDeepPrefix = R"({"type":"elementDestroyed","key":{"canvasId":"c"},"deep":)";
// A depth of 2 gives "[[]]". With the event's object as level one, 126 arrays reach level 127 and
// are read. With 127 arrays the last opening bracket is level 128, and the error's column points
// at that bracket: the prefix length plus 127.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Compares whole messages, so a change of wording, quoting or column in the reader shows up here.
TEST(InputEvents, PayloadsGiveAnEventOrTheirExactError) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Columns count from 1 and name the last character read. In the unknown-variant case the tag's
  // value fills columns 9 to 24, so the error stands at its closing quote. The repeated "type"
  // ends at column 33, and the object without a tag is only known to lack it at its closing brace,
  // column 24. Once the tag is known, errors inside the payload carry no position. In the array
  // forms the tag is taken off first, so lengths count only what follows it: a lone tag has length
  // 0.
  const Case cases[] = {
      // The event object and its tag: these carry the position.
      {resized(kCoords), "ok"},
      {R"({"key":)" + kKey + R"(,"coords":)" + kCoords + R"(,"type":"elementResized"})", "ok"},
      {R"({"type":"ElementResized"})", "unknown variant `ElementResized`, " + kVariants + " at line 1 column 24"},
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {R"({"key":{"canvasId":"c"}})", "missing field `type` at line 1 column 24"},
      {R"({"type":"elementDestroyed","type":"elementDestroyed"})", "duplicate field `type` at line 1 column 33"},
      {"[]", "missing field `type` at line 1 column 2"},
      {"null", "invalid type: null, expected internally tagged enum InputEvent at line 1 column 4"},
      {R"("elementResized")",
       "invalid type: string \"elementResized\", expected internally tagged enum InputEvent at line 1 column 16"},
      {"{\"type\":\"elementDestroyed\",\"key\":{\"canvasId\":\"c\"}} \t\r\n", "ok"},
      {R"({"type":"elementDestroyed","key":{"canvasId":"c"}} x)", "trailing characters at line 1 column 52"},
      {R"({"type":"elementDestroyed","key":{"canvasId":"c"})", "EOF while parsing an object at line 1 column 49"},
      // The payload: no position.
      {R"({"type":"elementDestroyed","key":{"sourceId":"s"}})", "missing field `canvasId`"},
      {R"({"type":"elementDestroyed","key":{"canvasId":"c","canvasId":"d"}})", "duplicate field `canvasId`"},
      {R"({"type":"elementDestroyed","key":{"canvasId":7}})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"elementDestroyed","key":"c"})", "invalid type: string \"c\", expected struct CanvasKey"},
      {R"({"type":"elementDestroyed"})", "missing field `key`"},
      {R"({"type":"elementResized","key":)" + kKey + "}", "missing field `coords`"},
      {resized("null"), "invalid type: null, expected struct CanvasCoordinates"},
      {resized(R"({"viewport":{"width":1280,"height":720}})"), "missing field `canvasBox`"},
      {resized(R"({"canvasBox":)" + kBox + "}"), "missing field `viewport`"},
      {R"({"type":"inspectorPreviewUpdated","coords":null})", "missing field `nodeId`"},
      {R"({"type":"inspectorPreviewUpdated","nodeId":"n","coords":null})", "ok"},
      {R"({"type":"inspectorPreviewUpdated","nodeId":"n"})", "ok"},
      {R"({"type":"inspectorPreviewUpdated","nodeId":"n","coords":[]})",
       "invalid length 0, expected struct CanvasCoordinates with 2 elements"},
      {panel(R"("nodeId":"p","viewport":{"width":1,"height":1},"panelBox":)" + kBox + R"(,"elements":[])"),
       "missing field `id`"},
      {panel(R"("id":"p","viewport":{"width":1,"height":1},"panelBox":)" + kBox + R"(,"elements":[])"), "ok"},
      {panel(R"("id":"p","viewport":{"width":1,"height":1},"panelBox":)" + kBox + R"(,"elements":{}})"),
       "invalid type: map, expected a sequence"},
      {panel(R"("id":"p","viewport":{"width":1,"height":1},"panelBox":)" + kBox + R"(,"elements":[{"key":)" + kKey +
             "}]"),
       "missing field `canvasBox`"},
      {panel(R"("id":"p","viewport":{"width":1,"height":1},"panelBox":)" + kBox + R"(,"elements":[7])"),
       "invalid type: integer `7`, expected struct PanelElementCoordinates"},
      {panel(R"("id":"p","viewport":{"width":1,"height":1},"elements":[])"), "missing field `panelBox`"},
      // Size2D: unsigned 32-bit integers only.
      {panel_with_viewport(R"({"width":1280.0,"height":720})"),
       "invalid type: floating point `1280.0`, expected u32"},
      {panel_with_viewport(R"({"width":1e3,"height":720})"), "invalid type: floating point `1000.0`, expected u32"},
      {panel_with_viewport(R"({"width":-1,"height":720})"), "invalid value: integer `-1`, expected u32"},
      {panel_with_viewport(R"({"width":4294967295,"height":720})"), "ok"},
      {panel_with_viewport(R"({"width":4294967296,"height":720})"),
       "invalid value: integer `4294967296`, expected u32"},
      {panel_with_viewport(R"({"width":"1","height":720})"), "invalid type: string \"1\", expected u32"},
      {panel_with_viewport(R"({"width":1})"), "missing field `height`"},
      {panel_with_viewport("[1]"), "invalid length 1, expected struct Size2D with 2 elements"},
      {panel_with_viewport("true"), "invalid type: boolean `true`, expected struct Size2D"},
      // DomRect: any number; every field required.
      {resized(R"({"viewport":[1,1],"canvasBox":[1,-2,3.5,4e2,0,0,0,0]})"), "ok"},
      {resized(R"({"viewport":[1,1],"canvasBox":{"x":1,"y":2,"width":3,"height":4,"top":"a","right":4,"bottom":6,"left":1}})"),
       "invalid type: string \"a\", expected f64"},
      {resized(R"({"viewport":[1,1],"canvasBox":{"x":1,"y":2,"width":3,"height":4,"top":2,"right":4,"bottom":6}})"),
       "missing field `left`"},
      {resized(R"({"viewport":[1,1],"canvasBox":[1,2,3,4,5,6,7]})"),
       "invalid length 7, expected struct DomRect with 8 elements"},
      {resized(R"({"viewport":[1,1],"canvasBox":[1,2,3,4,5,6,7,8,9]})"),
       "invalid length 9, expected 8 elements in sequence"},
      // Members that are no keys are ignored at every level, whatever their values.
      {R"({"extra":[{"type":1}],"type":"elementDestroyed","key":{"canvasId":"c","more":{"x":null}}})", "ok"},
      // Array forms.
      {R"(["elementDestroyed",["c",null,"n"]])", "ok"},
      {R"(["elementDestroyed",["c",null]])", "invalid length 2, expected struct CanvasKey with 3 elements"},
      {R"(["elementDestroyed",["c",null,"n","x"]])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["elementDestroyed",{"canvasId":"c"},1])", "invalid length 2, expected 1 element in sequence"},
      {R"(["elementDestroyed"])", "invalid length 0, expected struct ElementDestroyedPayload with 1 element"},
      {R"(["elementResized",{"canvasId":"c"}])",
       "invalid length 1, expected struct ElementResizedPayload with 2 elements"},
      {R"(["inspectorPreviewUpdated","n"])",
       "invalid length 1, expected struct InspectorPreviewUpdatedPayload with 2 elements"},
      {R"(["inspectorPreviewUpdated","n",null])", "ok"},
      {R"(["elementsPanelScrolled","p",[1,1],[0,0,0,0,0,0,0,0]])",
       "invalid length 3, expected struct PanelCoordinates with 4 elements"},
      {R"(["elementsPanelScrolled","p",[1,1],[0,0,0,0,0,0,0,0],[[{"canvasId":"c"}]]])",
       "invalid length 1, expected struct PanelElementCoordinates with 2 elements"},
      {R"(["elementsPanelScrolled","p",[1,1],[0,0,0,0,0,0,0,0],[[["c",null,null],[0,0,0,0,0,0,0,0]]]])", "ok"},
      {R"([7])", "invalid type: integer `7`, expected variant identifier at line 1 column 2"},
      // Nesting: 127 levels read, 128 do not (the event's own object is the first level).
      {kDeepPrefix + nested_arrays(126) + "}", "ok"},
      {kDeepPrefix + nested_arrays(127) + "}",
       "recursion limit exceeded at line 1 column " + std::to_string(kDeepPrefix.size() + 127)},
  };
  // The payload is added to the failure message because the cases have no names.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(InputEvents, TheTagChoosesTheVariantAndTheRecordsHoldWhatWasSent) {
  // Taken before the first read, so that every instant the reader fills in must be at or after it.
  const auto before = std::chrono::steady_clock::now();
  auto first = InputEvent::deserialize(resized(kCoords));
  ASSERT_TRUE(first) << first.error().message();
  // The enumerator serves both as the kind and as the index for std::get, so the enum and the
  // variant's alternatives have to keep the same order. The assertion comes first because std::get
  // throws on another alternative.
  ASSERT_EQ(first->kind(), InputEvent::ElementResized);
  const ElementResizedPayload& payload = std::get<InputEvent::ElementResized>(first->value);
  EXPECT_EQ(payload.key, (CanvasKey{"c", "s", std::nullopt}));
  EXPECT_EQ(payload.coords.viewport, (Size2D{1280, 720}));
  EXPECT_EQ(payload.coords.canvas_box, (DomRect{1, 2.5, 3, 4, 2.5, 4, 6.5, 1}));
  // The payload holds no texture bounds; the reader fills in the whole picture, 0 to 1 on both
  // axes.
  EXPECT_EQ(payload.coords.uv_min, (std::array<float, 2>{0.0f, 0.0f}));
  EXPECT_EQ(payload.coords.uv_max, (std::array<float, 2>{1.0f, 1.0f}));
  // The instant is not part of the JSON either: the reader stamps it.
  EXPECT_GE(payload.coords.received_at, before);

  // The same members with the tag last, and as elementCreated.
  auto last = InputEvent::deserialize(R"({"key":)" + kKey + R"(,"coords":)" + kCoords + R"(,"type":"elementResized"})");
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<InputEvent::ElementResized>(last->value).coords.canvas_box, payload.coords.canvas_box);
  auto created = InputEvent::deserialize(R"({"type":"elementCreated","key":)" + kKey + R"(,"coords":)" + kCoords + "}");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->kind(), InputEvent::ElementCreated);
  // Created and resized elements carry the same members; only the tag tells them apart.
  EXPECT_EQ(std::get<InputEvent::ElementCreated>(created->value).key, payload.key);

  // Keys: absent and null options are none; the array form fills the fields in order.
  for (const std::string text : {R"({"type":"elementDestroyed","key":{"canvasId":"c"}})",
                                 R"({"type":"elementDestroyed","key":{"canvasId":"c","sourceId":null}})"}) {
    auto destroyed = InputEvent::deserialize(text);
    ASSERT_TRUE(destroyed);
    EXPECT_EQ(std::get<InputEvent::ElementDestroyed>(destroyed->value).key, (CanvasKey{"c", std::nullopt, std::nullopt}));
  }
  auto array = InputEvent::deserialize(R"(["elementDestroyed",["c",null,"n"]])");
  ASSERT_TRUE(array);
  // In the array form the position decides: the null in second place is the source, and "n" in
  // third place is the node.
  EXPECT_EQ(std::get<InputEvent::ElementDestroyed>(array->value).key, (CanvasKey{"c", std::nullopt, "n"}));

  for (const std::string text : {R"({"type":"inspectorPreviewUpdated","nodeId":"n"})",
                                 R"({"type":"inspectorPreviewUpdated","nodeId":"n","coords":null})"}) {
    auto preview = InputEvent::deserialize(text);
    ASSERT_TRUE(preview);
    EXPECT_EQ(std::get<InputEvent::InspectorPreviewUpdated>(preview->value).node_id, "n");
    // A preview without coordinates is valid and means none, whether the member is absent or null.
    EXPECT_FALSE(std::get<InputEvent::InspectorPreviewUpdated>(preview->value).coords);
  }

  // Panel elements keep their order; their instants never decrease along the list.
  auto scrolled = InputEvent::deserialize(
      panel(R"("id":"p","viewport":{"width":800,"height":600},"panelBox":)" + kBox +
            R"(,"elements":[{"key":{"canvasId":"a"},"canvasBox":)" + kBox + R"(},{"key":["b",null,null],"canvasBox":)" +
            kBox + "}]"));
  ASSERT_TRUE(scrolled) << scrolled.error().message();
  const PanelCoordinates& p = std::get<InputEvent::ElementsPanelScrolled>(scrolled->value);
  EXPECT_EQ(p.id, "p");
  // An assertion, because the lines below index both elements.
  ASSERT_EQ(p.elements.size(), 2u);
  EXPECT_EQ(p.elements[0].key.canvas_id, "a");
  EXPECT_EQ(p.elements[1].key.canvas_id, "b");
  EXPECT_GE(p.elements[0].received_at, before);
  // Equal instants are allowed, since two elements may be stamped within one tick of the clock.
  EXPECT_LE(p.elements[0].received_at, p.elements[1].received_at);
}

TEST(InputEvents, OnePayloadIsBoundedInSizeAndPanelElements) {
  // Builds a panel of n equal elements in the short array form. The comma goes before every
  // element but the first, so n = 0 would also give a valid list.
  auto elements = [](std::size_t n) {
    std::string list;
    for (std::size_t i = 0; i < n; ++i) list += std::string(i ? "," : "") + R"([["c",null,null],[0,0,1,1,0,1,1,0]])";
    return panel(R"("id":"p","viewport":[800,600],"panelBox":[0,0,1,1,0,1,1,0],"elements":[)" + list + "]");
  };
  EXPECT_EQ(outcome(elements(1000)), "ok");
  // The limit is inclusive: 1000 elements are read, and one more rejects the whole payload rather
  // than cutting the list.
  EXPECT_EQ(outcome(elements(1001)), "invalid length 1001, expected at most 1000 panel elements");

  std::string padded = R"({"type":"elementDestroyed","key":{"canvasId":"c"}})";
  // Spaces after the event are valid JSON, so only the size changes. The event itself is 50 bytes,
  // so 262094 spaces bring it exactly to the limit of 262144.
  padded += std::string(kMaxPayloadBytes - padded.size(), ' ');
  EXPECT_EQ(outcome(padded), "ok");
  padded += ' ';
  // One more space is an error even though the event in front of it is complete: the size counts
  // bytes of text, not content.
  EXPECT_EQ(outcome(padded), "JSON text of 262145 bytes exceeds the limit of 262144 bytes");
}

}  // namespace
}  // namespace graphics_engine::testing
