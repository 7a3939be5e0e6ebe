/*
 * Works out the ids, transitions and scales of what is laid over or behind a client's device
 * sources. Overlay ids are a fixed prefix plus a client id, while the avatar background's id is a
 * prefix plus the source id, so both can be rebuilt from the graph without a stored link. Among
 * these functions avatar_background_node writes to the graph; the others return values for the
 * caller to apply. The transitions are built with last_progress 0, ready to start from the
 * beginning.
 */
#include "shared_lib/studio/edits/overlays.hpp"

#include "internal.hpp"

#include <algorithm>

namespace shared_lib::studio::graph {
namespace {

// One id for each devices source of the given clients, static map first, so a client with two such
// sources appears twice. The ids are built, not looked up.
std::vector<std::string> overlay_ids(const SourceGraph& graph, const IdSet& client_ids,
                                     std::string_view prefix) {
  std::vector<std::string> out;
  if (client_ids.empty()) return out;
  for (const auto* map : {&graph.sources, &graph.dynamic_sources}) {
    for (const auto& [id, source] : *map) {
      const auto* devices = source.get_if<DevicesSource>();
      if (devices == nullptr || !client_ids.contains(devices->client_id)) continue;
      std::string overlay(prefix);
      overlay += devices->client_id;
      out.push_back(std::move(overlay));
    }
  }
  return out;
}

// Moves from no offset to end_y; the direction decides which end it starts from.
Transition slide(float end_y, AnimationDirection direction) {
  return Transition{
      .animation_type = animation::Translate{{0, 0}, {0, end_y}},
      .duration = 500,
      .easing = easing::EaseOut{},
      .last_progress = 0,
      .direction = direction,
  };
}

}  // namespace

std::vector<std::string> display_name_node(const SourceGraph& graph, const IdSet& client_ids) {
  return overlay_ids(graph, client_ids, kDisplayNamePrefix);
}

std::vector<std::string> headline_node(const SourceGraph& graph, const IdSet& client_ids) {
  return overlay_ids(graph, client_ids, kHeadlinePrefix);
}

// Two slide distances, each as a backwards and a forwards transition. For height 1080, b is 20 +
// 90 = 110 and a is 108 + 110 = 218.
std::array<std::vector<Transition>, 4> display_name_transitions(std::uint32_t height) {
  const float h = static_cast<float>(height);
  const float b = h * 0.018518519f + h / 12.0f;
  const float a = h / 10.0f + b;
  return {
      std::vector{slide(a, AnimationDirection::Backwards)},
      std::vector{slide(a, AnimationDirection::Forwards)},
      std::vector{slide(b, AnimationDirection::Backwards)},
      std::vector{slide(b, AnimationDirection::Forwards)},
  };
}

Result<void, GraphError> avatar_background_node(SourceGraph& graph,
                                                std::string_view devices_source_id,
                                                std::uint32_t width, std::uint32_t height) {
  std::string id(kAvatarBackgroundPrefix);
  id += devices_source_id;
  const Source* background = graph.get_source(id);
  // A source without a background is a normal case, not an error.
  if (background == nullptr) return {};
  auto size = background->size();
  if (!size) return std::move(size).error();
  // Converted before dividing, as integers would truncate: 1280 over a background 200 wide gives
  // 6.4.
  const float scale_x = static_cast<float>(width) / static_cast<float>(size->first);
  const float scale_y = static_cast<float>(height) / static_cast<float>(size->second);
  for (const auto& node_id : graph.node_ids_of_source(id)) {
    auto graphics = graph.graphics_mut(node_id);
    if (!graphics) return std::move(graphics).error();
    (*graphics)->scale_x = scale_x;
    (*graphics)->scale_y = scale_y;
  }
  return {};
}

}  // namespace shared_lib::studio::graph

namespace shared_lib::studio {

std::vector<NodeTransition> build_voice_avatar(std::string_view node_id,
                                               const GraphicsNodeData& graphics, float width,
                                               float height, const std::vector<double>& levels) {
  double sum = 0;
  std::size_t count = 0;
  // Silent entries don't count towards the mean: levels 0.2, 0 and 0.4 give 0.3, not 0.2.
  for (double level : levels) {
    if (level > 0) {
      sum += level;
      ++count;
    }
  }
  const double mean = count == 0 ? 0.0 : sum / static_cast<double>(count);
  // The growth factor stays between 1 and 1.5.
  const float g = 1.0f + static_cast<float>(std::min(std::max(mean, 0.0), 0.5));
  auto pulse = [](AnimationType type) {
    return Transition{
        .animation_type = std::move(type),
        .duration = 200,
        .easing = easing::EaseInOut{},
        .last_progress = 0,
        .direction = AnimationDirection::Forwards,
    };
  };
  const std::string id(node_id);
  // All three run together on one node. With g 1.3, width 100 and scale_x 1, the x offset is (1 -
  // 1.3) * 100 / 2 = -15, half of the added width, which keeps the growth centred.
  return {
      {id, pulse(animation::Scale{{1, 1}, {g, g}})},
      {id, pulse(animation::Translate{{0, 0},
                                      {(graphics.scale_x - g) * width / 2,
                                       (graphics.scale_y - g) * height / 2}})},
      {id, pulse(animation::CornerRadius{{0.2f, 0.2f, 0.2f, 0.2f},
                                         {0.2f * g, 0.2f * g, 0.2f * g, 0.2f * g}})},
  };
}

}  // namespace shared_lib::studio
