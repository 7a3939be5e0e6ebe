/*
 * Decides whether a received edit may be applied, without changing the state. is_finite picks the
 * payload of the operation and sends it through the `finite` overloads, which descend through
 * containers and structs down to single floats. would_make_cyclic describes the edit to a Prospect
 * as added entries, repointed nodes and removed sources, then asks whether one of the new edges
 * lies on a cycle. The Prospect answers from a cheap scan where it can and builds the whole graph
 * only otherwise. It keeps pointers and views, so state and record must stay alive and unchanged
 * until it has answered.
 */
#include "shared_lib/studio/edits/checks.hpp"

#include "../few_ids.hpp"
#include "internal.hpp"

#include <cmath>
#include <unordered_map>
#include <unordered_set>

namespace shared_lib::studio::edits {

// ---- Finite numbers ------------------------------------------------------------------------

namespace {

// Every overload is declared before the templates that call them.
template <class T>
bool finite(const std::optional<T>& v);
// Calls inside these templates depend on T, and lookup by argument type searches only the
// namespaces tied to that type. For a nested standard container that need not include this one, so
// an overload declared further down could be missed.
template <class T>
bool finite(const std::vector<T>& values);
template <class... Ts>
bool finite(const std::variant<Ts...>& v);
bool finite(const AnimationXY& v);
bool finite(const animation::Fade&);
bool finite(const animation::Translate& v);
bool finite(const animation::Scale& v);
bool finite(const animation::CornerRadius& v);
bool finite(const animation::InfiniteScroll& v);
bool finite(const easing::Spring& v);
bool finite(const Transition& v);
bool finite(const crop::Fit&);
bool finite(const crop::Fill&);
bool finite(const crop::Stretch&);
bool finite(const crop::UserCrop& v);
bool finite(const crop::Rect& v);
bool finite(const GraphicsNodeBorder& v);
bool finite(const CornerRadius& v);
bool finite(const BlurEffect& v);
bool finite(const GraphicsNodeData& v);
bool finite(const Node& v);
bool finite(const AudioSourceData& v);
bool finite(const VideoSourceData& v);
bool finite(const Source& source);
bool finite(const SourceGraph& g);
bool finite(const Theme& v);
bool finite(const NewPlaceholder& v);
// Restricted to the easings that carry no number. Without the constraint this template would
// accept a type that has no overload of its own and report it as finite unseen.
template <class E>
  requires(std::is_same_v<E, easing::Linear> || std::is_same_v<E, easing::Ease> ||
           std::is_same_v<E, easing::EaseIn> || std::is_same_v<E, easing::EaseOut> ||
           std::is_same_v<E, easing::EaseInOut>)
bool finite(const E&) {
  return true;
}

// Stands before the template definitions because built-in types have no namespace to search:
// std::optional<float> finds this overload only if it is already declared.
bool finite(float v) { return std::isfinite(v); }
bool finite(double v) { return std::isfinite(v); }
// Also defined ahead of the optional and vector templates, so that they can hold arrays. An array
// of length zero passes.
template <std::size_t N>
bool finite(const std::array<float, N>& values) {
  for (float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}
template <class T>
bool finite(const std::optional<T>& v) {
  // An absent value passes, as there is no number to judge; the dereference is reached only when a
  // value is present.
  return !v || finite(*v);
}
template <class T>
bool finite(const std::vector<T>& values) {
  // An empty vector passes, and the first bad element ends the loop.
  for (const auto& v : values) {
    if (!finite(v)) return false;
  }
  return true;
}
template <class... Ts>
bool finite(const std::variant<Ts...>& v) {
  // Looks at the alternative held at the moment. An alternative type that no overload accepts is a
  // compile error, so the list of overloads has to grow with the variants.
  return std::visit([](const auto& alternative) { return finite(alternative); }, v);
}

bool finite(const AnimationXY& v) { return finite(v.x) && finite(v.y); }
bool finite(const animation::Fade&) { return true; }
bool finite(const animation::Translate& v) { return finite(v.start) && finite(v.end); }
bool finite(const animation::Scale& v) { return finite(v.start) && finite(v.end); }
bool finite(const animation::CornerRadius& v) { return finite(v.start) && finite(v.end); }
bool finite(const animation::InfiniteScroll& v) { return finite(v.x) && finite(v.y); }
bool finite(const easing::Spring& v) { return finite(v.bounce); }
// The animation and the easing lead on to their own overloads, so a bad spring bounce inside a
// transition is enough to refuse the whole node.
bool finite(const Transition& v) {
  return finite(v.animation_type) && finite(v.easing) && finite(v.last_progress);
}
bool finite(const crop::Fit&) { return true; }
bool finite(const crop::Fill&) { return true; }
bool finite(const crop::Stretch&) { return true; }
bool finite(const crop::UserCrop& v) {
  return finite(v.left) && finite(v.right) && finite(v.top) && finite(v.bottom);
}
bool finite(const crop::Rect& v) {
  return finite(v.x) && finite(v.y) && finite(v.width) && finite(v.height);
}
bool finite(const GraphicsNodeBorder& v) { return finite(v.color); }
bool finite(const CornerRadius& v) {
  return finite(v.top_left) && finite(v.top_right) && finite(v.bottom_right) &&
         finite(v.bottom_left);
}
bool finite(const BlurEffect& v) { return finite(v.radius); }
// Optional and variant members go through the templates above, so an unset part passes. A
// floating-point field added to the struct must be added here by hand, since the compiler does not
// ask for it.
bool finite(const GraphicsNodeData& v) {
  return finite(v.x) && finite(v.y) && finite(v.rotation) && finite(v.scale_x) &&
         finite(v.scale_y) && finite(v.border) && finite(v.alpha) && finite(v.corner_radius) &&
         finite(v.show_transition) && finite(v.hide_transition) && finite(v.crop) &&
         finite(v.effects);
}
bool finite(const Node& v) { return finite(v.graphics); }
bool finite(const AudioSourceData& v) { return finite(v.volume); }
bool finite(const VideoSourceData& v) { return finite(v.framerate); }
bool finite(const Source& source) {
  return std::visit(
      [](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, BrowserSource> || std::is_same_v<T, ScreenSource>) {
          return finite(s.audio) && finite(s.video);
        } else if constexpr (std::is_same_v<T, DevicesSource> || std::is_same_v<T, FileSource>) {
          return finite(s.audio) && finite(s.video);
        } else if constexpr (std::is_same_v<T, ShapeSource>) {
          return finite(s.color);
        } else if constexpr (std::is_same_v<T, TextSource>) {
          return finite(s.font_size) && finite(s.font_color);
        } else {
          // Other kinds of source count as having nothing to check. A new kind with a
          // floating-point field needs a branch of its own, or it passes unexamined.
          return true;
        }
      },
      source.value);
}
// Covers the dynamic maps as well as the ordinary ones, since the edits put entries from both into
// the document.
bool finite(const SourceGraph& g) {
  for (const auto* map : {&g.nodes, &g.dynamic_nodes}) {
    for (const auto& [id, node] : *map) {
      if (!finite(node)) return false;
    }
  }
  for (const auto* map : {&g.sources, &g.dynamic_sources}) {
    for (const auto& [id, source] : *map) {
      if (!finite(source)) return false;
    }
  }
  return true;
}
// Reads the border's colour directly and checks no other part of the border.
bool finite(const Theme& v) { return finite(v.primary_color) && finite(v.border.color); }
bool finite(const NewPlaceholder& v) { return finite(v.source); }

}  // namespace

// One bad number refuses the whole record: a transform with scale_x infinite and the other four
// values 0 gives false, and no part of it is applied.
bool is_finite(const StateChange& change) {
  using S = StateChange;
  return std::visit(
      [](const auto& op) -> bool {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, S::AddSubgraph>) {
          return finite(op.subgraph);
        } else if constexpr (std::is_same_v<Op, S::SetAudioVolume>) {
          return finite(op.volume);
        } else if constexpr (std::is_same_v<Op, S::SetNodeAlpha>) {
          return finite(op.alpha);
        } else if constexpr (std::is_same_v<Op, S::SetNodeCornerRadius>) {
          return finite(op.corner_radius);
        } else if constexpr (std::is_same_v<Op, S::SetNodeBorder>) {
          return finite(op.border);
        } else if constexpr (std::is_same_v<Op, S::SetNodeCrop>) {
          return finite(op.crop);
        } else if constexpr (std::is_same_v<Op, S::SetNodeEffects>) {
          return finite(op.effects);
        } else if constexpr (std::is_same_v<Op, S::SetNodeTransform>) {
          return finite(op.x) && finite(op.y) && finite(op.rotation) && finite(op.scale_x) &&
                 finite(op.scale_y);
        } else if constexpr (std::is_same_v<Op, S::SetTextNodeScale>) {
          return finite(op.x) && finite(op.y) && finite(op.font_size);
        } else if constexpr (std::is_same_v<Op, S::SetTextFontColor>) {
          return finite(op.font_color);
        } else if constexpr (std::is_same_v<Op, S::SetTextFontSize>) {
          return finite(op.font_size);
        } else if constexpr (std::is_same_v<Op, S::SetShapeColor>) {
          return finite(op.color);
        } else if constexpr (std::is_same_v<Op, S::SetActiveBanner>) {
          return finite(op.subgraph);
        } else if constexpr (std::is_same_v<Op, S::SetActiveComment>) {
          // The comment is tested by hand because only its subgraph is checked and its own type
          // has no overload.
          return !op.comment || finite(op.comment->subgraph);
        } else if constexpr (std::is_same_v<Op, S::SetTheme>) {
          return finite(op.theme);
        } else if constexpr (std::is_same_v<Op, S::SwitchNodeDevice>) {
          // The new source is optional, so this call goes through the optional template and passes
          // when there is none.
          return finite(op.updated_subgraph) && finite(op.new_source);
        } else if constexpr (std::is_same_v<Op, S::JoinGuest>) {
          return finite(op.source) && finite(op.placeholders);
        } else if constexpr (std::is_same_v<Op, S::AssignSourceToNewPlaceholder>) {
          return finite(op.placeholder);
        } else if constexpr (std::is_same_v<Op, S::UnassignSource>) {
          return finite(op.placeholders);
        } else if constexpr (std::is_same_v<Op, S::UpdateSource>) {
          return finite(op.source);
        } else {
          // An operation added later ends up here and passes, so one that carries a floating-point
          // number needs a branch above.
          return true;  // no number that is not an integer
        }
      },
      change.value);
}

// ---- Cycles ----------------------------------------------------------------------------------

namespace {

// The graph as it would be after the edit, seen as edges "parent source -> shown source", one per
// node. An edge counts only when its shown source would exist: the walk drops a node whose
// source is missing, so only such edges can lead it round a cycle.
class Prospect {
 public:
  // Keeps a reference, not a copy, so the document must not change while the Prospect is in use.
  explicit Prospect(const SourceGraph& document) : document_(document) {}

  // Entries the edit puts into the document, replacing those of the same id.
  void add(const SourceGraph& graph) { added_.push_back(&graph); }
  void add(const Source& source) { added_sources_.push_back(&source); }
  // A node the edit points at another source.
  void repoint(std::string_view node_id, std::string_view source_id) {
    // Holds one target per node: repointing the same node again replaces the earlier target.
    repointed_.insert_or_assign(std::string(node_id), std::string(source_id));
  }
  // A source the edit takes out.
  void remove(std::string_view source_id) { removed_.insert(std::string(source_id)); }

  bool closes_cycle();

 private:
  // Whether a source the edit may give a new incoming edge shows anything itself: a new edge can
  // only close a cycle through a source that some node names as its parent (itself, for a loop).
  // True also when the edit touches too many sources to look at this way.
  bool may_close_cycle() const;
  // Compares against the entries of the edit alone, and says yes even if the document already
  // holds the id. Callers that mean "brought into being" have to ask the document too.
  bool added_source(std::string_view id) const {
    for (const Source* s : added_sources_) {
      if (s->id() == id) return true;
    }
    for (const SourceGraph* g : added_) {
      if (g->get_source(id) != nullptr) return true;
    }
    return false;
  }
  // Additions are asked first, so a source that the edit both removes and adds counts as present.
  bool exists(std::string_view id) const {
    if (added_source(id)) return true;
    return !removed_.contains(id) && document_.get_source(id) != nullptr;
  }
  // Numbers the ids in order of first appearance: the first gets 0, the next 1, and so on. The
  // number is also the position in adjacency_, so both must grow together, which is why the list
  // is extended only on insertion.
  std::uint32_t vertex(std::string_view id) {
    auto [it, inserted] = vertices_.try_emplace(id, 0);
    if (inserted) {
      it->second = static_cast<std::uint32_t>(adjacency_.size());
      adjacency_.emplace_back();
    }
    return it->second;
  }
  // The parent is not tested for existence. If it is missing, no edge leading to it is ever
  // recorded, so it cannot lie on a cycle.
  void edge(const Node& node, std::string_view source_id, bool is_new) {
    if (!exists(source_id)) return;
    const std::uint32_t from = vertex(node.parent_source_id);
    const std::uint32_t to = vertex(source_id);
    // Two nodes with the same parent and the same source give two equal edges, which cost a little
    // time but do not alter the components.
    adjacency_[from].push_back(to);
    if (is_new) new_edges_.emplace_back(from, to);
  }
  void build();
  std::vector<std::uint32_t> components() const;

  const SourceGraph& document_;
  std::vector<const SourceGraph*> added_;
  std::vector<const Source*> added_sources_;
  IdMap<std::string> repointed_;
  IdSet removed_;

  // Keyed by views of ids held by the document, the edit record or `repointed_`, all of which
  // outlive the check.
  std::unordered_map<std::string_view, std::uint32_t, IdHash, IdEqual> vertices_;
  std::vector<std::vector<std::uint32_t>> adjacency_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> new_edges_;
};

void Prospect::build() {
  // Node ids already given their edge (the added version hides the document's).
  std::unordered_set<std::string_view, IdHash, IdEqual> seen;
  // Sized for the document alone; nodes and sources that the edit brings may make the tables grow,
  // which does not disturb the views stored in them.
  seen.reserve(document_.nodes.size() + document_.dynamic_nodes.size());
  vertices_.reserve(document_.sources.size() + document_.dynamic_sources.size());
  auto visit = [&](const Node& node, bool from_edit) {
    // The first version of a node wins and later ones with the same id are skipped, so the order
    // of the loops below decides which version counts.
    if (!seen.insert(node.id).second) return;
    // A repointed node counts with its new target, whichever version of it is visited. Its parent
    // stays as it was.
    auto repointed = repointed_.find(node.id);
    const std::string& source_id =
        repointed == repointed_.end() ? node.source_id : repointed->second;
    // New: the edit adds or repoints the node, or brings the source it shows into being.
    const bool is_new = from_edit || repointed != repointed_.end() ||
                        (added_source(source_id) && document_.get_source(source_id) == nullptr);
    edge(node, source_id, is_new);
  };
  // The edit's nodes must come before the document's. The other way round, a node being replaced
  // would be entered with its old edge and its new one would be ignored.
  for (const SourceGraph* g : added_) {
    for (const auto* map : {&g->nodes, &g->dynamic_nodes}) {
      for (const auto& [id, node] : *map) visit(node, true);
    }
  }
  for (const auto* map : {&document_.nodes, &document_.dynamic_nodes}) {
    for (const auto& [id, node] : *map) visit(node, false);
  }
}

// Strongly connected components (Tarjan, without recursion): the component of every vertex.
std::vector<std::uint32_t> Prospect::components() const {
  // Marks a vertex without an index; real indices count up from 0 and stay below it.
  constexpr std::uint32_t kUnvisited = UINT32_MAX;
  const std::size_t n = adjacency_.size();
  std::vector<std::uint32_t> index(n, kUnvisited), low(n, 0), component(n, kUnvisited);
  std::vector<bool> on_stack(n, false);
  std::vector<std::uint32_t> stack;
  std::vector<std::pair<std::uint32_t, std::size_t>> calls;  // (vertex, next edge)
  std::uint32_t next_index = 0, next_component = 0;
  // Starting from each vertex not yet reached covers parts of the graph that are not connected to
  // one another.
  for (std::uint32_t root = 0; root < n; ++root) {
    if (index[root] != kUnvisited) continue;
    calls.emplace_back(root, 0);
    index[root] = low[root] = next_index++;
    stack.push_back(root);
    on_stack[root] = true;
    while (!calls.empty()) {
      // These are references into the last element of `calls`, so they are valid only until
      // `calls` grows or shrinks.
      auto& [v, edge] = calls.back();
      if (edge < adjacency_[v].size()) {
        // The position is advanced before descending, so that the vertex resumes at its next edge
        // when the walk returns to it.
        const std::uint32_t w = adjacency_[v][edge++];
        if (index[w] == kUnvisited) {
          index[w] = low[w] = next_index++;
          stack.push_back(w);
          on_stack[w] = true;
          // May reallocate `calls` and leave `v` and `edge` dangling; the `continue` below keeps
          // them from being used again in this round.
          calls.emplace_back(w, 0);
        } else if (on_stack[w]) {
          // Only vertices still on the stack count. One that is off it belongs to a finished
          // component and must not pull `low` down.
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      // Copied because `v` refers to the element that the next line destroys.
      const std::uint32_t done = v;
      calls.pop_back();
      if (!calls.empty()) {
        const std::uint32_t parent = calls.back().first;
        // Does what a recursive version would do on return: the parent can reach whatever its
        // child can reach.
        low[parent] = std::min(low[parent], low[done]);
      }
      // An unchanged `low` means that nothing earlier is reachable, so `done` and everything above
      // it on the stack form one component. With edges 0->1, 1->0, 1->2, vertex 2 closes first as
      // component 0, then 1 and 0 are popped together as component 1.
      if (low[done] == index[done]) {
        std::uint32_t w;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          component[w] = next_component;
        } while (w != done);
        ++next_component;
      }
    }
  }
  return component;
}

// A wrong yes costs only the full check, while a wrong no would let a cycle through. Replaced
// nodes and removed sources are therefore not taken into account, as they could only turn a yes
// into a no.
bool Prospect::may_close_cycle() const {
  // The sources a new edge may point at: those the edit's nodes show, those it repoints nodes
  // at, and those it brings into being (which document nodes may already show).
  FewIds targets;
  for (const SourceGraph* g : added_) {
    for (const auto* map : {&g->nodes, &g->dynamic_nodes}) {
      for (const auto& [id, node] : *map) targets.add(node.source_id);
    }
    for (const auto* map : {&g->sources, &g->dynamic_sources}) {
      for (const auto& [id, source] : *map) targets.add(id);
    }
  }
  for (const Source* source : added_sources_) targets.add(source->id());
  for (const auto& [node, source] : repointed_) targets.add(source);
  // Too many targets to hold, so the list is incomplete and cannot rule anything out.
  if (targets.overflowed()) return true;
  // Without a target the edit creates no edge.
  if (targets.empty()) return false;
  auto is_parent = [&](const IdMap<Node>& nodes) {
    for (const auto& [id, node] : nodes) {
      if (targets.contains(node.parent_source_id)) return true;
    }
    return false;
  };
  for (const SourceGraph* g : added_) {
    if (is_parent(g->nodes) || is_parent(g->dynamic_nodes)) return true;
  }
  // The document's parents can be read as they stand, because repointing changes what a node shows
  // and not where it sits.
  return is_parent(document_.nodes) || is_parent(document_.dynamic_nodes);
}

// Goes from cheap to costly: a scan of parents, then the edges, then the components.
bool Prospect::closes_cycle() {
  if (!may_close_cycle()) return false;
  build();
  // A cycle that the document already contains is not held against an edit that adds no edge.
  if (new_edges_.empty()) return false;
  const std::vector<std::uint32_t> component = components();
  for (const auto& [from, to] : new_edges_) {
    // An edge lies on a cycle exactly when both its ends are in one component. If a node in A
    // shows B and the edit adds a node in B showing A, the new edge B->A joins them and the answer
    // is true; a new edge B->C with no way back gives false.
    if (from == to || component[from] == component[to]) return true;
  }
  return false;
}

}  // namespace

// Each branch must describe what the edit will do to nodes and sources, so it has to be kept in
// step with the matching branch of apply_state_change. `relevant` turns false where the edit
// cannot give a node a new target, and the graph is then not examined.
bool would_make_cyclic(const StudioState& state, const StateChange& change) {
  using S = StateChange;
  const SourceGraph& graph = state.graph;
  Prospect prospect(graph);
  bool relevant = true;
  std::visit(
      [&](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, S::AddSubgraph>) {
          prospect.add(op.subgraph);
        } else if constexpr (std::is_same_v<Op, S::SetActiveBanner>) {
          if (op.subgraph) prospect.add(*op.subgraph);
          // With no subgraph there is nothing to add, and the check is skipped; the comment below
          // is treated alike.
          relevant = op.subgraph.has_value();
        } else if constexpr (std::is_same_v<Op, S::SetActiveComment>) {
          if (op.comment) prospect.add(op.comment->subgraph);
          relevant = op.comment.has_value();
        } else if constexpr (std::is_same_v<Op, S::SwitchNodeDevice>) {
          prospect.add(op.updated_subgraph);
          if (op.new_source) prospect.add(*op.new_source);
        } else if constexpr (std::is_same_v<Op, S::JoinGuest>) {
          prospect.add(op.source);
          if (op.placeholders) prospect.add(*op.placeholders);
          // The nodes of the placeholder linked to the guest come to show the guest.
          const Source* linked = graph.find_source_where([&](const Source& s) -> const Source* {
            // Matches a placeholder by its link to the guest's id and yields null for all other
            // sources, so that the search goes on.
            const auto* p = s.get_if<PlaceholderSource>();
            return p != nullptr && p->link_id == op.source.id() ? &s : nullptr;
          });
          // Without a linked placeholder the guest is merely added, and only document nodes that
          // already name its id can gain an edge.
          if (linked != nullptr) {
            for (const auto& node_id : graph.node_ids_of_source(linked->id())) {
              prospect.repoint(node_id, op.source.id());
            }
            // Makes an edge to the placeholder stop counting, unless the record itself adds a
            // source with that id.
            prospect.remove(linked->id());
          }
        } else if constexpr (std::is_same_v<Op, S::AssignSource>) {
          if (graph.get_source(op.prev_source_id) == nullptr ||
              graph.get_source(op.next_source_id) == nullptr) {
            relevant = false;  // refused by the edit itself
            return;
          }
          // Both sets of touched nodes are read from the unedited graph, so the swap below does
          // not pick up nodes repointed here. If n1 shows A and n2 shows B, assigning B for A with
          // swap ends with n1 showing B and n2 showing A.
          for (const auto& id : detail::touched_nodes(graph, op.prev_source_id, op.scene_id)) {
            prospect.repoint(id, op.next_source_id);
          }
          if (op.swap) {
            for (const auto& id : detail::touched_nodes(graph, op.next_source_id, op.scene_id)) {
              prospect.repoint(id, op.prev_source_id);
            }
          }
        } else if constexpr (std::is_same_v<Op, S::AssignSourceToNewPlaceholder>) {
          // As with the assignment above, a missing source means there are no nodes to repoint, so
          // there is nothing to examine.
          if (graph.get_source(op.prev_source_id) == nullptr) {
            relevant = false;
            return;
          }
          // The placeholder has to be registered, or the edges to it would be dropped as leading
          // to a source that does not exist.
          prospect.add(op.placeholder);
          for (const auto& id : detail::touched_nodes(graph, op.prev_source_id, op.scene_id)) {
            prospect.repoint(id, op.placeholder.id());
          }
        } else if constexpr (std::is_same_v<Op, S::UnassignSource>) {
          if (graph.get_source(op.id) == nullptr) {
            relevant = false;
            return;
          }
          // Placeholders made on the spot have fresh ids and no children: only the ones the
          // record carries can close a cycle.
          for (const auto& id : detail::touched_nodes(graph, op.id, op.scene_id)) {
            for (const auto& entry : op.placeholders) {
              // The first entry for a node is the one used. A node without an entry keeps its old
              // edge here, which does not count as new.
              if (entry.node_id != id) continue;
              prospect.add(entry.source);
              prospect.repoint(id, entry.source.id());
              break;
            }
          }
        } else if constexpr (std::is_same_v<Op, S::UpdateSource>) {
          // Replaces a source that is there, keeping its id: no node and no edge changes.
          relevant = false;
        } else {
          // Operations without a branch are taken to leave the edges alone. A new one that adds,
          // replaces or repoints nodes or sources needs a branch of its own.
          relevant = false;
        }
      },
      change.value);
  return relevant && prospect.closes_cycle();
}

}  // namespace shared_lib::studio::edits
