// Structural edits: subgraphs, removals, placeholders, guests and device switches.
#include "platform/log/capture.hpp"
#include "edits_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace studio_test {
namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}
std::vector<std::string> node_ids(const SourceGraph& g) {
  std::vector<std::string> out;
  for (const auto* map : {&g.nodes, &g.dynamic_nodes})
    for (const auto& [id, n] : *map) out.push_back(id);
  return sorted(out);
}
std::vector<std::string> source_ids(const SourceGraph& g) { return sorted(g.source_ids()); }

SourceGraph subgraph_of(Source source, std::string node_id, std::string parent) {
  std::string id = source.id();
  return SourceGraph::from_parts(std::move(source),
                                 node(std::move(node_id), id, std::move(parent), 1, shown_at()));
}

TEST(EditsStructure, AddSubgraphSwitchesTheLayoutToSuitWhatWasAdded) {
  struct Case {
    const char* name;
    LayoutName layout;
    bool camera_in_layout;
    bool screen_in_layout;
    Source added;
    std::optional<LayoutName> switched_to;  // none: no switch
  };
  const Case cases[] = {
      {"camera into an empty solo", LayoutName::Solo, false, false, camera("new"), std::nullopt},
      {"screen into solo with a camera", LayoutName::Solo, true, false, screen("new"),
       LayoutName::ScreenLeft},
      {"screen into an empty solo", LayoutName::Solo, false, false, screen("new"),
       LayoutName::Cinema},
      {"camera into cinema with a screen", LayoutName::Cinema, false, true, camera("new"),
       LayoutName::ScreenLeft},
      {"camera into an empty cinema", LayoutName::Cinema, false, false, camera("new"),
       LayoutName::Group},
      {"camera into pipTop", LayoutName::PipTop, false, true, camera("new"), std::nullopt},
      {"text into solo", LayoutName::Solo, true, false, text("new"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StudioState s = studio_with_layout(c.layout);
    if (c.camera_in_layout) place(s, camera("cam"), "cam_n", "layout", 10);
    if (c.screen_in_layout) place(s, screen("scr"), "scr_n", "layout", 9);
    auto added = s.add_subgraph(subgraph_of(c.added, "new_n", "layout"));
    const auto& now = *s.graph.get_source("layout")->get_if<LayoutSource>();
    ASSERT_TRUE(added.layout);
    EXPECT_EQ(added.layout->id, "layout");
    EXPECT_EQ(added.layout->key, now.key);
    EXPECT_EQ(added.layout->layout_name, now.name);
    if (c.switched_to) {
      EXPECT_EQ(now.name, *c.switched_to);
      EXPECT_EQ(now.key.size(), 24u);
    } else {
      EXPECT_EQ(now.name, c.layout);
      EXPECT_EQ(now.key, "k");
    }
    EXPECT_TRUE(s.graph.get_node("new_n") != nullptr);
    ASSERT_FALSE(added.transitions.empty());
    EXPECT_EQ(added.transitions[0], (NodeTransition{"new_n", show_fade()}));  // the merge's
  }
}

TEST(EditsStructure, AddSubgraphWithoutLayoutReturnsTheMergeTransitionsOnly) {
  StudioState s = studio_with_layout();
  s.graph.nodes.erase("layout_node");
  SourceGraph sub = subgraph_of(camera("c"), "n", "scene");
  sub.get_node("n")->active = false;
  auto added = s.add_subgraph(std::move(sub));
  EXPECT_FALSE(added.layout);
  Transition hidden = hide_fade();
  hidden.last_progress = 1.0f;
  EXPECT_EQ(added.transitions, (std::vector<NodeTransition>{{"n", hidden}}));
}

TEST(EditsStructure, RemoveNodeTakesWhatItOrphans) {
  StudioState s = studio_with_layout();
  s.clients.emplace("guest", client("guest", "G"));
  place(s, placeholder("ph"), "ph_n", "scene", 10);
  place(s, scene("nested"), "nested_n", "scene", 9);
  place(s, camera("cam"), "cam_n", "scene", 8);  // not extra: stays
  place(s, group("grp", 100, 100), "grp_n", "scene", 7);
  place(s, text("t1"), "t1_n", "grp", 2);
  place(s, text("t2"), "t2_n", "grp", 1);

  struct Case {
    const char* node;
    std::vector<std::string> removed_nodes;
    std::vector<std::string> removed_sources;
  };
  const Case cases[] = {
      {"ph_n", {"ph_n"}, {"ph"}},
      {"nested_n", {"nested_n"}, {}},
      {"cam_n", {"cam_n"}, {}},
      {"t1_n", {"t1_n"}, {"t1"}},                                  // the group keeps t2
      {"t2_n", {"grp_n", "t2_n"}, {"grp", "t2"}},                   // the emptied group goes
      {"missing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    RemovedEntries removed = s.remove_node(c.node);
    EXPECT_EQ(node_ids(removed.removed), c.removed_nodes);
    EXPECT_EQ(source_ids(removed.removed), c.removed_sources);
    for (const auto& id : c.removed_nodes) EXPECT_EQ(s.graph.get_node(id), nullptr);
    for (const auto& id : c.removed_sources) EXPECT_EQ(s.graph.get_source(id), nullptr);
  }
  EXPECT_NE(s.graph.get_source("nested"), nullptr);
  EXPECT_NE(s.graph.get_source("cam"), nullptr);
}

TEST(EditsStructure, RemovingASceneTakesEverythingOnlyItShows) {
  StudioState s = studio_with_layout();
  add(s.graph, scene("other"));
  add(s.graph, group("grp", 10, 10));
  add(s.graph, text("deep"));
  add(s.graph, text("shared"));
  add(s.graph, node("grp_n", "grp", "other", 3));
  add(s.graph, node("deep_n", "deep", "grp", 1));
  add(s.graph, node("shared_n", "shared", "other", 2));
  add(s.graph, node("shared_n2", "shared", "scene", 2));
  add(s.graph, node("other_in_scene", "other", "scene", 1));  // the scene nested elsewhere

  RemovedEntries removed = s.remove_source_nodes("other");
  EXPECT_EQ(node_ids(removed.removed),
            (std::vector<std::string>{"deep_n", "grp_n", "other_in_scene", "shared_n"}));
  EXPECT_EQ(source_ids(removed.removed), (std::vector<std::string>{"deep", "grp", "other"}));
  EXPECT_NE(s.graph.get_source("shared"), nullptr);
  // Nothing left points at what went.
  for (const auto& [id, n] : s.graph.nodes) {
    EXPECT_NE(s.graph.get_source(n.source_id), nullptr) << id;
  }
}

TEST(EditsStructure, RemoveSourceChecksExplicitRemovalAndTheOwner) {
  StudioState s = studio_with_layout();
  s.clients.emplace("guest", client("guest", "G"));
  place(s, text("txt"), "txt_n", "scene", 3);
  place(s, camera("guest_cam", 1280, 720, "guest"), "gc_n", "scene", 2);
  place(s, camera("gone_cam", 1280, 720, "gone"), "gone_n", "scene", 1);

  EXPECT_EQ(error_text(s.remove_source("txt", "me")), "Source does not require explicit removal");
  EXPECT_EQ(error_text(s.remove_source("none", "me")), "No source found");
  EXPECT_EQ(error_text(s.remove_source("guest_cam", "me")),
            "Cannot remove a remote client source while the client is connected");
  EXPECT_NE(s.graph.get_source("guest_cam"), nullptr);
  auto own = s.remove_source("guest_cam", "guest");
  ASSERT_TRUE(own);
  EXPECT_EQ(node_ids(*own), std::vector<std::string>{"gc_n"});
  EXPECT_TRUE(s.remove_source("gone_cam", "me"));  // its client left the studio
}

TEST(EditsStructure, AssignSourceSwapsAndKeepsTheDisplayedSize) {
  StudioState s = studio_with_layout();
  place(s, placeholder("ph"), "ph_n", "scene", 5, shown_at(100, 0, 0.5f, 0.5f));
  place(s, camera("cam"), "cam_n", "scene", 4, shown_at(0, 0, 1, 2));
  add(s.graph, node("cam_in_layout", "cam", "layout", 3));
  auto assigned = s.assign_source("ph", "cam", true, std::nullopt);
  ASSERT_TRUE(assigned);
  EXPECT_EQ(assigned->changed_nodes, (std::vector<std::string>{"ph_n", "cam_n"}));
  EXPECT_EQ(s.graph.get_node("ph_n")->source_id, "cam");
  EXPECT_EQ(s.graph.get_node("cam_n")->source_id, "ph");
  EXPECT_EQ(s.graph.get_node("cam_in_layout")->source_id, "cam");  // layouts place their own
  const auto& g = graphics_of(s, "ph_n");  // uniform: 1920 x 1080 -> 1280 x 720
  EXPECT_EQ(g.scale_x, 0.75f);
  EXPECT_EQ(g.scale_y, 0.75f);
  EXPECT_EQ(g.x, 100.0f);
  EXPECT_EQ(graphics_of(s, "cam_n").scale_x, 1.0f * 1280 / 1920);
  EXPECT_EQ(s.graph.get_node("ph_n")->key, "k");

  // The placeholder left without a node goes.
  auto moved = s.assign_source("ph", "cam", false, std::nullopt);
  ASSERT_TRUE(moved);
  EXPECT_EQ(source_ids(moved->removed), std::vector<std::string>{"ph"});
  EXPECT_EQ(error_text(s.assign_source("none", "cam", false, std::nullopt)), "No source found");
}

TEST(EditsStructure, AssignToNewPlaceholderAndUnassign) {
  StudioState s = studio_with_layout();
  s.clients.emplace("guest", client("guest", "G"));
  place(s, camera("cam", 1280, 720, "guest"), "cam_n", "scene", 5, shown_at(0, 0, 1.5f, 1.5f));
  auto assigned = s.assign_source_to_new_placeholder("cam", placeholder("ph1"), std::nullopt);
  ASSERT_TRUE(assigned);
  EXPECT_EQ(assigned->changed_nodes, std::vector<std::string>{"cam_n"});
  EXPECT_EQ(s.graph.get_node("cam_n")->source_id, "ph1");
  EXPECT_EQ(graphics_of(s, "cam_n").scale_x, 1.0f);
  EXPECT_NE(s.graph.get_source("cam"), nullptr);  // a guest's camera needs explicit removal

  // Unassign: a matching entry gives its key, a stale one a fresh key, none a new placeholder.
  add(s.graph, node("n2", "ph1", "scene", 4));
  add(s.graph, node("n3", "ph1", "scene", 3));
  std::vector<NewPlaceholder> entries = {
      {"cam_n", "fresh", "k", placeholder("p_a")},
      {"n2", "ignored", "stale", placeholder("p_b")},
  };
  auto unassigned = s.unassign_source("ph1", std::nullopt, entries);
  ASSERT_TRUE(unassigned);
  ASSERT_EQ(unassigned->placeholders.size(), 3u);
  EXPECT_EQ(s.graph.get_node("cam_n")->key, "fresh");
  EXPECT_EQ(s.graph.get_node("cam_n")->source_id, "p_a");
  EXPECT_NE(s.graph.get_node("n2")->key, "ignored");
  EXPECT_EQ(s.graph.get_node("n2")->key.size(), 24u);
  EXPECT_EQ(s.graph.get_node("n2")->source_id, "p_b");
  const Source* made = s.graph.get_source(s.graph.get_node("n3")->source_id);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->get_if<PlaceholderSource>()->name, "Placeholder");
  for (const auto& p : unassigned->placeholders) {
    EXPECT_EQ(s.graph.get_node(p.node_id)->key, p.node_key);
    EXPECT_EQ(p.prev_node_key, "k");
  }
  EXPECT_EQ(source_ids(unassigned->removed), std::vector<std::string>{"ph1"});
}

TEST(EditsStructure, RedirectNodesLetsTheGuestTakeOverItsPlaceholder) {
  SourceGraph g;
  add(g, scene("scene"));
  add(g, placeholder("ph", "guest_cam"));
  add(g, node("ph_n", "ph", "scene", 1, shown_at(100, 0, 0.5f, 0.5f)));
  add(g, camera("old_cam", 1280, 720, "guest"));
  // A devices source of the same client under the guest source's own id is never dropped.
  add(g, camera("guest_cam", 640, 480, "guest"));
  SourceGraph extra;
  add(extra, text("extra"));
  g.redirect_nodes(camera("guest_cam", 1280, 720, "guest"), std::move(extra));
  EXPECT_EQ(g.get_node("ph_n")->source_id, "guest_cam");
  EXPECT_EQ(g.get_node("ph_n")->graphics->scale_x, 0.75f);
  EXPECT_EQ(g.get_node("ph_n")->graphics->x, 100.0f);
  EXPECT_EQ(g.get_source("ph"), nullptr);
  EXPECT_EQ(g.get_source("old_cam"), nullptr);
  ASSERT_NE(g.get_source("guest_cam"), nullptr);
  EXPECT_EQ(g.get_source("guest_cam")->video()->width, 1280u);
  EXPECT_NE(g.get_source("extra"), nullptr);

  // Without a linked placeholder and without a placeholder graph: only the source goes in.
  // (No "Redirecting nodes" line either.)
  SourceGraph plain;
  add(plain, camera("old", 1280, 720, "guest"));
  plain.redirect_nodes(camera("new", 1280, 720, "guest"), std::nullopt);
  EXPECT_EQ(source_ids(plain), (std::vector<std::string>{"new", "old"}));
}

TEST(EditsStructure, RedirectingNodesIsLoggedWithBothSizes) {
  platform::log::ScopedCapture capture;
  platform::log::ScopedFilter log_filter("info,shared_lib::studio::graph::iter=debug");
  SourceGraph g;
  add(g, placeholder("ph", "mic"));
  add(g, node("ph_n", "ph", "scene", 1));
  g.redirect_nodes(microphone("mic"), std::nullopt);
  EXPECT_EQ(messages(capture, "shared_lib::studio::graph::iter"),
            std::vector<std::string>{
                "Redirecting nodes (prev size: Some((1920.0, 1080.0))), (next size: None)"});
  EXPECT_EQ(g.get_node("ph_n")->source_id, "mic");
}

TEST(EditsStructure, SwitchNodeSourceAndRetarget) {
  SourceGraph g;
  add(g, scene("scene"));
  add(g, camera("a", 1280, 720));
  add(g, node("n", "a", "scene", 1, shown_at(0, 0, 1.5f, 1.5f)));
  DevicesSource b = *camera("b", 1920, 1080).get_if<DevicesSource>();
  ASSERT_TRUE(g.switch_node_source("n", std::pair{1280u, 720u}, b, "K"));
  EXPECT_EQ(g.get_node("n")->source_id, "b");
  EXPECT_EQ(g.get_node("n")->key, "K");
  EXPECT_EQ(g.get_node("n")->graphics->scale_x, 1.0f);

  DevicesSource mic = *microphone("m").get_if<DevicesSource>();
  EXPECT_EQ(error_text(g.switch_node_source("n", std::pair{1u, 1u}, mic, "K2")),
            "Failed to get video size, device source does not have video");
  EXPECT_EQ(g.get_node("n")->source_id, "m");  // the first step stays
  EXPECT_EQ(error_text(g.switch_node_source("none", std::nullopt, mic, "K")), "No node found");

  // Retargeting to a new version keeps the nodes' displayed size.
  add(g, node("n2", "a", "scene", 2, shown_at(0, 0, 2, 2)));
  g.retarget_node(camera("a", 640, 360));
  EXPECT_EQ(g.get_node("n2")->graphics->scale_y, 4.0f);
}

TEST(EditsStructure, SourcesErrorAndPlaybackStateLists) {
  StudioState s = studio_with_layout();
  place(s, camera("cam"), "cam_n", "scene", 3);
  place(s, file("clip"), "clip_n", "scene", 2);
  auto changed = s.set_sources_error(SourceError::DeviceRemovedError,
                                     {{"cam", "K1"}, {"none", "K2"}, {"clip", "K3"}});
  EXPECT_EQ(changed, (std::vector<IdKeyPair>{{"cam", "K1"}}));
  EXPECT_EQ(s.graph.get_source("cam")->key(), "K1");
  EXPECT_EQ(s.graph.get_source("clip")->key(), "k");
  EXPECT_TRUE(s.set_sources_error(SourceError::DeviceRemovedError, {{"cam", "K4"}}).empty());
  EXPECT_EQ(s.graph.get_source("cam")->key(), "K1");

  auto updated = s.update_file_sources_playback_state({{"clip", "P1"}, {"cam", "P2"}},
                                                      {{"clip_n", "H1"}, {"none", "H2"}},
                                                      PlaybackState::Stopped);
  EXPECT_EQ(error_text(updated), "No node found");
  EXPECT_EQ(s.graph.get_source("clip")->get_if<FileSource>()->playback_state,
            PlaybackState::Stopped);
  EXPECT_EQ(s.graph.get_source("cam")->key(), "P2");
  EXPECT_FALSE(s.graph.get_node("clip_n")->active);
  EXPECT_EQ(s.graph.get_node("clip_n")->key, "H1");
}

TEST(EditsStructure, DisplayNamesOfClients) {
  StudioState s = studio_with_layout();
  s.clients.emplace("alice", client("alice", "A"));
  s.clients.emplace("bob", client("bob", "B"));
  place(s, camera("cam", 1280, 720, "alice"), "cam_n", "scene", 3);
  add(s.graph, microphone("mic", "alice"));
  place(s, text("display_name_alice"), "dn", "cam", 1);
  place(s, text("name_headline_alice"), "hl", "cam", 0);
  place(s, camera("bcam", 1280, 720, "bob"), "bcam_n", "scene", 2);
  place(s, text("display_name_bob"), "dnb", "bcam", 1);

  ChangeSet none;
  EXPECT_EQ(s.remove_client_display_names(none), SourceGraph{});
  ChangeSet alice;
  alice.removed = {"alice", "ghost"};
  SourceGraph removed = s.remove_client_display_names(alice);
  EXPECT_EQ(source_ids(removed),
            (std::vector<std::string>{"display_name_alice", "name_headline_alice"}));
  EXPECT_EQ(node_ids(removed), (std::vector<std::string>{"dn", "hl"}));
  removed = s.remove_client_display_names(std::nullopt);
  EXPECT_EQ(source_ids(removed), std::vector<std::string>{"display_name_bob"});
}

}  // namespace
}  // namespace studio_test
