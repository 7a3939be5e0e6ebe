// The node property, sort order, layout and scene commands as the pages invoke them: one row
// per command and failure path (body, compositor script, reply, trace of events and awaited
// engine messages with the hold seen, record, document), binding rows, refused asks and the
// numbers of the rebalancing.
#include <gtest/gtest.h>

#include <functional>

#include "Quorvinta/commands/studio/testing/harness.hpp"
#include "graphics_engine/graphics_engine_state/messages.hpp"
#include "platform/json/arguments.hpp"
#include "shared_lib/studio/edits/edits.hpp"

namespace Quorvinta::commands::studio::testing {
namespace {

namespace json = platform::json;
namespace gm = graphics_engine::message;
using platform::shell::Reply;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using S = sl::StateChange;

HarnessOptions with_document() {
  HarnessOptions options;
  options.document = test_document();
  return options;
}

// The answer expected when an engine is scripted with Answer::Error. Rows compare the whole value,
// so the code and the text both have to match.
json::Value scripted_failure() {
  return ApplicationError::generic(ErrorCode::Error, kScriptedFailure).into_invoke_error();
}

// Shares a known record and waits for it: what a failed call shared would have gone out first.
void expect_nothing_shared_before_a_marker(StudioHarness& h) {
  // The marker changes text_n and emits an event, so a caller has to compare the document and the
  // trace before it runs this helper.
  ASSERT_TRUE(h.invoke("set_node_alpha", R"({"id":"text_n","alpha":0.5})").ok);
  // Records come back in the order they were shared, counted from the start of the harness. One
  // from an earlier failed call would therefore stand at index 0, where the marker is expected.
  const auto records = h.wait_records(1);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].get_if<S::SetNodeAlpha>() != nullptr, true) << "a failed call shared a record";
}

// The node must exist and have graphics, since both are dereferenced here; bare_n, for one, has
// none. The result points into doc and is good only while doc lives.
const sl::GraphicsNodeData& graphics_of(const sl::StudioState& doc, const char* node) {
  return *doc.graph.get_node(node)->graphics;
}

// One call and what it must leave behind. Trace entries are separated by spaces and end in the
// hold seen at that moment: W for write, R for read, - for none. So "event@W
// compositor:RefreshNodeUniform@-" means that the event left under the write hold and the
// compositor was asked with no hold.
struct Row {
  const char* what;
  const char* command;
  const char* body;
  Answer compositor;
  // Null: success with null.
  json::Value error;
  // Events and awaited engine messages with the hold seen ("" for none).
  const char* trace;
  // The record it shares, given the node's key after the call (none: shares nothing).
  std::function<std::optional<S>(const std::string& key)> record;
  // The document after the call.
  std::function<void(const sl::StudioState&)> check;
};

// Two orders appear in the traces. Corner radius and border emit the event under the write hold
// and then ask the compositor; effects ask the compositor first and emit afterwards under a read
// hold. In either order a compositor that fails changes the answer alone: the record is still
// shared, so the other participants follow the change that was kept.
TEST(NodeProperties, EachRowAnswersTracesSharesAndChanges) {
  // The loop calls record in each row, and calling an empty std::function throws, so a row that
  // shares nothing needs this function and cannot use nullptr as it can for check.
  const auto none = [](const std::string&) { return std::optional<S>(); };
  // The object and the array form of a crop give the same record. Null clears the corner radius,
  // an alpha of 1.5 is kept unclamped, an empty name is accepted, and a blur given by its radius
  // alone is recorded with true as its second field. Refused rows have an empty trace: no event
  // left and no engine was awaited.
  const Row rows[] = {
      {"crop as an object", "set_node_crop", R"({"id":"shape_n","crop":{"type":"rect","x":0.25,"y":0,"width":0.5,"height":1}})",
       Answer::Ok, {}, "event@W",
       [](const std::string& k) { return S{S::SetNodeCrop{"shape_n", k, sl::crop::Rect{0.25f, 0, 0.5f, 1}}}; },
       [](const sl::StudioState& d) { EXPECT_EQ(graphics_of(d, "shape_n").crop, sl::Crop{(sl::crop::Rect{0.25f, 0, 0.5f, 1})}); }},
      {"crop as an array", "set_node_crop", R"({"id":"shape_n","crop":["rect",0.25,0,0.5,1]})", Answer::Ok, {}, "event@W",
       [](const std::string& k) { return S{S::SetNodeCrop{"shape_n", k, sl::crop::Rect{0.25f, 0, 0.5f, 1}}}; }, nullptr},
      {"corner radius", "set_node_corner_radius", R"({"id":"shape_n","cornerRadius":[0.25,0.25,0,1]})", Answer::Ok, {},
       "event@W compositor:RefreshNodeUniform@-",
       [](const std::string& k) { return S{S::SetNodeCornerRadius{"shape_n", k, sl::CornerRadius{0.25f, 0.25f, 0, 1}}}; },
       [](const sl::StudioState& d) { EXPECT_EQ(graphics_of(d, "shape_n").corner_radius, (sl::CornerRadius{0.25f, 0.25f, 0, 1})); }},
      {"corner radius cleared", "set_node_corner_radius", R"({"id":"shape_n","cornerRadius":null})", Answer::Ok, {},
       "event@W compositor:RefreshNodeUniform@-",
       [](const std::string& k) { return S{S::SetNodeCornerRadius{"shape_n", k, std::nullopt}}; },
       [](const sl::StudioState& d) { EXPECT_FALSE(graphics_of(d, "shape_n").corner_radius); }},
      {"corner radius, compositor fails: changed and shared", "set_node_corner_radius",
       R"({"id":"shape_n","cornerRadius":[1,1,1,1]})", Answer::Error, scripted_failure(),
       "event@W compositor:RefreshNodeUniform@-",
       [](const std::string& k) { return S{S::SetNodeCornerRadius{"shape_n", k, sl::CornerRadius{1, 1, 1, 1}}}; },
       [](const sl::StudioState& d) { EXPECT_TRUE(graphics_of(d, "shape_n").corner_radius); }},
      {"border", "set_node_border", R"({"id":"shape_n","border":[4,[1,0,0]]})", Answer::Ok, {},
       "event@W compositor:RefreshNodeUniform@-",
       [](const std::string& k) { return S{S::SetNodeBorder{"shape_n", k, sl::GraphicsNodeBorder{4, {1, 0, 0}}}}; },
       [](const sl::StudioState& d) { EXPECT_EQ(graphics_of(d, "shape_n").border, (sl::GraphicsNodeBorder{4, {1, 0, 0}})); }},
      {"border, reply dropped: changed and shared", "set_node_border",
       R"({"id":"shape_n","border":{"width":4,"color":[1,0,0]}})", Answer::Drop,
       ApplicationError::generic(ErrorCode::Error, "Failed to receive notification, channel closed").into_invoke_error(),
       "event@W compositor:RefreshNodeUniform@-",
       [](const std::string& k) { return S{S::SetNodeBorder{"shape_n", k, sl::GraphicsNodeBorder{4, {1, 0, 0}}}}; },
       nullptr},
      {"effects", "set_node_effects", R"({"id":"shape_n","effects":[{"type":"blur","radius":8}]})", Answer::Ok, {},
       "compositor:SetNodeEffects@- event@R",
       [](const std::string& k) { return S{S::SetNodeEffects{"shape_n", k, {sl::BlurEffect{8, true}}}}; },
       [](const sl::StudioState& d) { EXPECT_EQ(graphics_of(d, "shape_n").effects.size(), 1u); }},
      {"effects, compositor fails: changed and shared", "set_node_effects", R"({"id":"shape_n","effects":[]})",
       Answer::Error, scripted_failure(), "compositor:SetNodeEffects@- event@R",
       [](const std::string& k) { return S{S::SetNodeEffects{"shape_n", k, {}}}; }, nullptr},
      {"alpha above one", "set_node_alpha", R"({"id":"shape_n","alpha":1.5})", Answer::Ok, {}, "event@W",
       [](const std::string& k) { return S{S::SetNodeAlpha{"shape_n", k, 1.5f}}; },
       [](const sl::StudioState& d) { EXPECT_EQ(graphics_of(d, "shape_n").alpha, 1.5f); }},
      {"empty name", "set_node_name", R"({"id":"bare_n","name":""})", Answer::Ok, {}, "event@W",
       [](const std::string& k) { return S{S::SetNodeName{"bare_n", k, ""}}; },
       [](const sl::StudioState& d) { EXPECT_EQ(d.graph.get_node("bare_n")->name, ""); }},
      {"lock aspect ratio", "set_node_lock_aspect_ratio", R"({"id":"shape_n","lockAspectRatio":true})", Answer::Ok, {},
       "event@W", [](const std::string& k) { return S{S::SetNodeLockAspectRatio{"shape_n", k, true}}; },
       [](const sl::StudioState& d) { EXPECT_TRUE(graphics_of(d, "shape_n").lock_aspect_ratio); }},
      {"lock on a node without graphics", "set_node_lock_aspect_ratio", R"({"id":"bare_n","lockAspectRatio":true})",
       Answer::Ok, graph_error(ErrorCode::InvalidType, "Node is not a graphics node", "bare_n"), "", none, nullptr},
      {"unknown node", "set_node_crop", R"({"id":"nope","crop":{"type":"fit"}})", Answer::Ok,
       graph_error(ErrorCode::NotFound, "No node found", "nope"), "", none, nullptr},
      {"too many effects", "set_node_effects",
       R"({"id":"shape_n","effects":[["blur",1],["blur",1],["blur",1],["blur",1],["blur",1],["blur",1],["blur",1],["blur",1],["blur",1],["blur",1],["blur",1],["blur",1],["blur",1],["blur",1],["blur",1],["blur",1],["blur",1]]})",
       Answer::Ok, ApplicationError::generic(ErrorCode::InvalidType, "Too many effects", "shape_n").into_invoke_error(), "",
       none, [](const sl::StudioState& d) { EXPECT_TRUE(graphics_of(d, "shape_n").effects.empty()); }},
      {"blur radius out of range", "set_node_effects", R"({"id":"shape_n","effects":[{"type":"blur","radius":257}]})",
       Answer::Ok, ApplicationError::generic(ErrorCode::InvalidType, "Invalid blur radius", "shape_n").into_invoke_error(),
       "", none, nullptr},
      {"empty id", "set_node_alpha", R"({"id":"","alpha":1})", Answer::Ok,
       ApplicationError::generic(ErrorCode::InvalidType, "Invalid id", "").into_invoke_error(), "", none, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.what) + ": " + row.command + " " + row.body);
    // A fresh harness keeps the records, trace and script of one row out of the next and starts
    // each from the same document.
    StudioHarness h(with_document());
    h.script(Engine::Compositor, row.compositor);
    const std::string before = document_json(h.document());
    Reply reply = h.invoke(row.command, row.body);
    // An error written as {} is a null value and marks a row that must succeed.
    if (row.error.is_null()) {
      ASSERT_TRUE(reply.ok) << reply.value.dump();
      EXPECT_TRUE(reply.value.is_null()) << reply.value.dump();
    } else {
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.value, row.error) << reply.value.dump();
    }
    // No waiting is needed, because the engine messages listed here are awaited by the command
    // before it answers.
    EXPECT_EQ(h.trace_text(), row.trace);
    // Taken before the marker call further down, so the checks see this row's change alone.
    const sl::StudioState after = h.document();
    const std::string id = json::Value::parse(row.body)->find("id")->as_string();
    const auto* node = after.graph.get_node(id);
    // The key is made during the call, so the expected record can be built only afterwards, from
    // the document. An unknown node gives an empty key.
    const std::string key = node != nullptr ? node->key : "";
    if (auto expected = row.record(key)) {
      // The key of shape_n starts as k, so 24 characters show that the call renewed it.
      EXPECT_EQ(key.size(), 24u);
      const auto records = h.wait_records(1);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0], *expected);
    } else {
      if (row.error.is_object() && row.trace[0] == '\0') {
        EXPECT_EQ(document_json(after), before) << "a refused call changed the document";
      }
      expect_nothing_shared_before_a_marker(h);
    }
    if (row.check) row.check(after);
  }
}

// These calls fail while the body is turned into arguments. The reply is then a plain string that
// names the command and, in backticks, the key at fault.
TEST(NodeProperties, BindingFailuresNameTheKeyAndChangeNothing) {
  struct Case {
    const char* command;
    const char* body;
    const char* key;
  };
  // Most cases are near misses. 4294967296 is one above the largest 32-bit order, 2.0 is refused
  // although it is whole, and a border colour takes three parts, not four. The layout entry lacks
  // the isGroupDefault that the layout test sends, and a transition must be an object with a type,
  // not the bare name. The empty body shows that a missing key is named just like a bad one.
  const Case cases[] = {
      {"set_node_crop", R"({"id":"shape_n","crop":{"type":"zoom"}})", "crop"},
      {"set_node_crop", R"({"id":"shape_n","crop":{"x":1}})", "crop"},
      {"set_node_corner_radius", R"({"id":"shape_n","cornerRadius":{"topLeft":0.1}})", "cornerRadius"},
      {"set_node_border", R"({"id":"shape_n","border":{"width":2.5,"color":[1,0,0]}})", "border"},
      {"set_node_border", R"({"id":"shape_n","border":{"width":2,"color":[1,0,0,1]}})", "border"},
      {"set_node_effects", R"({"id":"shape_n","effects":[{"type":"glow","radius":1}]})", "effects"},
      {"set_node_alpha", R"({"id":"shape_n","alpha":"1"})", "alpha"},
      {"set_node_sort_order", R"({"id":"shape_n","sortOrder":2.0})", "sortOrder"},
      {"set_node_sort_order", R"({"id":"shape_n","sortOrder":-1})", "sortOrder"},
      {"set_node_sort_order", R"({"id":"shape_n","sortOrder":4294967296})", "sortOrder"},
      {"set_layout", R"({"layoutName":"mosaic"})", "layoutName"},
      {"set_layout_settings", R"({"layouts":[{"name":"solo","group":"singleCam"}]})", "layouts"},
      {"set_scene_transition", R"({"sceneTransition":"fade"})", "sceneTransition"},
      {"set_node_active", R"({"id":"shape_n","active":1})", "active"},
      {"select_scene", R"({})", "id"},
  };
  // One harness serves the whole table, since no case may change anything; the comparisons after
  // the loop cover the cases together.
  StudioHarness h(with_document());
  const std::string before = document_json(h.document());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body);
    Reply reply = h.invoke(c.command, c.body);
    EXPECT_FALSE(reply.ok);
    ASSERT_TRUE(reply.value.is_string()) << reply.value.dump();
    EXPECT_NE(reply.value.as_string().find(std::string("`") + c.key + "`"), std::string::npos) << reply.value.as_string();
    EXPECT_NE(reply.value.as_string().find(c.command), std::string::npos) << reply.value.as_string();
  }
  EXPECT_EQ(document_json(h.document()), before);
  EXPECT_EQ(h.trace_text(), "");
  expect_nothing_shared_before_a_marker(h);
}

// 4294967295 is the largest order that fits in 32 bits and is stored as given. The key stays k and
// the record carries none, unlike the property commands, which renew the key and share it.
TEST(SortOrders, NodeOrderKeepsTheKeyAndSendsTheLayoutTransitions) {
  StudioHarness h(with_document());
  Reply reply = h.invoke("set_node_sort_order", R"({"id":"shape_n","sortOrder":4294967295})");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_TRUE(reply.value.is_null());
  const auto node = *h.document().graph.get_node("shape_n");
  EXPECT_EQ(node.sort_order, 4294967295u);
  EXPECT_EQ(node.key, "k");
  // This message may come after the reply, so the test waits for it instead of reading the trace
  // at once.
  EXPECT_TRUE(h.wait_traced("compositor:UpdateNodes"));
  EXPECT_EQ(h.events().size(), 1u);
  const auto records = h.wait_records(1);
  EXPECT_EQ(records[0], S{(S::SetNodeSortOrder{"shape_n", 4294967295u})});

  EXPECT_EQ(h.invoke("set_node_sort_order", R"({"id":"nope","sortOrder":1})").value,
            graph_error(ErrorCode::NotFound, "No node found", "nope"));
}

// Rebalancing keeps the ranking and spreads the scenes downwards from the top of the 32-bit range
// in steps of 1048576. Orders 9, 7 and 5 become 4294967295 - 1048576 = 4293918719, then
// 4292870143, then 4291821567.
TEST(SortOrders, RebalancingScenesAndBannersAnswersTheirOrders) {
  HarnessOptions options = with_document();
  const std::string first = active_scene(options.document);
  // The lambda holds options by reference, so its calls have to come before options is moved into
  // the harness.
  auto add_scene = [&](const std::string& id, std::uint32_t order) {
    sl::SceneSource scene;
    scene.id = id, scene.key = "k", scene.name = id, scene.width = 1920, scene.height = 1080, scene.sort_order = order;
    options.document.graph.sources.emplace(id, sl::Source{scene});
  };
  options.document.graph.get_source(first)->get_if<sl::SceneSource>()->sort_order = 5;
  add_scene("nine", 9);
  add_scene("seven", 7);
  StudioHarness h(std::move(options));

  Reply scenes = h.invoke("rebalance_scene_sort_order", "{}");
  ASSERT_TRUE(scenes.ok) << scenes.value.dump();
  EXPECT_EQ(scenes.value.find("nine")->as_u64(), 4293918719u);
  EXPECT_EQ(scenes.value.find("seven")->as_u64(), 4292870143u);
  EXPECT_EQ(scenes.value.find(first)->as_u64(), 4291821567u);
  EXPECT_EQ(h.trace_text(), "event@W");

  Reply set = h.invoke("set_scene_sort_order", R"({"id":"seven","sortOrder":1})");
  ASSERT_TRUE(set.ok) << set.value.dump();
  EXPECT_EQ(set.value.find("seven")->as_u64(), 1u);
  // The source shape exists but is no scene, hence InvalidType; the missing banner below answers
  // NotFound.
  EXPECT_EQ(h.invoke("set_scene_sort_order", R"({"id":"shape","sortOrder":1})").value,
            graph_error(ErrorCode::InvalidType, "Source is not a scene", "shape"));
  EXPECT_EQ(h.invoke("set_banner_sort_order", R"({"id":"b","sortOrder":1})").value,
            graph_error(ErrorCode::NotFound, "Banner not found", "b"));
  // With no banners in the document the answer is an empty object, yet the call still shares its
  // record, as records[2] shows.
  Reply banners = h.invoke("rebalance_banner_sort_order", "{}");
  ASSERT_TRUE(banners.ok);
  EXPECT_EQ(banners.value, json::Value::object());

  // A parent that does not exist changes nothing, and still emits and shares.
  EXPECT_TRUE(h.invoke("rebalance_node_sort_order", R"({"parentSourceId":"none"})").ok);
  // The refused calls shared nothing.
  const auto records = h.wait_records(4);
  // Six calls were made and two of them refused, which leaves four records in the order of the
  // calls.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], S{S::RebalanceSceneSortOrder{}});
  EXPECT_EQ(records[1], S{(S::SetSceneSortOrder{"seven", 1})});
  EXPECT_EQ(records[2], S{S::RebalanceBannerSortOrder{}});
  EXPECT_EQ(records[3], S{S::RebalanceNodeSortOrder{"none"}});
}

// The new key is read from the document after the call and must match the one in the record, so
// that whoever applies the record ends with the same key.
TEST(Layouts, SwitchingTheLayoutRenewsItsKeyAndSendsTheTransitions) {
  StudioHarness h(with_document());
  Reply reply = h.invoke("set_layout", R"({"layoutName":"pipTop"})");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const auto doc = h.document();
  const auto* layout = doc.graph.find_layout(active_scene(doc));
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout->name, sl::LayoutName::PipTop);
  EXPECT_EQ(layout->key.size(), 24u);
  EXPECT_TRUE(h.wait_traced("compositor:UpdateNodes"));
  const auto records = h.wait_records(1);
  EXPECT_EQ(records[0], S{(S::SetLayout{layout->id, layout->key, sl::LayoutName::PipTop})});

  // Settings and transition: no key, the event under a read hold of its own.
  ASSERT_TRUE(h.invoke("set_layout_settings", R"({"layouts":[{"name":"solo","group":"singleCam","isGroupDefault":true}]})").ok);
  // The unknown key "extra" is ignored, not refused.
  ASSERT_TRUE(h.invoke("set_scene_transition", R"({"sceneTransition":{"type":"fade","extra":1}})").ok);
  const auto settings = h.document().settings;
  ASSERT_EQ(settings.layouts.size(), 1u);
  EXPECT_EQ(settings.scene_transition, sl::SceneTransition::Fade);
  // Records add up over the life of the harness: the layout is at 0 and the settings at 1, so the
  // transition is at 2.
  const auto all = h.wait_records(3);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2], S{S::SetSceneTransition{sl::SceneTransition::Fade}});
}

// The layout is taken out of the active scene before the harness starts. The call is refused with
// an empty trace, and its error carries no id, unlike the one for an unknown node.
TEST(Layouts, ASceneWithoutALayoutAnswersLayoutNotFound) {
  HarnessOptions options = with_document();
  const std::string scene = active_scene(options.document);
  const auto* layout = options.document.graph.find_layout(scene);
  ASSERT_NE(layout, nullptr);
  (void)options.document.remove_source_nodes(layout->id);
  StudioHarness h(std::move(options));
  EXPECT_EQ(h.invoke("set_layout", R"({"layoutName":"solo"})").value,
            graph_error(ErrorCode::NotFound, "Layout not found", std::nullopt));
  EXPECT_EQ(h.trace_text(), "");
}

}  // namespace
}  // namespace Quorvinta::commands::studio::testing
