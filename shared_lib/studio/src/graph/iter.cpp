#include "shared_lib/studio/graph/iter.hpp"

#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "shared_lib/studio/studio_state.hpp"
#include "shared_lib/utils/debug.hpp"

#include "../few_ids.hpp"
#include "planar.hpp"
#include "walk_index.hpp"
#include "walk_log.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace shared_lib::studio::graph::iter {

namespace {

constexpr std::string_view kLogTarget = "shared_lib::studio::graph::iter";

// A document of a few kilobytes can show one source along exponentially many paths (each level
// holding two nodes of the next level's source): a walk ends after this many entries instead of
// running for hours and a studio event of gigabytes. Real scenes stay far below it.
constexpr std::size_t kMaxWalkEntries = 1 << 12;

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

using detail::WalkIndex;

// Where the children of a source lie in the walk index; `known` is false until the index has
// been consulted for that source.
struct ChildRange {
  WalkIndex::Range range;
  bool known = false;
};

// One queued entry: the node, its source, its transform (world matrix, own values), its
// source's children in the walk index, its depth, the length of its parent's path and the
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

// A child being expanded, before its transform is computed.
struct Candidate {
  const Node* node;
  const Source* source;
  WalkIndex::Range children;
  std::uint32_t width;
  std::uint32_t height;
};

struct WalkScratch {
  // The queue: the back is the front of the walk. Entries are written in place; the storage
  // is kept between walks.
  std::vector<Pending> pending;
  std::size_t pending_size = 0;
  std::vector<Candidate> candidates;
  std::vector<std::uint64_t> order;
  // The sources on the path of the current entry, by depth (entries past its depth are stale).
  std::vector<const Source*> chain;
  // The current path; the first `path_size` characters are valid.
  std::vector<char> path;
  std::size_t path_size = 0;
  WalkIndex index;
  bool index_built = false;
  std::size_t yielded = 0;

  void clear() {
    pending_size = 0;
    yielded = 0;
    candidates.clear();
    order.clear();
    chain.clear();
    path_size = 0;
    index_built = false;
  }

  Pending& push_pending() {
    if (pending_size == pending.size()) pending.resize(std::max<std::size_t>(64, pending_size * 2));
    return pending[pending_size++];
  }

  std::string_view path_view() const { return {path.data(), path_size}; }
  // The path of a child of the entry whose path is the first `base` characters.
  void set_child_path(std::size_t base, std::string_view node_id) {
    const std::size_t size = base + 1 + node_id.size();
    if (size > path.size()) path.resize(std::max<std::size_t>(256, size * 2));
    path[base] = '/';
    std::memcpy(path.data() + base + 1, node_id.data(), node_id.size());
    path_size = size;
  }
  void set_path(std::string_view text) {
    if (text.size() > path.size()) path.resize(std::max<std::size_t>(256, text.size() * 2));
    std::memcpy(path.data(), text.data(), text.size());
    path_size = text.size();
  }
  void set_chain(std::size_t depth, const Source* source) {
    if (depth >= chain.size()) chain.resize(std::max<std::size_t>(16, (depth + 1) * 2));
    chain[depth] = source;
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

// Writes the transform of a child entry: its own values, and its local matrix, or its world
// matrix when `world` is given.
inline void write_child_transform(const Candidate& c, const Mat4* world, bool world_planar,
                                  NodeTransform& t) {
  detail::Planar local{1, 0, 0, 1, 0, 0};  // a node without graphics: the identity value
  if (const auto& g = c.node->graphics) {
    local = detail::planar_node_transform(c.width, c.height, g->x, g->y, g->rotation,
                                          g->scale_x, g->scale_y, g->crop);
    t.position = {g->x, g->y};
    t.scale = {g->scale_x, g->scale_y};
    t.size = {c.width, c.height};
    t.rotation = g->rotation;
  } else {
    t.position = {0, 0};
    t.scale = {1, 1};
    t.size = {0, 0};
    t.rotation = 0;
  }
  if (world != nullptr) {
    detail::compose_planar(*world, world_planar, local, t.matrix);
  } else {
    t.matrix = local.to_mat4();
  }
}

// A child's place among its siblings: group, then sort order descending, in 33 bits; ties go
// by node id, so every copy of the document walks them in one order, whatever order its maps
// gathered them in.
std::uint64_t child_rank(Grouping grouping, const Source& source, const Node& node) {
  std::uint64_t group = 0;
  if (grouping != Grouping::None) {
    group = (grouping == Grouping::MediaLast) == source.is_media() ? 1 : 0;
  }
  return (group << 32) | std::uint64_t{~node.sort_order};
}

// The source whose children a walk starts at, or none (logged, limited).
const Source* start_source(const GraphView& view, std::string_view source_id) {
  const Source* source = view.get_source(source_id);
  if (source == nullptr) detail::report_missing_source(source_id);
  return source;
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

GraphIter GraphIter::from_node(GraphView view, std::string_view root_node_id,
                               std::optional<NodeTransform> start,
                               std::optional<std::string> path) {
  GraphIter walk(view);
  const Node* root = view.get_node(root_node_id);
  if (root == nullptr) {
    detail::log_graph_error(errors::ErrorCode::NotFound, "No node found", root_node_id);
    return walk;
  }
  const Source* source = view.get_source(root->source_id);
  if (source == nullptr) {
    detail::report_missing_source(root->source_id);
    return walk;
  }
  WalkScratch& s = *walk.scratch_;
  if (path) {
    s.set_path(*path);
  } else {
    s.set_child_path(0, root->id);
  }
  Pending& p = s.push_pending();
  p = Pending{root, source, start.value_or(NodeTransform::identity()), ChildRange{}, 0,
              static_cast<std::uint32_t>(s.path_size), WalkDecision::Enter, true};
  return walk;
}

GraphIter GraphIter::children_of(GraphView view, std::string_view source_id,
                                 std::optional<NodeTransform> start, WalkFilter filter) {
  GraphIter walk(view);
  walk.filter_ = std::move(filter);
  const Source* source = start_source(view, source_id);
  if (source == nullptr) return walk;
  walk.scratch_->set_chain(0, source);
  const Mat4 world = start ? start->matrix : kIdentity;
  walk.expand(0, ChildRange{}, source_id, world);
  return walk;
}

std::optional<NodeRef> GraphIter::first_child_where(GraphView view, std::string_view source_id,
                                                    const std::function<bool(const Source&)>& wanted) {
  const Source* parent = start_source(view, source_id);
  if (parent == nullptr) return std::nullopt;
  // Most asks find nothing at all (a scene without banners): then no child needs a look. The
  // ids of the few wanted sources (a layout, a banner) then pick the children worth a look out
  // of a scene's hundreds, with no lookup for the rest.
  FewIds wanted_ids;
  for (const SourceGraph* g : {view.first, view.second}) {
    if (g == nullptr) continue;
    for (const auto* map : {&g->sources, &g->dynamic_sources}) {
      for (const auto& [id, source] : *map) {
        if (wanted(source)) wanted_ids.add(id);
      }
    }
  }
  if (wanted_ids.empty()) return std::nullopt;
  const Grouping grouping = grouping_of(*parent);
  std::optional<NodeRef> best;
  std::uint64_t best_rank = 0;
  const IdMap<Node>* maps[4] = {&view.first->nodes, &view.first->dynamic_nodes,
                                view.second != nullptr ? &view.second->nodes : nullptr,
                                view.second != nullptr ? &view.second->dynamic_nodes : nullptr};
  for (std::size_t m = 0; m < 4 && maps[m] != nullptr; ++m) {
    for (const auto& [id, listed] : *maps[m]) {
      if (listed.parent_source_id != source_id) continue;
      // As the walk's index: a node id held by an earlier map stands for that map's node.
      const Node* node = m == 0 ? &listed : view.get_node(id);
      // The source a lookup finds is wanted only if some wanted source carries its id.
      if (!wanted_ids.contains(node->source_id)) continue;
      const Source* source = view.get_source(node->source_id);
      if (source == nullptr) {
        detail::report_missing_source(node->source_id);
        continue;
      }
      // The only source on the path at the first level is the parent itself.
      if (source == parent) continue;
      if (node->graphics && !source->try_size()) {
        detail::report_size_error(*source);
        continue;
      }
      if (!wanted(*source)) continue;
      const std::uint64_t rank = child_rank(grouping, *source, *node);
      if (!best || rank < best_rank || (rank == best_rank && node->id < best->node->id)) {
        best = NodeRef{node, source};
        best_rank = rank;
      }
    }
  }
  return best;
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

// Queues the children of the source `source_id` (found at `range` in the walk index, when
// known), which the entry at `depth` shows, so that the first in child order is taken next.
// `world` must not point into the queue.
void GraphIter::expand(std::size_t depth, const ChildRange& range, std::string_view source_id,
                       const Mat4& world) {
  WalkScratch& s = *scratch_;
  WalkIndex& index = s.index;
  if (!s.index_built) {
    index.build(view_);
    s.index_built = true;
  }
  const auto children = index.children(
      range.known ? range.range : index.children_of(source_id, index.hash(source_id)));
  if (children.empty()) return;

  const Grouping grouping = grouping_of(*s.chain[depth]);
  const auto on_path_begin = s.chain.begin();
  const auto on_path_end = s.chain.begin() + static_cast<std::ptrdiff_t>(depth) + 1;
  s.candidates.clear();
  s.order.clear();

  for (const WalkIndex::Child& child : children) {
    const Node* node = child.node;
    const Source* source = index.source(node->source_id, child.source_hash);
    if (source == nullptr) {
      detail::report_missing_source(node->source_id);
      continue;
    }
    const WalkIndex::Range grandchildren = index.children_of(node->source_id, child.source_hash);
    // A child showing a source that is already on the path would walk that source again, and
    // again: a cycle in the document. It is left out with its subtree. (Every source on the
    // path has children, so a source without any cannot be one of them.)
    if (grandchildren.count != 0 &&
        std::find(on_path_begin, on_path_end, source) != on_path_end) {
      // A document is repaired of its cycles when it arrives (cycles.hpp) and an edit that
      // would close one is refused: this guard stays for what got past them, limited.
      if (!cycle_reported_) {
        cycle_reported_ = true;
        platform::log::limited().log(platform::log::get(kLogTarget), spdlog::level::warn, "graph cycle",
                                     "Node {} would re-enter source {} during graph iteration (a cycle in "
                                     "the studio graph); skipping it and its subtree",
                                     platform::log::peer_text(node->id, 64), platform::log::peer_text(source->id(), 64));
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
    const std::uint64_t position = s.candidates.size();
    s.order.push_back((child_rank(grouping, *source, *node) << 31) | position);
    s.candidates.push_back(Candidate{node, source, grandchildren, size.first, size.second});
  }
  if (s.order.empty()) return;
  constexpr std::uint64_t kPositionMask = 0x7FFFFFFF;
  std::sort(s.order.begin(), s.order.end(), [&](std::uint64_t a, std::uint64_t b) {
    if ((a >> 31) != (b >> 31)) return (a >> 31) < (b >> 31);
    return s.candidates[a & kPositionMask].node->id < s.candidates[b & kPositionMask].node->id;
  });

  // The children go on the queue from the last to the first in child order; the first is
  // then at the back, taken next. Without a filter they get their world matrices at once;
  // a filter sees each child, in child order, with its path and local transform, and skipped
  // children leave the queue before the world matrices are formed.
  const std::size_t first = s.pending_size;
  const auto path_length = static_cast<std::uint32_t>(s.path_size);
  const auto child_depth = static_cast<std::uint32_t>(depth + 1);
  const bool world_planar = detail::is_planar(world);
  const Mat4* compose_now = filter_ ? nullptr : &world;
  for (auto it = s.order.rbegin(); it != s.order.rend(); ++it) {
    const Candidate& c = s.candidates[*it & kPositionMask];
    Pending& p = s.push_pending();
    p.node = c.node;
    p.source = c.source;
    write_child_transform(c, compose_now, world_planar, p.transform);
    p.children = ChildRange{c.children, true};
    p.depth = child_depth;
    p.parent_path_length = path_length;
    p.decision = WalkDecision::Enter;
    p.root = false;
  }
  if (!filter_) return;

  for (std::size_t k = s.pending_size; k-- > first;) {
    Pending& p = s.pending[k];
    s.set_child_path(path_length, p.node->id);
    p.decision = filter_(GraphEntry{s.path_view(), p.node, p.source, p.transform});
  }
  s.path_size = path_length;
  const auto begin = s.pending.begin() + static_cast<std::ptrdiff_t>(first);
  const auto end = s.pending.begin() + static_cast<std::ptrdiff_t>(s.pending_size);
  const auto kept = std::remove_if(
      begin, end, [](const Pending& p) { return p.decision == WalkDecision::Skip; });
  s.pending_size = static_cast<std::size_t>(kept - s.pending.begin());
  for (std::size_t k = first; k < s.pending_size; ++k) {
    Mat4& m = s.pending[k].transform.matrix;
    detail::compose_planar(world, world_planar,
                           detail::Planar{m[0], m[1], m[4], m[5], m[12], m[13]}, m);
  }
}

std::optional<GraphEntry> GraphIter::next() {
  if (!scratch_ || scratch_->pending_size == 0) return std::nullopt;  // ended, or moved from
  WalkScratch& s = *scratch_;
  if (++s.yielded > kMaxWalkEntries) {
    s.pending_size = 0;
    platform::log::limited().log(platform::log::get(kLogTarget), spdlog::level::err, "walk entries",
                                 "Graph iteration stopped after {} entries: the studio graph shows its sources "
                                 "along too many paths",
                                 kMaxWalkEntries);
    return std::nullopt;
  }
  // Skipped children were never queued: every queued entry is yielded. The entry is copied
  // out: its children take its place on the queue.
  const Pending front = s.pending[--s.pending_size];
  if (!front.root) s.set_child_path(front.parent_path_length, front.node->id);
  s.set_chain(front.depth, front.source);
  // An entry whose source is known to have no children has nothing to expand.
  if (front.decision == WalkDecision::Enter &&
      (!front.children.known || front.children.range.count != 0)) {
    expand(front.depth, front.children, front.node->source_id, front.transform.matrix);
  }
  return std::optional<GraphEntry>(std::in_place, s.path_view(), front.node, front.source,
                                   front.transform);
}

// ---- Built on the walk ---------------------------------------------------------------------

std::optional<SourceNodeRect> source_node_rect(const GraphEntry& entry) {
  if (!entry.node->graphics) return std::nullopt;
  auto size = entry.source->try_size();
  if (!size) return std::nullopt;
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
  return rect;
}

SourceNode source_node_from_entry(const GraphEntry& entry) {
  return SourceNode{*entry.node, *entry.source, source_node_rect(entry)};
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
    walk_ = GraphIter::from_node(*graph_, ids_[index_++]);
  }
}

}  // namespace shared_lib::studio::graph::iter

namespace shared_lib::studio::graph::detail {

void skip_walk_generations_to(std::uint32_t generation) {
  for (auto& scratch : iter::pool.free) scratch->index.skip_to_generation(generation);
}

}  // namespace shared_lib::studio::graph::detail
