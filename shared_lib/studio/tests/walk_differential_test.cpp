// The walk against a short recursive reference walk on seeded random documents: more than 100
// parents, ids held by the static and dynamic maps and by a second graph, layouts of every
// name (media grouping), missing sources and parents, sizeless files, diamonds and cycles,
// filters, node-rooted walks, and the first child that a filter lets through. The walk's index
// grows with the documents and its generation number wraps between two of them.
#include "fixtures.hpp"
#include "graph/walk_index.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <random>

namespace {

using namespace studio_test;
using graph::GraphEntry;
using graph::GraphIter;
using graph::GraphView;
using graph::Mat4;
using graph::NodeTransform;
using graph::WalkDecision;
using graph::WalkFilter;

struct Item {
  std::string path;
  const Node* node;
  const Source* source;
  NodeTransform transform;
};

// What the walk promises, written plainly: children are the nodes of every map naming the
// source as parent (static before dynamic, first graph before second), each as `get_node`
// finds it; a child is left out when its source is missing, when it would re-enter a source
// on the path (and has children), or when it has graphics and its source no size; siblings
// go by media group under layouts, then by sort order, highest first, ties in gathering
// order; a filter sees each child with its local transform.
class ReferenceWalk {
 public:
  ReferenceWalk(GraphView view, WalkFilter filter) : view_(view), filter_(std::move(filter)) {}

  std::vector<Item> children_of(std::string_view source_id, const Mat4& world) {
    std::vector<Item> out;
    if (const Source* source = view_.get_source(source_id)) {
      std::vector<const Source*> chain{source};
      expand(source_id, chain, world, "", out);
    }
    return out;
  }

  std::vector<Item> from_node(std::string_view node_id, const NodeTransform& start) {
    std::vector<Item> out;
    const Node* node = view_.get_node(node_id);
    const Source* source = node != nullptr ? view_.get_source(node->source_id) : nullptr;
    if (source == nullptr) return out;
    const std::string path = "/" + node->id;
    out.push_back(Item{path, node, source, start});
    std::vector<const Source*> chain{source};
    expand(node->source_id, chain, start.matrix, path, out);
    return out;
  }

 private:
  std::vector<const Node*> gather(std::string_view parent) const {
    std::vector<const Node*> out;
    for (const SourceGraph* g : {view_.first, view_.second}) {
      if (g == nullptr) continue;
      for (const auto* map : {&g->nodes, &g->dynamic_nodes}) {
        for (const auto& [id, node] : *map) {
          if (node.parent_source_id == parent) out.push_back(view_.get_node(id));
        }
      }
    }
    return out;
  }

  // 0 for the children that go first under `parent`, 1 for the others.
  static int group(const Source& parent, const Source& child) {
    const auto* layout = parent.get_if<LayoutSource>();
    if (layout == nullptr) return 0;
    const bool media_first =
        layout->name == LayoutName::Cinema || layout->name == LayoutName::ScreenLeft ||
        layout->name == LayoutName::ScreenRight || layout->name == LayoutName::PipTop ||
        layout->name == LayoutName::PipBottom;
    const bool media = child.is<FileSource>() || child.is<ScreenSource>();
    return media == media_first ? 0 : 1;
  }

  void expand(std::string_view source_id, std::vector<const Source*>& chain, const Mat4& world,
              const std::string& path, std::vector<Item>& out) {
    struct Child {
      const Node* node;
      const Source* source;
      NodeTransform local;
      int group;
    };
    std::vector<Child> children;
    for (const Node* node : gather(source_id)) {
      const Source* source = view_.get_source(node->source_id);
      if (source == nullptr) continue;
      if (!gather(node->source_id).empty() &&
          std::find(chain.begin(), chain.end(), source) != chain.end()) {
        continue;
      }
      if (node->graphics && !source->try_size()) continue;
      auto local = graph::node_local_transform(*node, *source);
      EXPECT_TRUE(local.has_value());
      children.push_back(Child{node, source, *local, group(*chain.back(), *source)});
    }
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
      if (a.group != b.group) return a.group < b.group;
      if (a.node->sort_order != b.node->sort_order) return a.node->sort_order > b.node->sort_order;
      return a.node->id < b.node->id;
    });
    for (const Child& child : children) {
      const std::string child_path = path + "/" + child.node->id;
      WalkDecision decision = WalkDecision::Enter;
      if (filter_) {
        decision = filter_(GraphEntry{child_path, child.node, child.source, child.local});
      }
      if (decision == WalkDecision::Skip) continue;
      NodeTransform transform = child.local;
      transform.matrix = graph::multiply_transforms(world, child.local.matrix);
      out.push_back(Item{child_path, child.node, child.source, transform});
      if (decision == WalkDecision::Enter) {
        chain.push_back(child.source);
        expand(child.node->source_id, chain, transform.matrix, child_path, out);
        chain.pop_back();
      }
    }
  }

  GraphView view_;
  WalkFilter filter_;
};

std::vector<Item> collect(GraphIter walk) {
  std::vector<Item> out;
  while (auto e = walk.next()) {
    out.push_back(Item{std::string(e->path), e->node, e->source, e->transform});
  }
  return out;
}

// The walk composes planar matrices, the reference full 4x4 products: equal up to rounding.
bool near(const Mat4& a, const Mat4& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float scale = std::max({1.0f, std::abs(a[i]), std::abs(b[i])});
    if (!(std::abs(a[i] - b[i]) <= 1e-4f * scale)) return false;
  }
  return true;
}

void expect_same(const std::vector<Item>& walked, const std::vector<Item>& expected) {
  ASSERT_EQ(walked.size(), expected.size());
  for (std::size_t i = 0; i < walked.size(); ++i) {
    const Item& w = walked[i];
    const Item& e = expected[i];
    ASSERT_EQ(w.path, e.path) << "entry " << i;
    EXPECT_EQ(w.node, e.node) << w.path;
    EXPECT_EQ(w.source, e.source) << w.path;
    EXPECT_EQ(w.transform.position, e.transform.position) << w.path;
    EXPECT_EQ(w.transform.scale, e.transform.scale) << w.path;
    EXPECT_EQ(w.transform.size, e.transform.size) << w.path;
    EXPECT_EQ(w.transform.rotation, e.transform.rotation) << w.path;
    EXPECT_TRUE(near(w.transform.matrix, e.transform.matrix)) << w.path;
  }
}

// A random document. The root scene "root" and `parents - 1` containers (scenes, groups and
// layouts of every name) form a tree, with a few extra edges: diamonds, and cycles back up
// the tree. As many leaves (cameras, screens, files, some without video, images, microphones
// without graphics) fill about three nodes per container, under random containers. Every
// source id and some node ids are also held, with other contents, by the dynamic maps or the
// second graph; a few nodes show or sit under ids that name nothing. Containers and leaves
// draw their ids "s<k>" from one shuffled pool, so that documents share ids in other roles.
struct RandomDocument {
  SourceGraph first;
  SourceGraph second;
  std::vector<std::string> node_ids;

  // Every random draw is its own statement: the order in which a call's arguments are evaluated
  // differs between compilers, and the same seed must give the same document everywhere.
  RandomDocument(std::uint32_t seed, int parents) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto chance = [&](int percent) { return pick(100) < percent; };

    auto container = [&](const std::string& id) {
      switch (pick(3)) {
        case 0: return scene(id, 640, 360);
        case 1: return group(id, 400, 300);
        default: return layout(id, static_cast<LayoutName>(pick(13)), 800, 600);
      }
    };
    auto leaf = [&](const std::string& id) {
      switch (pick(6)) {
        case 0: return camera(id);
        case 1: return screen(id);
        case 2: return file(id, /*with_video=*/!chance(25));
        case 3: return microphone(id);
        default: {
          const int width = 50 + pick(50);
          const int height = 40 + pick(40);
          return image(id, width, height);
        }
      }
    };
    // Every source in the first graph's static map, and some again elsewhere.
    auto put_source = [&](Source s, auto make_shadow) {
      const std::string id = s.id();
      first.sources.insert_or_assign(id, std::move(s));
      if (chance(15)) first.dynamic_sources.insert_or_assign(id, make_shadow(id));
      if (chance(15)) second.sources.insert_or_assign(id, make_shadow(id));
      if (chance(5)) second.dynamic_sources.insert_or_assign(id, make_shadow(id));
    };
    std::vector<int> pool(static_cast<std::size_t>(parents) * 2);
    std::iota(pool.begin(), pool.end(), 0);
    std::shuffle(pool.begin(), pool.end(), rng);
    std::vector<std::string> containers{"root"};
    for (int i = 1; i < parents; ++i) containers.push_back("s" + std::to_string(pool[i]));
    std::vector<std::string> leaves;
    for (int i = parents; i < 2 * parents; ++i) leaves.push_back("s" + std::to_string(pool[i]));
    auto any = [&](const std::vector<std::string>& ids) -> const std::string& {
      return ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))];
    };

    std::vector<SourceGraph*> graphs{&first, &second};
    int next_node = 0;
    auto put_node = [&](const std::string& source_id, const std::string& parent_id) {
      const std::string id = "n" + std::to_string(next_node++);
      std::optional<GraphicsNodeData> graphics;
      if (!chance(15)) {
        const float scales[] = {0.5f, 1, 1.5f};
        const float rotations[] = {0, 0, 90, 33};
        const float s = scales[pick(3)];
        const auto x = static_cast<float>(pick(200));
        const auto y = static_cast<float>(pick(200));
        const float rotation = rotations[pick(4)];
        graphics = placement(x, y, rotation, s, s);
      }
      // Few sort orders, so that ties are common; some at the top of the unsigned range.
      const std::uint32_t sort_order =
          chance(10) ? 0xFFEFFFFFu - static_cast<std::uint32_t>(pick(3))
                     : static_cast<std::uint32_t>(pick(6));
      Node n = node(id, source_id, parent_id, sort_order, graphics);
      const int where = pick(100);
      if (where < 75) {
        first.nodes.insert_or_assign(id, n);
      } else if (where < 85) {
        first.dynamic_nodes.insert_or_assign(id, n);
      } else if (where < 95) {
        second.nodes.insert_or_assign(id, n);
      } else {
        second.dynamic_nodes.insert_or_assign(id, n);
      }
      // The same id later in lookup order, elsewhere in the document.
      if (chance(8)) {
        SourceGraph& g = *graphs[static_cast<std::size_t>(pick(2))];
        const std::string& leaf_id = any(leaves);
        const std::string& parent_id = any(containers);
        const auto order = static_cast<std::uint32_t>(pick(6));
        g.dynamic_nodes.insert_or_assign(id, node(id, leaf_id, parent_id, order));
      }
      node_ids.push_back(id);
    };

    put_source(scene("root"), [&](const std::string& id) { return container(id); });
    for (int i = 1; i < parents; ++i) {
      const std::string& id = containers[static_cast<std::size_t>(i)];
      put_source(container(id), [&](const std::string& shadow) { return container(shadow); });
      put_node(id, containers[static_cast<std::size_t>(pick(i))]);
    }
    for (int extra = 0; extra < parents / 20; ++extra) {
      const std::string& source_id = any(containers);
      put_node(source_id, any(containers));
    }
    for (const std::string& id : leaves) {
      put_source(leaf(id), [&](const std::string& shadow) { return leaf(shadow); });
    }
    for (int i = 0; i < parents * 3; ++i) {
      const std::string source_id = chance(3) ? "ghost" : any(leaves);
      put_node(source_id, chance(3) ? "nowhere" : any(containers));
    }
  }
};

WalkDecision scenes_are_leaves_and_some_skipped(const GraphEntry& e) {
  if (e.source->is<SceneSource>()) return WalkDecision::Leaf;
  if (e.node->id.back() == '3') return WalkDecision::Skip;
  return WalkDecision::Enter;
}

// Runs each kind of walk over the document and compares it with the reference.
void compare_walks(const RandomDocument& d, std::uint32_t seed) {
  std::mt19937 rng(seed);
  NodeTransform start;
  start.matrix = graph::node_transform(100, 100, 30, 40, 10, 2, 2, crop::Stretch{});
  const GraphView single(d.first);
  const GraphView pair(d.first, d.second);
  const WalkFilter filter = scenes_are_leaves_and_some_skipped;

  {
    SCOPED_TRACE("children of the root, one graph");
    const auto expected = ReferenceWalk(single, nullptr).children_of("root", graph::kIdentity);
    ASSERT_GT(expected.size(), 100u);
    ASSERT_LT(expected.size(), 100000u);
    expect_same(collect(GraphIter::children_of(single, "root", std::nullopt, nullptr)), expected);
  }
  {
    SCOPED_TRACE("children of the root, pair, with a start transform");
    expect_same(collect(GraphIter::children_of(pair, "root", start, nullptr)),
                ReferenceWalk(pair, nullptr).children_of("root", start.matrix));
  }
  {
    SCOPED_TRACE("children of the root, pair, filtered");
    expect_same(collect(GraphIter::children_of(pair, "root", std::nullopt, filter)),
                ReferenceWalk(pair, filter).children_of("root", graph::kIdentity));
  }
  {
    SCOPED_TRACE("first child where, against the filtered walk's first entry");
    const std::function<bool(const Source&)> wanted[] = {
        [](const Source& s) { return s.is_media(); },
        [](const Source& s) { return s.is<LayoutSource>(); },
        [](const Source& s) { return s.is<SceneSource>() || s.is<GroupSource>(); },
        [](const Source&) { return true; },
    };
    std::vector<std::string> parents{"missing"};
    for (const SourceGraph* g : {&d.first, &d.second}) {
      for (const auto* map : {&g->sources, &g->dynamic_sources}) {
        for (const auto& [id, source] : *map) parents.push_back(id);
      }
    }
    std::size_t found = 0;
    for (const GraphView& view : {single, pair}) {
      for (const auto& want : wanted) {
        for (const auto& parent : parents) {
          auto walk = GraphIter::children_of(view, parent, std::nullopt, [&](const GraphEntry& e) {
            return want(*e.source) ? WalkDecision::Enter : WalkDecision::Skip;
          });
          const auto expected = walk.next();
          const auto got = GraphIter::first_child_where(view, parent, want);
          ASSERT_EQ(got.has_value(), expected.has_value()) << parent;
          if (!got) continue;
          ++found;
          EXPECT_EQ(got->node, expected->node) << parent;
          EXPECT_EQ(got->source, expected->source) << parent;
        }
      }
    }
    EXPECT_GT(found, 100u);
  }
  for (int k = 0; k < 5; ++k) {
    const std::string& id = d.node_ids[rng() % d.node_ids.size()];
    SCOPED_TRACE("from node " + id);
    expect_same(collect(GraphIter::from_node(pair, id, start)),
                ReferenceWalk(pair, nullptr).from_node(id, start));
  }
}

TEST(GraphWalkDifferential, MatchesTheReferenceWalkOnRandomDocuments) {
  // One walk so that this thread keeps a walk's working memory, whose index generations the
  // test then sets.
  {
    SourceGraph g;
    add(g, scene("S"));
    EXPECT_FALSE(GraphIter::children_of(g, "S", std::nullopt, nullptr).next());
  }
  // Large documents first: after the wrap, the slots of the first document carry the
  // generations of the walks that follow, and its entries lie past the end of the smaller
  // tables; the first document stays alive so that a stale slot would show as a wrong answer.
  const int parents[] = {400, 125, 180, 120, 300, 150, 140, 110};
  std::vector<std::unique_ptr<RandomDocument>> documents;
  for (std::uint32_t k = 0; k < std::size(parents); ++k) {
    const std::uint32_t seed = 1000 + k;
    SCOPED_TRACE("seed " + std::to_string(seed));
    documents.push_back(std::make_unique<RandomDocument>(seed, parents[k]));
    if (k == 0) graph::detail::skip_walk_generations_to(0);
    if (k == 1) {
      graph::detail::skip_walk_generations_to(std::numeric_limits<std::uint32_t>::max() - 2);
    }
    compare_walks(*documents.back(), seed);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
