// Sort orders of nodes, scenes and banners, and their rebalancing.
#include "edits_fixtures.hpp"

#include <gtest/gtest.h>

namespace studio_test {
namespace {

SourceGraph parent_with(const std::vector<std::uint32_t>& orders, bool dynamic_last = false) {
  SourceGraph g;
  add(g, group("p", 100, 100));
  for (std::size_t i = 0; i < orders.size(); ++i) {
    std::string id = "c" + std::to_string(i);
    add(g, image("img" + std::to_string(i), 10, 10));
    Node n = node(id, "img" + std::to_string(i), "p", orders[i]);
    if (dynamic_last && i + 1 == orders.size()) {
      g.dynamic_nodes.emplace(id, std::move(n));
    } else {
      g.insert_node(std::move(n));
    }
  }
  return g;
}

TEST(EditsSortOrder, NextNodeSortOrderLeavesTheOverlayValuesAlone) {
  struct Case {
    std::vector<std::uint32_t> siblings;
    std::optional<std::uint32_t> next;
  };
  const Case cases[] = {
      {{}, 0xFFEFFFFF},
      {{0, 1, 2}, 0xFFEFFFFF},  // only overlay nodes
      {{0xFFEFFFFF, 0x300000}, 0x200000},
      {{0x100003}, 3},
      {{0x100002}, std::nullopt},  // would hand out 2, an overlay value
      {{0x100001}, std::nullopt},
      {{5}, std::nullopt},
      {{0xFFEFFFFF, 2, 1}, 0xFFDFFFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parent_with(c.siblings).next_node_sort_order("p"), c.next)
        << ::testing::PrintToString(c.siblings);
  }
  // Dynamic children count like static ones.
  EXPECT_EQ(parent_with({0xFFEFFFFF, 0x500000}, true).next_node_sort_order("p"), 0x400000u);
}

TEST(EditsSortOrder, RebalanceKeepsOrderAndOverlayValues) {
  SourceGraph g = parent_with({5, 9, 9, 1, 0, 2});
  g.rebalance_node_sort_order("p");
  EXPECT_EQ(g.get_node("c0")->sort_order, 0xFFCFFFFFu);
  // Tied values go by id.
  EXPECT_EQ(g.get_node("c1")->sort_order, 0xFFEFFFFFu);
  EXPECT_EQ(g.get_node("c2")->sort_order, 0xFFDFFFFFu);
  EXPECT_EQ(g.get_node("c3")->sort_order, 1u);
  EXPECT_EQ(g.get_node("c4")->sort_order, 0u);
  EXPECT_EQ(g.get_node("c5")->sort_order, 2u);
  EXPECT_EQ(g.next_node_sort_order("p"), 0xFFBFFFFFu);

  // Nothing to rebalance: nothing changes.
  SourceGraph empty = parent_with({});
  SourceGraph copy = empty;
  empty.rebalance_node_sort_order("p");
  empty.rebalance_node_sort_order("missing");
  EXPECT_EQ(empty, copy);
}

// Clients that insert at one moment take the same sort order from their own copies. A copy that
// gathered the same document in another order (a late joiner, a client after a reconnect) must
// still rebalance to the same values and walk the tied nodes in the same order.
TEST(EditsSortOrder, TiesResolveAlikeWhateverTheGatheringOrder) {
  constexpr int kTied = 40;
  auto build = [](bool reversed) {
    StudioState s = studio_with_layout();
    std::vector<int> order(kTied);
    for (int i = 0; i < kTied; ++i) order[i] = reversed ? kTied - 1 - i : i;
    for (int i : order) {
      const std::string n = std::to_string(i);
      add(s.graph, image("img" + n, 10, 10));
      s.graph.insert_node(node("n" + n, "img" + n, s.settings.active_scene_id, 0x300000));
      s.graph.sources.emplace("scene" + n,
                              Source{SceneSource{"scene" + n, "k", "S", false, 1, 1, 0x300000}});
      s.add_banner(BannerSource{"b" + n, "k", "t", 800, 100, 7, BannerType::Banner});
    }
    return s;
  };
  auto walk_order = [](const StudioState& s) {
    std::vector<std::string> ids;
    auto walk = s.active_scene_walk();
    while (auto entry = walk.next()) ids.push_back(entry->node->id);
    return ids;
  };
  StudioState forward = build(false);
  StudioState backward = build(true);
  EXPECT_EQ(walk_order(forward), walk_order(backward));

  for (StudioState* s : {&forward, &backward}) {
    s->graph.rebalance_node_sort_order(s->settings.active_scene_id);
    s->graph.rebalance_scene_sort_order();
    s->rebalance_banner_sort_order();
  }
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(walk_order(forward), walk_order(backward));
}

TEST(EditsSortOrder, RebalanceOf4095ChildrenShrinksTheStep) {
  std::vector<std::uint32_t> orders(4095);
  for (std::size_t i = 0; i < orders.size(); ++i) orders[i] = 0xFFEFFFFF - i;
  SourceGraph g = parent_with(orders, true);
  g.rebalance_node_sort_order("p");
  EXPECT_EQ(g.get_node("c0")->sort_order, 0xFFFFFFFFu - 0xFFFFFu);
  EXPECT_EQ(g.get_node("c4094")->sort_order, 0x100FFEu);
  EXPECT_EQ(g.next_node_sort_order("p"), 0xFFEu);
}

TEST(EditsSortOrder, Scenes) {
  SourceGraph g;
  EXPECT_EQ(g.next_scene_sort_order(), 0x100002u);
  add(g, scene("s1"));  // sort order 2
  EXPECT_EQ(g.next_scene_sort_order(), 0x100002u);
  g.dynamic_sources.emplace("s2", Source{SceneSource{"s2", "k", "S", false, 1, 1, 0xFFEFFFFF}});
  EXPECT_EQ(g.next_scene_sort_order(), 0xFFFFFFFFu);
  ASSERT_TRUE(g.set_scene_sort_order("s2", 0xFFF00000));
  EXPECT_EQ(g.next_scene_sort_order(), std::nullopt);
  EXPECT_EQ(g.scenes_by_id().at("s2").sort_order, 0xFFF00000u);
  EXPECT_EQ(g.scenes_by_id().size(), 2u);

  add(g, image("img", 1, 1));
  EXPECT_EQ(error_text(g.set_scene_sort_order("img", 1)), "Source is not a scene");
  EXPECT_EQ(error_text(g.set_scene_sort_order("none", 1)), "No source found");

  g.rebalance_scene_sort_order();
  EXPECT_EQ(g.get_source("s2")->get_if<SceneSource>()->sort_order, 0xFFEFFFFFu);
  EXPECT_EQ(g.get_source("s1")->get_if<SceneSource>()->sort_order, 0xFFDFFFFFu);
  EXPECT_EQ(g.next_scene_sort_order(), 0xFFFFFFFFu);
}

TEST(EditsSortOrder, BannersWriteBothCopies) {
  StudioState s = studio_with_layout();
  s.add_banner(BannerSource{"b1", "k", "one", 800, 100, 5, BannerType::Banner});
  s.add_banner(BannerSource{"b2", "k", "two", 800, 100, 7, BannerType::Ticker});
  add(s.graph, banner_source("b1", BannerType::Banner, 5));

  ASSERT_TRUE(s.set_banner_sort_order("b1", 42));
  EXPECT_EQ(s.banners.at("b1").sort_order, 42u);
  EXPECT_EQ(s.graph.get_source("b1")->get_if<BannerSource>()->sort_order, 42u);
  ASSERT_TRUE(s.set_banner_sort_order("b2", 43));  // no graph copy: still fine
  EXPECT_EQ(s.banners.at("b2").sort_order, 43u);
  EXPECT_EQ(error_text(s.set_banner_sort_order("b3", 1)), "Banner not found");

  s.rebalance_banner_sort_order();
  EXPECT_EQ(s.banners.at("b2").sort_order, 0xFFEFFFFFu);
  EXPECT_EQ(s.banners.at("b1").sort_order, 0xFFDFFFFFu);
  EXPECT_EQ(s.graph.get_source("b1")->get_if<BannerSource>()->sort_order, 0xFFDFFFFFu);
}

TEST(EditsSortOrder, NodeSortOrderAcceptsAnyValueAndKeepsTheKey) {
  SourceGraph g = parent_with({10});
  ASSERT_TRUE(g.set_node_sort_order("c0", 0));
  EXPECT_EQ(g.get_node("c0")->sort_order, 0u);
  EXPECT_EQ(g.get_node("c0")->key, "k");
  EXPECT_EQ(error_text(g.set_node_sort_order("x", 1)), "No node found");
}

}  // namespace
}  // namespace studio_test
