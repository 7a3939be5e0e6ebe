// Placement and look of a graphics node: position, scale, crop, border, effects and the
// transitions the compositor plays. Plain values; no thread affinity.
#pragma once

#include "platform/json/json.hpp"
#include "shared_lib/utils/debug_described.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace shared_lib::studio {

using Rgb = std::array<float, 3>;   // components 0 to 1
using Rgba = std::array<float, 4>;  // components 0 to 1

// Equality compares the floats exactly, with no tolerance: 0.1f + 0.2f need not equal 0.3f, and a
// pair holding NaN is unequal even to itself. Every record below that contains floats inherits
// this through its defaulted operator==.
struct AnimationXY {
  float x = 0;
  float y = 0;
  bool operator==(const AnimationXY&) const = default;
};

// Kinds of node animation, in tag order.
namespace animation {
// Carries no data, so the alternative held by the variant is the whole message. As the first
// alternative of AnimationType it is also what a default-constructed AnimationType holds.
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
// Another type than the CornerRadius of the enclosing namespace: this one holds the four radii at
// both ends of the animation as plain arrays. Inside `animation` the bare name means this struct,
// outside it the record with the four named corners.
struct CornerRadius {
  std::array<float, 4> start{};
  std::array<float, 4> end{};
  bool operator==(const CornerRadius&) const = default;
};
// Unlike the other animations with data, it has no start and end pair, just one value per axis,
// both 0 by default.
struct InfiniteScroll {
  float x = 0;
  float y = 0;
  bool operator==(const InfiniteScroll&) const = default;
};
}  // namespace animation
using AnimationType = std::variant<animation::Fade, animation::Translate, animation::Scale,
                                   animation::CornerRadius, animation::InfiniteScroll>;

namespace easing {
// The easings without fields are separate empty types, so that the variant can tell them apart.
// Two Easing values are equal when they hold the same alternative and, for Spring, the same
// bounce: Linear never equals Ease, though both are empty.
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

// Animation and easing are chosen independently, so any kind of movement can be paired with any
// curve. A default-constructed value is a linear fade of 0 milliseconds, played forwards.
struct Transition {
  AnimationType animation_type = animation::Fade{};
  std::uint64_t duration = 0;  // milliseconds
  Easing easing = easing::Linear{};
  // Takes part in operator==, although it is left out of the JSON form. A transition at 0.5 is
  // therefore unequal to the same transition written and read back, which starts again at 0.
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
  // The defaults cover the whole source. With x = 0.25 and width = 0.5 the rectangle spans the
  // middle half, from 0.25 to 0.75 of the source width, whatever its size in pixels.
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
  // False for a blur built in C++, but true for one read from JSON without the key, so code that
  // creates a blur has to set it explicitly.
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
  // An empty optional means no border at all, which operator== keeps distinct from a border
  // present with width 0. The same holds for `corner_radius` and a record of four zeros.
  std::optional<GraphicsNodeBorder> border;
  float alpha = 1;
  std::optional<CornerRadius> corner_radius;
  Transition show_transition;
  Transition hide_transition;
  // A node starts as Stretch, whereas a bare `Crop{}` holds Fit, the first alternative; dropping
  // this initializer would change the default. The name before `::` is looked up among namespaces
  // and types, so the member called `crop` does not hide the namespace `crop` here.
  Crop crop = crop::Stretch{};
  std::vector<GraphicsEffect> effects;
  Overflow overflow = Overflow::Visible;
  bool operator==(const GraphicsNodeData&) const = default;
};

// One animation for the compositor to play on one node.
struct NodeTransition {
  // The record owns its copy of the id and holds no pointer to the node, so it stays valid when
  // the graph changes. The node may be gone by the time the id is looked up.
  std::string node_id;
  Transition transition;
  bool operator==(const NodeTransition&) const = default;
};

}  // namespace shared_lib::studio

// ---- JSON forms ----------------------------------------------------------------------------------
// JSON forms of a graphics node's records: placement, border, corner radius, crop, effects and
// the show and hide transitions. One description per record drives the text writer (keys in
// declaration order), the value writer (keys sorted) and both readers.

namespace shared_lib::studio {

namespace animation {

namespace json_forms {
using namespace platform::json::describe;

// Argument-dependent lookup on type_tag<Translate> searches the namespace of Translate, and
// ignores using-directives there. That is why a using-declaration lifts the descriptions out of
// `json_forms`, while the helper names (`record`, `field`, `unit`) stay inside it.
constexpr auto json_description(platform::json::type_tag<Translate>) {
  return record<Translate>("Translate", field("start", &Translate::start),
                           field("end", &Translate::end));
}

constexpr auto json_description(platform::json::type_tag<Scale>) {
  return record<Scale>("Scale", field("start", &Scale::start), field("end", &Scale::end));
}

constexpr auto json_description(platform::json::type_tag<CornerRadius>) {
  return record<CornerRadius>("CornerRadius", field("start", &CornerRadius::start),
                              field("end", &CornerRadius::end));
}

constexpr auto json_description(platform::json::type_tag<InfiniteScroll>) {
  return record<InfiniteScroll>("InfiniteScroll", field("x", &InfiniteScroll::x),
                                field("y", &InfiniteScroll::y));
}

// AnimationType: {"type":"fade"}, {"type":"translate","start":..,"end":..}, ...
constexpr auto json_description(platform::json::type_tag<AnimationType>) {
  // The names pair with the alternatives of AnimationType by position, so both lists must keep the
  // same order and length; a new animation goes at the same place in each. The description lives
  // in `animation` because the variant's associated namespaces come from its alternatives, and
  // `shared_lib::studio` is not among them.
  return internally_tagged<AnimationType>(
      "AnimationType", "type", unit("fade"), struct_variant("translate"), struct_variant("scale"),
      struct_variant("cornerRadius"), struct_variant("infiniteScroll"));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace animation

namespace easing {

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<Spring>) {
  return record<Spring>("Spring", field("bounce", &Spring::bounce));
}

constexpr auto json_description(platform::json::type_tag<Easing>) {
  // Listed in the order of the alternatives of Easing. An easing without fields is written as its
  // tag alone, {"type":"easeIn"}, and a spring as {"type":"spring","bounce":0.5}.
  return internally_tagged<Easing>("Easing", "type", unit("linear"), unit("ease"), unit("easeIn"),
                                   unit("easeOut"), unit("easeInOut"), struct_variant("spring"));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace easing

namespace crop {

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<UserCrop>) {
  return record<UserCrop>("UserCrop", field("left", &UserCrop::left),
                          field("right", &UserCrop::right), field("top", &UserCrop::top),
                          field("bottom", &UserCrop::bottom));
}

constexpr auto json_description(platform::json::type_tag<Rect>) {
  // The record is named after the alias RectCrop, but the tag that selects it inside a Crop is
  // "rect".
  return record<Rect>("RectCrop", field("x", &Rect::x), field("y", &Rect::y),
                      field("width", &Rect::width), field("height", &Rect::height));
}

// Crop: the data of userCrop and rect stands beside the tag.
constexpr auto json_description(platform::json::type_tag<Crop>) {
  // Same order as the alternatives of Crop. A centred half-width rectangle becomes
  // {"type":"rect","x":0.25,"y":0,"width":0.5,"height":1}, so no field of UserCrop or Rect may use
  // the key "type".
  return internally_tagged<Crop>("Crop", "type", unit("fit"), unit("fill"), newtype("userCrop"),
                                 newtype("rect"), unit("stretch"));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace crop

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<AnimationXY>) {
  return record<AnimationXY>("AnimationXY", field("x", &AnimationXY::x),
                             field("y", &AnimationXY::y));
}

constexpr auto json_description(platform::json::type_tag<AnimationDirection>) {
  // Documents carry these texts, not the enumerators' numbers, so renaming a text breaks stored
  // documents while renaming an enumerator does not.
  return enumeration<AnimationDirection>("AnimationDirection",
                                         value(AnimationDirection::Forwards, "forwards"),
                                         value(AnimationDirection::Backwards, "backwards"));
}

// `last_progress` is the compositor's running state: never written, 0 after reading.
constexpr auto json_description(platform::json::type_tag<Transition>) {
  // The order of these fields is the key order of the text form:
  // {"animationType":{"type":"fade"},"duration":300,"easing":{"type":"linear"},"direction":"forwards"}.
  return record<Transition>("Transition", field("animationType", &Transition::animation_type),
                            field("duration", &Transition::duration),
                            field("easing", &Transition::easing),
                            field("lastProgress", &Transition::last_progress).skip(),
                            field("direction", &Transition::direction));
}

constexpr auto json_description(platform::json::type_tag<GraphicsNodeBorder>) {
  return record<GraphicsNodeBorder>("GraphicsNodeBorder",
                                    field("width", &GraphicsNodeBorder::width),
                                    field("color", &GraphicsNodeBorder::color));
}

constexpr auto json_description(platform::json::type_tag<CornerRadius>) {
  return record<CornerRadius>("CornerRadius", field("topLeft", &CornerRadius::top_left),
                              field("topRight", &CornerRadius::top_right),
                              field("bottomRight", &CornerRadius::bottom_right),
                              field("bottomLeft", &CornerRadius::bottom_left));
}

// A blur without "active" is active.
constexpr auto json_description(platform::json::type_tag<BlurEffect>) {
  // The unary plus turns the captureless lambda into a plain function pointer, which is called for
  // the default when the key is absent.
  return record<BlurEffect>("BlurEffect", field("radius", &BlurEffect::radius),
                            field("active", &BlurEffect::active).defaulted(+[] { return true; }));
}

constexpr auto json_description(platform::json::type_tag<GraphicsEffect>) {
  // A variant with a single alternative still writes its tag,
  // {"type":"blur","radius":4,"active":true}, so further effects can join the list without
  // changing the form of existing ones.
  return internally_tagged<GraphicsEffect>("GraphicsEffect", "type", newtype("blur"));
}

constexpr auto json_description(platform::json::type_tag<Overflow>) {
  return enumeration<Overflow>("Overflow", value(Overflow::Visible, "visible"),
                               value(Overflow::Hidden, "hidden"));
}

constexpr auto json_description(platform::json::type_tag<GraphicsNodeData>) {
  using G = GraphicsNodeData;
  // A member added to GraphicsNodeData joins operator== by itself, but reaches JSON only when it
  // is also listed here.
  return record<G>("GraphicsNodeData", field("x", &G::x), field("y", &G::y),
                   field("rotation", &G::rotation), field("scaleX", &G::scale_x),
                   field("scaleY", &G::scale_y), field("lockAspectRatio", &G::lock_aspect_ratio),
                   field("border", &G::border), field("alpha", &G::alpha),
                   field("cornerRadius", &G::corner_radius),
                   field("showTransition", &G::show_transition),
                   field("hideTransition", &G::hide_transition), field("crop", &G::crop),
                   field("effects", &G::effects), field("overflow", &G::overflow));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace shared_lib::studio
