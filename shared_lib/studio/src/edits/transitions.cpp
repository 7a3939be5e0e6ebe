// Layout and scene snapshots, the transitions from a layout snapshot to the current
// arrangement, and the two edits that rearrange the active layout.
#include "internal.hpp"

#include "platform/log/log.hpp"

namespace shared_lib::studio {
namespace {

using edits::detail::no_node;
using edits::detail::no_source;
using errors::GraphError;

// Keeps a walk on the direct children: no source is entered.
WalkDecision leaf(const GraphEntry&) { return WalkDecision::Leaf; }

// Calls `visit(node, placement)` for every child of the active scene's layout that the layout
// places, in walk order, with the placement its slot gives it.
template <class Visit>
void for_each_laid_out_child(const StudioState& state, Visit&& visit) {
  // A scene without a layout yields no visits, so snapshots and transitions built on this come out
  // empty.
  const LayoutSource* layout = state.graph.find_layout(state.settings.active_scene_id);
  if (layout == nullptr) return;
  // Hands out slots one after another, so `next` must be called once for each shown child and in
  // walk order.
  graph::LayoutSlots slots =
      graph::layout_slots(layout->id, layout->name, layout->width, layout->height, state.graph);
  const auto layout_width = static_cast<float>(layout->width);
  const auto layout_height = static_cast<float>(layout->height);
  auto walk = GraphIter::children_of(state.graph, layout->id, std::nullopt, leaf);
  while (auto entry = walk.next()) {
    const Node& node = *entry->node;
    // Skipped before a slot is requested, so a hidden child takes no slot and the later ones move
    // up.
    if (!node.active || !node.graphics) continue;
    auto slot = slots.next(*entry->source);
    if (!slot) continue;
    // A child without a size cannot be scaled into its slot: it keeps the slot (so the
    // children after it get the same slots as on screen) but is left out of the comparison.
    auto size = edits::detail::size_of(*entry->source);
    // Zero is refused because the size is a divisor below.
    if (!size || size->first == 0 || size->second == 0) continue;
    const auto& rect = slot->rect;
    // Slot rects are fractions of the layout. In a 1280 wide layout, a rect with x 0.5 and width
    // 0.5 gives x = 640, and a source 1920 wide gets scale_x = 640 / 1920, about 0.33.
    visit(node, NodePlacement{
                    .x = rect.x * layout_width,
                    .y = rect.y * layout_height,
                    .scale_x = rect.width * layout_width / size->first,
                    .scale_y = rect.height * layout_height / size->second,
                    .active = true,
                });
  }
}

// Since the animation runs backwards, it starts at its end value, the old placement, and finishes
// at its start value, which leaves the node where the graph now has it.
Transition move_from(AnimationType type) {
  return Transition{
      .animation_type = std::move(type),
      .duration = 500,
      .easing = easing::EaseInOut{},
      .last_progress = 0,
      .direction = AnimationDirection::Backwards,
  };
}

// The slide and the scaling that carry a node from its old placement to its new one, played
// backwards; a component that is not a number counts as a change.
void append_moves(std::vector<NodeTransition>& out, const std::string& node_id,
                  const NodePlacement& before, float x, float y, float scale_x, float scale_y) {
  // The offset leads from the new place to the old one. A node that went from x = 100 to x = 300
  // gets dx = -200: it is drawn at 100 first and slides to 300.
  const float dx = before.x - x;
  const float dy = before.y - y;
  if (!(dx == 0 && dy == 0)) {
    out.push_back({node_id, move_from(animation::Translate{{0, 0}, {dx, dy}})});
  }
  // The scale is relative to the new one: going from 0.5 to 1 gives 0.5, so the node starts at
  // half its new size and grows to 1.
  const float qx = before.scale_x / scale_x;
  const float qy = before.scale_y / scale_y;
  if (!(qx == 1 && qy == 1)) {
    out.push_back({node_id, move_from(animation::Scale{{1, 1}, {qx, qy}})});
  }
}

// The node must have graphics: the optional is dereferenced without a check, so callers test it
// first.
NodePlacement placement_of(const Node& node) {
  const GraphicsNodeData& g = *node.graphics;
  return NodePlacement{g.x, g.y, g.scale_x, g.scale_y, node.active};
}

Transition scene_fade(std::uint64_t duration, AnimationDirection direction) {
  return Transition{
      .animation_type = animation::Fade{},
      .duration = duration,
      .easing = easing::Linear{},
      .last_progress = 0,
      .direction = direction,
  };
}

}  // namespace

// Must be taken before an edit, then passed to `layout_transitions` after it. Entries are keyed by
// node id, which works because the same nodes are still there after a layout edit.
PlacementMap StudioState::layout_snapshot() const {
  PlacementMap snapshot;
  for_each_laid_out_child(*this, [&](const Node& node, const NodePlacement& placement) {
    snapshot.insert_or_assign(node.id, placement);
  });
  return snapshot;
}

// Walks the layout as it is now, so a node that has left it gets no entry here. `set_node_active`
// adds the one for the node it switches.
std::vector<NodeTransition> StudioState::layout_transitions(const PlacementMap& snapshot) const {
  std::vector<NodeTransition> out;
  for_each_laid_out_child(*this, [&](const Node& node, const NodePlacement& now) {
    auto before = snapshot.find(node.id);
    if (before == snapshot.end()) {
      // The node had no place before, so there is nothing to slide from and its own show
      // transition is used.
      out.push_back({node.id, node.graphics->show_transition});
      return;
    }
    append_moves(out, node.id, before->second, now.x, now.y, now.scale_x, now.scale_y);
  });
  return out;
}

// Keyed by source id, unlike the layout snapshot: two scenes show the same source through
// different nodes, and the source is what links them. Any scene transition other than Move needs
// no placements and gets an empty map.
PlacementMap StudioState::scene_snapshot() const {
  PlacementMap snapshot;
  if (settings.scene_transition != SceneTransition::Move) return snapshot;
  // Overlays are held back until the walk ends, so they do not affect the check for sources
  // already recorded.
  std::vector<std::pair<std::string, NodePlacement>> overlays;
  auto walk = GraphIter::children_of(graph, settings.active_scene_id, std::nullopt, leaf);
  while (auto entry = walk.next()) {
    const Node& node = *entry->node;
    if (!node.active || !node.graphics) continue;
    // When a scene shows a source more than once, the first node in walk order supplies the
    // placement.
    if (snapshot.contains(node.source_id)) continue;
    snapshot.insert_or_assign(node.source_id, placement_of(node));

    const auto* devices = entry->source->get_if<DevicesSource>();
    if (devices == nullptr) continue;
    // The camera's display name and headline slide with it.
    const std::string name_id = std::string(graph::kDisplayNamePrefix) + devices->client_id;
    const std::string headline_id = std::string(graph::kHeadlinePrefix) + devices->client_id;
    std::optional<std::string> name_node, headline_node;
    for (const auto& child_id : graph.child_node_ids(devices->id)) {
      const Node* child = graph.get_node(child_id);
      if (child == nullptr) continue;
      if (!name_node && child->source_id == name_id) name_node = child_id;
      if (!headline_node && child->source_id == headline_id) headline_node = child_id;
    }
    std::vector<std::pair<std::string, NodePlacement>> found;
    // The overlays of one camera are recorded together or not at all: if either lookup fails, what
    // was found for this camera is dropped and the walk goes on.
    bool failed = false;
    for (const auto* overlay_node : {&headline_node, &name_node}) {
      if (!*overlay_node) continue;
      const Node* overlay = graph.get_node(**overlay_node);
      if (overlay == nullptr) {
        (void)no_node(**overlay_node);
        failed = true;
        break;
      }
      const Source* source = graph.get_source(overlay->source_id);
      if (source == nullptr) {
        (void)no_source(overlay->source_id);
        failed = true;
        break;
      }
      // An overlay without a placement has nothing to record.
      if (!overlay->graphics) continue;
      found.emplace_back(source->id(), placement_of(*overlay));
    }
    if (!failed) {
      for (auto& record : found) overlays.push_back(std::move(record));
    }
  }
  // Written last, so an overlay's placement replaces one recorded for the same source as a direct
  // child.
  for (auto& [id, placement] : overlays) snapshot.insert_or_assign(std::move(id), placement);
  return snapshot;
}

Result<std::vector<NodeTransition>, GraphError> StudioState::set_node_active(std::string_view id,
                                                                             std::string key,
                                                                             bool active) {
  // Taken before the change, since it is the only record of where the other children were.
  PlacementMap snapshot = layout_snapshot();
  auto own = graph.set_node_active(id, std::move(key), active);
  if (!own) return std::move(own).error();
  std::vector<NodeTransition> transitions = layout_transitions(snapshot);
  // The neighbours' moves come first and the node's own transition, if there is one, goes last.
  if (*own) transitions.push_back(std::move(**own));
  return transitions;
}

Result<std::vector<NodeTransition>, GraphError> StudioState::set_layout(std::string_view source_id,
                                                                        std::string key,
                                                                        LayoutName layout_name) {
  // The comparison covers the active scene's layout, whichever layout `source_id` names.
  PlacementMap snapshot = layout_snapshot();
  auto previous = graph.set_layout_name(source_id, std::move(key), layout_name);
  if (!previous) return std::move(previous).error();
  return layout_transitions(snapshot);
}

// Expects `active_scene_id` to hold the new scene already, while `snapshot` describes the previous
// one. The state itself is not changed.
SceneActivation StudioState::activate_scene(std::string_view previous_scene_id,
                                            const PlacementMap& snapshot) const {
  SceneActivation out;
  const std::string& active = settings.active_scene_id;
  if (previous_scene_id == active) return out;
  // Other modes still send the two fades, but with a duration of 1 against 500, so the switch is
  // practically immediate.
  const std::uint64_t duration = settings.scene_transition == SceneTransition::Fade ? 500 : 1;
  // The scene being left plays the fade forwards and the one being entered plays it backwards,
  // over the same duration.
  out.scene_transitions.push_back(
      {std::string(previous_scene_id), scene_fade(duration, AnimationDirection::Forwards)});
  out.scene_transitions.push_back({active, scene_fade(duration, AnimationDirection::Backwards)});
  if (settings.scene_transition != SceneTransition::Move || snapshot.empty()) return out;

  // Cameras are entered so that their display names and avatars slide with them.
  auto walk = GraphIter::children_of(graph, active, std::nullopt, [](const GraphEntry& e) {
    return e.source->is<DevicesSource>() ? WalkDecision::Enter : WalkDecision::Leaf;
  });
  while (auto entry = walk.next()) {
    const Node& node = *entry->node;
    if (!node.active || !node.graphics) continue;
    auto before = snapshot.find(node.source_id);
    // A source the previous scene did not show has no start point and appears with its scene.
    if (before == snapshot.end()) continue;
    const GraphicsNodeData& g = *node.graphics;
    append_moves(out.node_transitions, node.id, before->second, g.x, g.y, g.scale_x, g.scale_y);
  }
  return out;
}

Result<SceneSwitch, GraphError> StudioState::set_active_scene(std::string_view id) {
  // Checked first, so an unknown id leaves the settings untouched.
  auto scene = graph.scene_or_err(id);
  if (!scene) return std::move(scene).error();
  // Has to precede the exchange below, because the snapshot reads `active_scene_id` to know which
  // scene to record.
  PlacementMap snapshot = scene_snapshot();
  std::string previous = std::exchange(settings.active_scene_id, std::string(id));
  SceneActivation activation = activate_scene(previous, snapshot);
  return SceneSwitch{std::move(previous), std::move(activation.scene_transitions),
                     std::move(activation.node_transitions)};
}

}  // namespace shared_lib::studio
