#include "shared_lib/studio/graph/iter.hpp"

#include "platform/log/log.hpp"
#include "shared_lib/studio/studio_state.hpp"
#include "shared_lib/utils/debug.hpp"

#include "planar.hpp"
#include "walk_log.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace shared_lib::studio::graph::iter {

namespace {

constexpr std::string_view kLogTarget = "shared_lib::studio::graph::iter";

// Layouts whose file and screen children come after the others, and those where they come
// first; any other source keeps no grouping.
enum class Grouping : std::uint8_t { None, MediaLast, MediaFirst };

Grouping grouping_of(const Source& source) {
  const auto* layout = source.get_if<LayoutSource>();
  if (layout == nullptr) return Grouping::None;
  switch (layout->name) {
    case LayoutName::Cinema:
    case LayoutName::ScreenLeft:
    case LayoutName::ScreenRight:
    case LayoutName::PipTop:
    case LayoutName::PipBottom:
      return Grouping::MediaFirst;
    default:
      return Grouping::MediaLast;
  }
}

}  // namespace

// ---- Per-walk working memory ---------------------------------------------------------------

// Where the children of a source lie in the walk's parent table; `known` is false until the
// table has been consulted for that source.
struct ChildRange {
  std::uint32_t begin = 0;
  std::uint32_t count = 0;
  bool known = false;
};

// One queued entry: the node, its source, its transform (world matrix, own values), its
// source's children in the parent table, its depth, the length of its parent's path and the
// filter's decision.
struct Pending {
  const Node* node;
  const Source* source;
  NodeTransform transform;
  ChildRange children;
  std::uint32_t depth;
  std::uint32_t parent_path_length;
  WalkDecision decision;
  bool root;
};

// Equality of two short ids without a library call.
inline bool same_id(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  auto load = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  if (n < 8) {
    if (n >= 4) {
      std::uint32_t a0, a1, b0, b1;
      std::memcpy(&a0, a.data(), 4);
      std::memcpy(&a1, a.data() + n - 4, 4);
      std::memcpy(&b0, b.data(), 4);
      std::memcpy(&b1, b.data() + n - 4, 4);
      return a0 == b0 && a1 == b1;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  std::size_t i = 0;
  for (; i + 8 < n; i += 8) {
    if (load(a.data() + i) != load(b.data() + i)) return false;
  }
  return load(a.data() + n - 8) == load(b.data() + n - 8);
}

// The walk's table of children by parent source id, built in one pass over the node maps when
// the walk first expands an entry: every parent id with its child nodes, in gathering order
// (static before dynamic, first graph before second). Only parent ids are entered, so the
// table stays small and hot; sources are looked up in the graph as the walk reaches them.
// Slots are reused across walks (a generation marks the live ones), so a walk allocates only
// while its buffers grow.
struct ParentTable {
  struct Slot {
    std::uint64_t hash = 0;
    const char* key = nullptr;  // the parent id, in the first gathered node
    std::uint32_t key_size = 0;
    std::uint32_t generation = 0;
    std::uint32_t begin = 0;
    std::uint32_t count = 0;
  };

  // The seed of the first graph's source map: a child's source id is hashed once for the
  // source lookup and for this table.
  std::uint64_t seed = 0;
  std::uint32_t generation = 0;
  bool built = false;
  std::vector<Slot> slots;
  std::vector<std::uint32_t> used;
  std::vector<std::pair<std::uint32_t, const Node*>> gathered;  // (parent slot, node)
  std::vector<const Node*> children;

  HashedId hashed(std::string_view id) const { return HashedId::of(id, seed); }

  ChildRange range_of(const HashedId& id) const {
    if (slots.empty()) return ChildRange{0, 0, true};
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = id.hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots[i];
      if (slot.generation != generation) return ChildRange{0, 0, true};
      if (slot.hash == id.hash && same_id({slot.key, slot.key_size}, id.id)) {
        return ChildRange{slot.begin, slot.count, true};
      }
    }
  }

  std::uint32_t insert(std::string_view key) {
    const std::uint64_t hash = hash_id(key, seed);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots[i];
      if (slot.generation != generation) {
        slot = Slot{hash, key.data(), static_cast<std::uint32_t>(key.size()), generation, 0, 0};
        used.push_back(static_cast<std::uint32_t>(i));
        return static_cast<std::uint32_t>(i);
      }
      if (slot.hash == hash && same_id({slot.key, slot.key_size}, key)) {
        return static_cast<std::uint32_t>(i);
      }
    }
  }

  void build(const GraphView& view) {
    const SourceGraph* graphs[2] = {view.first, view.second};
    seed = view.first->sources.hash_function().seed;
    std::size_t total = 0;
    const IdMap<Node>* node_maps[4] = {};
    std::size_t node_map_count = 0;
    for (const SourceGraph* g : graphs) {
      if (g == nullptr) continue;
      total += g->nodes.size() + g->dynamic_nodes.size();
      node_maps[node_map_count++] = &g->nodes;
      node_maps[node_map_count++] = &g->dynamic_nodes;
    }
    if (++generation == 0) {  // wrapped: forget every slot
      for (auto& slot : slots) slot.generation = 0;
      generation = 1;
    }
    // Parents are fewer than nodes: a load of at most one half.
    const std::size_t wanted = std::bit_ceil(std::max<std::size_t>(16, total * 2));
    if (slots.size() < wanted) slots.assign(wanted, Slot{});
    used.clear();

    // Children by parent. A node whose id a map earlier in lookup order also holds is
    // gathered as the node that lookup returns (under the gathered entry's parent).
    gathered.clear();
    for (std::size_t m = 0; m < node_map_count; ++m) {
      for (const auto& [id, node] : *node_maps[m]) {
        const Node* resolved = &node;
        for (std::size_t earlier = 0; earlier < m; ++earlier) {
          auto it = node_maps[earlier]->find(id);
          if (it != node_maps[earlier]->end()) {
            resolved = &it->second;
            break;
          }
        }
        const std::uint32_t parent = insert(node.parent_source_id);
        ++slots[parent].count;
        gathered.emplace_back(parent, resolved);
      }
    }
    // Each parent's children in one run, in gathering order: `begin` counts down from the end
    // of the run while the gathered nodes are placed from the last to the first.
    std::uint32_t offset = 0;
    for (std::uint32_t s : used) {
      offset += slots[s].count;
      slots[s].begin = offset;
    }
    children.resize(gathered.size());
    for (auto it = gathered.rbegin(); it != gathered.rend(); ++it) {
      children[--slots[it->first].begin] = it->second;
    }
    built = true;
  }
};

// A child being expanded, before its transform is computed.
struct Candidate {
  const Node* node;
  const Source* source;
  ChildRange children;
  std::uint32_t width;
  std::uint32_t height;
};

struct WalkScratch {
  std::vector<Pending> pending;  // the back is the front of the walk's queue
  std::vector<Candidate> candidates;
  std::vector<std::uint64_t> order;
  std::vector<const Source*> chain;  // the sources on the path of the current entry, by depth
  std::string path;
  ParentTable table;

  void clear() {
    pending.clear();
    candidates.clear();
    order.clear();
    chain.clear();
    path.clear();
    table.built = false;
  }
};

namespace {

// Walks run every frame: their working memory is kept per thread and reused.
struct ScratchPool {
  std::vector<std::unique_ptr<WalkScratch>> free;
};
thread_local ScratchPool pool;

std::unique_ptr<WalkScratch> acquire_scratch() {
  if (pool.free.empty()) return std::make_unique<WalkScratch>();
  auto scratch = std::move(pool.free.back());
  pool.free.pop_back();
  scratch->clear();
  return scratch;
}

void release_scratch(std::unique_ptr<WalkScratch> scratch) {
  if (scratch && pool.free.size() < 8) pool.free.push_back(std::move(scratch));
}

// The source `id` names, looked up as `GraphView::get_source` does, with the id hashed once.
template <class Map>
const Source* find_source(const Map& map, const HashedId& id) {
  auto it = map.find(id);
  return it == map.end() ? nullptr : &it->second;
}

const Source* lookup_source(const SourceGraph& graph, const HashedId& id) {
  if (const Source* s = find_source(graph.sources, id)) return s;
  if (graph.dynamic_sources.empty()) return nullptr;
  return find_source(graph.dynamic_sources, id);
}

const Source* lookup_source(const GraphView& view, const HashedId& id) {
  if (const Source* s = lookup_source(*view.first, id)) return s;
  return view.second != nullptr ? lookup_source(*view.second, id) : nullptr;
}

// The transform of a child entry: its own values, and its local matrix, or the world matrix
// when `world` is given.
inline NodeTransform child_transform(const Candidate& c, const Mat4* world, bool world_planar) {
  detail::Planar local{1, 0, 0, 1, 0, 0};  // a node without graphics: the identity value
  NodeTransform t{.matrix = {}, .position = {0, 0}, .scale = {1, 1}, .size = {0, 0},
                  .rotation = 0};
  if (const auto& g = c.node->graphics) {
    local = detail::planar_node_transform(c.width, c.height, g->x, g->y, g->rotation,
                                          g->scale_x, g->scale_y, g->crop);
    t.position = {g->x, g->y};
    t.scale = {g->scale_x, g->scale_y};
    t.size = {c.width, c.height};
    t.rotation = g->rotation;
  }
  if (world != nullptr) {
    detail::compose_planar(*world, world_planar, local, t.matrix);
  } else {
    t.matrix = local.to_mat4();
  }
  return t;
}

}  // namespace

// ---- GraphView -----------------------------------------------------------------------------

const Node* GraphView::get_node(std::string_view id) const {
  if (const Node* n = first->get_node(id)) return n;
  return second != nullptr ? second->get_node(id) : nullptr;
}

const Source* GraphView::get_source(std::string_view id) const {
  if (const Source* s = first->get_source(id)) return s;
  return second != nullptr ? second->get_source(id) : nullptr;
}

// ---- GraphIter -----------------------------------------------------------------------------

GraphIter::GraphIter(GraphView view) : view_(view), scratch_(acquire_scratch()) {}

GraphIter::GraphIter(GraphView view, std::string_view root_node_id,
                     std::optional<NodeTransform> start, std::optional<std::string> path)
    : GraphIter(view) {
  const Node* root = view_.get_node(root_node_id);
  if (root == nullptr) {
    if (detail::error_line_allowed(root_node_id)) {
      (void)GraphError::make(errors::ErrorCode::NotFound, "No node found",
                             std::string(root_node_id));
    }
    return;
  }
  const Source* source = view_.get_source(root->source_id);
  if (source == nullptr) {
    detail::report_missing_source(root->source_id);
    return;
  }
  if (path) {
    scratch_->path = std::move(*path);
  } else {
    scratch_->path.clear();
    scratch_->path += '/';
    scratch_->path += root->id;
  }
  scratch_->pending.push_back(Pending{root, source, start.value_or(NodeTransform::identity()),
                                     ChildRange{}, 0,
                                     static_cast<std::uint32_t>(scratch_->path.size()),
                                     WalkDecision::Enter, true});
}

GraphIter GraphIter::with_filter(GraphView view, std::string_view source_id,
                                 std::optional<NodeTransform> start, WalkFilter filter) {
  GraphIter walk(view);
  walk.filter_ = std::move(filter);
  const Source* source = view.get_source(source_id);
  if (source == nullptr) {
    if (detail::error_line_allowed(source_id)) {
      auto error = GraphError::make(errors::ErrorCode::NotFound, "No source found",
                                    std::string(source_id));
      platform::log::get(kLogTarget)
          .debug("Source '{}' not found during graph iteration, skipping children: {}",
                 source_id, utils::debug::to_debug(error));
    }
    return walk;
  }
  walk.scratch_->chain.push_back(source);
  const Mat4 world = start ? start->matrix : kIdentity;
  walk.expand(0, ChildRange{}, source_id, world);
  return walk;
}

GraphIter::GraphIter(GraphIter&& other) noexcept
    : view_(other.view_), filter_(std::move(other.filter_)), scratch_(std::move(other.scratch_)),
      cycle_reported_(other.cycle_reported_) {}

GraphIter& GraphIter::operator=(GraphIter&& other) noexcept {
  if (this != &other) {
    release_scratch(std::move(scratch_));
    view_ = other.view_;
    filter_ = std::move(other.filter_);
    scratch_ = std::move(other.scratch_);
    cycle_reported_ = other.cycle_reported_;
  }
  return *this;
}

GraphIter::~GraphIter() { release_scratch(std::move(scratch_)); }

// Queues the children of the source `source_id` (found at `range` in the parent table, when
// known), which the entry at `depth` shows, so that the first in child order is taken next.
// `world` must not point into the queue.
void GraphIter::expand(std::size_t depth, const ChildRange& range, std::string_view source_id,
                       const Mat4& world) {
  WalkScratch& s = *scratch_;
  ParentTable& table = s.table;
  if (!table.built) table.build(view_);
  const ChildRange found = range.known ? range : table.range_of(table.hashed(source_id));
  if (found.count == 0) return;
  const Node* const* children = table.children.data() + found.begin;
  const std::size_t count = found.count;

  const Grouping grouping = grouping_of(*s.chain[depth]);
  const auto on_path_begin = s.chain.begin();
  const auto on_path_end = s.chain.begin() + static_cast<std::ptrdiff_t>(depth) + 1;
  s.candidates.clear();
  s.order.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const Node* node = children[i];
    const HashedId source_id_hashed = table.hashed(node->source_id);
    const Source* source = lookup_source(view_, source_id_hashed);
    if (source == nullptr) {
      detail::report_missing_source(node->source_id);
      continue;
    }
    const ChildRange grandchildren = table.range_of(source_id_hashed);
    // A child showing a source that is already on the path would walk that source again, and
    // again: a cycle in the document. It is left out with its subtree. (Every source on the
    // path has children, so a source without any cannot be one of them.)
    if (grandchildren.count != 0 &&
        std::find(on_path_begin, on_path_end, source) != on_path_end) {
      if (!cycle_reported_) {
        cycle_reported_ = true;
        platform::log::get(kLogTarget)
            .warn("Node '{}' would re-enter source '{}' during graph iteration (a cycle in the "
                  "studio graph); skipping it and its subtree",
                  node->id, source->id());
      }
      continue;
    }
    std::pair<std::uint32_t, std::uint32_t> size{0, 0};
    if (node->graphics) {
      auto known = source->try_size();
      if (!known) {
        detail::report_size_error(*source);
        continue;
      }
      size = *known;
    }
    // Sort key: group, then sort order descending, then gathering order (a stable sort).
    std::uint64_t group = 0;
    if (grouping != Grouping::None) {
      group = (grouping == Grouping::MediaLast) == source->is_media() ? 1 : 0;
    }
    const std::uint64_t position = s.candidates.size();
    s.order.push_back((group << 63) | (std::uint64_t{~node->sort_order} << 31) | position);
    s.candidates.push_back(Candidate{node, source, grandchildren, size.first, size.second});
  }
  if (s.order.empty()) return;
  std::sort(s.order.begin(), s.order.end());

  // The children go on the queue from the last to the first in child order; the first is
  // then at the back, taken next. Without a filter they get their world matrices at once;
  // a filter sees each child, in child order, with its path and local transform, and skipped
  // children leave the queue before the world matrices are formed.
  const std::size_t first = s.pending.size();
  const auto path_length = static_cast<std::uint32_t>(s.path.size());
  const auto child_depth = static_cast<std::uint32_t>(depth + 1);
  const bool world_planar = detail::is_planar(world);
  const Mat4* compose_now = filter_ ? nullptr : &world;
  for (auto it = s.order.rbegin(); it != s.order.rend(); ++it) {
    const Candidate& c = s.candidates[*it & 0x7FFFFFFF];
    s.pending.push_back(Pending{c.node, c.source, child_transform(c, compose_now, world_planar),
                                c.children, child_depth, path_length, WalkDecision::Enter,
                                false});
  }
  if (!filter_) return;

  for (std::size_t k = s.pending.size(); k-- > first;) {
    Pending& p = s.pending[k];
    s.path.resize(path_length);
    s.path += '/';
    s.path += p.node->id;
    p.decision = filter_(GraphEntry{s.path, p.node, p.source, p.transform});
  }
  s.path.resize(path_length);
  const auto kept = std::remove_if(s.pending.begin() + static_cast<std::ptrdiff_t>(first),
                                   s.pending.end(),
                                   [](const Pending& p) { return p.decision == WalkDecision::Skip; });
  s.pending.erase(kept, s.pending.end());
  for (std::size_t k = first; k < s.pending.size(); ++k) {
    Mat4& m = s.pending[k].transform.matrix;
    detail::compose_planar(world, world_planar, detail::Planar{m[0], m[1], m[4], m[5], m[12], m[13]},
                           m);
  }
}

std::optional<GraphEntry> GraphIter::next() {
  if (!scratch_ || scratch_->pending.empty()) return std::nullopt;  // ended, or moved from
  WalkScratch& s = *scratch_;
  // Skipped children were never queued: every queued entry is yielded.
  const Pending& front = s.pending.back();
  std::optional<GraphEntry> entry(std::in_place,
                                  GraphEntry{{}, front.node, front.source, front.transform});
  const std::uint32_t depth = front.depth;
  const ChildRange children = front.children;
  const std::uint32_t parent_path_length = front.parent_path_length;
  const WalkDecision decision = front.decision;
  const bool root = front.root;
  s.pending.pop_back();

  if (!root) {
    s.path.resize(parent_path_length);
    s.path += '/';
    s.path += entry->node->id;
  }
  s.chain.resize(depth);
  s.chain.push_back(entry->source);
  // An entry whose source is known to have no children has nothing to expand.
  if (decision == WalkDecision::Enter && (!children.known || children.count != 0)) {
    expand(depth, children, entry->node->source_id, entry->transform.matrix);
  }
  entry->path = s.path;
  return entry;
}

// ---- Built on the walk ---------------------------------------------------------------------

SourceNode source_node_from_entry(const GraphEntry& entry) {
  SourceNode out{*entry.node, *entry.source, std::nullopt};
  if (!entry.node->graphics) return out;
  auto size = entry.source->try_size();
  if (!size) return out;
  const float w = static_cast<float>(size->first);
  const float h = static_cast<float>(size->second);
  const Mat4& m = entry.transform.matrix;
  auto corner = [&](float x, float y) {
    Vector3 p = project_point(m, x, y, 0);
    return Vector2{p.x, p.y};
  };
  SourceNodeRect rect;
  rect.top_left = corner(0, 0);
  rect.top_right = corner(w, 0);
  rect.bottom_left = corner(0, h);
  rect.bottom_right = corner(w, h);
  rect.width = std::hypot(rect.top_right.x - rect.top_left.x, rect.top_right.y - rect.top_left.y);
  rect.height =
      std::hypot(rect.bottom_left.x - rect.top_left.x, rect.bottom_left.y - rect.top_left.y);
  rect.rotation = entry.node->graphics->rotation;
  out.rect = rect;
  return out;
}

std::optional<SourceNode> SourceNodes::next() {
  auto entry = walk_.next();
  if (!entry) return std::nullopt;
  return source_node_from_entry(*entry);
}

std::optional<SourceNode> SceneNodes::next() {
  while (index_ < a_->size()) {
    const SourceNode& candidate = (*a_)[index_++];
    const Source& source = candidate.source;
    const bool media = source.is<BrowserSource>() || source.is<DevicesSource>() ||
                       source.is<FileSource>() || source.is<ScreenSource>();
    if (media && std::any_of(b_->begin(), b_->end(), [&](const SourceNode& other) {
          return other.source.id() == source.id();
        })) {
      continue;
    }
    return candidate;
  }
  return std::nullopt;
}

DescendantIds::DescendantIds(const StudioState& state, std::vector<std::string> node_ids)
    : graph_(&state.graph), ids_(std::move(node_ids)) {}

std::optional<std::string> DescendantIds::next() {
  while (true) {
    if (walk_) {
      if (auto entry = walk_->next()) return entry->node->id;
      walk_.reset();
    }
    if (index_ >= ids_.size()) return std::nullopt;
    walk_.emplace(*graph_, ids_[index_++]);
  }
}

}  // namespace shared_lib::studio::graph::iter

// ---- Walk-based operations of the graph and the document -----------------------------------

namespace shared_lib::studio::graph {
namespace {

std::optional<NodeRef> first_banner_of_type(const SourceGraph& graph, std::string_view source_id,
                                            BannerType type) {
  auto walk = GraphIter::with_filter(graph, source_id, std::nullopt, [type](const GraphEntry& e) {
    const auto* banner = e.source->get_if<BannerSource>();
    return banner != nullptr && banner->banner_type == type ? WalkDecision::Enter
                                                            : WalkDecision::Skip;
  });
  auto entry = walk.next();
  if (!entry) return std::nullopt;
  return NodeRef{entry->node, entry->source};
}

}  // namespace

const LayoutSource* SourceGraph::find_layout(std::string_view source_id) const {
  auto walk = GraphIter::with_filter(*this, source_id, std::nullopt, [](const GraphEntry& e) {
    return e.source->is<LayoutSource>() ? WalkDecision::Enter : WalkDecision::Skip;
  });
  auto entry = walk.next();
  return entry ? entry->source->get_if<LayoutSource>() : nullptr;
}

std::optional<NodeRef> SourceGraph::find_banner_node(std::string_view source_id) const {
  return first_banner_of_type(*this, source_id, BannerType::Banner);
}

std::optional<NodeRef> SourceGraph::find_ticker_node(std::string_view source_id) const {
  return first_banner_of_type(*this, source_id, BannerType::Ticker);
}

std::vector<std::string> SourceGraph::scene_nodes_showing_source(std::string_view root_source_id,
                                                                 std::string_view source_id) const {
  std::vector<std::string> out;
  auto walk = GraphIter::with_filter(*this, root_source_id, std::nullopt, [](const GraphEntry& e) {
    return e.source->is<SceneSource>() ? WalkDecision::Leaf : WalkDecision::Enter;
  });
  while (auto entry = walk.next()) {
    if (entry->node->source_id == source_id) out.push_back(entry->node->id);
  }
  return out;
}

}  // namespace shared_lib::studio::graph

namespace shared_lib::studio {

graph::GraphIter StudioState::active_scene_walk() const {
  return graph::GraphIter::with_filter(graph, settings.active_scene_id, std::nullopt, nullptr);
}

std::vector<SourceNode> StudioState::active_source_nodes() const {
  std::vector<SourceNode> out;
  auto walk = graph::GraphIter::with_filter(
      graph, settings.active_scene_id, std::nullopt, [](const graph::GraphEntry& e) {
        const Source& s = *e.source;
        return s.is<BannerSource>() || s.is<CommentSource>() || s.is<SceneSource>()
                   ? graph::WalkDecision::Leaf
                   : graph::WalkDecision::Enter;
      });
  while (auto entry = walk.next()) out.push_back(graph::iter::source_node_from_entry(*entry));
  return out;
}

}  // namespace shared_lib::studio
