// What the structural, client and scene edits hand back to their caller, so that it can tell
// the compositor, the audio engine and the media streams. Plain values owned by the caller.
#pragma once

#include "shared_lib/studio/client.hpp"
#include "shared_lib/studio/graph.hpp"
#include "shared_lib/studio/graphics.hpp"
#include "shared_lib/studio/state_change.hpp"

#include <optional>
#include <string>
#include <vector>

namespace shared_lib::studio {

// `StudioState::add_subgraph`: the active layout as it stands afterwards (none without a
// layout) and the transitions to play (the merged nodes', then the layout's).
struct AddedSubgraph {
  std::optional<LayoutChange> layout;
  std::vector<NodeTransition> transitions;
};

// What a removal took out, and the layout transitions it caused.
struct RemovedEntries {
  SourceGraph removed;
  std::vector<NodeTransition> transitions;
};

// The nodes pointed at another source, and what was removed because it was left orphaned.
struct AssignedSource {
  std::vector<std::string> changed_nodes;
  SourceGraph removed;
};

struct UnassignedSource {
  std::vector<NewPlaceholder> placeholders;
  SourceGraph removed;
};

struct RemovedClient {
  Client client;
  SourceGraph removed;
};

// Two fades (the previous scene's, then the new scene's; empty when the scene did not change)
// and the slides of the sources both scenes show.
struct SceneActivation {
  std::vector<NodeTransition> scene_transitions;
  std::vector<NodeTransition> node_transitions;
};

struct SceneSwitch {
  std::string previous_scene_id;
  std::vector<NodeTransition> scene_transitions;
  std::vector<NodeTransition> node_transitions;
};

}  // namespace shared_lib::studio
