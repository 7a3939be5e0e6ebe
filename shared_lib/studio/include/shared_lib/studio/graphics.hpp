// Placement and look of a graphics node: position, scale, crop, border, effects and the
// transitions the compositor plays. Plain values; no thread affinity.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace shared_lib::studio {

using Rgb = std::array<float, 3>;   // components 0 to 1
using Rgba = std::array<float, 4>;  // components 0 to 1

struct AnimationXY {
  float x = 0;
  float y = 0;
  bool operator==(const AnimationXY&) const = default;
};

// Kinds of node animation, in tag order.
namespace animation {
struct Fade {
  bool operator==(const Fade&) const = default;
};
struct Translate {
  AnimationXY start;
  AnimationXY end;
  bool operator==(const Translate&) const = default;
};
struct Scale {
  AnimationXY start;
  AnimationXY end;
  bool operator==(const Scale&) const = default;
};
struct CornerRadius {
  std::array<float, 4> start{};
  std::array<float, 4> end{};
  bool operator==(const CornerRadius&) const = default;
};
struct InfiniteScroll {
  float x = 0;
  float y = 0;
  bool operator==(const InfiniteScroll&) const = default;
};
}  // namespace animation
using AnimationType = std::variant<animation::Fade, animation::Translate, animation::Scale,
                                   animation::CornerRadius, animation::InfiniteScroll>;

namespace easing {
struct Linear {
  bool operator==(const Linear&) const = default;
};
struct Ease {
  bool operator==(const Ease&) const = default;
};
struct EaseIn {
  bool operator==(const EaseIn&) const = default;
};
struct EaseOut {
  bool operator==(const EaseOut&) const = default;
};
struct EaseInOut {
  bool operator==(const EaseInOut&) const = default;
};
struct Spring {
  float bounce = 0;
  bool operator==(const Spring&) const = default;
};
}  // namespace easing
using Easing = std::variant<easing::Linear, easing::Ease, easing::EaseIn, easing::EaseOut,
                            easing::EaseInOut, easing::Spring>;

enum class AnimationDirection : std::uint8_t { Forwards, Backwards };

struct Transition {
  AnimationType animation_type = animation::Fade{};
  std::uint64_t duration = 0;  // milliseconds
  Easing easing = easing::Linear{};
  float last_progress = 0;  // 0 to 1; in memory only
  AnimationDirection direction = AnimationDirection::Forwards;
  bool operator==(const Transition&) const = default;
};

// How a source fills its node, in tag order.
namespace crop {
struct Fit {
  bool operator==(const Fit&) const = default;
};
struct Fill {
  bool operator==(const Fill&) const = default;
};
struct UserCrop {
  float left = 0;
  float right = 0;
  float top = 0;
  float bottom = 0;
  bool operator==(const UserCrop&) const = default;
};
// Fractions of the source size.
struct Rect {
  float x = 0;
  float y = 0;
  float width = 1;
  float height = 1;
  bool operator==(const Rect&) const = default;
};
struct Stretch {
  bool operator==(const Stretch&) const = default;
};
}  // namespace crop
using Crop = std::variant<crop::Fit, crop::Fill, crop::UserCrop, crop::Rect, crop::Stretch>;
using RectCrop = crop::Rect;

struct GraphicsNodeBorder {
  std::uint32_t width = 0;
  Rgb color{};
  bool operator==(const GraphicsNodeBorder&) const = default;
};

struct CornerRadius {
  float top_left = 0;
  float top_right = 0;
  float bottom_right = 0;
  float bottom_left = 0;
  bool operator==(const CornerRadius&) const = default;
};

struct BlurEffect {
  float radius = 0;
  bool active = false;
  bool operator==(const BlurEffect&) const = default;
};
using GraphicsEffect = std::variant<BlurEffect>;

enum class Overflow : std::uint8_t { Visible, Hidden };

struct GraphicsNodeData {
  float x = 0;
  float y = 0;
  float rotation = 0;  // degrees, about the node's centre
  float scale_x = 1;
  float scale_y = 1;
  bool lock_aspect_ratio = false;
  std::optional<GraphicsNodeBorder> border;
  float alpha = 1;
  std::optional<CornerRadius> corner_radius;
  Transition show_transition;
  Transition hide_transition;
  Crop crop = crop::Stretch{};
  std::vector<GraphicsEffect> effects;
  Overflow overflow = Overflow::Visible;
  bool operator==(const GraphicsNodeData&) const = default;
};

// One animation for the compositor to play on one node.
struct NodeTransition {
  std::string node_id;
  Transition transition;
  bool operator==(const NodeTransition&) const = default;
};

}  // namespace shared_lib::studio
