// Display names, headlines, avatar backgrounds and the voice avatar.
#include "edits_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace studio_test {
namespace {

// An id is built from the client of a devices source, "display_name_" plus the client, and one
// comes out for each matching source. Alice has a camera and a microphone, so her id appears
// twice; a caller must expect duplicates. Dynamic sources count too, which is how carol is found.
TEST(EditsOverlays, DisplayNameAndHeadlineIdsPerDevicesSource) {
  SourceGraph g;
  add(g, camera("cam", 1280, 720, "alice"));
  add(g, microphone("mic", "alice"));
  add(g, camera("cam2", 1280, 720, "bob"));
  add(g, screen("screen"));  // client "client", not a devices source
  g.dynamic_sources.emplace("dyn", camera("dyn", 640, 480, "carol"));

  // The ids are sorted before comparing, so the test does not depend on the order in which the
  // graph yields its sources.
  auto names = graph::display_name_node(g, IdSet{"alice", "carol", "client"});
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"display_name_alice", "display_name_alice",
                                             "display_name_carol"}));
  auto headlines = graph::headline_node(g, IdSet{"bob"});
  EXPECT_EQ(headlines, std::vector<std::string>{"name_headline_bob"});
  EXPECT_TRUE(graph::display_name_node(g, IdSet{"nobody"}).empty());
  EXPECT_TRUE(graph::headline_node(g, IdSet{}).empty());
}

TEST(EditsOverlays, DisplayNameTransitionsSlideByThePictureHeight) {
  struct Case {
    std::uint32_t height;
    float a, b;
  };
  for (const Case& c : {Case{1080, 218.0f, 110.0f}, Case{0, 0, 0}}) {
    auto lists = graph::display_name_transitions(c.height);
    // The first two lists travel by a and the last two by b, and within each pair the Backwards
    // transition comes first. Callers that index the lists depend on this order.
    const float ends[4] = {c.a, c.a, c.b, c.b};
    const AnimationDirection directions[4] = {
        AnimationDirection::Backwards, AnimationDirection::Forwards,
        AnimationDirection::Backwards, AnimationDirection::Forwards};
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(lists[i].size(), 1u);
      const Transition& t = lists[i][0];
      EXPECT_EQ(t.animation_type,
                AnimationType(animation::Translate{{0, 0}, {0, ends[i]}}))
          << "height " << c.height << " list " << i;
      EXPECT_EQ(t.easing, Easing(easing::EaseOut{}));
      EXPECT_EQ(t.duration, 500u);
      EXPECT_EQ(t.last_progress, 0.0f);
      EXPECT_EQ(t.direction, directions[i]);
    }
  }
}

TEST(EditsOverlays, AvatarBackgroundCoversTheNewPicture) {
  SourceGraph g;
  add(g, camera("cam", 640, 360));
  add(g, Source{ShapeSource{"bg_avatar_cam", "k", "bg", {0, 0, 0, 1}, 640, 360,
                            ShapeType::Rectangle}});
  add(g, node("bg1", "bg_avatar_cam", "cam", 2, shown_at(5, 6, 1, 1)));
  // Placed among the dynamic nodes so that the edit has to reach both node maps of the graph.
  g.dynamic_nodes.emplace("bg2", node("bg2", "bg_avatar_cam", "cam", 2, shown_at()));

  ASSERT_TRUE(graph::avatar_background_node(g, "cam", 1920, 1080));
  for (const char* id : {"bg1", "bg2"}) {
    const auto& gr = *g.get_node(id)->graphics;
    // The scale is the new picture size over the shape's size: 1920 / 640 = 3 and 1080 / 360 = 3.
    // The position stays as it was, so bg1 keeps x = 5.
    EXPECT_EQ(gr.scale_x, 3.0f) << id;
    EXPECT_EQ(gr.scale_y, 3.0f) << id;
    EXPECT_EQ(g.get_node(id)->key, "k");  // keys are not renewed
  }
  EXPECT_EQ(g.get_node("bg1")->graphics->x, 5.0f);

  // No background: nothing to do.
  SourceGraph before = g;
  ASSERT_TRUE(graph::avatar_background_node(g, "other", 10, 10));
  EXPECT_EQ(g, before);

  // A background node without graphics fails; the size error of a sizeless background too.
  add(g, node("bg3", "bg_avatar_cam", "cam", 2, std::nullopt));
  auto failed = graph::avatar_background_node(g, "cam", 640, 360);
  EXPECT_EQ(error_text(failed), "Node is not a graphics node");
  // The background is looked up as "bg_avatar_" plus the given id. No source "mic" is needed, but
  // the background itself must have a size, which a microphone lacks.
  add(g, microphone("bg_avatar_mic"));
  EXPECT_EQ(error_text(graph::avatar_background_node(g, "mic", 1, 1)),
            "devices source does not have size");
}

TEST(EditsOverlays, VoiceAvatarSwellsWithTheMeanOfPositiveLevels) {
  GraphicsNodeData g = placement(0, 0, 0, 2, 3);
  struct Case {
    std::vector<double> levels;
    float g;
  };
  // Levels of zero or below are left out of the mean. 0.2 and 0.4 average 0.3 and give 1.3; 0.9
  // would give 1.9 but is held at 1.5; with no positive level the factor is 1.
  for (const Case& c : {Case{{0, -1}, 1.0f}, Case{{0.2, 0.4}, 1.3f}, Case{{0.9}, 1.5f},
                        Case{{}, 1.0f}}) {
    auto out = build_voice_avatar("n", g, 100, 50, c.levels);
    ASSERT_EQ(out.size(), 3u);
    for (const auto& t : out) {
      EXPECT_EQ(t.node_id, "n");
      EXPECT_EQ(t.transition.duration, 200u);
      EXPECT_EQ(t.transition.easing, Easing(easing::EaseInOut{}));
      EXPECT_EQ(t.transition.direction, AnimationDirection::Forwards);
    }
    // The three transitions come in a fixed order: scale, translate, corner radius. std::get
    // throws if an entry holds another animation.
    auto scale = std::get<animation::Scale>(out[0].transition.animation_type);
    EXPECT_FLOAT_EQ(scale.end.x, c.g);
    EXPECT_EQ(scale.start, (AnimationXY{1, 1}));
    auto translate = std::get<animation::Translate>(out[1].transition.animation_type);
    // The shift depends on the node's own scale as well as the factor. For 1.3 it is (2 - 1.3) *
    // 100 / 2 = 35 across and (3 - 1.3) * 50 / 2 = 42.5 down.
    EXPECT_FLOAT_EQ(translate.end.x, (2 - c.g) * 100 / 2);
    EXPECT_FLOAT_EQ(translate.end.y, (3 - c.g) * 50 / 2);
    auto corners = std::get<animation::CornerRadius>(out[2].transition.animation_type);
    EXPECT_EQ(corners.start, (std::array<float, 4>{0.2f, 0.2f, 0.2f, 0.2f}));
    EXPECT_FLOAT_EQ(corners.end[3], 0.2f * c.g);
  }
}

}  // namespace
}  // namespace studio_test
