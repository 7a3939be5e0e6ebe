// Helpers shared by the edits' implementation files.
#pragma once

#include "shared_lib/errors/application.hpp"
#include "shared_lib/studio/edits/edits.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shared_lib::studio::edits::detail {

using errors::ErrorCode;
using errors::GraphError;

inline GraphError no_source(std::string_view id) {
  return GraphError::make(ErrorCode::NotFound, "No source found", std::string(id));
}
inline GraphError no_node(std::string_view id) {
  return GraphError::make(ErrorCode::NotFound, "No node found", std::string(id));
}

// A fresh 24-character key or id.
std::string random_id();

// The key a layout switch takes when a received edit adds `subgraph` without saying which key:
// drawn from the ids and keys the edit carries, so that every copy applying the same edit
// gives the layout the same key (a random key would make the copies differ).
std::string switch_key_of(const SourceGraph& subgraph);

using SizeF = std::pair<float, float>;

// The source's size as floats, none for a source without one (no error is built).
std::optional<SizeF> size_of(const Source& source);

// Keeps a node's displayed size when its source changes from `old_size` to `new_size`: the
// height always, the width too unless the node was scaled uniformly, in which case its aspect
// follows the source about its horizontal centre. Nothing changes unless both sizes are known
// and non-zero.
void keep_displayed_size(GraphicsNodeData& graphics, std::optional<SizeF> old_size,
                         std::optional<SizeF> new_size);

// The nodes a placeholder operation touches for `source_id`: those of the scene (walk order,
// nested scenes not entered) or every node showing it, without the nodes placed directly by a
// layout and ids no longer found.
std::vector<std::string> touched_nodes(const SourceGraph& graph, std::string_view source_id,
                                       const std::optional<std::string>& scene_id);

// The explicit removal of a source. With `local_client_id` none, a source of another client
// that is still connected may be removed (a peer's edit, checked by its sender).
Result<SourceGraph, GraphError> remove_source(StudioState& state, std::string_view id,
                                              std::optional<std::string_view> local_client_id);

// Takes the node out of the static map, else the dynamic one; whether it was static.
std::optional<std::pair<Node, bool>> take_node(SourceGraph& graph, std::string_view id);
std::optional<std::pair<Source, bool>> take_source(SourceGraph& graph, std::string_view id);
// Puts a removed entry into the removed subgraph R.
void put_removed(SourceGraph& removed, Node node, bool was_static);
void put_removed(SourceGraph& removed, Source source, bool was_static);

}  // namespace shared_lib::studio::edits::detail
