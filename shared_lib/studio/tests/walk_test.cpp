// The graph walk: order, pruning, paths, accumulated matrices, skipped entries and cycles,
// and the helpers built on it.
#include "platform/log/capture.hpp"
#include "fixtures.hpp"
#include "shared_lib/studio/graph/cycles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace studio_test;
using graph::GraphIter;
using graph::Vector3;
using graph::WalkDecision;
using ::testing::ElementsAre;

std::vector<std::string> walk_ids(GraphIter walk) {
  std::vector<std::string> out;
  while (auto e = walk.next()) out.push_back(e->node->id);
  return out;
}

std::vector<std::string> walk_paths(GraphIter walk) {
  std::vector<std::string> out;
  while (auto e = walk.next()) out.emplace_back(e->path);
  return out;
}

void expect_point(const Vector3& p, float x, float y) {
  EXPECT_NEAR(p.x, x, 1e-3f);
  EXPECT_NEAR(p.y, y, 1e-3f);
}

// A 1920 x 1080 scene holding, in walk order: an image (sort 20), a 400 x 300 group placed at
// (100, 50), rotated 90 degrees and scaled 2 (sort 10), which holds a screenLeft layout
// filling it, which holds a camera at (10, 20) scaled 0.1 (sort 9) and a screen share (sort 1);
// and a nested scene (sort 3) with one image. A node showing a missing source (sort 15) and a
// file without video (sort 12) are skipped.
struct Fixture {
  StudioState state;
  std::string ghost = uid("ghost");
  std::string novideo = uid("novideo");

  Fixture() {
    auto& g = state.graph;
    add(g, scene("S"));
    add(g, image("img", 50, 40));
    add(g, group("G", 400, 300));
    add(g, layout("L", LayoutName::ScreenLeft, 400, 300));
    add(g, camera("C", 1280, 720));
    add(g, screen("Sc", 1920, 1080));
    add(g, scene("S2", 640, 360));
    add(g, image("img2", 10, 10));
    add(g, file(novideo, /*with_video=*/false));
    add(g, node("iN", "img", "S", 20, placement(5, 6)));
    add(g, node("gN", "G", "S", 10, placement(100, 50, 90, 2, 2)));
    add(g, node("lN", "L", "G", 5, placement()));
    add(g, node("cN", "C", "L", 9, placement(10, 20, 0, 0.1f, 0.1f)));
    add(g, node("sN", "Sc", "L", 1, placement()));
    add(g, node("s2N", "S2", "S", 3, placement()));
    add(g, node("i2N", "img2", "S2", 1, placement()));
    add(g, node("mN", ghost, "S", 15, placement()));
    add(g, node("fN", novideo, "S", 12, placement()));
    add(g, node("under_ghost", "img", ghost, 1, placement()));
    state.settings.active_scene_id = "S";
  }
};

TEST(GraphWalk, DepthFirstInChildOrderWithPathsAndWorldMatrices) {
  Fixture f;
  auto walk = GraphIter::children_of(f.state.graph, "S", std::nullopt, nullptr);
  std::vector<std::string> ids;
  std::vector<std::string> paths;
  std::map<std::string, graph::NodeTransform> transforms;
  while (auto e = walk.next()) {
    ids.push_back(e->node->id);
    paths.emplace_back(e->path);
    transforms[e->node->id] = e->transform;
  }
  // Media first under screenLeft; the missing source and the sizeless file are left out.
  EXPECT_THAT(ids, ElementsAre("iN", "gN", "lN", "sN", "cN", "s2N", "i2N"));
  EXPECT_THAT(paths, ElementsAre("/iN", "/gN", "/gN/lN", "/gN/lN/sN", "/gN/lN/cN", "/s2N",
                                 "/s2N/i2N"));

  // The group's corner (0, 0): scaled to 800 x 600, rotated about (400, 300), moved by (100, 50).
  expect_point(graph::project_point(transforms["lN"].matrix, 0, 0, 0), 800, -50);
  expect_point(graph::project_point(transforms["lN"].matrix, 400, 0, 0), 800, 750);
  // The camera's corner: (10, 20) in the layout, through the group's placement.
  expect_point(graph::project_point(transforms["cN"].matrix, 0, 0, 0), 760, -30);
  // Position, scale, size and rotation are the node's own values.
  const auto& cam = transforms["cN"];
  EXPECT_EQ(cam.position, (graph::Vector2{10, 20}));
  EXPECT_EQ(cam.scale, (graph::Vector2{0.1f, 0.1f}));
  EXPECT_EQ(cam.size, std::pair(1280u, 720u));
  EXPECT_EQ(transforms["gN"].rotation, 90.0f);
  // The nested scene's child accumulates only the nested scene's placement.
  expect_point(graph::project_point(transforms["i2N"].matrix, 0, 0, 0), 0, 0);
}

TEST(GraphWalk, FiltersSkipSubtreesOrStopAtLeaves) {
  Fixture f;
  auto on_group = [](WalkDecision d) {
    return [d](const graph::GraphEntry& e) {
      return e.source->is<GroupSource>() ? d : WalkDecision::Enter;
    };
  };
  EXPECT_THAT(walk_ids(GraphIter::children_of(f.state.graph, "S", std::nullopt,
                                              on_group(WalkDecision::Skip))),
              ElementsAre("iN", "s2N", "i2N"));
  EXPECT_THAT(walk_ids(GraphIter::children_of(f.state.graph, "S", std::nullopt,
                                              on_group(WalkDecision::Leaf))),
              ElementsAre("iN", "gN", "s2N", "i2N"));

  // The filter sees the child's path and its local transform.
  std::vector<std::pair<std::string, float>> seen;
  auto walk = GraphIter::children_of(f.state.graph, "G", std::nullopt,
                                     [&](const graph::GraphEntry& e) {
                                       seen.emplace_back(std::string(e.path),
                                                         e.transform.matrix[12]);
                                       return WalkDecision::Leaf;
                                     });
  EXPECT_THAT(walk_ids(std::move(walk)), ElementsAre("lN"));
  EXPECT_THAT(seen, ElementsAre(std::pair(std::string("/lN"), 0.0f)));
}

TEST(GraphWalk, NodeRootedWalkStartsAtTheRootWithoutItsPlacement) {
  Fixture f;
  graph::NodeTransform start;
  start.matrix[12] = 1000;  // a translation by (1000, 0)
  auto walk = GraphIter::from_node(f.state.graph, "gN", start);
  auto root = walk.next();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->node->id, "gN");
  EXPECT_EQ(root->path, "/gN");
  EXPECT_EQ(root->transform, start);
  auto child = walk.next();
  ASSERT_TRUE(child);
  EXPECT_EQ(child->path, "/gN/lN");
  expect_point(graph::project_point(child->transform.matrix, 0, 0, 0), 1000, 0);

  EXPECT_THAT(walk_paths(GraphIter::from_node(f.state.graph, "lN", std::nullopt, "/x")),
              ElementsAre("/x", "/x/sN", "/x/cN"));
}

TEST(GraphWalk, MissingRootsGiveEmptyWalksAndOneErrorLine) {
  Fixture f;
  platform::log::ScopedCapture capture;
  platform::log::ScopedLimiterInterval every_line(std::chrono::seconds(0));
  const std::string missing = uid("missing");
  EXPECT_TRUE(walk_ids(GraphIter::from_node(f.state.graph, missing)).empty());
  // mN's source is missing.
  EXPECT_TRUE(walk_ids(GraphIter::from_node(f.state.graph, "mN")).empty());
  const std::string no_scene = uid("noscene");
  add(f.state.graph, node("orphan", "img", no_scene, 1));
  EXPECT_TRUE(walk_ids(GraphIter::children_of(f.state.graph, no_scene, std::nullopt, nullptr))
                  .empty());
  // One line each, written by the walk (making the errors wrote nothing).
  EXPECT_TRUE(messages(capture, "shared_lib::errors::application").empty());
  std::vector<std::string> lines;
  for (const auto& line : messages(capture, "shared_lib::studio::graph::iter"))
    if (line.starts_with("Graph walk: ")) lines.push_back(line);  // not the counts of earlier tests
  // (An earlier test's lines of the kind left out may be counted after one of them.)
  using ::testing::StartsWith;
  EXPECT_THAT(lines,
              ElementsAre(StartsWith("Graph walk: Graph Error: NotFound \"No node found\" (id \"" + missing + "\")"),
                          StartsWith("Graph walk: Graph Error: NotFound \"No source found\" (id \"" + f.ghost + "\")"),
                          StartsWith("Graph walk: Graph Error: NotFound \"No source found\" (id \"" + no_scene + "\")")));
}

// The walk meets a document's faults at the frame rate: its lines go through the limiter, so the
// frames after the first add none while the interval lasts.
TEST(GraphWalk, SkippedEntriesAreLoggedThroughTheLimiter) {
  Fixture f;
  platform::log::ScopedCapture capture;
  auto walk = [&] {
    EXPECT_EQ(walk_ids(GraphIter::children_of(f.state.graph, "S", std::nullopt, nullptr)).size(), 7u);
  };
  {
    platform::log::ScopedLimiterInterval every_line(std::chrono::seconds(0));
    walk();
  }
  {
    platform::log::ScopedLimiterInterval long_interval(std::chrono::hours(1));
    for (int frame = 1; frame < 30; ++frame) walk();
  }
  auto errors = messages(capture, "shared_lib::studio::graph::iter");
  EXPECT_EQ(count_containing(errors, f.ghost), 1u);
  EXPECT_EQ(count_containing(errors, "file source does not have size"), 1u);
  EXPECT_EQ(count_containing(errors, "Graph walk: "), 2u);
}

// Ties go by node id, static and dynamic alike, so every copy of a document walks them alike.
TEST(GraphWalk, SortOrdersCompareUnsignedAndTiesGoById) {
  SourceGraph g;
  add(g, scene("S"));
  add(g, image("i", 1, 1));
  add(g, node("five", "i", "S", 5));
  add(g, node("top", "i", "S", 0xFFEFFFFF));
  add(g, node("seven", "i", "S", 7));
  g.dynamic_nodes.emplace("dyn7", node("dyn7", "i", "S", 7));
  EXPECT_THAT(walk_ids(GraphIter::children_of(g, "S", std::nullopt, nullptr)),
              ElementsAre("top", "dyn7", "seven", "five"));
}

TEST(GraphWalk, LayoutsGroupMediaBeforeOrAfterCameras) {
  const std::pair<LayoutName, std::vector<std::string>> cases[] = {
      {LayoutName::ScreenLeft, {"screen", "cam"}},
      {LayoutName::Cinema, {"file", "cam"}},
      {LayoutName::Solo, {"cam", "screen"}},
      {LayoutName::SpotlightRight, {"cam", "screen"}},
  };
  for (const auto& [name, expected] : cases) {
    SourceGraph g;
    add(g, layout("L", name));
    add(g, camera("c"));
    add(g, node("cam", "c", "L", 9));
    if (name == LayoutName::Cinema) {
      add(g, file("f"));
      add(g, node("file", "f", "L", 1));
    } else {
      add(g, screen("s"));
      add(g, node("screen", "s", "L", 1));
    }
    EXPECT_EQ(walk_ids(GraphIter::children_of(g, "L", std::nullopt, nullptr)), expected)
        << source::layout_name_str(name);
  }
  // Any other parent keeps plain sort order.
  SourceGraph g;
  add(g, group("G", 10, 10));
  add(g, camera("c"));
  add(g, screen("s"));
  add(g, node("cam", "c", "G", 1));
  add(g, node("screen", "s", "G", 9));
  EXPECT_THAT(walk_ids(GraphIter::children_of(g, "G", std::nullopt, nullptr)),
              ElementsAre("screen", "cam"));
}

TEST(GraphWalk, NodesWithoutGraphicsPassTheirParentsMatrixOn) {
  SourceGraph g;
  add(g, scene("S"));
  add(g, group("G", 100, 100));
  add(g, image("i", 10, 10));
  add(g, node("gN", "G", "S", 2, placement(30, 40)));
  add(g, node("plain", "G", "S", 1, std::nullopt));
  add(g, node("child", "i", "G", 1, placement(1, 2)));
  std::map<std::string, graph::Mat4> world;
  auto walk = GraphIter::children_of(g, "S", std::nullopt, nullptr);
  while (auto e = walk.next()) world[std::string(e->path)] = e->transform.matrix;
  EXPECT_EQ(world["/plain"], graph::kIdentity);
  expect_point(graph::project_point(world["/plain/child"], 0, 0, 0), 1, 2);
  expect_point(graph::project_point(world["/gN/child"], 0, 0, 0), 31, 42);
}

TEST(GraphWalk, PairViewsGatherChildrenFromBothGraphs) {
  Fixture f;
  SourceGraph subgraph;
  add(subgraph, camera("newcam"));
  add(subgraph, node("newN", "newcam", "L", 4));
  graph::GraphView view(f.state.graph, subgraph);
  EXPECT_THAT(walk_ids(GraphIter::children_of(view, "L", std::nullopt, nullptr)),
              ElementsAre("sN", "cN", "newN"));
  EXPECT_EQ(view.get_source("newcam"), subgraph.get_source("newcam"));
}

TEST(GraphWalk, DuplicateIdsResolveAsLookupsDo) {
  // A source id in the static and the dynamic map, and in both graphs of a pair: the walk uses
  // the source that `get_source` finds (static first, the first graph first).
  SourceGraph g;
  add(g, scene("S"));
  add(g, image("img", 10, 10));
  g.dynamic_sources.emplace("img", image("img", 99, 99));
  add(g, node("n", "img", "S", 2, placement()));
  // A node id in both node maps: each gathered entry is the node that `get_node` finds, here
  // the static one (walked under the static node's parent and, again, under the dynamic one's).
  add(g, group("G", 5, 5));
  add(g, node("gN", "G", "S", 1, placement()));
  Node shadow = node("n", "img", "G", 7, placement(3, 3));
  g.dynamic_nodes.emplace("n", shadow);

  std::vector<std::pair<std::string, std::pair<std::uint32_t, std::uint32_t>>> seen;
  auto walk = GraphIter::children_of(g, "S", std::nullopt, nullptr);
  while (auto e = walk.next()) {
    EXPECT_EQ(e->node, g.get_node(e->node->id));
    EXPECT_EQ(e->source, g.get_source(e->node->source_id));
    seen.emplace_back(std::string(e->path), e->transform.size);
  }
  using Seen = std::pair<std::string, std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_THAT(seen, ElementsAre(Seen{"/n", {10, 10}}, Seen{"/gN", {5, 5}},
                                Seen{"/gN/n", {10, 10}}));

  SourceGraph other;
  add(other, image("img", 77, 77));
  add(other, image("extra", 4, 4));
  add(other, node("x", "extra", "S", 9, placement()));
  graph::GraphView pair(g, other);
  std::vector<std::pair<std::string, std::pair<std::uint32_t, std::uint32_t>>> pair_seen;
  auto pair_walk = GraphIter::children_of(pair, "S", std::nullopt, nullptr);
  while (auto e = pair_walk.next()) {
    EXPECT_EQ(e->source, pair.get_source(e->node->source_id));
    pair_seen.emplace_back(std::string(e->path), e->transform.size);
  }
  EXPECT_THAT(pair_seen, ElementsAre(Seen{"/x", {4, 4}}, Seen{"/n", {10, 10}},
                                     Seen{"/gN", {5, 5}}, Seen{"/gN/n", {10, 10}}));
}

TEST(GraphWalk, SeesTheDocumentAsItIsAtEachWalk) {
  // Walks reuse their working memory; nothing of one document or walk leaks into the next.
  Fixture f;
  const auto before = walk_ids(f.state.active_scene_walk());
  f.state.graph.get_node("iN")->sort_order = 1;  // now below the group and the nested scene
  f.state.graph.get_node("cN")->parent_source_id = "G";
  EXPECT_THAT(walk_ids(f.state.active_scene_walk()),
              ElementsAre("gN", "cN", "lN", "sN", "s2N", "i2N", "iN"));
  SourceGraph small;
  add(small, scene("S"));
  add(small, image("only", 1, 1));
  add(small, node("o", "only", "S", 1));
  EXPECT_THAT(walk_ids(GraphIter::children_of(small, "S", std::nullopt, nullptr)),
              ElementsAre("o"));
  EXPECT_EQ(before.size(), 7u);
}

TEST(GraphWalk, CyclesAreSkippedAndReportedOncePerWalk) {
  SourceGraph g;
  add(g, scene("S"));
  add(g, group("A", 10, 10));
  add(g, group("B", 10, 10));
  add(g, image("i", 1, 1));
  add(g, node("toA", "A", "S", 3));
  add(g, node("toB", "B", "A", 3));
  add(g, node("backToA", "A", "B", 2));   // A -> B -> A
  add(g, node("backToS", "S", "B", 1));   // B -> S
  add(g, node("self", "B", "B", 4));      // B shows itself
  add(g, node("leaf", "i", "B", 0));
  // A diamond is no cycle: B is shown twice under S and walked twice.
  add(g, node("toB2", "B", "S", 1));

  platform::log::ScopedCapture capture;
  platform::log::ScopedLimiterInterval every_line(std::chrono::seconds(0));
  EXPECT_THAT(walk_paths(GraphIter::children_of(g, "S", std::nullopt, nullptr)),
              ElementsAre("/toA", "/toA/toB", "/toA/toB/leaf", "/toB2", "/toB2/backToA",
                          "/toB2/leaf"));
  auto warnings = messages(capture, "shared_lib::studio::graph::iter");
  EXPECT_EQ(count_containing(warnings, "cycle"), 1u);

  // Node-rooted walks and the descendant ids end too.
  EXPECT_THAT(walk_ids(GraphIter::from_node(g, "toB")),
              ElementsAre("toB", "backToA", "backToS", "toA", "leaf"));
  StudioState state;
  state.graph = g;
  graph::DescendantIds descendants(state, {"toA", "toB2"});
  std::vector<std::string> all;
  while (auto id = descendants.next()) all.push_back(*id);
  EXPECT_THAT(all, ElementsAre("toA", "toB", "backToS", "leaf", "toB2", "backToA", "backToS",
                               "toA", "leaf"));

  // The climb to the containing scenes ends as well.
  add(state.graph, scene("S3"));
  add(state.graph, node("s3N", "S", "S3", 1));
  auto scenes = state.graph.scenes_containing_source("i");
  std::sort(scenes.begin(), scenes.end());
  EXPECT_THAT(scenes, ElementsAre("S", "S3"));
}

// A document that arrives whole is repaired of its cycles once: each node leading back up is
// taken out (the scene keeps its own nodes), the walks meet no cycle and write nothing, and a
// second repair finds nothing. A long chain of sources is searched without recursion.
TEST(GraphWalk, ADocumentsCyclesAreCutOnceAtTheNodeLeadingBackUp) {
  SourceGraph g;
  add(g, scene("S"));
  add(g, group("A", 10, 10));
  add(g, group("B", 10, 10));
  add(g, image("i", 1, 1));
  add(g, node("toA", "A", "S", 3));
  add(g, node("toB", "B", "A", 3));
  add(g, node("backToA", "A", "B", 2));
  add(g, node("backToS", "S", "B", 1));
  add(g, node("self", "B", "B", 4));
  add(g, node("leaf", "i", "B", 0));
  add(g, node("toB2", "B", "S", 1));  // a diamond, no cycle

  EXPECT_THAT(graph::remove_cycles(g), ElementsAre("backToA", "backToS", "self"));
  platform::log::ScopedCapture capture;
  for (int frame = 0; frame < 3; ++frame)
    EXPECT_THAT(walk_paths(GraphIter::children_of(g, "S", std::nullopt, nullptr)),
                ElementsAre("/toA", "/toA/toB", "/toA/toB/leaf", "/toB2", "/toB2/leaf"));
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(graph::remove_cycles(g).empty());
  EXPECT_EQ(g.nodes.size(), 4u);

  SourceGraph chain;
  add(chain, scene("S"));
  constexpr int kDepth = 50000;
  for (int level = 0; level < kDepth; ++level) {
    const std::string id = "G" + std::to_string(level);
    add(chain, group(id, 1, 1));
    add(chain, node(id + "n", id, level == 0 ? "S" : "G" + std::to_string(level - 1), 1));
  }
  add(chain, node("up", "G0", "G" + std::to_string(kDepth - 1), 2));
  EXPECT_THAT(graph::remove_cycles(chain), ElementsAre("up"));
}

// Found by fuzzing studio documents: 24 groups, each showing the next one twice, make a
// document of a few kilobytes whose walk has 2^25 entries. The walk ends, bounded, and says so.
TEST(GraphWalk, DocumentsThatExpandExponentiallyEndBounded) {
  SourceGraph g;
  add(g, scene("S"));
  constexpr int kLevels = 24;
  for (int level = 0; level < kLevels; ++level) {
    const std::string id = "G" + std::to_string(level);
    const std::string parent = level == 0 ? "S" : "G" + std::to_string(level - 1);
    add(g, group(id, 10, 10));
    add(g, node(id + "a", id, parent, 2));
    add(g, node(id + "b", id, parent, 1));
  }

  platform::log::ScopedCapture capture;
  std::size_t entries = 0;
  auto walk = GraphIter::children_of(g, "S", std::nullopt, nullptr);
  while (walk.next()) ++entries;
  EXPECT_GT(entries, 1000u);
  EXPECT_LT(entries, std::size_t{1} << 20);
  EXPECT_EQ(count_containing(messages(capture, "shared_lib::studio::graph::iter"),
                             "Graph iteration stopped after"),
            1u);
}

TEST(ActiveSourceNodes, ListsQuadrilateralsAndDoesNotEnterScenes) {
  Fixture f;
  add(f.state.graph, microphone("mic"));
  add(f.state.graph, node("micN", "mic", "S", 2, std::nullopt));
  add(f.state.graph, banner("ban", BannerType::Banner));
  add(f.state.graph, node("banN", "ban", "S", 30));
  add(f.state.graph, node("underBanner", "img", "ban", 1));

  auto nodes = f.state.active_source_nodes();
  std::vector<std::string> ids;
  for (const auto& n : nodes) ids.push_back(n.node.id);
  EXPECT_THAT(ids, ElementsAre("banN", "iN", "gN", "lN", "sN", "cN", "s2N", "micN"));

  const auto& image_node = nodes[1];
  ASSERT_TRUE(image_node.rect);
  EXPECT_EQ(image_node.rect->top_left, (graph::Vector2{5, 6}));
  EXPECT_EQ(image_node.rect->bottom_right, (graph::Vector2{55, 46}));
  EXPECT_EQ(image_node.rect->width, 50);
  EXPECT_EQ(image_node.rect->height, 40);

  const auto& group_node = nodes[2];  // 400 x 300 at scale 2, rotated 90 degrees
  ASSERT_TRUE(group_node.rect);
  EXPECT_NEAR(group_node.rect->width, 800, 1e-3);
  EXPECT_NEAR(group_node.rect->height, 600, 1e-3);
  EXPECT_EQ(group_node.rect->rotation, 90);
  EXPECT_NEAR(group_node.rect->top_left.x, 800, 1e-3);
  EXPECT_NEAR(group_node.rect->top_left.y, -50, 1e-3);

  EXPECT_FALSE(nodes.back().rect);  // a microphone without graphics
  EXPECT_EQ(nodes.back().source.id(), "mic");

  // The views list the same nodes where they lie in the graph, with the same rectangles.
  const auto views = f.state.active_source_node_views();
  ASSERT_EQ(views.size(), nodes.size());
  for (std::size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(views[i].node, f.state.graph.get_node(nodes[i].node.id));
    EXPECT_EQ(views[i].to_source_node(), nodes[i]);
  }

  f.state.settings.active_scene_id = uid("none");
  EXPECT_TRUE(f.state.active_source_nodes().empty());
  EXPECT_TRUE(f.state.active_source_node_views().empty());
}

TEST(SceneNodes, LeavesOutMediaSharedWithTheOtherScene) {
  Fixture f;
  auto a = f.state.active_source_nodes();
  std::vector<SourceNode> b;
  b.push_back(a[3]);  // the screen share (media)
  b.push_back(a[0]);  // the image (not media)
  graph::SceneNodes diff(a, b);
  std::vector<std::string> ids;
  while (auto n = diff.next()) ids.push_back(n->node.id);
  EXPECT_THAT(ids, ElementsAre("iN", "gN", "lN", "cN", "s2N"));
}

TEST(WalkHelpers, FindLayoutBannersAndNodesShowingASource) {
  Fixture f;
  auto& g = f.state.graph;
  EXPECT_EQ(g.find_layout("G"), g.get_source("L")->get_if<LayoutSource>());
  EXPECT_EQ(g.find_layout("S"), nullptr);  // the layout is not a direct child
  EXPECT_EQ(g.find_layout(uid("nothing")), nullptr);

  add(g, banner("ban", BannerType::Banner));
  add(g, node("banN", "ban", "S", 4));
  EXPECT_FALSE(g.find_ticker_node("S"));
  add(g, banner("t1", BannerType::Ticker));
  add(g, banner("t2", BannerType::Ticker));
  add(g, node("t1N", "t1", "S", 8));
  add(g, node("t2N", "t2", "S", 6));
  auto ticker = g.find_ticker_node("S");
  ASSERT_TRUE(ticker);
  EXPECT_EQ(ticker->node->id, "t1N");
  EXPECT_EQ(ticker->source->id(), "t1");
  auto banner_node = g.find_banner_node("S");
  ASSERT_TRUE(banner_node);
  EXPECT_EQ(banner_node->node->id, "banN");

  // The image is shown directly and inside the nested scene, which is not entered.
  add(g, node("img_in_S2", "img", "S2", 9));
  add(g, node("img_in_G", "img", "G", 9));
  EXPECT_THAT(g.scene_nodes_showing_source("S", "img"), ElementsAre("iN", "img_in_G"));
}

TEST(WalkHelpers, ActiveSceneWalkIsTheUnfilteredSceneWalk) {
  Fixture f;
  EXPECT_EQ(walk_ids(f.state.active_scene_walk()),
            walk_ids(GraphIter::children_of(f.state.graph, "S", std::nullopt, nullptr)));
}

}  // namespace
