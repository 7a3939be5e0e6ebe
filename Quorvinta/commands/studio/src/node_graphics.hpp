// The placement every derived node starts from: no effects, 500 ms fades, no border or corner
// radius, stretched, at the origin, unscaled, opaque, aspect ratio locked, overflow visible.
#pragma once

#include "shared_lib/studio/graphics.hpp"

namespace Quorvinta::commands::studio::detail {

inline shared_lib::studio::GraphicsNodeData new_node_graphics(float x = 0, float y = 0) {
  namespace sl = shared_lib::studio;
  sl::GraphicsNodeData g;
  g.x = x;
  g.y = y;
  g.lock_aspect_ratio = true;
  g.show_transition = {sl::animation::Fade{}, 500, sl::easing::Linear{}, 0, sl::AnimationDirection::Backwards};
  g.hide_transition = {sl::animation::Fade{}, 500, sl::easing::Linear{}, 0, sl::AnimationDirection::Forwards};
  g.crop = sl::crop::Stretch{};
  g.overflow = sl::Overflow::Visible;
  return g;
}

}  // namespace Quorvinta::commands::studio::detail
