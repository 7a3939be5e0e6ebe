// Names the document's edit members use before the records they return are complete. The
// records themselves are in edits/results.hpp (include edits/edits.hpp to call the edits).
// Plain values; no thread affinity.
#pragma once

#include "shared_lib/studio/diff.hpp"
#include "shared_lib/studio/id_map.hpp"

namespace shared_lib::studio {

// Carried by edit records (state_change.hpp).
struct IdKeyPair;
struct LayoutChange;
struct NewPlaceholder;
struct SetActiveCommentPayload;
struct StateChange;

// Results of the structural, client and scene edits (edits/results.hpp).
struct AddedSubgraph;
struct RemovedEntries;
struct AssignedSource;
struct UnassignedSource;
struct RemovedClient;
struct SceneSwitch;
struct SceneActivation;

// Where a snapshot saw one node: its position and scale on the parent's canvas, and whether it
// was shown.
struct NodePlacement {
  float x = 0;
  float y = 0;
  float scale_x = 1;
  float scale_y = 1;
  bool active = true;
  bool operator==(const NodePlacement&) const = default;
};

// Placements by node id (layout snapshot) or by source id (scene snapshot).
using PlacementMap = IdMap<NodePlacement>;

}  // namespace shared_lib::studio
