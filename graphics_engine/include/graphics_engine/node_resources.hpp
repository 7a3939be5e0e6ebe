// The main canvas's per-node resources after a studio change set (node uniforms at every place
// a changed node and its subtree appear, scene textures and uniforms of nested scenes, effects
// resources and blur uniforms), the removal of nodes, and the preview canvases of changed and
// removed nodes and sources.
// Thread-safety: coroutines on the caller's task; the caller holds the engine state for writing.
#pragma once

#include "graphics_engine/engine.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>
#include <vector>

namespace graphics_engine::node_resources {

// Every scene and comment source counts as a root: the prefixes a node's paths have, one per
// place it is shown, found breadth-first upwards through the nodes that show its parent source
// (static nodes first, then dynamic ones). "" when the parent source is itself a root; none for
// a node in a group that no node shows. A shower inside a source already climbed on its chain
// (a cycle, which the render walk skips too) is not climbed, so a cyclic document ends the walk.
std::vector<std::string> path_prefixes(const shared_lib::studio::SourceGraph& graph,
                                       const shared_lib::studio::Node& node);

struct NodeResourceContext {
  const gpu::Device& device;
  const BindGroupLayouts& layouts;
  const BindGroupLayouts& blur_layouts;
  std::pair<std::uint32_t, std::uint32_t> output_size;
};

// For each changed node and its subtree: the node uniform of every path (each path once per
// call), missing scene textures and scene uniforms of nested scenes, and the effects resources
// and blur uniforms of nodes with effects. A node or source that is gone is logged and passed
// over; a source without a size ends the call with its Graph error.
boost::asio::awaitable<Result<void>> sync_changed_nodes(CanvasState& main,
                                                        const std::vector<shared_lib::studio::Node>& changed_nodes,
                                                        const NodeResourceContext& context);

// Drops everything the main canvas keeps for each removed node, and the inspector preview when
// it shows one of them.
boost::asio::awaitable<void> remove_nodes(CanvasState& main, const std::vector<shared_lib::studio::Node>& removed_nodes);

// Preview canvases: those of removed sources, then of removed nodes, go; the first canvas of
// each changed node, then every canvas of each changed source, is built again in place from the
// current document. The first failing rebuild ends the call with its error. The lists are read
// while the task runs, so each must outlive the awaiting of it.
boost::asio::awaitable<Result<void>> sync_preview_canvases(
    GraphicsEngineState& state, const std::vector<shared_lib::studio::Source>& removed_sources,
    const std::vector<shared_lib::studio::Node>& removed_nodes,
    const std::vector<shared_lib::studio::Node>& changed_nodes,
    const std::vector<shared_lib::studio::Source>& changed_sources);

}  // namespace graphics_engine::node_resources
