// JSON forms of the source graph: nodes, the graph's two id-keyed maps, and the active scene's
// source nodes with their rectangles (the studio-state message). The graph's derived maps
// (display-name, headline and avatar entries) are never written and read back empty.
#pragma once

#include "platform/json/json.hpp"
#include "shared_lib/studio/graph.hpp"
#include "shared_lib/studio/json/graphics.hpp"
#include "shared_lib/studio/json/source.hpp"

namespace shared_lib::studio::graph {

constexpr auto json_description(platform::json::type_tag<Node>) {
  using namespace platform::json::describe;
  return record<Node>("Node", field("id", &Node::id), field("key", &Node::key),
                      field("name", &Node::name), field("active", &Node::active),
                      field("sortOrder", &Node::sort_order), field("sourceId", &Node::source_id),
                      field("parentSourceId", &Node::parent_source_id),
                      field("graphics", &Node::graphics));
}

constexpr auto json_description(platform::json::type_tag<SourceGraph>) {
  using namespace platform::json::describe;
  using G = SourceGraph;
  return record<G>("SourceGraph", field("nodes", &G::nodes), field("sources", &G::sources),
                   field("dynamicNodes", &G::dynamic_nodes).skip(),
                   field("dynamicSources", &G::dynamic_sources).skip());
}

constexpr auto json_description(platform::json::type_tag<Vector2>) {
  using namespace platform::json::describe;
  return record<Vector2>("Vector2", field("x", &Vector2::x), field("y", &Vector2::y));
}

constexpr auto json_description(platform::json::type_tag<SourceNodeRect>) {
  using namespace platform::json::describe;
  using R = SourceNodeRect;
  return record<R>("SourceNodeRect", field("topLeft", &R::top_left),
                   field("topRight", &R::top_right), field("bottomLeft", &R::bottom_left),
                   field("bottomRight", &R::bottom_right), field("width", &R::width),
                   field("height", &R::height), field("rotation", &R::rotation));
}

constexpr auto json_description(platform::json::type_tag<SourceNode>) {
  using namespace platform::json::describe;
  return record<SourceNode>("SourceNode", field("node", &SourceNode::node),
                            field("source", &SourceNode::source),
                            field("rect", &SourceNode::rect));
}

}  // namespace shared_lib::studio::graph
