// Lookups, typed accessors, per-kind properties and the model errors.
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace studio_test;
using shared_lib::errors::ErrorCode;
using shared_lib::errors::ErrorType;
using shared_lib::errors::GraphError;

// One row of the failure table. The test calls run on a fresh fixture and compares the error it
// hands back with code, message and id. An empty result from run means the lookup succeeded, which
// fails the row. The name labels assertion output and also picks out the one row that may change
// the state.
struct ErrorCase {
  std::string name;
  std::function<std::optional<GraphError>(StudioState&)> run;
  ErrorCode code;
  std::string message;
  std::optional<std::string> id;
};

// Accessors return results with different success types. Reducing each to an optional error gives
// them one signature, so they all fit in the same table.
template <class R>
std::optional<GraphError> error_of(R&& result) {
  if (result) return std::nullopt;
  // The error is moved out of the result, so callers pass temporaries and must not read the result
  // afterwards.
  return std::move(result).error();
}

// A document with one of every kind the accessors tell apart.
StudioState lookup_fixture() {
  StudioState state;
  auto& g = state.graph;
  add(g, scene("scene"));
  add(g, layout("layout", LayoutName::Solo));
  add(g, camera("cam"));
  add(g, microphone("mic"));
  DevicesSource bare;
  bare.id = "bare";
  add(g, Source{bare});
  // Gives the video and size rows a source that exists but has no video, so they fail on content
  // and not on a missing id.
  add(g, file("novideo", /*with_video=*/false));
  add(g, image("img", 10, 10));
  // A node that exists without graphics data. It makes graphics_mut answer InvalidType, where an
  // unknown id gives NotFound.
  add(g, node("plain", "img", "scene", 1, std::nullopt));
  // Points the active scene at a layout on purpose, so active_scene() finds a source of the wrong
  // kind.
  state.settings.active_scene_id = "layout";
  return state;
}

// The rows separate a missing id (NotFound) from an entry of the wrong kind (InvalidType). Some
// accessors don't make that split: scene_or_err reports a layout as "Scene not found", and the
// audio accessors give the same NotFound message for an unknown id, a scene and a camera without
// audio.
TEST(ModelErrors, EachAccessorFailsWithItsKindMessageAndId) {
  const std::vector<ErrorCase> cases = {
      {"source_or_err", [](StudioState& s) { return error_of(s.graph.source_or_err("nope")); },
       ErrorCode::NotFound, "No source found", "nope"},
      {"node_or_err", [](StudioState& s) { return error_of(s.graph.node_or_err("nope")); },
       ErrorCode::NotFound, "No node found", "nope"},
      {"source_or_err_in_pair",
       [](StudioState& s) {
         // An empty second graph, so the id is missing from both sides of the pair. The error has
         // the same code, message and id as the single-graph lookup.
         SourceGraph other;
         return error_of(SourceGraph::source_or_err_in_pair(s.graph, other, "nope"));
       },
       ErrorCode::NotFound, "No source found", "nope"},
      {"node_or_err_in_pair",
       [](StudioState& s) {
         SourceGraph other;
         return error_of(SourceGraph::node_or_err_in_pair(s.graph, other, "nope"));
       },
       ErrorCode::NotFound, "No node found", "nope"},
      {"screen missing", [](StudioState& s) { return error_of(s.graph.screen_source_mut("x")); },
       ErrorCode::NotFound, "No source found", "x"},
      {"screen kind", [](StudioState& s) { return error_of(s.graph.screen_source_mut("cam")); },
       ErrorCode::InvalidType, "Source is not a screen source", "cam"},
      {"text kind", [](StudioState& s) { return error_of(s.graph.text_source_mut("cam")); },
       ErrorCode::InvalidType, "Source is not a text", "cam"},
      {"file kind", [](StudioState& s) { return error_of(s.graph.file_source_mut("cam")); },
       ErrorCode::InvalidType, "Source is not a file", "cam"},
      {"shape kind", [](StudioState& s) { return error_of(s.graph.shape_source_mut("cam")); },
       ErrorCode::InvalidType, "Source is not a shape", "cam"},
      {"layout name kind",
       [](StudioState& s) { return error_of(s.graph.set_layout_name("cam", "k2", LayoutName::Group)); },
       ErrorCode::InvalidType, "Source is not a layout", "cam"},
      {"layout name missing",
       [](StudioState& s) { return error_of(s.graph.set_layout_name("x", "k2", LayoutName::Group)); },
       ErrorCode::NotFound, "No source found", "x"},
      {"scene of a layout", [](StudioState& s) { return error_of(s.graph.scene_or_err("layout")); },
       ErrorCode::NotFound, "Scene not found", "layout"},
      {"audio of a scene", [](StudioState& s) { return error_of(s.graph.audio_data("scene")); },
       ErrorCode::NotFound, "No source audio found", "scene"},
      {"audio missing", [](StudioState& s) { return error_of(s.graph.audio_data_mut("x")); },
       ErrorCode::NotFound, "No source audio found", "x"},
      {"audio of a camera without audio",
       [](StudioState& s) { return error_of(s.graph.audio_data("cam")); }, ErrorCode::NotFound,
       "No source audio found", "cam"},
      {"video of a file without video",
       [](StudioState& s) { return error_of(s.graph.video_data_mut("novideo")); },
       ErrorCode::NotFound, "No source video found", "novideo"},
      {"graphics missing", [](StudioState& s) { return error_of(s.graph.graphics("x")); },
       ErrorCode::NotFound, "No node found", "x"},
      {"graphics absent", [](StudioState& s) { return error_of(s.graph.graphics_mut("plain")); },
       ErrorCode::InvalidType, "Node is not a graphics node", "plain"},
      {"banner", [](StudioState& s) { return error_of(s.banner_mut("x")); }, ErrorCode::NotFound,
       "Banner not found", "x"},
      {"active scene kind", [](StudioState& s) { return error_of(s.active_scene()); },
       ErrorCode::InvalidType, "Active scene source is not a scene", "layout"},
      {"active scene missing",
       [](StudioState& s) {
         // The fixture's active id names a layout, which would give the kind error. Overwriting it
         // with an unknown id reaches the NotFound branch instead, at the price of changing the
         // state inside the row.
         s.settings.active_scene_id = "gone";
         return error_of(s.active_scene());
       },
       ErrorCode::NotFound, "No source found", "gone"},
      {"size of a devices source without video",
       [](StudioState& s) { return error_of(s.graph.get_source("mic")->size()); },
       ErrorCode::InvalidType, "devices source does not have size", "mic"},
      {"size of a file source without video",
       [](StudioState& s) { return error_of(s.graph.get_source("novideo")->size_f32()); },
       ErrorCode::InvalidType, "file source does not have size", "novideo"},
      {"video size of a microphone",
       [](StudioState& s) {
         // Asks the DevicesSource record itself and not the Source around it. The wording differs
         // from the size() row above, although both fail for the same microphone. The pointer from
         // get_if is used unchecked, which relies on the fixture's "mic" being a devices source.
         return error_of(s.graph.get_source("mic")->get_if<DevicesSource>()->video_size());
       },
       ErrorCode::InvalidType, "Failed to get video size, device source does not have video",
       "mic"},
  };
  for (const auto& c : cases) {
    // Each row gets its own state, because rows hold a mutable reference and one of them writes to
    // it. A shared state would let one row influence the next.
    StudioState state = lookup_fixture();
    const StudioState before = state;
    // Starts after the fixture is built, so only what the row itself logs is counted.
    platform::log::ScopedCapture capture;
    auto error = c.run(state);
    // Has to be an ASSERT because the lines below dereference the error. A failure here ends the
    // whole test, so later rows don't run.
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->inner.error_code, c.code) << c.name;
    EXPECT_EQ(error->inner.error_type, ErrorType::Graph) << c.name;
    EXPECT_EQ(error->inner.message, c.message) << c.name;
    EXPECT_EQ(error->inner.id, c.id) << c.name;
    // Making the error wrote nothing, and the lookup changed nothing.
    EXPECT_TRUE(capture.records().empty()) << c.name;
    // This row edits settings.active_scene_id itself, so its state differs from the copy even when
    // the lookup changes nothing. A new row that writes to the state needs the same exception.
    if (c.name != "active scene missing") {
      EXPECT_EQ(state, before) << c.name;
    }
  }
}

// The same id may sit in the static and the dynamic map at once. The two entries are given
// different values here, so the value that comes back shows which map answered.
TEST(Lookups, StaticEntriesHideDynamicOnesAndDynamicOnesAreFound) {
  SourceGraph g;
  add(g, camera("both", 100, 100));
  g.dynamic_sources.emplace("both", camera("both", 200, 200));
  g.dynamic_sources.emplace("dyn", screen("dyn"));
  // The sort orders 1, 2 and 3 act as markers: "n" must give 1 from the static map and not 2 from
  // the dynamic one, and "dn" must give 3 because only the dynamic map has it.
  add(g, node("n", "both", "p", 1));
  g.dynamic_nodes.emplace("n", node("n", "both", "p", 2));
  g.dynamic_nodes.emplace("dn", node("dn", "dyn", "p", 3));

  EXPECT_EQ(g.get_source("both")->try_size(), std::pair(100u, 100u));
  EXPECT_EQ(g.get_node("n")->sort_order, 1u);
  EXPECT_TRUE(g.source_or_err("dyn"));
  // The mutable typed accessor falls back to the dynamic map as well, not just the plain lookups.
  EXPECT_TRUE(g.screen_source_mut("dyn"));
  EXPECT_EQ(g.get_node("dn")->sort_order, 3u);
  EXPECT_EQ(g.get_source("none"), nullptr);

  // A scene hidden behind a static source of another kind is still found.
  add(g, layout("sc", LayoutName::Solo));
  g.dynamic_sources.emplace("sc", scene("sc"));
  // Unlike get_source, this lookup can't stop at the first entry with the id: the static layout
  // has the wrong kind, so it must go on to the dynamic map.
  EXPECT_TRUE(g.scene_or_err("sc"));

  // Pair lookups try the first graph, then the second.
  SourceGraph second;
  add(second, camera("both", 300, 300));
  add(second, camera("only2", 1, 1));
  // "both" is in both graphs, and 100 by 100 rather than 300 by 300 shows that the first one wins.
  EXPECT_EQ((*SourceGraph::source_or_err_in_pair(g, second, "both"))->try_size(),
            std::pair(100u, 100u));
  EXPECT_TRUE(SourceGraph::source_or_err_in_pair(g, second, "only2"));
}

// The finders collect matches from both maps, static ones first. Ids are spread over the two maps
// so that a finder which skipped one of them would lose a result.
TEST(Lookups, FindersVisitStaticThenDynamic) {
  SourceGraph g;
  add(g, camera("cam", 1, 1, "alice"));
  g.dynamic_sources.emplace("scr", screen("scr"));
  add(g, file("f"));
  add(g, image("img", 1, 1));
  add(g, node("n1", "cam", "scene", 1));
  g.dynamic_nodes.emplace("n2", node("n2", "cam", "group", 1));
  add(g, node("n3", "img", "group", 1));

  // Takes its argument by value, so the finder's result can be sorted without a named copy at the
  // call.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Compared without sorting: each map holds one match, so static before dynamic fully fixes the
  // order. A second static match would make the check depend on the order inside the map.
  EXPECT_EQ(g.node_ids_of_source("cam"), (std::vector<std::string>{"n1", "n2"}));
  // "n3" comes first although "n2" was added earlier and sorts lower, so neither insertion nor id
  // order explains the result; the static map is simply visited first.
  EXPECT_EQ(g.child_node_ids("group"), (std::vector<std::string>{"n3", "n2"}));
  // Sorted before the comparison, so this line checks which ids are found and not their order.
  EXPECT_EQ(sorted(g.client_source_ids("client")), (std::vector<std::string>{"f", "scr"}));
  EXPECT_EQ(g.client_source_ids("alice"), (std::vector<std::string>{"cam"}));

  // The callback both tests and converts: the search ends with the first non-empty optional it
  // returns. The only screen is in the dynamic map, so no static source may end the search early.
  auto found = g.find_source_where([](const Source& s) -> std::optional<std::string> {
    if (s.is<ScreenSource>()) return s.id();
    return std::nullopt;
  });
  EXPECT_EQ(found, "scr");
  // The result type follows the callback, here an optional int. A callback that never yields a
  // value gives an empty result.
  auto none = g.find_source_where([](const Source&) -> std::optional<int> { return {}; });
  EXPECT_FALSE(none);
}

// size() returns a result that can hold an error, try_size() an optional without a reason, and
// size_f32() the same numbers as floats. The placeholder is given nothing but an id, so its 1920
// by 1080 is a built-in size.
TEST(SourceProperties, SizeByKind) {
  PlaceholderSource placeholder;
  placeholder.id = "p";
  BrowserSource browser;
  browser.id = "b";
  browser.video.width = 800;
  browser.video.height = 600;
  EXPECT_EQ(Source{placeholder}.try_size(), std::pair(1920u, 1080u));
  EXPECT_EQ(*Source{browser}.size(), std::pair(800u, 600u));
  EXPECT_EQ(*camera("c", 640, 480).size_f32(), std::pair(640.0f, 480.0f));
  EXPECT_EQ(*group("g", 3, 4).size(), std::pair(3u, 4u));
  EXPECT_EQ(*image("i", 5, 6).size(), std::pair(5u, 6u));
}

TEST(SourceProperties, KeyNameStreamAndVideo) {
  Source l = layout("l", LayoutName::PipTop);
  // A layout's name is a LayoutName value, not free text, so set_name leaves it alone. On the
  // devices source further down the same call does store the text.
  l.set_name("ignored");
  l.set_key("new-key");
  EXPECT_EQ(l.get_if<LayoutSource>()->name, LayoutName::PipTop);
  EXPECT_EQ(l.key(), "new-key");

  Source cam = camera("c");
  cam.set_name("Front");
  EXPECT_EQ(cam.get_if<DevicesSource>()->name, "Front");
  EXPECT_EQ(cam.stream_id(), "stream");
  // A layout has no stream, so the optional is empty.
  EXPECT_FALSE(l.stream_id());

  BrowserSource browser;
  browser.id = "b";
  SourceGraph g;
  add(g, Source{browser});
  EXPECT_TRUE(g.video_data_mut("b"));  // a browser source always has video
  EXPECT_EQ(l.tag(), "layout");
}

// set_error returns whether the stored error changed: setting it gives true, setting the same one
// again gives false, and clearing it gives true. On a kind that can't hold an error it returns
// false and logs one line.
TEST(SourceProperties, SetErrorReportsChangesAndLogsMisuse) {
  Source mic = microphone("m");
  EXPECT_TRUE(mic.set_error(SourceError::DeviceRemovedError));
  EXPECT_FALSE(mic.set_error(SourceError::DeviceRemovedError));
  EXPECT_TRUE(mic.set_error(std::nullopt));

  // Opened after the microphone calls, so the single expected line can come only from the text
  // source.
  platform::log::ScopedCapture capture;
  TextSource text_record;
  text_record.id = "t";
  Source text{text_record};
  EXPECT_FALSE(text.set_error(SourceError::DeviceRemovedError));
  auto lines = messages(capture, "shared_lib::studio::source");
  // Must be an ASSERT: lines[0] is read next and would be out of range on an empty list.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Unexpected source.set_error() usage for source type. text. Missing "
                      "implementation?");
}

// For extra cameras and screens the answer depends on the client's role: a guest's source gives
// true, while the owner's or that of a client not in the map gives false. A camera that is not
// extra gives true even for the owner, and a placeholder follows its assigned flag.
TEST(SourceProperties, RequiresExplicitRemoval) {
  // "absent" is deliberately not in this map, so the rows that use it cover a source whose client
  // can't be found.
  Clients clients;
  clients.emplace("owner", client("owner", "Owner", ClientRole::Owner));
  clients.emplace("guest", client("guest", "Guest", ClientRole::Guest));
  auto extra_camera = [](std::string client) {
    Source s = camera("x", 1, 1, std::move(client));
    s.get_if<DevicesSource>()->is_extra = true;
    return s;
  };
  auto screen_of = [](std::string client) {
    Source s = screen("s");
    s.get_if<ScreenSource>()->client_id = std::move(client);
    return s;
  };
  PlaceholderSource unassigned;
  unassigned.id = "p";
  // Copied before the flag is set, so the two placeholders differ in assigned alone.
  PlaceholderSource assigned = unassigned;
  assigned.assigned = true;
  const std::pair<Source, bool> cases[] = {
      {scene("s"), true},
      {Source{unassigned}, false},
      {Source{assigned}, true},
      {camera("c", 1, 1, "owner"), true},  // not an extra camera
      {extra_camera("owner"), false},
      {extra_camera("guest"), true},
      {extra_camera("absent"), false},
      {screen_of("guest"), true},
      {screen_of("owner"), false},
      {screen_of("absent"), false},
      {image("i", 1, 1), false},
      {banner("b", BannerType::Ticker), false},
  };
  for (const auto& [source, expected] : cases) {
    EXPECT_EQ(source.requires_explicit_removal(clients), expected) << source.tag();
  }
}

TEST(ActiveComment, WrongIdsGiveNoneAndOneErrorLine) {
  StudioState state = lookup_fixture();
  // With no active comment id set there is nothing to look up, and the result is a plain null.
  EXPECT_EQ(state.active_comment(), nullptr);

  platform::log::ScopedCapture capture;
  // Two failing calls follow each other closely. The zero interval keeps the log limiter from
  // holding back the second line, which the later count needs.
  platform::log::ScopedLimiterInterval every_line(std::chrono::seconds(0));
  state.settings.active_comment_id = "scene";
  EXPECT_EQ(state.active_comment(), nullptr);
  auto lines = messages(capture, "shared_lib::studio::graph::iter");
  // Lines are counted by their text, so the wrong-kind and unknown-id messages are checked apart
  // even though they share a log target.
  EXPECT_EQ(count_containing(lines, "Source is not a comment"), 1u);

  state.settings.active_comment_id = "gone";
  EXPECT_EQ(state.active_comment(), nullptr);
  EXPECT_EQ(count_containing(messages(capture, "shared_lib::studio::graph::iter"),
                             "No source found"),
            1u);

  add(state.graph, comment("comment"));
  state.settings.active_comment_id = "comment";
  // Stops the test on null, since the next line dereferences the pointer.
  ASSERT_NE(state.active_comment(), nullptr);
  EXPECT_EQ(state.active_comment()->id, "comment");
}

TEST(SetLayoutName, ReturnsThePreviousNameAndTakesTheKey) {
  StudioState state = lookup_fixture();
  // One call replaces both key and name and hands back the old name, Solo, so the caller can still
  // tell what the layout was before.
  auto previous = state.graph.set_layout_name("layout", "k2", LayoutName::Group);
  ASSERT_TRUE(previous);
  EXPECT_EQ(*previous, LayoutName::Solo);
  // Read again from the graph to prove that the stored record changed, not a copy.
  const auto* l = state.graph.get_source("layout")->get_if<LayoutSource>();
  EXPECT_EQ(l->name, LayoutName::Group);
  EXPECT_EQ(l->key, "k2");
}

}  // namespace
