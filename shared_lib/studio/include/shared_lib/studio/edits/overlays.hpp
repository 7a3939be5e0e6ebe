// Overlays derived from a participant and its camera: display names, headlines and avatars.
// Each overlay is a source of its own, shown by a node under the participant's devices source:
//   display name      "display_name_"  + client id
//   headline          "name_headline_" + client id
//   avatar background "bg_avatar_"     + devices source id
// Pure functions of their arguments (the caller holds the document's lock); no thread affinity.
#pragma once

#include "shared_lib/errors/application.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/studio/graph.hpp"
#include "shared_lib/studio/graphics.hpp"
#include "shared_lib/studio/id_map.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shared_lib::studio::graph {

inline constexpr std::string_view kDisplayNamePrefix = "display_name_";
inline constexpr std::string_view kHeadlinePrefix = "name_headline_";
inline constexpr std::string_view kAvatarBackgroundPrefix = "bg_avatar_";

// The display-name source id of every devices source (static, then dynamic) whose client is
// in the set: once per devices source, so a client with two devices is named twice.
std::vector<std::string> display_name_node(const SourceGraph& graph, const IdSet& client_ids);
// The same with the headline source ids.
std::vector<std::string> headline_node(const SourceGraph& graph, const IdSet& client_ids);

// The slides of a display name for a picture `height` pixels high: the display name's pair
// (in, out), then the headline's pair (in, out).
std::array<std::vector<Transition>, 4> display_name_transitions(std::uint32_t height);

// Rescales every node of the camera's avatar background to cover a width x height picture.
// No background: nothing to do. Nodes rescaled before a failure stay rescaled.
Result<void, GraphError> avatar_background_node(SourceGraph& graph,
                                                std::string_view devices_source_id,
                                                std::uint32_t width, std::uint32_t height);

}  // namespace shared_lib::studio::graph

namespace shared_lib::studio {

// The pulse of a voice avatar for recent audio levels: scale, translate and corner radius,
// swelling up to 1.5 times with the mean of the positive levels.
std::vector<NodeTransition> build_voice_avatar(std::string_view node_id,
                                               const GraphicsNodeData& graphics, float width,
                                               float height, const std::vector<double>& levels);

}  // namespace shared_lib::studio
