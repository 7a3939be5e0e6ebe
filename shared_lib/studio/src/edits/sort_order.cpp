// Sort orders of nodes, scenes and banners, and their rebalancing.
#include "internal.hpp"

#include <algorithm>

namespace shared_lib::studio {
namespace {

using edits::detail::no_node;
using edits::detail::no_source;
using errors::ErrorCode;
using errors::GraphError;

constexpr std::uint32_t kSpacing = 0x100000;
constexpr std::uint32_t kTop = 0xFFFFFFFF;
// Also what rebalance() hands its highest object while the step is the full spacing, so a fresh
// list and a rebalanced one start at the same value.
constexpr std::uint32_t kFirstNodeValue = kTop - kSpacing;  // 0xFFEFFFFF
constexpr std::uint32_t kFirstSceneValue = 0x100002;
// Two less than kTop, which keeps every rebalanced value above the reserved ones: the lowest is
// kTop - n * step, and n * step stays below 0xFFFFFFFD, so at least 3 is left.
constexpr std::uint32_t kRebalanceNumerator = 0xFFFFFFFD;
// Node sort orders up to this one belong to the overlay nodes (ticker 0, banner 1, display
// names, headlines and avatar layers up to 2): they are drawn above every ordinary sibling.
constexpr std::uint32_t kHighestReservedNodeValue = 2;

bool is_reserved(std::uint32_t sort_order) { return sort_order <= kHighestReservedNodeValue; }

// Holds its own copy of the id and value, so the writer may change the document's maps while
// rebalance() goes through the list.
struct Ordered {
  std::string id;
  std::uint32_t sort_order;
};

// Sorts the copies highest first and hands each its new value counting down from the top. Tied
// values (clients that inserted at one moment) go by id: every copy of the document then
// rebalances to the same values, whatever order its maps list them in.
template <class Write>
void rebalance(std::vector<Ordered> objects, Write&& write) {
  if (objects.empty()) return;
  std::sort(objects.begin(), objects.end(), [](const Ordered& a, const Ordered& b) {
    if (a.sort_order != b.sort_order) return a.sort_order > b.sort_order;
    return a.id < b.id;
  });
  // Counted in 64 bits so that n + 1 cannot wrap. Up to 4094 objects get the full spacing: three
  // of them land on 0xFFEFFFFF, 0xFFDFFFFF and 0xFFCFFFFF. From 4095 on the division yields less
  // than kSpacing and the steps shrink.
  const std::uint64_t n = objects.size();
  const auto step = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(kRebalanceNumerator / (n + 1), kSpacing));
  std::uint32_t counter = kTop;
  for (auto& object : objects) {
    counter -= step;
    write(object.id, counter);
  }
}

}  // namespace

namespace graph {

// A new node goes one spacing below its lowest ordinary sibling. Reserved values are skipped,
// since a single overlay node at 0 would otherwise leave no room. The limit is exact: a lowest
// value of 0x100003 still gives 3, while 0x100002 gives nullopt, telling the caller that no value
// is left at this spacing.
std::optional<std::uint32_t> SourceGraph::next_node_sort_order(
    std::string_view parent_source_id) const {
  std::optional<std::uint32_t> lowest;
  for (const auto* map : {&nodes, &dynamic_nodes}) {
    for (const auto& [id, node] : *map) {
      if (node.parent_source_id != parent_source_id || is_reserved(node.sort_order)) continue;
      if (!lowest || node.sort_order < *lowest) lowest = node.sort_order;
    }
  }
  if (!lowest) return kFirstNodeValue;
  // The next value must stay above the reserved ones.
  if (*lowest < kSpacing + kHighestReservedNodeValue + 1) return std::nullopt;
  return *lowest - kSpacing;
}

// Scenes grow upwards, the opposite of nodes: without scenes the answer is 0x100002, and with that
// one present it is 0x200002.
std::optional<std::uint32_t> SourceGraph::next_scene_sort_order() const {
  std::optional<std::uint32_t> highest;
  for (const auto* map : {&sources, &dynamic_sources}) {
    for (const auto& [id, source] : *map) {
      const auto* scene = source.get_if<SceneSource>();
      if (scene == nullptr) continue;
      if (!highest || scene->sort_order > *highest) highest = scene->sort_order;
    }
  }
  if (!highest) return kFirstSceneValue;
  // Keeps the sum within 32 bits: 0xFFEFFFFF still passes and gives exactly 0xFFFFFFFF, anything
  // higher would wrap round to a small value.
  if (*highest > kFirstNodeValue) return std::nullopt;
  return *highest + kSpacing;
}

// Returns copies, so changing them leaves the graph alone. An id present in both maps ends up with
// its dynamic scene, because that map is read last.
IdMap<SceneSource> SourceGraph::scenes_by_id() const {
  IdMap<SceneSource> out;
  for (const auto* map : {&sources, &dynamic_sources}) {
    for (const auto& [id, source] : *map) {
      if (const auto* scene = source.get_if<SceneSource>()) out.insert_or_assign(id, *scene);
    }
  }
  return out;
}

Result<void, GraphError> SourceGraph::set_scene_sort_order(std::string_view id,
                                                           std::uint32_t sort_order) {
  Source* source = get_source(id);
  if (source == nullptr) return no_source(id);
  auto* scene = source->get_if<SceneSource>();
  if (scene == nullptr) {
    return GraphError::make(ErrorCode::InvalidType, "Source is not a scene", std::string(id));
  }
  scene->sort_order = sort_order;
  return {};
}

Result<void, GraphError> SourceGraph::set_node_sort_order(std::string_view id,
                                                          std::uint32_t sort_order) {
  auto node = node_or_err(id);
  if (!node) return std::move(node).error();
  (*node)->sort_order = sort_order;
  return {};
}

// The children are collected in full before the first value is written, so the walk never sees
// half-changed sort orders.
void SourceGraph::rebalance_node_sort_order(std::string_view parent_source_id) {
  std::vector<Ordered> children;
  auto walk = GraphIter::children_of(*this, parent_source_id, std::nullopt,
                                     [](const GraphEntry&) { return WalkDecision::Leaf; });
  while (auto entry = walk.next()) {
    // The overlay nodes keep their reserved values.
    if (is_reserved(entry->node->sort_order)) continue;
    children.push_back({entry->node->id, entry->node->sort_order});
  }
  rebalance(std::move(children), [&](const std::string& id, std::uint32_t value) {
    if (Node* node = get_node(id)) {
      node->sort_order = value;
    } else {
      (void)no_node(id);
    }
  });
}

void SourceGraph::rebalance_scene_sort_order() {
  std::vector<Ordered> scenes;
  for (const auto* map : {&sources, &dynamic_sources}) {
    for (const auto& [id, source] : *map) {
      if (const auto* scene = source.get_if<SceneSource>()) {
        scenes.push_back({id, scene->sort_order});
      }
    }
  }
  // The ids were just read from scene sources, so the result of the setter carries no news and is
  // dropped.
  rebalance(std::move(scenes), [&](const std::string& id, std::uint32_t value) {
    (void)set_scene_sort_order(id, value);
  });
}

}  // namespace graph

// A banner lives in the library and, while it is shown, also as a source of the same id in the
// graph. Both copies must carry the same value. An id unknown to the library is an error, but a
// banner that is not in the graph is not.
Result<void, GraphError> StudioState::set_banner_sort_order(std::string_view id,
                                                            std::uint32_t sort_order) {
  auto banner = banner_mut(id);
  if (!banner) return std::move(banner).error();
  (*banner)->sort_order = sort_order;
  if (Source* source = graph.get_source(id)) {
    if (auto* shown = source->get_if<BannerSource>()) shown->sort_order = sort_order;
  }
  return {};
}

void StudioState::rebalance_banner_sort_order() {
  std::vector<Ordered> library;
  library.reserve(banners.size());
  for (const auto& [id, banner] : banners) library.push_back({id, banner.sort_order});
  // Writes through set_banner_sort_order() rather than to the library entry, so that a banner on
  // show follows along.
  rebalance(std::move(library), [&](const std::string& id, std::uint32_t value) {
    if (banners.contains(id)) (void)set_banner_sort_order(id, value);
  });
}

}  // namespace shared_lib::studio
