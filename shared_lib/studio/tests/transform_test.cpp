// Node transforms, the matrix inverse and the placement operations built on them.
#include "fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace studio_test;
using graph::Mat4;
using graph::Vector3;
using shared_lib::errors::ErrorCode;

// Compares x and y only; z is ignored. The tolerance absorbs the rounding of sine and cosine in
// rotated cases.
void expect_point(const Vector3& p, float x, float y) {
  EXPECT_NEAR(p.x, x, 1e-3f);
  EXPECT_NEAR(p.y, y, 1e-3f);
}

void expect_matrix_near(const Mat4& a, const Mat4& b, float tolerance) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(a[i], b[i], tolerance) << "element " << i;
}

TEST(NodeTransform, PlacesScalesRotatesAboutTheCentreAndCrops) {
  // The 100x50 source is doubled to 200x100 and placed at (10, 20), so its far corner lands on
  // (210, 120).
  const Mat4 m = graph::node_transform(100, 50, 10, 20, 0, 2, 2, crop::Fit{});
  expect_point(graph::project_point(m, 0, 0, 0), 10, 20);
  expect_point(graph::project_point(m, 100, 50, 0), 210, 120);

  // The scaled centre is (10 + 100, 20 + 50) = (110, 70). The source's origin lies (-100, -50)
  // from it; a turn by 90 degrees makes that (50, -100), which gives (160, -30).
  const Mat4 r = graph::node_transform(100, 50, 10, 20, 90, 2, 2, crop::Stretch{});
  expect_point(graph::project_point(r, 50, 25, 0), 110, 70);  // the centre stays
  expect_point(graph::project_point(r, 0, 0, 0), 160, -30);

  // A rect crop draws the visible part where it lies in the uncropped source.
  const Mat4 c = graph::node_transform(100, 50, 0, 0, 0, 1, 1, crop::Rect{0.5f, 0, 0.5f, 1});
  // Local x maps to 0.5 * 100 + 0.5 * x, so 0 goes to 50 and 100 stays at 100.
  expect_point(graph::project_point(c, 0, 0, 0), 50, 0);
  expect_point(graph::project_point(c, 100, 50, 0), 100, 50);
  // Other crop kinds do not change the matrix.
  EXPECT_EQ(graph::node_transform(100, 50, 1, 2, 30, 1, 1, crop::UserCrop{0.1f, 0.1f, 0, 0}),
            graph::node_transform(100, 50, 1, 2, 30, 1, 1, crop::Fill{}));
}

TEST(NodeTransform, MatchesTheProductOfItsFactors) {
  // Matrices are stored column by column, so the translation sits in elements 12 and 13.
  auto translate = [](float x, float y) {
    Mat4 m = graph::kIdentity;
    m[12] = x;
    m[13] = y;
    return m;
  };
  auto scale = [](float x, float y) {
    Mat4 m = graph::kIdentity;
    m[0] = x;
    m[5] = y;
    return m;
  };
  const float w = 640, h = 360, x = 12.5f, y = -7, deg = 33, sx = 0.75f, sy = 1.25f;
  const crop::Rect rect{0.1f, 0.2f, 0.5f, 0.6f};
  // The angle is given in degrees, while std::cos and std::sin take radians.
  const float a = deg * 0.017453292f;
  Mat4 rot = graph::kIdentity;
  rot[0] = std::cos(a);
  rot[1] = std::sin(a);
  rot[4] = -std::sin(a);
  rot[5] = std::cos(a);
  using graph::multiply_transforms;
  // The rightmost factor acts on a point first: the scaled centre, here (240, 225), is moved to
  // the origin, the rotation is applied, and the centre is moved back. Swapping the two
  // translations would rotate about another point.
  Mat4 p = multiply_transforms(multiply_transforms(translate(w * sx / 2, h * sy / 2), rot),
                               translate(-w * sx / 2, -h * sy / 2));
  Mat4 expected = multiply_transforms(translate(x, y), p);
  expected = multiply_transforms(expected, scale(sx, sy));
  // The crop offset is in source pixels, (64, 72) here, so it stands to the right of the node
  // scale and is scaled with the content. The crop's own scale comes last in the product and so
  // acts first.
  expected = multiply_transforms(expected, translate(rect.x * w, rect.y * h));
  expected = multiply_transforms(expected, scale(rect.width, rect.height));
  expect_matrix_near(graph::node_transform(640, 360, x, y, deg, sx, sy, rect), expected, 1e-4f);
}

TEST(NodeLocalTransform, IdentityWithoutGraphicsAndTheSizeErrorOtherwise) {
  // A microphone has no size, yet this succeeds: without graphics the size is not needed. The same
  // source fails below once the node has a placement.
  Node bare = node("n", "mic", "p", 1, std::nullopt);
  auto identity = graph::node_local_transform(bare, microphone("mic"));
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, graph::NodeTransform::identity());

  Node placed = node("n", "mic", "p", 1, placement(1, 2, 3, 4, 5));
  auto failed = graph::node_local_transform(placed, microphone("mic"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().inner().message, "devices source does not have size");

  auto ok = graph::node_local_transform(placed, camera("cam", 10, 20));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->position, (graph::Vector2{1, 2}));
  EXPECT_EQ(ok->scale, (graph::Vector2{4, 5}));
  EXPECT_EQ(ok->size, std::pair(10u, 20u));
  EXPECT_EQ(ok->rotation, 3);
}

TEST(InvertMatrix, InvertsOrReportsASingularMatrix) {
  EXPECT_EQ(graph::invert_matrix(graph::kIdentity), graph::kIdentity);

  // The inverse undoes the scale on the translation too: -10 / 2 = -5, -20 / 4 = -5 and -30 / 1 =
  // -30.
  const Mat4 scale_translate = {2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1};
  auto inverse = graph::invert_matrix(scale_translate);
  ASSERT_TRUE(inverse);
  expect_matrix_near(*inverse, {0.5f, 0, 0, 0, 0, 0.25f, 0, 0, 0, 0, 1, 0, -5, -5, -30, 1}, 1e-6f);

  // A y scale of 0 makes the determinant 0, so there is no inverse to return.
  const Mat4 flat = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1};
  EXPECT_FALSE(graph::invert_matrix(flat));

  // A NaN determinant does not count as zero, so a matrix is returned with NaN in every element. A
  // present result therefore does not prove finite values.
  Mat4 with_nan = graph::kIdentity;
  with_nan[5] = std::nanf("");
  auto nan_inverse = graph::invert_matrix(with_nan);
  ASSERT_TRUE(nan_inverse);
  for (float v : *nan_inverse) EXPECT_TRUE(std::isnan(v));

  // A general matrix: every cofactor is used.
  const Mat4 general = {3, 1, 0, 2, -1, 4, 2, 0, 0.5f, 0, 5, 1, 7, -2, 1, 6};
  auto g_inverse = graph::invert_matrix(general);
  ASSERT_TRUE(g_inverse);
  // Multiplying from both sides catches an inverse that has its elements transposed or works in
  // one order only.
  expect_matrix_near(graph::multiply_transforms(general, *g_inverse), graph::kIdentity, 1e-5f);
  expect_matrix_near(graph::multiply_transforms(*g_inverse, general), graph::kIdentity, 1e-5f);

  // A tiny but non-zero determinant still inverts.
  const Mat4 tiny = {1e-10f, 0, 0, 0, 0, 1e-10f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // The determinant is about 1e-20. A singularity check with a tolerance instead of a comparison
  // with zero would refuse this matrix.
  EXPECT_TRUE(graph::invert_matrix(tiny));
}

// A graph with one image node "n" at (10, 20), 100x50 unless a test asks for another size. Each
// case builds its own, so changed scales and keys do not carry over.
struct ScaleFixture {
  SourceGraph graph;
  ScaleFixture(std::uint32_t w = 100, std::uint32_t h = 50) {
    add(graph, image("img", w, h));
    add(graph, node("n", "img", "scene", 1, placement(10, 20)));
  }
  // Dereferences the node and its graphics unchecked, so it is only for fixtures where both exist.
  const GraphicsNodeData& g() { return *graph.get_node("n")->graphics; }
};

TEST(ScaleNodeAroundOrigin, KeepsTheOriginInPlaceAndClampsToOnePixel) {
  ScaleFixture corner;
  ASSERT_TRUE(corner.graph.scale_node_around_origin("n", "key1", 10, 20, 2, 2));
  EXPECT_EQ(corner.g().scale_x, 2);
  EXPECT_NEAR(corner.g().x, 10, 1e-4);
  EXPECT_NEAR(corner.g().y, 20, 1e-4);
  EXPECT_EQ(corner.graph.get_node("n")->key, "key1");

  ScaleFixture centre;
  // (60, 45) is the node's centre. At 200x100 it stays there only if the corner moves to (60 -
  // 100, 45 - 50) = (-40, -5).
  ASSERT_TRUE(centre.graph.scale_node_around_origin("n", "key1", 60, 45, 2, 2));
  EXPECT_NEAR(centre.g().x, -40, 1e-4);
  EXPECT_NEAR(centre.g().y, -5, 1e-4);

  ScaleFixture tiny;
  // 0.001 of 100 pixels is 0.1 pixel, so the scale is raised to 1 / 100 = 0.01. The limit applies
  // to the magnitude and keeps the sign: below, the 50-pixel height gives -1 / 50 = -0.02.
  ASSERT_TRUE(tiny.graph.scale_node_around_origin("n", "key1", 0, 0, 0.001f, 1));
  EXPECT_EQ(tiny.g().scale_x, 0.01f);
  EXPECT_EQ(tiny.g().scale_y, 1);
  ASSERT_TRUE(tiny.graph.scale_node_around_origin("n", "key1", 0, 0, -0.001f, -0.001f));
  EXPECT_EQ(tiny.g().scale_x, -0.01f);
  EXPECT_EQ(tiny.g().scale_y, -0.02f);
}

TEST(ScaleNodeAroundOrigin, ZeroScalesAndZeroSizesStoreNoInfiniteValue) {
  ScaleFixture zero_scale;
  // An old scale of 0 flattens the node, so there is no ratio or inverse with which to hold the
  // origin. The new scales are stored as given and the call still succeeds.
  zero_scale.graph.get_node("n")->graphics->scale_x = 0;
  ASSERT_TRUE(zero_scale.graph.scale_node_around_origin("n", "k", 500, 500, 3, 4));
  EXPECT_EQ(zero_scale.g().scale_x, 3);
  EXPECT_EQ(zero_scale.g().scale_y, 4);
  EXPECT_EQ(zero_scale.g().x, 10);  // position untouched

  // With a zero edge, the one-pixel limit would be 1 / 0. The graphics stay as they were, but the
  // key is still renewed.
  for (auto [w, h] : {std::pair(0u, 50u), std::pair(100u, 0u)}) {
    ScaleFixture zero_size(w, h);
    ASSERT_TRUE(zero_size.graph.scale_node_around_origin("n", "k2", 5, 5, 0.5f, 0.5f));
    EXPECT_EQ(zero_size.g(), placement(10, 20));  // skipped
    EXPECT_EQ(zero_size.graph.get_node("n")->key, "k2");
  }
}

TEST(ScaleNodeAroundOrigin, Errors) {
  ScaleFixture missing;
  auto no_node = missing.graph.scale_node_around_origin("x", "k", 0, 0, 1, 1);
  ASSERT_FALSE(no_node);
  EXPECT_EQ(no_node.error().inner().message, "No node found");
  EXPECT_EQ(no_node.error().inner().id, "x");

  ScaleFixture singular;
  // A crop of zero width makes the node's matrix singular. The key is already renewed when the
  // inversion fails, so a new key does not show that the scale changed.
  singular.graph.get_node("n")->graphics->crop = crop::Rect{0, 0, 0, 1};
  auto failed = singular.graph.scale_node_around_origin("n", "new", 0, 0, 2, 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().inner().message, "Failed to invert transform");
  EXPECT_EQ(failed.error().inner().error_code, ErrorCode::Error);
  EXPECT_FALSE(failed.error().inner().id);
  EXPECT_EQ(singular.g().scale_x, 1);                       // unchanged
  EXPECT_EQ(singular.graph.get_node("n")->key, "new");      // the key stays renewed

  SourceGraph no_source;
  add(no_source, node("n", "gone", "scene", 1));
  auto lost = no_source.scale_node_around_origin("n", "k", 0, 0, 2, 2);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().inner().message, "No source found");
  // The id names the source that was not found, not the node that refers to it.
  EXPECT_EQ(lost.error().inner().id, "gone");
}

TEST(RotateAboutCenter, FindsTheCentreOfTheCropOrNothingForZeroEdges) {
  // The crop is the right half, whose centre is (75, 25) in the source. Doubled and moved by (10,
  // 20), it becomes (160, 70).
  auto p = Node::rotate_about_center(100, 50, 10, 20, 0, 2, 2, crop::Rect{0.5f, 0, 0.5f, 1});
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->x, 160, 1e-3);
  EXPECT_NEAR(p->y, 70, 1e-3);

  // The centre of a full crop is the rotation centre, whatever the rotation.
  auto q = Node::rotate_about_center(100, 50, 10, 20, 37, 2, 2, crop::Rect{0, 0, 1, 1});
  ASSERT_TRUE(q);
  EXPECT_NEAR(q->x, 110, 1e-3);
  EXPECT_NEAR(q->y, 70, 1e-3);

  EXPECT_FALSE(Node::rotate_about_center(0, 50, 10, 20, 0, 1, 1, crop::Rect{0, 0, 1, 1}));
  EXPECT_FALSE(Node::rotate_about_center(100, 0, 10, 20, 0, 1, 1, crop::Rect{0, 0, 1, 1}));
  EXPECT_FALSE(Node::rotate_about_center(100, 50, 10, 20, 0, 0, 1, crop::Rect{0, 0, 1, 1}));
}

TEST(FitNodeToScene, ScalesAndCentresTheSourceInItsParent) {
  StudioState state;
  add(state.graph, scene("S"));
  struct Case {
    std::uint32_t w, h;
    float scale, x, y;
  };
  // The smaller of the two edge ratios wins and the spare room is halved. The expected values
  // follow from a 1920x1080 scene: 640x480 gets 1080 / 480 = 2.25, is 1440 wide, and starts at
  // (1920 - 1440) / 2 = 240.
  const Case cases[] = {
      {1280, 720, 1.5f, 0, 0},
      {640, 480, 2.25f, 240, 0},
      {1920, 540, 1, 0, 270},
  };
  for (const auto& c : cases) {
    auto n = state.graph.fit_node_to_scene(camera("cam", c.w, c.h), "S", 77);
    ASSERT_TRUE(n);
    const auto& g = *n->graphics;
    EXPECT_FLOAT_EQ(g.scale_x, c.scale);
    EXPECT_FLOAT_EQ(g.scale_y, c.scale);
    EXPECT_FLOAT_EQ(g.x, c.x);
    EXPECT_FLOAT_EQ(g.y, c.y);
    EXPECT_TRUE(g.lock_aspect_ratio);
    EXPECT_EQ(g.overflow, Overflow::Hidden);
    EXPECT_EQ(g.show_transition.direction, AnimationDirection::Backwards);
    EXPECT_EQ(g.hide_transition.direction, AnimationDirection::Forwards);
    EXPECT_EQ(n->sort_order, 77u);
    EXPECT_EQ(n->parent_source_id, "S");
  }

  // A zero size is not fitted: no infinite or NaN scale.
  auto zero = state.graph.fit_node_to_scene(camera("cam", 0, 0), "S", 1);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->graphics->scale_x, 1);
  EXPECT_EQ(zero->graphics->x, 0);
  add(state.graph, scene("flat", 1920, 0));
  auto flat = state.graph.fit_node_to_scene(camera("cam"), "flat", 1);
  ASSERT_TRUE(flat);
  // Here the parent has no height. Only finite results are required, not a particular scale.
  EXPECT_TRUE(std::isfinite(flat->graphics->scale_x) && std::isfinite(flat->graphics->y));

  auto no_parent = state.graph.fit_node_to_scene(camera("cam"), "nope", 1);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().inner().message, "No source found");
  EXPECT_EQ(no_parent.error().inner().id, "nope");
  // Fitting needs a size, so a source without one is an error, whereas the zero size above
  // succeeds with scale 1.
  auto no_size = state.graph.fit_node_to_scene(microphone("mic"), "S", 1);
  ASSERT_FALSE(no_size);
  EXPECT_EQ(no_size.error().inner().message, "devices source does not have size");

  state.settings.active_scene_id = "S";
  // 3840x2160 fits at 1920 / 3840 = 0.5. The source and its node come back as a separate subgraph,
  // which the caller has to add to the document.
  auto subgraph = state.add_fitted_source_node(screen("scr", 3840, 2160), "S", 5);
  ASSERT_TRUE(subgraph);
  EXPECT_EQ(subgraph->sources.size(), 1u);
  ASSERT_EQ(subgraph->nodes.size(), 1u);
  EXPECT_FLOAT_EQ(subgraph->nodes.begin()->second.graphics->scale_x, 0.5f);
  // The count also covers the earlier fit_node_to_scene calls: they return a node without storing
  // it.
  EXPECT_EQ(state.graph.nodes.size(), 0u);  // nothing added to the document
}

}  // namespace
