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

// The maps of one kind of a graph view in lookup order (static, then dynamic; the first graph,
// then the second), walked entry by entry.
template <class T>
class MapCursor {
 public:
  void add(const IdMap<T>& map) { maps_[count_++] = &map; }
  std::size_t total() const {
    std::size_t n = 0;
    for (std::size_t m = 0; m < count_; ++m) n += maps_[m]->size();
    return n;
  }
  void start() {
    index_ = 0;
    open();
  }
  bool done() const { return index_ >= count_; }
  std::size_t map_index() const { return index_; }
  const IdMap<T>& map(std::size_t m) const { return *maps_[m]; }
  const typename IdMap<T>::value_type& entry() const { return *it_; }
  void advance() {
    if (++it_ == end_) {
      ++index_;
      open();
    }
  }

 private:
  void open() {
    for (; index_ < count_; ++index_) {
      it_ = maps_[index_]->begin();
      end_ = maps_[index_]->end();
      if (it_ != end_) return;
    }
  }

  const IdMap<T>* maps_[4] = {};
  std::size_t count_ = 0;
  std::size_t index_ = 0;
  typename IdMap<T>::const_iterator it_;
  typename IdMap<T>::const_iterator end_;
};

}  // namespace

// ---- Per-walk working memory ---------------------------------------------------------------

// Where the children of a source lie in the walk index; `known` is false until the index has
// been consulted for that source.
struct ChildRange {
  std::uint32_t begin = 0;
  std::uint32_t count = 0;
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

// The walk's index of the graph view, built in one pass over its maps when the walk first
// expands an entry: the source that each source id names (the first in lookup order, as
// `GraphView::get_source` finds it), and every parent id with its child nodes in gathering
// order (static before dynamic, first graph before second). The node and source maps are
// walked side by side: following a map's list of entries is a chain of dependent loads, and
// two chains overlap. Lookups in the index then read one compact table instead of the maps'
// scattered buckets. Its storage is kept between walks (a generation marks the live slots), so
// a walk allocates only while its buffers grow; nothing of the document is kept.
struct WalkIndex {
  struct Parent {
    std::uint64_t hash;
    const char* key;  // the parent id, in the first gathered node
    std::uint32_t key_size;
    std::uint32_t begin;  // its children in `children`
    std::uint32_t count;
  };
  struct ParentSlot {
    std::uint32_t generation = 0;
    std::uint32_t parent = 0;
  };
  struct SourceSlot {
    std::uint64_t hash = 0;
    const char* key = nullptr;  // the map's key
    const Source* source = nullptr;
    std::uint32_t key_size = 0;
    std::uint32_t generation = 0;
  };
  // A child node with the hash of its source id.
  struct Child {
    const Node* node;
    std::uint64_t source_hash;
  };

  std::uint64_t seed = next_hash_seed();
  std::uint32_t generation = 0;
  bool built = false;
  std::vector<Parent> parents;
  std::vector<ParentSlot> parent_slots;  // open addressing into `parents`, load at most 1/2
  std::vector<SourceSlot> source_slots;  // open addressing, load at most 1/2
  std::vector<Child> gathered;                 // in gathering order
  std::vector<std::uint32_t> gathered_parent;  // the parent of each
  // (index in `gathered`, node) for the gathered nodes that lookups resolve to another node.
  std::vector<std::pair<std::uint32_t, const Node*>> resolved;
  std::vector<Child> children;  // by parent, in gathering order

  std::uint64_t hash(std::string_view id) const { return hash_id(id, seed); }

  // The source `id` names, or none.
  const Source* source(std::string_view id, std::uint64_t hash) const {
    const std::size_t mask = source_slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const SourceSlot& slot = source_slots[i];
      if (slot.generation != generation) return nullptr;
      if (slot.hash == hash && same_id({slot.key, slot.key_size}, id)) return slot.source;
    }
  }

  // Where the children of the source `id` lie in `children`.
  ChildRange range_of(std::string_view id, std::uint64_t hash) const {
    const std::size_t mask = parent_slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const ParentSlot& slot = parent_slots[i];
      if (slot.generation != generation) return ChildRange{0, 0, true};
      const Parent& parent = parents[slot.parent];
      if (parent.hash == hash && same_id({parent.key, parent.key_size}, id)) {
        return ChildRange{parent.begin, parent.count, true};
      }
    }
  }

  // Enters the source under its id unless an earlier map holds that id.
  void insert_source(const std::string& key, const Source& source) {
    const std::uint64_t h = hash(key);
    const std::size_t mask = source_slots.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      SourceSlot& slot = source_slots[i];
      if (slot.generation != generation) {
        slot = SourceSlot{h, key.data(), &source, static_cast<std::uint32_t>(key.size()),
                          generation};
        return;
      }
      if (slot.hash == h && same_id({slot.key, slot.key_size}, key)) return;
    }
  }

  // The index of the parent `key`, entered when new.
  std::uint32_t insert_parent(std::string_view key) {
    const std::uint64_t h = hash(key);
    std::size_t mask = parent_slots.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const ParentSlot& slot = parent_slots[i];
      if (slot.generation != generation) {
        if ((parents.size() + 1) * 2 > parent_slots.size()) {
          grow_parents();
          mask = parent_slots.size() - 1;
          i = h & mask;
          while (parent_slots[i].generation == generation) i = (i + 1) & mask;
        }
        const auto index = static_cast<std::uint32_t>(parents.size());
        parents.push_back(Parent{h, key.data(), static_cast<std::uint32_t>(key.size()), 0, 0});
        parent_slots[i] = ParentSlot{generation, index};
        return index;
      }
      const Parent& parent = parents[slot.parent];
      if (parent.hash == h && same_id({parent.key, parent.key_size}, key)) return slot.parent;
    }
  }

  void grow_parents() {
    parent_slots.assign(parent_slots.size() * 2, ParentSlot{});
    const std::size_t mask = parent_slots.size() - 1;
    for (std::uint32_t index = 0; index < parents.size(); ++index) {
      std::size_t i = parents[index].hash & mask;
      while (parent_slots[i].generation == generation) i = (i + 1) & mask;
      parent_slots[i] = ParentSlot{generation, index};
    }
  }

  // The parent, and the hash of the source id, of gathered node `i`.
  void enter(std::size_t i) {
    const Node* node = gathered[i].node;
    const std::uint32_t parent = insert_parent(node->parent_source_id);
    ++parents[parent].count;
    gathered_parent[i] = parent;
    gathered[i].source_hash = hash(node->source_id);
  }

  void build(const GraphView& view) {
    MapCursor<Node> nodes;
    MapCursor<Source> sources;
    for (const SourceGraph* g : {view.first, view.second}) {
      if (g == nullptr) continue;
      nodes.add(g->nodes);
      nodes.add(g->dynamic_nodes);
      sources.add(g->sources);
      sources.add(g->dynamic_sources);
    }
    const std::size_t total = nodes.total();
    if (++generation == 0) {  // wrapped: forget every slot
      for (auto& slot : parent_slots) slot.generation = 0;
      for (auto& slot : source_slots) slot.generation = 0;
      generation = 1;
    }
    if (parent_slots.empty()) parent_slots.assign(64, ParentSlot{});
    const std::size_t wanted = std::bit_ceil(std::max<std::size_t>(16, sources.total() * 2));
    if (source_slots.size() < wanted) source_slots.assign(wanted, SourceSlot{});
    parents.clear();
    resolved.clear();
    gathered.resize(total);
    gathered_parent.resize(total);

    // The node maps and the source maps side by side. The work on each node is done a few
    // nodes behind, so that it overlaps the chains. A node whose id a map earlier in lookup
    // order also holds is gathered as the node that lookup returns (under this entry's
    // parent).
    constexpr std::size_t kLag = 8;
    std::size_t count = 0;
    nodes.start();
    sources.start();
    while (!nodes.done() || !sources.done()) {
      if (!nodes.done()) {
        const auto& [id, node] = nodes.entry();
        for (std::size_t earlier = 0; earlier < nodes.map_index(); ++earlier) {
          auto it = nodes.map(earlier).find(id);
          if (it != nodes.map(earlier).end()) {
            resolved.emplace_back(static_cast<std::uint32_t>(count), &it->second);
            break;
          }
        }
        gathered[count].node = &node;
        if (count >= kLag) enter(count - kLag);
        ++count;
        nodes.advance();
      }
      if (!sources.done()) {
        insert_source(sources.entry().first, sources.entry().second);
        sources.advance();
      }
    }
    for (std::size_t i = count >= kLag ? count - kLag : 0; i < count; ++i) enter(i);

    // Each parent's children in one run, in gathering order: `begin` counts down from the end
    // of the run while the nodes are placed from the last to the first.
    std::uint32_t offset = 0;
    for (Parent& parent : parents) {
      offset += parent.count;
      parent.begin = offset;
    }
    children.resize(total);
    for (std::size_t i = total; i-- > 0;) {
      Child child = gathered[i];
      if (!resolved.empty() && resolved.back().first == i) {
        child.node = resolved.back().second;
        child.source_hash = hash(child.node->source_id);
        resolved.pop_back();
      }
      children[--parents[gathered_parent[i]].begin] = child;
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
  std::size_t yielded = 0;

  void clear() {
    pending_size = 0;
    yielded = 0;
    candidates.clear();
    order.clear();
    chain.clear();
    path_size = 0;
    index.built = false;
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
  WalkScratch& s = *scratch_;
  if (path) {
    s.set_path(*path);
  } else {
    s.set_child_path(0, root->id);
  }
  Pending& p = s.push_pending();
  p = Pending{root, source, start.value_or(NodeTransform::identity()), ChildRange{}, 0,
              static_cast<std::uint32_t>(s.path_size), WalkDecision::Enter, true};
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
  walk.scratch_->set_chain(0, source);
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

// Queues the children of the source `source_id` (found at `range` in the walk index, when
// known), which the entry at `depth` shows, so that the first in child order is taken next.
// `world` must not point into the queue.
void GraphIter::expand(std::size_t depth, const ChildRange& range, std::string_view source_id,
                       const Mat4& world) {
  WalkScratch& s = *scratch_;
  WalkIndex& index = s.index;
  if (!index.built) index.build(view_);
  const ChildRange found = range.known ? range : index.range_of(source_id, index.hash(source_id));
  if (found.count == 0) return;
  const WalkIndex::Child* children = index.children.data() + found.begin;
  const std::size_t count = found.count;

  const Grouping grouping = grouping_of(*s.chain[depth]);
  const auto on_path_begin = s.chain.begin();
  const auto on_path_end = s.chain.begin() + static_cast<std::ptrdiff_t>(depth) + 1;
  s.candidates.clear();
  s.order.clear();

  for (std::size_t i = 0; i < count; ++i) {
    const Node* node = children[i].node;
    const Source* source = index.source(node->source_id, children[i].source_hash);
    if (source == nullptr) {
      detail::report_missing_source(node->source_id);
      continue;
    }
    const ChildRange grandchildren = index.range_of(node->source_id, children[i].source_hash);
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
  const std::size_t first = s.pending_size;
  const auto path_length = static_cast<std::uint32_t>(s.path_size);
  const auto child_depth = static_cast<std::uint32_t>(depth + 1);
  const bool world_planar = detail::is_planar(world);
  const Mat4* compose_now = filter_ ? nullptr : &world;
  for (auto it = s.order.rbegin(); it != s.order.rend(); ++it) {
    const Candidate& c = s.candidates[*it & 0x7FFFFFFF];
    Pending& p = s.push_pending();
    p.node = c.node;
    p.source = c.source;
    write_child_transform(c, compose_now, world_planar, p.transform);
    p.children = c.children;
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
    if (detail::error_line_allowed("/walk-entries")) {
      platform::log::get(kLogTarget)
          .error("Graph iteration stopped after {} entries: the studio graph shows its sources "
                 "along too many paths",
                 kMaxWalkEntries);
    }
    return std::nullopt;
  }
  // Skipped children were never queued: every queued entry is yielded. The entry is copied
  // out: its children take its place on the queue.
  const Pending front = s.pending[--s.pending_size];
  if (!front.root) s.set_child_path(front.parent_path_length, front.node->id);
  s.set_chain(front.depth, front.source);
  // An entry whose source is known to have no children has nothing to expand.
  if (front.decision == WalkDecision::Enter &&
      (!front.children.known || front.children.count != 0)) {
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

graph::GraphIter StudioState::active_source_walk() const {
  return graph::GraphIter::with_filter(
      graph, settings.active_scene_id, std::nullopt, [](const graph::GraphEntry& e) {
        const Source& s = *e.source;
        return s.is<BannerSource>() || s.is<CommentSource>() || s.is<SceneSource>()
                   ? graph::WalkDecision::Leaf
                   : graph::WalkDecision::Enter;
      });
}

std::vector<graph::SourceNodeView> StudioState::active_source_node_views() const {
  std::vector<graph::SourceNodeView> out;
  auto walk = active_source_walk();
  while (auto entry = walk.next()) {
    out.push_back(graph::SourceNodeView{entry->node, entry->source,
                                        graph::iter::source_node_rect(*entry)});
  }
  return out;
}

std::vector<SourceNode> StudioState::active_source_nodes() const {
  // The walk first, then one allocation for the list and one copy of each node and source.
  const std::vector<graph::SourceNodeView> views = active_source_node_views();
  std::vector<SourceNode> out;
  out.reserve(views.size());
  for (const auto& view : views) out.push_back(view.to_source_node());
  return out;
}

}  // namespace shared_lib::studio
