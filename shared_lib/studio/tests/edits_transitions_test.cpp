// Layout snapshots and transitions, scene snapshots and scene switches.
#include "edits_fixtures.hpp"

#include <gtest/gtest.h>

namespace studio_test {
namespace {

// Checks which transitions an edit returns and which placements the snapshots behind them record.
// An edit compares where things stood before with where they stand after, and describes the change
// from the new place: the animation starts at identity, ends at the old place and has direction
// Backwards. backwards_move builds that expected value. The layout tests start from two_cameras
// and the scene tests from two_scenes, where a source shared by both scenes is the one that can
// move.
Transition backwards_move(AnimationType type) {
  return Transition{std::move(type), 500, easing::EaseInOut{}, 0, AnimationDirection::Backwards};
}

// Two 1280 x 720 cameras under the layout: "cam1" above "cam2" in walk order.
StudioState two_cameras(LayoutName name, bool second_active = true) {
  StudioState s = studio_with_layout(name);
  // The larger sort order comes first in the walk, so cam1 takes the first slot.
  place(s, camera("cam1"), "n1", "layout", 0xFFEFFFFF);
  place(s, camera("cam2"), "n2", "layout", 0xFFDFFFFF, shown_at(), second_active);
  return s;
}

TEST(EditsTransitions, SnapshotHoldsTheLaidOutChildren) {
  StudioState s = two_cameras(LayoutName::Solo);
  PlacementMap snapshot = s.layout_snapshot();
  ASSERT_EQ(snapshot.size(), 1u);  // solo places one camera
  // Solo fills the 1920 x 1080 layout with the 1280 x 720 camera: 1920 / 1280 = 1.5 and 1080 / 720
  // = 1.5.
  EXPECT_EQ(snapshot.at("n1"), (NodePlacement{0, 0, 1.5f, 1.5f, true}));

  // An inactive node is left out and the next one takes its slot.
  ASSERT_TRUE(s.graph.set_node_active("n1", "K", false));
  snapshot = s.layout_snapshot();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_TRUE(snapshot.contains("n2"));

  // Without a layout in the active scene there is nothing to compare.
  StudioState bare = studio_with_layout();
  // Only the node goes. The layout source stays in the graph, which is why set_layout below still
  // succeeds and merely has no movement to report.
  bare.graph.nodes.erase("layout_node");
  place(bare, camera("c"), "nc", "scene", 1);
  EXPECT_TRUE(bare.layout_snapshot().empty());
  EXPECT_TRUE(bare.layout_transitions({}).empty());
  auto switched = bare.set_layout("layout", "K", LayoutName::Group);
  ASSERT_TRUE(switched);
  EXPECT_TRUE(switched->empty());
}

TEST(EditsTransitions, SwitchingSoloToGroupMovesTheFirstAndShowsTheSecond) {
  StudioState s = two_cameras(LayoutName::Solo);
  // A duration found nowhere else here, so the third transition can be recognised as n2's own show
  // transition.
  s.graph.get_node("n2")->graphics->show_transition.duration = 321;
  auto transitions = s.set_layout("layout", "K", LayoutName::Group);
  ASSERT_TRUE(transitions);
  ASSERT_EQ(transitions->size(), 3u);
  // Group, 2 cameras: cells (0.02, 0.265, 0.47, 0.47) and (0.51, 0.265, 0.47, 0.47).
  const float x1 = 0.02f * 1920, y1 = 0.265f * 1080, scale1 = 0.47f * 1920 / 1280;
  EXPECT_EQ((*transitions)[0].node_id, "n1");
  auto translate = std::get<animation::Translate>((*transitions)[0].transition.animation_type);
  // The end is the old position minus the new one. The camera went from (0, 0) to (38.4, 286.2),
  // so the offset is (-38.4, -286.2).
  EXPECT_FLOAT_EQ(translate.end.x, -x1);
  EXPECT_FLOAT_EQ(translate.end.y, -y1);
  EXPECT_EQ((*transitions)[0].transition,
            backwards_move(animation::Translate{{0, 0}, translate.end}));
  EXPECT_EQ((*transitions)[1].node_id, "n1");
  auto scale = std::get<animation::Scale>((*transitions)[1].transition.animation_type);
  // The end is the old scale over the new one: 1.5 / 0.705, about 2.13, the factor that brings the
  // smaller cell back to the former size.
  EXPECT_FLOAT_EQ(scale.end.x, 1.5f / scale1);
  EXPECT_EQ((*transitions)[1].transition.direction, AnimationDirection::Backwards);
  EXPECT_EQ((*transitions)[2].node_id, "n2");
  // n2 had no place under solo, so there is no old position to move from and it gets its show
  // transition instead.
  EXPECT_EQ((*transitions)[2].transition.duration, 321u);
  EXPECT_EQ(s.graph.get_source("layout")->key(), "K");

  // Choosing the same layout again moves nothing.
  auto again = s.set_layout("layout", "K2", LayoutName::Group);
  ASSERT_TRUE(again);
  // The edit is accepted, but both snapshots are equal, so the list is empty and not an error.
  EXPECT_TRUE(again->empty());
  // "cam1" does exist in the graph. It is refused for its type, not for being unknown.
  EXPECT_EQ(error_text(s.set_layout("cam1", "K", LayoutName::Solo)), "Source is not a layout");
}

TEST(EditsTransitions, ShowingANodeUnderTheLayout) {
  StudioState s = two_cameras(LayoutName::Group, false);
  // n2 starts inactive, so the earlier placement holds n1 alone, filling the layout. Afterwards
  // both have a cell: n1 yields a translate and a scale, n2 appears.
  auto transitions = s.set_node_active("n2", "K", true);
  ASSERT_TRUE(transitions);
  ASSERT_EQ(transitions->size(), 4u);
  EXPECT_EQ((*transitions)[0].node_id, "n1");  // moved from the whole layout into its cell
  EXPECT_EQ((*transitions)[1].node_id, "n1");
  EXPECT_EQ((*transitions)[2], (NodeTransition{"n2", show_fade()}));  // newly laid out
  EXPECT_EQ((*transitions)[3], (NodeTransition{"n2", show_fade()}));  // its own
  EXPECT_EQ(error_text(s.set_node_active("none", "K", true)), "No node found");
}

// Scene "old" shows the camera at (0, 0) scale 1; scene "new" at (960, 0) scale 0.5 and an
// image only it shows.
StudioState two_scenes(SceneTransition transition) {
  StudioState s;
  s.settings = StudioSettings::new_default("old");
  s.settings.scene_transition = transition;
  add(s.graph, scene("old"));
  add(s.graph, scene("new"));
  place(s, camera("cam"), "cam_old", "old", 10, shown_at(0, 0, 1, 1));
  // Another node for the same camera source. The shared source id is what lets a move pair the two
  // placements, whose node ids differ.
  add(s.graph, node("cam_new", "cam", "new", 10, shown_at(960, 0, 0.5f, 0.5f)));
  // The image has no counterpart in "old", so it adds nothing to the node transitions.
  place(s, image("img", 10, 10), "img_new", "new", 5, shown_at(5, 5));
  return s;
}

TEST(EditsTransitions, SceneSwitchFadesAndMoves) {
  struct Case {
    SceneTransition setting;
    std::uint64_t duration;
    std::size_t node_transitions;
  };
  // Cut and Move still return a fade for both scenes, with duration 1 in place of 500. Node
  // transitions come with Move alone.
  for (const Case& c : {Case{SceneTransition::Cut, 1, 0}, Case{SceneTransition::Fade, 500, 0},
                        Case{SceneTransition::Move, 1, 2}}) {
    StudioState s = two_scenes(c.setting);
    auto result = s.set_active_scene("new");
    ASSERT_TRUE(result);
    EXPECT_EQ(s.settings.active_scene_id, "new");
    EXPECT_EQ(result->previous_scene_id, "old");
    ASSERT_EQ(result->scene_transitions.size(), 2u);
    // The scene being left comes first and fades forwards. The one being entered follows with the
    // same fade backwards.
    EXPECT_EQ(result->scene_transitions[0],
              (NodeTransition{"old", Transition{animation::Fade{}, c.duration, easing::Linear{}, 0,
                                                AnimationDirection::Forwards}}));
    EXPECT_EQ(result->scene_transitions[1],
              (NodeTransition{"new", Transition{animation::Fade{}, c.duration, easing::Linear{}, 0,
                                                AnimationDirection::Backwards}}));
    ASSERT_EQ(result->node_transitions.size(), c.node_transitions);
    if (c.setting == SceneTransition::Move) {
      // Old minus new position: 0 - 960 = -960 across and 0 down. The entry names the node in the
      // new scene, not the one left behind.
      EXPECT_EQ(result->node_transitions[0],
                (NodeTransition{"cam_new", backwards_move(animation::Translate{{0, 0}, {-960, 0}})}));
      // Old over new scale: 1 / 0.5 = 2 on both axes.
      EXPECT_EQ(result->node_transitions[1],
                (NodeTransition{"cam_new", backwards_move(animation::Scale{{1, 1}, {2, 2}})}));
    }
  }
}

TEST(EditsTransitions, SceneSwitchRefusalsAndRepeats) {
  StudioState s = two_scenes(SceneTransition::Move);
  add(s.graph, layout("lay", LayoutName::Solo));
  // "lay" is a source of another type and "nothing" is no source. Both give the same error and
  // leave the active scene as it was.
  for (const char* id : {"lay", "nothing"}) {
    EXPECT_EQ(error_text(s.set_active_scene(id)), "Scene not found");
    EXPECT_EQ(s.settings.active_scene_id, "old");
  }
  // Choosing the active scene succeeds with empty lists. The setting is Move, so the setting is
  // not what empties them.
  auto same = s.set_active_scene("old");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->scene_transitions.empty());
  EXPECT_TRUE(same->node_transitions.empty());
}

TEST(EditsTransitions, SceneSnapshotRecordsSourcesAndDisplayNames) {
  StudioState s = two_scenes(SceneTransition::Move);
  add(s.graph, node("cam_old2", "cam", "old", 5, shown_at(7, 7)));  // second node: ignored
  add(s.graph, text("display_name_client"));
  add(s.graph, text("name_headline_client"));
  // Name and headline nodes have the camera source as parent, not the scene, so the snapshot has
  // to look one level below it.
  add(s.graph, node("dn", "display_name_client", "cam", 1, shown_at(3, 4), false));
  add(s.graph, node("hl", "name_headline_client", "cam", 0, shown_at(5, 6)));
  PlacementMap snapshot = s.scene_snapshot();
  EXPECT_EQ(snapshot.size(), 3u);
  // Entries are keyed by source id, unlike the layout snapshot, which uses node ids. cam_old, at
  // sort order 10, comes before cam_old2 at 5 and supplies the placement.
  EXPECT_EQ(snapshot.at("cam"), (NodePlacement{0, 0, 1, 1, true}));
  // An inactive node is recorded with its flag false here, whereas a layout snapshot leaves it
  // out.
  EXPECT_EQ(snapshot.at("display_name_client"), (NodePlacement{3, 4, 1, 1, false}));
  EXPECT_EQ(snapshot.at("name_headline_client"), (NodePlacement{5, 6, 1, 1, true}));

  s.settings.scene_transition = SceneTransition::Fade;
  // Under Fade nothing moves between scenes, so no placements are collected.
  EXPECT_TRUE(s.scene_snapshot().empty());
}

}  // namespace
}  // namespace studio_test
