// The walk index: children gathered in lookup order, ids resolved as lookups resolve them, a
// parent table that grows, and storage reused across builds and across the wrap of the
// generation number.
#include "fixtures.hpp"
#include "graph/walk_index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace studio_test;
using graph::detail::WalkIndex;
using ::testing::ElementsAre;

std::vector<std::string> child_ids(const WalkIndex& index, std::string_view parent) {
  std::vector<std::string> out;
  for (const auto& child : index.children(index.children_of(parent, index.hash(parent)))) {
    out.push_back(child.node->id);
  }
  return out;
}

const Source* source_of(const WalkIndex& index, std::string_view id) {
  return index.source(id, index.hash(id));
}

// `parents` groups "p<i>" under a scene "S", group i holding i % 3 + 1 images "img<i>.<k>".
SourceGraph many_parents(int parents) {
  SourceGraph g;
  add(g, scene("S"));
  for (int i = 0; i < parents; ++i) {
    const std::string p = "p" + std::to_string(i);
    add(g, group(p, 10, 10));
    add(g, node(p + "N", p, "S", 1));
    for (int k = 0; k <= i % 3; ++k) {
      const std::string leaf = "img" + std::to_string(i) + "." + std::to_string(k);
      add(g, image(leaf, 1, 1));
      add(g, node(leaf + "N", leaf, p, 1));
    }
  }
  return g;
}

// A pair of graphs, with ids held twice:
//
//   first   sources: S, G, img (10 x 10)      dynamic sources: img (99 x 99)
//           nodes:   a -> img under S         dynamic nodes:   b -> G under S,
//                                                              a -> extra under G
//   second  sources: img (77 x 77), extra     nodes:           x -> extra under S,
//                                                              c -> img under G
//
// Lookups find the static `img` of the first graph and the static `a` (which shows img), so
// the dynamic `a` is gathered under G as the static node.
struct PairFixture {
  SourceGraph first;
  SourceGraph second;

  PairFixture() {
    add(first, scene("S"));
    add(first, group("G", 5, 5));
    add(first, image("img", 10, 10));
    first.dynamic_sources.emplace("img", image("img", 99, 99));
    add(first, node("a", "img", "S", 1));
    first.dynamic_nodes.emplace("b", node("b", "G", "S", 1));
    first.dynamic_nodes.emplace("a", node("a", "extra", "G", 1));
    add(second, image("img", 77, 77));
    add(second, image("extra", 4, 4));
    add(second, node("x", "extra", "S", 1));
    add(second, node("c", "img", "G", 1));
  }
};

TEST(WalkIndex, GathersChildrenInLookupOrderAndResolvesIdsAsLookupsDo) {
  PairFixture f;
  const graph::GraphView view(f.first, f.second);
  WalkIndex index;
  index.build(view);

  EXPECT_THAT(child_ids(index, "S"), ElementsAre("a", "b", "x"));
  EXPECT_THAT(child_ids(index, "G"), ElementsAre("a", "c"));
  const auto under_g = index.children(index.children_of("G", index.hash("G")));
  EXPECT_EQ(under_g[0].node, &f.first.nodes.at("a"));
  // The hash handed on is that of the resolved node's source (img, not extra).
  EXPECT_EQ(under_g[0].source_hash, index.hash("img"));
  EXPECT_TRUE(child_ids(index, "img").empty());
  EXPECT_TRUE(child_ids(index, "nothing").empty());

  for (const char* id : {"S", "G", "img", "extra"}) {
    EXPECT_EQ(source_of(index, id), view.get_source(id)) << id;
  }
  EXPECT_EQ(source_of(index, "nothing"), nullptr);
}

TEST(WalkIndex, GrowsItsParentTableAndForgetsEarlierBuilds) {
  const SourceGraph big = many_parents(150);
  WalkIndex index;
  index.build(big);
  // 151 parents (S and the groups) at a load of at most one half.
  EXPECT_GE(index.parent_slot_count(), 512u);
  EXPECT_EQ(child_ids(index, "S").size(), 150u);
  for (int i = 0; i < 150; ++i) {
    const std::string p = "p" + std::to_string(i);
    std::vector<std::string> expected;
    for (int k = 0; k <= i % 3; ++k) {
      expected.push_back("img" + std::to_string(i) + "." + std::to_string(k) + "N");
    }
    std::vector<std::string> got = child_ids(index, p);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << p;
    EXPECT_EQ(source_of(index, p), big.get_source(p));
  }

  const SourceGraph small = many_parents(1);
  const std::size_t slots = index.parent_slot_count();
  index.build(small);
  EXPECT_EQ(index.parent_slot_count(), slots);
  EXPECT_THAT(child_ids(index, "p0"), ElementsAre("img0.0N"));
  EXPECT_EQ(source_of(index, "p0"), small.get_source("p0"));
  for (int i = 1; i < 150; ++i) {
    const std::string p = "p" + std::to_string(i);
    EXPECT_TRUE(child_ids(index, p).empty()) << p;
    EXPECT_EQ(source_of(index, p), nullptr) << p;
  }
}

TEST(WalkIndex, GenerationWrapForgetsSlotsOfEarlierBuilds) {
  // The big graph's slots carry generation 1; after the wrap the small graph's build carries 1
  // again, and the big graph (still alive) must not show through.
  const SourceGraph big = many_parents(150);
  const SourceGraph small = many_parents(1);
  WalkIndex index;
  index.skip_to_generation(0);
  index.build(big);
  ASSERT_EQ(index.generation(), 1u);
  index.skip_to_generation(std::numeric_limits<std::uint32_t>::max() - 1);
  index.build(small);
  ASSERT_EQ(index.generation(), std::numeric_limits<std::uint32_t>::max());
  index.build(small);
  ASSERT_EQ(index.generation(), 1u);

  EXPECT_THAT(child_ids(index, "S"), ElementsAre("p0N"));
  EXPECT_THAT(child_ids(index, "p0"), ElementsAre("img0.0N"));
  for (int i = 1; i < 150; ++i) {
    const std::string p = "p" + std::to_string(i);
    EXPECT_TRUE(child_ids(index, p).empty()) << p;
    EXPECT_EQ(source_of(index, p), nullptr) << p;
    EXPECT_EQ(source_of(index, "img" + std::to_string(i) + ".0"), nullptr) << p;
  }
}

}  // namespace
