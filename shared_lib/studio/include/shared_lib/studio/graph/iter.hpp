// The graph walk: depth-first, pre-order, children by descending sort order (media grouped per
// layout), with accumulated world matrices and an optional filter that prunes.
// Thread-safety: a walk belongs to one caller and borrows the graph for its whole life; the
// caller holds the document's lock (shared) until the walk is dropped. Logs under
// `shared_lib::studio::graph::iter`.
#pragma once

#include "shared_lib/studio/graph.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shared_lib::studio {
class StudioState;
}

namespace shared_lib::studio::graph::iter {

// The filter's answer for one child.
enum class WalkDecision : std::uint8_t {
  Enter = 0,  // yield it and walk its children
  Skip = 1,   // neither yield it nor walk its subtree
  Leaf = 2,   // yield it, do not walk its children
};

// One item of the walk. `node` and `source` point into the graph. `path` ("/" + node id per
// level) is valid until the next call of `GraphIter::next` (copy it to keep it).
struct GraphEntry {
  std::string_view path;
  const Node* node = nullptr;
  const Source* source = nullptr;
  NodeTransform transform;
};

using WalkFilter = std::function<WalkDecision(const GraphEntry&)>;

// One graph, or a document graph and a subgraph about to be added to it: lookups try the first
// graph, then the second; children are gathered from both.
struct GraphView {
  const SourceGraph* first = nullptr;
  const SourceGraph* second = nullptr;
  GraphView(const SourceGraph& graph) : first(&graph) {}  // NOLINT(google-explicit-constructor)
  GraphView(const SourceGraph& a, const SourceGraph& b) : first(&a), second(&b) {}

  const Node* get_node(std::string_view id) const;
  const Source* get_source(std::string_view id) const;
};

struct WalkScratch;
struct ChildRange;

// The walk never loops: a child whose source is already on the current path (a cycle, which
// peers can send) is skipped with its subtree and reported once per walk. Missing sources and
// sources without a size are skipped; their error lines are rate-limited per id.
class GraphIter {
 public:
  // A walk starting at the node `root_node_id` (yielded first, with `start` as its transform and
  // `path`, default "/" + its id). Empty, after logging the error, when the node or its source
  // is missing.
  static GraphIter from_node(GraphView view, std::string_view root_node_id,
                             std::optional<NodeTransform> start = std::nullopt,
                             std::optional<std::string> path = std::nullopt);
  // A walk over the children of the source `source_id` (not itself yielded), with paths
  // "/" + node id at the first level, pruned by `filter` when given.
  static GraphIter children_of(GraphView view, std::string_view source_id,
                               std::optional<NodeTransform> start, WalkFilter filter);
  // The first child of the source `source_id` whose source `wanted` accepts: what
  // `children_of` with a filter skipping every other child yields first (the same children
  // with missing sources or sizes skipped, and logged when looked at), found without indexing
  // the whole graph. When no source of the graph is wanted, no child is looked at; when a few
  // are, only the children showing one of their ids are.
  static std::optional<NodeRef> first_child_where(GraphView view, std::string_view source_id,
                                                  const std::function<bool(const Source&)>& wanted);

  GraphIter(GraphIter&& other) noexcept;
  GraphIter& operator=(GraphIter&& other) noexcept;
  GraphIter(const GraphIter&) = delete;
  GraphIter& operator=(const GraphIter&) = delete;
  ~GraphIter();

  std::optional<GraphEntry> next();

 private:
  explicit GraphIter(GraphView view);
  void expand(std::size_t depth, const ChildRange& range, std::string_view source_id,
              const Mat4& world);

  GraphView view_;
  WalkFilter filter_;
  std::unique_ptr<WalkScratch> scratch_;
  bool cycle_reported_ = false;
};

// The node's quadrilateral on the canvas of the walk's start: the corners of its source
// through the entry's world matrix. None without graphics or size.
std::optional<SourceNodeRect> source_node_rect(const GraphEntry& entry);

// The `SourceNode` of one walk entry: copies of node and source, and the node's quadrilateral
// (none without graphics or size).
SourceNode source_node_from_entry(const GraphEntry& entry);

// A `SourceNode` without the copies: node and source where they lie in the graph, valid while
// the caller holds the document unchanged, and the node's quadrilateral.
struct SourceNodeView {
  const Node* node = nullptr;
  const Source* source = nullptr;
  std::optional<SourceNodeRect> rect;

  SourceNode to_source_node() const { return SourceNode{*node, *source, rect}; }
};

// The active scene's source nodes, one per `next`.
class SourceNodes {
 public:
  explicit SourceNodes(GraphIter walk) : walk_(std::move(walk)) {}
  std::optional<SourceNode> next();

 private:
  GraphIter walk_;
};

// Copies of the nodes of `a` that are not media (browser, devices, file, screen) shared with `b`.
class SceneNodes {
 public:
  SceneNodes(const std::vector<SourceNode>& a, const std::vector<SourceNode>& b)
      : a_(&a), b_(&b) {}
  std::optional<SourceNode> next();

 private:
  const std::vector<SourceNode>* a_;
  const std::vector<SourceNode>* b_;
  std::size_t index_ = 0;
};

// The ids of every node visited by walks started at each given node id in turn.
class DescendantIds {
 public:
  DescendantIds(const StudioState& state, std::vector<std::string> node_ids);
  std::optional<std::string> next();

 private:
  const SourceGraph* graph_;
  std::vector<std::string> ids_;
  std::size_t index_ = 0;
  std::optional<GraphIter> walk_;
};

}  // namespace shared_lib::studio::graph::iter

namespace shared_lib::studio::graph {
using iter::DescendantIds;
using iter::GraphEntry;
using iter::GraphIter;
using iter::GraphView;
using iter::SceneNodes;
using iter::SourceNodes;
using iter::SourceNodeView;
using iter::WalkDecision;
using iter::WalkFilter;
}  // namespace shared_lib::studio::graph

namespace shared_lib::studio {
using graph::iter::GraphEntry;
using graph::iter::GraphIter;
using graph::iter::GraphView;
using graph::iter::WalkDecision;
}  // namespace shared_lib::studio
