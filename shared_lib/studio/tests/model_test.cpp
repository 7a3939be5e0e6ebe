// Records, constructors, the default studio and whole-graph operations.
#include "fixtures.hpp"

#include <gtest/gtest.h>

namespace {

using namespace studio_test;

// An id is a prefix of the source id, an underscore, and letters or digits up to 24 bytes. "abc"
// leaves 20 filler characters (3 + 1 + 20), a ten-byte id leaves 13 and an empty one 23. In the
// last case the two-byte character covers bytes 10 and 11, so nine bytes are kept and 14 are
// filled.
TEST(NewNodeId, KeepsUpToTenBytesOfTheSourceIdAndIsAlways24Long) {
  struct Case {
    std::string source_id;
    std::string prefix;
  };
  const Case cases[] = {
      {"abc", "abc_"},
      {"abcdefghij", "abcdefghij_"},
      {"abcdefghijKLMNOPQRSTUVWXYZ", "abcdefghij_"},
      {"", "_"},
      // A 10th byte inside a two-byte character: the character is not cut.
      {"abcdefghi\xc3\xa9xyz", "abcdefghi_"},
  };
  for (const auto& c : cases) {
    std::string id = graph::new_node_id(c.source_id);
    EXPECT_EQ(id.size(), 24u) << c.source_id;
    EXPECT_EQ(id.substr(0, c.prefix.size()), c.prefix) << c.source_id;
    for (char ch : id.substr(c.prefix.size())) {
      // std::isalnum is undefined for negative values other than EOF, and a plain char may be
      // negative, hence the cast.
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << id;
    }
  }
}

TEST(NodeForSource, NamesByKindAndStartsActiveWithoutGraphics) {
  // A banner takes its name from its type and a layout from the text form of its LayoutName, such
  // as "pipBottom".
  const std::pair<Source, std::string> cases[] = {
      {banner("b", BannerType::Banner), "Banner"},
      {comment("c"), "Comment"},
      {layout("l", LayoutName::PipBottom), "pipBottom"},
      {camera("cam"), "Camera"},
  };
  for (const auto& [source, name] : cases) {
    Node n = Node::for_source(source, "parent", 7);
    EXPECT_EQ(n.name, name);
    EXPECT_TRUE(n.active);
    EXPECT_FALSE(n.graphics.has_value());
    EXPECT_EQ(n.source_id, source.id());
    EXPECT_EQ(n.parent_source_id, "parent");
    EXPECT_EQ(n.sort_order, 7u);
    EXPECT_EQ(n.key.size(), 24u);
    // Comparing with the full source id works because the ids in this table are shorter than ten
    // bytes; a longer one would be cut in the node id.
    EXPECT_EQ(n.id.substr(0, source.id().size() + 1), source.id() + "_");
  }
}

// merge overwrites entries that have the same id and returns one transition for each incoming node
// with graphics: the show transition for an active node, the hide transition for an inactive one.
TEST(SourceGraphMerge, ReplacesEntriesAndReturnsShowOrStartedHideTransitions) {
  SourceGraph doc;
  add(doc, camera("cam"));
  add(doc, node("n1", "cam", "scene", 1));

  SourceGraph incoming;
  Source replacement = camera("cam", 640, 480);
  add(incoming, replacement);
  GraphicsNodeData hidden = placement();
  hidden.hide_transition.duration = 300;
  // Set to a value other than 1 so that the reset is visible: the returned hide transition must
  // carry last_progress 1.0, not 0.25.
  hidden.hide_transition.last_progress = 0.25f;
  add(incoming, node("n1", "cam", "scene", 9, hidden, /*active=*/false));
  GraphicsNodeData shown = placement();
  shown.show_transition.duration = 700;
  incoming.dynamic_nodes.emplace("n2", node("n2", "cam", "scene", 2, shown));
  // Has no graphics and so adds no transition, yet it is still merged, as the dynamic node count
  // of two shows.
  incoming.dynamic_nodes.emplace("n3", node("n3", "cam", "scene", 3, std::nullopt));

  auto transitions = doc.merge(std::move(incoming));
  ASSERT_EQ(transitions.size(), 2u);  // static first, then dynamic; n3 has no graphics
  EXPECT_EQ(transitions[0].node_id, "n1");
  EXPECT_EQ(transitions[0].transition.duration, 300u);
  EXPECT_EQ(transitions[0].transition.last_progress, 1.0f);
  EXPECT_EQ(transitions[1].node_id, "n2");
  // Compared as a whole: a show transition comes back exactly as it was sent, without the progress
  // change made to a hide transition.
  EXPECT_EQ(transitions[1].transition, shown.show_transition);

  // "n1" was replaced in place, so there is still one static node, now with sort order 9.
  EXPECT_EQ(doc.nodes.size(), 1u);
  EXPECT_EQ(doc.nodes.at("n1").sort_order, 9u);
  EXPECT_EQ(doc.dynamic_nodes.size(), 2u);
  EXPECT_EQ(doc.sources.at("cam"), replacement);

  SourceGraph no_graphics;
  add(no_graphics, node("n4", "cam", "scene", 1, std::nullopt));
  EXPECT_TRUE(doc.merge(std::move(no_graphics)).empty());
}

TEST(SourceGraphParts, AbsorbIntoAndFromParts) {
  SourceGraph a = SourceGraph::from_parts(camera("cam"), node("n", "cam", "s", 1));
  EXPECT_EQ(a.sources.size(), 1u);
  EXPECT_EQ(a.nodes.size(), 1u);

  // Shares "cam" and "n" with the first graph but with other contents, so absorb has to settle
  // both collisions.
  SourceGraph b = SourceGraph::from_parts_iter({camera("cam", 1, 1), screen("scr")},
                                               {node("n", "scr", "s", 5), node("m", "cam", "s", 2)});
  b.dynamic_sources.emplace("dyn", group("dyn", 1, 1));
  a.absorb(std::move(b));
  // Two plus one sources give two, because the shared "cam" is overwritten by the absorbed 1 by 1
  // version. In the same way "n" now points at "scr".
  EXPECT_EQ(a.sources.size(), 2u);
  EXPECT_EQ(a.sources.at("cam").try_size(), std::pair(1u, 1u));
  EXPECT_EQ(a.nodes.at("n").source_id, "scr");
  EXPECT_EQ(a.dynamic_sources.size(), 1u);

  auto ids = a.source_ids();
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.back(), "dyn");  // dynamic after static

  // The node is optional; without one the graph holds just the source.
  SourceGraph empty_nodes = SourceGraph::from_parts(camera("cam"), std::nullopt);
  EXPECT_TRUE(empty_nodes.into_nodes().empty());
  EXPECT_EQ(empty_nodes.sources.size(), 1u);

  // Takes the nodes out of the graph and leaves its sources in place, so into_sources can still be
  // called afterwards.
  auto nodes = a.into_nodes();
  EXPECT_EQ(nodes.size(), 2u);
  EXPECT_TRUE(a.nodes.empty());
  EXPECT_EQ(a.sources.size(), 2u);
  auto sources = a.into_sources();
  // Two static sources and one dynamic, with the dynamic one last. Both source maps are empty
  // afterwards.
  EXPECT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources.back().id(), "dyn");
  EXPECT_TRUE(a.sources.empty() && a.dynamic_sources.empty());

  EXPECT_EQ(SourceGraph::from_node(std::nullopt), SourceGraph{});
}

TEST(DefaultStudio, OneDynamicSceneWithAFullSizeSoloLayout) {
  StudioState state = StudioState::new_default();
  // One scene, one layout and the node that places the layout in the scene. These are ASSERTs
  // because the test later dereferences the first node.
  ASSERT_EQ(state.graph.sources.size(), 2u);
  ASSERT_EQ(state.graph.nodes.size(), 1u);
  EXPECT_TRUE(state.banners.empty());
  EXPECT_TRUE(state.clients.empty());

  auto scene = state.active_scene();
  ASSERT_TRUE(scene);
  EXPECT_EQ((*scene)->name, "Dynamic Scene");
  EXPECT_TRUE((*scene)->dynamic);
  EXPECT_EQ((*scene)->sort_order, 2u);

  const Node& n = state.graph.nodes.begin()->second;
  EXPECT_EQ(n.sort_order, 4293918719u);
  EXPECT_EQ(n.name, "solo");
  EXPECT_EQ(n.parent_source_id, (*scene)->id);
  ASSERT_TRUE(n.graphics);
  EXPECT_TRUE(n.graphics->lock_aspect_ratio);
  EXPECT_EQ(n.graphics->show_transition.direction, AnimationDirection::Backwards);
  EXPECT_EQ(n.graphics->hide_transition.direction, AnimationDirection::Forwards);
  EXPECT_EQ(n.graphics->show_transition.duration, 500u);
  EXPECT_TRUE(std::holds_alternative<crop::Stretch>(n.graphics->crop));
  const auto* layout_source = state.graph.get_source(n.source_id)->get_if<LayoutSource>();
  ASSERT_NE(layout_source, nullptr);
  EXPECT_EQ(layout_source->name, LayoutName::Solo);
  // Compares addresses: find_layout must return the very record stored in the graph, not an equal
  // one.
  EXPECT_EQ(state.graph.find_layout((*scene)->id), layout_source);

  const auto& s = state.settings;
  EXPECT_FALSE(s.active_comment_id);
  EXPECT_TRUE(s.display_names && s.display_name_headlines);
  EXPECT_EQ(s.scene_transition, SceneTransition::Move);
  EXPECT_EQ(s.theme.font_name, "Inter");
  EXPECT_EQ(s.theme.primary_color, (Rgb{0.1f, 0.1f, 0.3f}));
  // Vector equality covers order as well as content. Each group has two entries, and the first of
  // them carries true.
  const std::vector<LayoutSetting> layouts = {
      {LayoutName::Solo, LayoutGroup::SingleCam, true},
      {LayoutName::SoloMargin, LayoutGroup::SingleCam, false},
      {LayoutName::Group, LayoutGroup::MultiCam, true},
      {LayoutName::Cropped, LayoutGroup::MultiCam, false},
      {LayoutName::ScreenLeft, LayoutGroup::Media, true},
      {LayoutName::Cinema, LayoutGroup::Media, false},
  };
  EXPECT_EQ(s.layouts, layouts);

  // Two default studios share no id or key.
  StudioState other = StudioState::new_default();
  // Each studio has two sources and one node, each with an id and a key: 3 records x 2 strings x 2
  // studios = 12. A set drops duplicates, so any shared value would lower the count.
  std::set<std::string> all;
  for (const StudioState* st : {&state, &other}) {
    for (const auto& [id, src] : st->graph.sources) {
      all.insert(src.id());
      all.insert(src.key());
    }
    for (const auto& [id, nd] : st->graph.nodes) {
      all.insert(nd.id);
      all.insert(nd.key);
    }
  }
  EXPECT_EQ(all.size(), 12u);

  // Clones are deep and equal.
  StudioState copy = state;
  EXPECT_EQ(copy, state);
  // Changes a value deep inside the copy. If the two shared their nodes or graphics, the original
  // would change too and they would still compare equal.
  copy.graph.nodes.begin()->second.graphics->x = 5;
  EXPECT_NE(copy, state);
}

// Unlike the default studio, the preview scene is not dynamic and holds no layout, so the graph
// has a source but no nodes.
TEST(PreviewStudio, OneSmallSceneWithoutNodes) {
  StudioState state = StudioState::new_preview();
  ASSERT_EQ(state.graph.sources.size(), 1u);
  EXPECT_TRUE(state.graph.nodes.empty());
  auto scene = state.active_scene();
  ASSERT_TRUE(scene);
  EXPECT_EQ((*scene)->name, "Preview Scene");
  EXPECT_FALSE((*scene)->dynamic);
  EXPECT_EQ((*scene)->width, 270u);
  EXPECT_EQ((*scene)->height, 200u);
}

TEST(AudioSourceDataDefaults, StereoAt48kUnityGainIntoTheVodMix) {
  AudioSourceData a = AudioSourceData::make("mic");
  EXPECT_EQ(a.device_name, "mic");
  EXPECT_EQ(a.sample_rate, 48000u);
  EXPECT_EQ(a.channels, 2u);
  EXPECT_EQ(a.volume, 1.0);
  EXPECT_FALSE(a.mute || a.echo_cancellation || a.noise_suppression || a.auto_gain_control);
  EXPECT_EQ(a.mixers, source::default_mixer_set());
  EXPECT_EQ(FontQuery::make_default().family_name, "Inter");
}

// Inserting under an existing id overwrites the client and returns the old one; a first insert
// returns an empty optional. The map therefore ends with "Bob" while "Ann" comes back to the
// caller.
TEST(InsertClient, ReturnsTheReplacedClient) {
  StudioState state;
  EXPECT_FALSE(state.insert_client("c1", client("c1", "Ann")));
  auto previous = state.insert_client("c1", client("c1", "Bob"));
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->display_name, "Ann");
  EXPECT_EQ(state.clients.at("c1").display_name, "Bob");
}

TEST(IdMaps, LookUpByStringViewAndCompareByContent) {
  IdMap<int> a;
  a.emplace("x", 1);
  a.emplace("y", 2);
  // The map accepts a string view as the key, so a lookup needs no temporary std::string.
  EXPECT_NE(a.find(std::string_view("x")), a.end());
  // Filled in the reverse order, so equality must not depend on the order of insertion.
  IdMap<int> b;
  b.emplace("y", 2);
  b.emplace("x", 1);
  EXPECT_EQ(a, b);
}

}  // namespace
