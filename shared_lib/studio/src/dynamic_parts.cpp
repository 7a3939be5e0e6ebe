// Subgraphs of derived entries, and the change set that adds a subgraph.
#include "shared_lib/studio/diff.hpp"
#include "shared_lib/studio/graph.hpp"

namespace shared_lib::studio {

namespace graph {

SourceGraph SourceGraph::from_dynamic_parts(Source source, Node node) {
  SourceGraph graph;
  // The id is copied out first, because the next statement moves the source it is read from.
  std::string source_id = source.id();
  graph.dynamic_sources.insert_or_assign(std::move(source_id), std::move(source));
  std::string node_id = node.id;
  graph.dynamic_nodes.insert_or_assign(std::move(node_id), std::move(node));
  return graph;
}

SourceGraph SourceGraph::from_dynamic_parts(std::array<Source, 2> sources,
                                            std::array<Node, 2> nodes) {
  SourceGraph graph;
  // Two sources with the same id leave one entry, the second, since insert_or_assign overwrites.
  // The nodes below behave the same way.
  for (auto& source : sources) {
    std::string id = source.id();
    graph.dynamic_sources.insert_or_assign(std::move(id), std::move(source));
  }
  for (auto& node : nodes) {
    std::string id = node.id;
    graph.dynamic_nodes.insert_or_assign(std::move(id), std::move(node));
  }
  return graph;
}

}  // namespace graph

// Ordinary and dynamic entries land in the same `added` sets, so an id found in both maps is
// listed once. No state is consulted: an id that was already in the document is reported as added
// too.
StudioDiff StudioDiff::from_added_graph(const graph::SourceGraph& subgraph) {
  StudioDiff diff;
  for (const auto* map : {&subgraph.sources, &subgraph.dynamic_sources}) {
    for (const auto& [id, source] : *map) diff.sources.added.insert(id);
  }
  for (const auto* map : {&subgraph.nodes, &subgraph.dynamic_nodes}) {
    for (const auto& [id, node] : *map) diff.nodes.added.insert(id);
  }
  return diff;
}

}  // namespace shared_lib::studio
