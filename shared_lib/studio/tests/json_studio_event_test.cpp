// The studio-state message in both forms, the "studio_event" emission through an event sink,
// and the overlay state with its props.
#include "fixtures.hpp"
#include "json_test_util.hpp"
#include "platform/log/capture.hpp"
#include "shared_lib/studio/overlay_state.hpp"
#include "shared_lib/studio/studio_event.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace shared_lib::studio;
using namespace studio_json_test;
using studio_test::add;
using studio_test::node;
using studio_test::placement;

// The one id goes into both the settings and the scene source, so the active scene resolves in the
// graph. Tests below hang their nodes under the default id "sc", so changing that default leaves
// those nodes without a parent scene.
StudioState bare_studio(std::string scene_id = "sc") {
  StudioState s;
  s.settings.active_scene_id = scene_id;
  s.settings.scene_transition = SceneTransition::Cut;
  add(s.graph, Source{SceneSource{scene_id, "k", "Main", false, 1920, 1080, 0}});
  return s;
}

// One image filling the scene, placed by the identity.
StudioState identity_studio() {
  // The image has the same 1920 by 1080 size as the scene and its node takes the helper's default
  // placement, so its rectangle must come out as the whole scene. The two rectangle constants
  // below are this result.
  StudioState s = bare_studio();
  add(s.graph, Source{ImageSource{"img", "k", "Image", "u", 1920, 1080}});
  add(s.graph, node("n1", "img", "sc", 1));
  return s;
}

// Text form: keys stand in the order the record describes them, and whole numbers keep their ".0".
constexpr const char* kIdentityRectText =
    R"({"topLeft":{"x":0.0,"y":0.0},"topRight":{"x":1920.0,"y":0.0},)"
    R"("bottomLeft":{"x":0.0,"y":1080.0},"bottomRight":{"x":1920.0,"y":1080.0},)"
    R"("width":1920.0,"height":1080.0,"rotation":0.0})";
// Value form of the same numbers: keys are sorted at both levels, so "height" falls between the
// corners and "width" comes last.
constexpr const char* kIdentityRectValue =
    R"({"bottomLeft":{"x":0.0,"y":1080.0},"bottomRight":{"x":1920.0,"y":1080.0},)"
    R"("height":1080.0,"rotation":0.0,"topLeft":{"x":0.0,"y":0.0},)"
    R"("topRight":{"x":1920.0,"y":0.0},"width":1920.0})";

// The node, source and studio parts are written by the same helpers on both sides, so this test
// pins only the frame around them: key order, nesting and the rectangle. A changed field inside a
// node does not break it.
TEST(StudioStateMessage, IdentityNodeInBothForms) {
  const StudioState studio = identity_studio();
  const Node& n1 = studio.graph.nodes.at("n1");
  const Source& img = studio.graph.sources.at("img");

  // In the text form "type" leads the message, and each entry runs node, source, rect.
  EXPECT_EQ(studio_state_message_text(studio),
            R"({"type":"studioState","studio":)" + text_of(studio) +
                R"(,"activeSourceNodes":[{"node":)" + text_of(n1) + R"(,"source":)" +
                text_of(img) + R"(,"rect":)" + kIdentityRectText + "}]}");
  // Sorting moves "type" to the end of the message and "rect" before "source".
  EXPECT_EQ(studio_state_message_value(studio).dump(),
            R"({"activeSourceNodes":[{"node":)" + value_of(n1) + R"(,"rect":)" +
                kIdentityRectValue + R"(,"source":)" + value_of(img) + R"(}],"studio":)" +
                value_of(studio) + R"(,"type":"studioState"})");

  // The text form equals the message record's own description, which copies the document.
  EXPECT_EQ(studio_state_message_text(studio), text_of(StudioStateMessage::from_studio(studio)));
  // Compares the value trees themselves, not their dumps.
  EXPECT_EQ(studio_state_message_value(studio), pj::to_value(StudioStateMessage::from_studio(studio)));
}

TEST(StudioStateMessage, EmptySceneAndEmptyMaps) {
  const std::string text = studio_state_message_text(bare_studio());
  // Empty maps are written as {} and not left out, so a reader finds the keys in a new studio too.
  EXPECT_NE(text.find(R"("studio":{"banners":{},"clients":{},"graph":{"nodes":{},)"),
            std::string::npos)
      << text;
  // The active scene is no entry of its own list; with no nodes under it the key stays and holds
  // an empty array.
  EXPECT_TRUE(text.ends_with(R"(,"activeSourceNodes":[]})")) << text;
}

// Finds the entry of node `id` in the parsed message.
const pj::Value* entry_of(const pj::Value& message, std::string_view id) {
  // Gives null when no entry has the id. The pointer refers to an element inside the message, so
  // the message must outlive it.
  for (const auto& e : message.find("activeSourceNodes")->as_array())
    if (e.find("node")->find("id")->as_string() == id) return &e;
  return nullptr;
}

// Corners pass through a rotation, hence the tolerance. A failed ASSERT leaves only this helper,
// so the calling test goes on to its next corner; the key in the output tells which one failed.
void expect_corner(const pj::Value& rect, const char* key, double x, double y) {
  const pj::Value* c = rect.find(key);
  ASSERT_NE(c, nullptr) << key;
  EXPECT_NEAR(c->find("x")->as_f64(), x, 1e-3) << key;
  EXPECT_NEAR(c->find("y")->as_f64(), y, 1e-3) << key;
}

// Each node added here stands for one listing rule, and the numbers given to the nodes (50, 40,
// 30, 20, 10) fix the expected order. Changing a number or adding a node means changing the id
// list below.
TEST(StudioStateMessage, WhatTheActiveSceneLists) {
  StudioState s = bare_studio();
  // A group turned half round at (100, 100), holding an image placed by the identity.
  add(s.graph, Source{GroupSource{"grp", "k", "Group", 400, 200}});
  // Unturned, the group would cover x 100 to 500 and y 100 to 300. The half turn about its centre
  // keeps that area but swaps opposite corners.
  add(s.graph, node("ng", "grp", "sc", 50, placement(100, 100, 180)));
  add(s.graph, Source{ImageSource{"img", "k", "Image", "u", 100, 50}});
  add(s.graph, node("ni", "img", "grp", 1));
  // Without graphics: listed without a rectangle, also when hidden.
  add(s.graph, Source{ShapeSource{"shp", "k", "S", {1, 1, 1, 1}, 10, 10, ShapeType::Circle}});
  // Inactive and without graphics at once, so one entry covers both halves of the rule.
  add(s.graph, node("nn", "shp", "sc", 40, std::nullopt, /*active=*/false));
  // With graphics but a source without size: not listed.
  add(s.graph, studio_test::microphone("mic"));
  // Its number 30 would put it between "nn" and "ns"; the gap there in the expected list shows
  // that it was skipped.
  add(s.graph, node("nm", "mic", "sc", 30));
  // A nested scene is one entry; its own nodes are not listed.
  add(s.graph, Source{SceneSource{"inner", "k", "Inner", false, 1920, 1080, 1}});
  add(s.graph, node("ns", "inner", "sc", 20));
  add(s.graph, Source{ImageSource{"img2", "k", "Image", "u", 10, 10}});
  // Its parent is the inner scene, not "sc", so it shows up in the list only if the walk enters
  // nested scenes.
  add(s.graph, node("nx", "img2", "inner", 1));
  // A derived node is listed, though the document's graph does not hold it.
  s.graph.dynamic_sources.emplace("dyn", Source{GroupSource{"dyn", "k", "Name", 10, 10}});
  // Derived items live in their own maps beside the document's nodes and sources, which is why
  // they can be listed and still be absent from the written graph.
  s.graph.dynamic_nodes.emplace("nd", node("nd", "dyn", "sc", 10));

  const std::string text = studio_state_message_text(s);
  // The writer walks the document itself; it lists what `active_source_nodes` lists.
  EXPECT_EQ(text, text_of(StudioStateMessage::from_studio(s)));
  auto message = pj::Value::parse(text);
  ASSERT_TRUE(message) << message.error().message();

  std::vector<std::string> ids;
  for (const auto& e : message->find("activeSourceNodes")->as_array())
    ids.push_back(e.find("node")->find("id")->as_string());
  // Higher numbers come first, and a group's children follow directly after the group: "ni" has
  // number 1 but stands second because it belongs to "ng".
  EXPECT_EQ(ids, (std::vector<std::string>{"ng", "ni", "nn", "ns", "nd"}));

  const pj::Value* graph_nodes = message->find("studio")->find("graph")->find("nodes");
  // The message lists "nd" as an entry, yet the studio part must not hold it. The lookup of "ng"
  // next to it shows that the search looks in the right map.
  EXPECT_EQ(graph_nodes->find("nd"), nullptr);
  EXPECT_NE(graph_nodes->find("ng"), nullptr);
  EXPECT_EQ(message->find("studio")->find("graph")->find("sources")->find("dyn"), nullptr);

  // A missing rectangle means a missing key, not a null; the same holds for the node's "graphics".
  EXPECT_EQ(entry_of(*message, "nn")->find("rect"), nullptr);
  EXPECT_EQ(entry_of(*message, "nn")->find("node")->find("graphics"), nullptr);

  const pj::Value& group = *entry_of(*message, "ng")->find("rect");
  // Corner names follow the content, not the screen: the group's own top left at (100, 100) lands
  // at (100 + 400, 100 + 200) = (500, 300) after the half turn.
  expect_corner(group, "topLeft", 500, 300);
  expect_corner(group, "topRight", 100, 300);
  expect_corner(group, "bottomLeft", 500, 100);
  expect_corner(group, "bottomRight", 100, 100);
  // Width and height are the lengths of the sides, so the turn does not change them.
  EXPECT_NEAR(group.find("width")->as_f64(), 400, 1e-3);
  EXPECT_NEAR(group.find("height")->as_f64(), 200, 1e-3);
  EXPECT_EQ(group.find("rotation")->as_f64(), 180.0);

  // The child shows the turned rectangle but keeps its own rotation.
  const pj::Value& child = *entry_of(*message, "ni")->find("rect");
  // The child starts at the group's own top left, now (500, 300), and extends left and up from
  // there: 500 - 100 = 400 and 300 - 50 = 250.
  expect_corner(child, "topLeft", 500, 300);
  expect_corner(child, "topRight", 400, 300);
  expect_corner(child, "bottomLeft", 500, 250);
  expect_corner(child, "bottomRight", 400, 250);
  EXPECT_NEAR(child.find("width")->as_f64(), 100, 1e-3);
  EXPECT_NEAR(child.find("height")->as_f64(), 50, 1e-3);
  // A reader that wants the turn of a child on screen must take it from the corners, since this
  // field leaves out the group's 180.
  EXPECT_EQ(child.find("rotation")->as_f64(), 0.0);
}

TEST(StudioStateMessage, NonFiniteCornersAreNull) {
  // The rectangle is filled in by hand to put NaN in one corner and infinity in the next.
  SourceNode sn{node("n", "s", "sc", 0), Source{GroupSource{"s", "k", "g", 1, 1}},
                SourceNodeRect{{NAN, 0}, {INFINITY, 0}, {0, 0}, {0, 0}, 1, 1, 0}};
  // JSON has no NaN or infinity. The first 50 characters end right after the second null, so both
  // cases are covered, and the 0.0 beside them shows that finite numbers stay.
  EXPECT_EQ(text_of(sn.rect).substr(0, 50), R"({"topLeft":{"x":null,"y":0.0},"topRight":{"x":null)");
  // Sorting puts other keys ahead of "topLeft" in this form, so the test searches instead of
  // comparing a prefix.
  EXPECT_EQ(value_of(sn.rect).find(R"("topLeft":{"x":null,"y":0.0})") != std::string::npos, true);
}

TEST(StudioStateMessage, ValueFormSortsIdsAndWidensFloats) {
  StudioState s = bare_studio();
  // "b" goes in before "A", so insertion order alone cannot give the sorted result.
  s.clients.emplace("b", studio_test::client("b", "B"));
  s.clients.emplace("A", studio_test::client("A", "A"));
  s.settings.theme.primary_color = {0.1f, 0, 0};
  const std::string value = studio_state_message_value(s).dump();
  EXPECT_LT(value.find(R"("A":{)"), value.find(R"("b":{)"));
  // The value form stores doubles, so the float 0.1f shows its exact widened digits; the text form
  // below writes the short 0.1. The two forms therefore differ in digits for the same colour.
  EXPECT_NE(value.find("0.10000000149011612"), std::string::npos);
  EXPECT_NE(studio_state_message_text(s).find(R"("primaryColor":[0.1,0.0,0.0])"),
            std::string::npos);
}

// An event sink whose delivery always fails, as a shell whose web view went away.
class FailingSink : public EventSink {
 public:
  // Counts attempts, so the test can tell a delivery that failed from one that was never tried.
  int calls = 0;
  // Reports the failure as a returned error and does not throw, so only the caller's handling of
  // the result decides what happens next.
  shared_lib::Result<void> emit(std::string_view, std::string) override {
    ++calls;
    return shared_lib::errors::ApplicationError::generic(shared_lib::errors::ErrorCode::Error,
                                                         "web view gone");
  }
};

TEST(StudioEvent, DeliversTheMessageToListenersOfItsName) {
  InProcessEventSink sink;
  std::vector<std::string> got, other;
  // The payload arrives as a view, so the listener copies it into a string that is still valid
  // after the call.
  sink.listen("studio_event", [&](std::string_view payload) { got.emplace_back(payload); });
  sink.listen("frame_info", [&](std::string_view payload) { other.emplace_back(payload); });

  const StudioState studio = identity_studio();
  emit_studio_event(sink, studio);
  // The payload is there as soon as the emit returns: the in-process sink calls its listeners
  // directly. The size is asserted first because the next line indexes.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], studio_state_message_text(studio));
  EXPECT_TRUE(other.empty());
}

// Names follow the shell's one rule, so the in-process sink refuses what a web view would.
TEST(StudioEvent, TheInProcessSinkRefusesANameTheShellWouldRefuse) {
  InProcessEventSink sink;
  int heard = 0;
  // Listening under a bad name is accepted silently; the refusal comes from the emit, before any
  // listener runs.
  sink.listen("with space", [&](std::string_view) { ++heard; });
  auto refused = sink.emit("with space", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().inner().message, "invalid event name `with space`");
  EXPECT_EQ(heard, 0);
  // Colons, underscores and non-ASCII letters are allowed, and an event that nobody listens to
  // still counts as delivered.
  EXPECT_TRUE(sink.emit("audio_level::ünï", "{}"));
}

TEST(StudioEvent, AFailedDeliveryIsLoggedAndTheCallerGoesOn) {
  platform::log::ScopedCapture capture;
  // Both failures log the same text. With the limiter interval at zero neither line is held back,
  // so the count below can reach two.
  platform::log::ScopedLimiterInterval every_line(std::chrono::seconds(0));
  FailingSink sink;
  emit_studio_event(sink, identity_studio());  // returns; nothing is thrown or ended
  emit_studio_event(sink, identity_studio());
  EXPECT_EQ(sink.calls, 2);
  std::size_t errors = 0;
  for (const auto& r : capture.records()) {
    // Checks the fixed prefix at position 0 and the sink's own text after it, so the log line must
    // keep the underlying reason.
    if (r.target == "shared_lib::studio::studio_event" && r.level == spdlog::level::err &&
        r.message.find("Failed to emit studio event: ") == 0 &&
        r.message.find("web view gone") != std::string::npos)
      ++errors;
  }
  EXPECT_EQ(errors, 2u);
}

// ---- Overlay state ---------------------------------------------------------------------------

TEST(OverlayState, ThemeTexts) {
  // A channel is limited to 0 to 1, scaled by 255 and rounded: 0.5 gives 127.5 and so 128, while
  // NaN and -3 both give 0.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    Rgb primary;
    const char* primary_text;
    // Black on bright colours, white on dark ones.
    const char* font_text;
  } rows[] = {
      {{1, 0.5f, 0}, "rgb(255, 128, 0)", "rgb(0, 0, 0)"},
      {{0.2f, 0.2f, 0.2f}, "rgb(51, 51, 51)", "rgb(255, 255, 255)"},
      {{1.2f, 0.4f, 0}, "rgb(255, 102, 0)", "rgb(0, 0, 0)"},  // 1.2 counts 306 in the luma
      {{nan, 1, 1}, "rgb(0, 255, 255)", "rgb(0, 0, 0)"},
      {{-3, 0, 0}, "rgb(0, 0, 0)", "rgb(255, 255, 255)"},
  };
  for (const auto& r : rows) {
    Theme t;
    t.primary_color = r.primary;
    t.font_name = "Inter";
    EXPECT_EQ(theme_texts(t), (ThemeTexts{r.primary_text, r.font_text, "Inter"}))
        << r.primary_text;
  }
}

TEST(OverlayState, RightToLeftDetection) {
  const std::pair<const char*, bool> rows[] = {
      {"", false},
      {"Breaking news", false},
      {"News \u0645 today", true},        // one Arabic letter among Latin ones
      {"\u05e9\u05dc\u05d5\u05dd", true},  // Hebrew
      {"\u0710", true},                    // Syriac
      {"\u0780", true},                    // Thaana
      {"\u07c0", true},                    // NKo
      {"\u08a0", true},                    // Arabic Extended-A
      {"\u0800", false},                   // Samaritan lies between the blocks
      {"\ufb1d", false},                   // Hebrew presentation forms do not count
      {"\ufb50", true},
      {"\ufdff", true},
      {"\ufe70", true},
      {"\uff01", false},
      {"\xff\xfe\x80", false},             // malformed bytes are skipped
      {"\xd8", false},                     // a cut sequence
      {"\xff\xd8\xa7", true},              // a valid letter after a bad byte
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(contains_right_to_left(text), want) << text;
}

// Banner and ticker are found through their nodes in the scene. The comment has no node at all;
// only the active comment id selects it.
StudioState overlay_studio() {
  StudioState s = bare_studio();
  s.settings.theme.primary_color = {1, 0.5f, 0};
  s.settings.theme.font_name = "Inter";
  add(s.graph, Source{BannerSource{"bn", "k", "Hello", 800, 100, 0, BannerType::Banner}});
  add(s.graph, node("nb", "bn", "sc", 2));
  add(s.graph, Source{BannerSource{"tk", "k", "Go \u0645", 800, 100, 0, BannerType::Ticker}});
  add(s.graph, node("nt", "tk", "sc", 1));
  CommentSource c;
  c.id = "cm";
  c.key = "k";
  c.author = CommentAuthor{"a", "Ann", std::nullopt};
  // A closing tag, quotes and a line break, so the props test can see which characters the JSON
  // writer escapes.
  c.fragments = {shared_lib::studio::source::comment_fragment::Text{"</script><b>\"hi\"\n"}};
  c.platform = CommentPlatform::Twitch;
  add(s.graph, Source{c});
  s.settings.active_comment_id = "cm";
  return s;
}

TEST(OverlayState, PartsOfTheActiveScene) {
  const OverlayState none = overlay_state(bare_studio());
  EXPECT_FALSE(none.any());
  EXPECT_EQ(none, OverlayState{});

  const OverlayState o = overlay_state(overlay_studio());
  // Asserted together, since the lines below dereference all three parts.
  ASSERT_TRUE(o.banner && o.ticker && o.comment);
  EXPECT_EQ(*o.banner, (BannerOverlay{"Hello", "rgb(255, 128, 0)", "rgb(0, 0, 0)", "Inter"}));
  // The last field is true because of the single Arabic letter after "Go".
  EXPECT_EQ(*o.ticker,
            (TickerOverlay{"Go \u0645", "rgb(255, 128, 0)", "rgb(0, 0, 0)", "Inter", true}));
  EXPECT_EQ(o.comment->author_name, "Ann");
  EXPECT_EQ(o.comment->platform, CommentPlatform::Twitch);
  EXPECT_EQ(o.comment->primary_color, "rgb(255, 128, 0)");

  // An active comment id naming another kind of source, or nothing, gives no comment part.
  StudioState s = overlay_studio();
  // "sc" exists in the graph but is a scene, so finding the id is not enough; the kind must match
  // too.
  s.settings.active_comment_id = "sc";
  EXPECT_FALSE(overlay_state(s).comment);
  s.settings.active_comment_id = "missing";
  EXPECT_FALSE(overlay_state(s).comment);

  // Only the ticker: no banner part; an empty ticker is left to right.
  StudioState t = bare_studio();
  // The ticker part depends on the node being in the scene, not on there being text.
  add(t.graph, Source{BannerSource{"tk", "k", "", 800, 100, 0, BannerType::Ticker}});
  add(t.graph, node("nt", "tk", "sc", 1));
  const OverlayState only = overlay_state(t);
  EXPECT_FALSE(only.banner);
  ASSERT_TRUE(only.ticker);
  EXPECT_FALSE(only.ticker->right_to_left);
}

TEST(OverlayState, PropsCarryTextAsJsonData) {
  const std::string props = overlay_props_json(overlay_state(overlay_studio()));
  // Keys are sorted, so banner comes before comment. The literal uses the delimiter j because the
  // colour texts contain the sequence that would end a plain raw string.
  EXPECT_TRUE(props.starts_with(
            R"j({"banner":{"content":"Hello","fontColor":"rgb(0, 0, 0)","fontName":"Inter",)j"
            R"j("primaryColor":"rgb(255, 128, 0)"},"comment":{"au)j"))
      << props;
  // Only the quotes and the line break are escaped; angle brackets and the slash stay as they are.
  EXPECT_NE(props.find(R"("fragments":[{"text":"</script><b>\"hi\"\n","type":"text"}])"),
            std::string::npos)
      << props;
  EXPECT_NE(props.find(R"("ticker":{"content":"Go )"), std::string::npos);
  // Comes from the ticker, whose text holds an Arabic letter.
  EXPECT_NE(props.find(R"("direction":"right")"), std::string::npos);

  // The page reads the exact texts back.
  auto parsed = pj::Value::parse(props);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->find("comment")->find("fragments")->as_array()[0].find("text")->as_string(),
            "</script><b>\"hi\"\n");

  // A comment without optional parts has exactly the seven keys.
  CommentOverlay c;
  // Takes a copy, because the object belongs to a temporary value that is gone after this line.
  auto keys = pj::to_value(c).as_object();
  std::string names;
  for (const auto& [k, v] : keys) names += k + " ";
  // Absent optional parts leave no key behind. The loop adds a space after each name, which
  // explains the one at the end.
  EXPECT_EQ(names, "authorName commentType fontColor fontName fragments platform primaryColor ");
}

}  // namespace
