// The render list: a depth-first walk over the nodes under one source in drawing order, each
// entry carrying its world transform, opacity, crop, border, corner radius and clipping already
// combined with its ancestors, with layout slots, camera labels and running transitions applied.
// Thread-safety: a walk belongs to one caller and borrows the graph, which the caller holds under
// the document's read lock for the walk's whole life.
#pragma once

#include "shared_lib/studio/studio_state.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <memory>
#include <tuple>
#include <unordered_set>
#include <vector>

namespace graphics_engine {

namespace studio = shared_lib::studio;

using Corner = std::array<float, 2>;
using Quad = std::array<Corner, 4>;

// (−MAX, −MAX), (−MAX, +MAX), (+MAX, +MAX), (+MAX, −MAX).
Quad infinite_quad();

// A running transition of one node and kind, with the start and end values of the first one
// stored for that kind.
struct KindTransition {
  std::uint32_t kind = 0;
  std::array<float, 8> base_values{};
  studio::Transition transition;
};
// node id → transition kind → transition.
using KindTransitions = std::map<std::string, std::map<std::uint32_t, KindTransition>>;

std::uint32_t transition_kind(const studio::Transition& transition);
// The eased value at `progress` (the spring's −α at 0 is kept).
float eased_value(const studio::Easing& easing, float progress);

struct RenderNodeState {
  std::uint32_t border_enabled = 0;
  std::uint32_t border_width = 0;
  std::array<float, 3> border_color{};
  std::uint32_t corner_radius_enabled = 0;
  std::array<float, 4> corner_radius{};  // already divided by 1080
  std::uint32_t bounds_valid = 0;
  Quad bounds{};
  studio::Crop crop = studio::crop::Stretch{};
  float alpha = 1;
  Quad clip_quad = infinite_quad();
  bool in_transition = false;
  bool is_avatar_background = false;
  bool hides_overflow = false;
  bool clipped = false;
  float x = 0, y = 0, rotation = 0, scale_x = 1, scale_y = 1;
  std::array<float, 2> size{};
  studio::graph::Mat4 transform = studio::graph::kIdentity;

  // The walks' start: no border, radius or bounds, crop stretch, infinite clip, `transform`.
  static RenderNodeState start(const studio::graph::Mat4& transform);
  // scale(width / 1920, height / 1080, 1): the reference space onto a target.
  static RenderNodeState for_target(std::uint32_t width, std::uint32_t height);
};

enum class RenderEntryKind : std::uint8_t { Descend = 0, Hidden = 1, Leaf = 2 };

struct RenderEntry {
  std::string path;
  const studio::Node* node = nullptr;
  const studio::Source* source = nullptr;
  RenderNodeState state;
  RenderEntryKind kind = RenderEntryKind::Descend;
  // Source ids from the root down to this node's parent: a child whose source is among them
  // closes a cycle and is passed over.
  std::shared_ptr<const std::unordered_set<std::string>> ancestors;
};

// Applies one running transition to a node's state.
void apply_transition(const studio::Transition& transition, const studio::Source& source, RenderNodeState& state);

class RenderWalk {
 public:
  // Expands the root (not itself an entry). Without a start state the root's state is the
  // identity start.
  RenderWalk(const studio::StudioState& studio, const std::string& root_source_id,
             std::optional<RenderNodeState> start, const KindTransitions* transitions,
             std::optional<studio::Theme> theme);
  // A walk whose queue holds one entry (drawn first, then its descendants).
  RenderWalk(const studio::StudioState& studio, RenderEntry first, const KindTransitions* transitions,
             std::optional<studio::Theme> theme);

  // The next entry in depth-first pre-order: hidden entries are dropped, descending ones
  // expanded first.
  std::optional<RenderEntry> next();

 private:
  void expand(const std::string& source_id, const RenderNodeState& parent, const std::string& parent_path,
              const std::shared_ptr<const std::unordered_set<std::string>>& ancestors);

  const studio::SourceGraph* graph_;
  std::deque<RenderEntry> queue_;
  const KindTransitions* transitions_;
  std::optional<studio::Theme> theme_;
  std::map<std::string, std::tuple<studio::graph::LayoutSlots, std::uint32_t, std::uint32_t>> slot_table_;
  bool cycle_reported_ = false;
};

// The scene sources a walk of `scene_id`'s subtree meets, in walk order.
std::vector<std::string> nested_scene_ids(const studio::StudioState& studio, const std::string& scene_id);

}  // namespace graphics_engine
