// JSON forms of a graphics node's records: placement, border, corner radius, crop, effects and
// the show and hide transitions. One description per record drives the text writer (keys in
// declaration order), the value writer (keys sorted) and both readers.
#pragma once

#include "platform/json/json.hpp"
#include "shared_lib/studio/graphics.hpp"

namespace shared_lib::studio {

constexpr auto json_description(platform::json::type_tag<AnimationXY>) {
  using namespace platform::json::describe;
  return record<AnimationXY>("AnimationXY", field("x", &AnimationXY::x),
                             field("y", &AnimationXY::y));
}

namespace animation {

constexpr auto json_description(platform::json::type_tag<Translate>) {
  using namespace platform::json::describe;
  return record<Translate>("Translate", field("start", &Translate::start),
                           field("end", &Translate::end));
}
constexpr auto json_description(platform::json::type_tag<Scale>) {
  using namespace platform::json::describe;
  return record<Scale>("Scale", field("start", &Scale::start), field("end", &Scale::end));
}
constexpr auto json_description(platform::json::type_tag<CornerRadius>) {
  using namespace platform::json::describe;
  return record<CornerRadius>("CornerRadius", field("start", &CornerRadius::start),
                              field("end", &CornerRadius::end));
}
constexpr auto json_description(platform::json::type_tag<InfiniteScroll>) {
  using namespace platform::json::describe;
  return record<InfiniteScroll>("InfiniteScroll", field("x", &InfiniteScroll::x),
                                field("y", &InfiniteScroll::y));
}

// AnimationType: {"type":"fade"}, {"type":"translate","start":..,"end":..}, ...
constexpr auto json_description(platform::json::type_tag<AnimationType>) {
  using namespace platform::json::describe;
  return internally_tagged<AnimationType>(
      "AnimationType", "type", unit("fade", "Fade"), struct_variant("translate", "Translate"),
      struct_variant("scale", "Scale"), struct_variant("cornerRadius", "CornerRadius"),
      struct_variant("infiniteScroll", "InfiniteScroll"));
}

}  // namespace animation

namespace easing {

constexpr auto json_description(platform::json::type_tag<Spring>) {
  using namespace platform::json::describe;
  return record<Spring>("Spring", field("bounce", &Spring::bounce));
}

constexpr auto json_description(platform::json::type_tag<Easing>) {
  using namespace platform::json::describe;
  return internally_tagged<Easing>("Easing", "type", unit("linear", "Linear"),
                                   unit("ease", "Ease"), unit("easeIn", "EaseIn"),
                                   unit("easeOut", "EaseOut"), unit("easeInOut", "EaseInOut"),
                                   struct_variant("spring", "Spring"));
}

}  // namespace easing

constexpr auto json_description(platform::json::type_tag<AnimationDirection>) {
  using namespace platform::json::describe;
  return enumeration<AnimationDirection>(
      "AnimationDirection", value(AnimationDirection::Forwards, "forwards", "Forwards"),
      value(AnimationDirection::Backwards, "backwards", "Backwards"));
}

// `last_progress` is the compositor's running state: never written, 0 after reading.
constexpr auto json_description(platform::json::type_tag<Transition>) {
  using namespace platform::json::describe;
  return record<Transition>("Transition", field("animationType", &Transition::animation_type),
                            field("duration", &Transition::duration),
                            field("easing", &Transition::easing),
                            field("lastProgress", &Transition::last_progress).skip(),
                            field("direction", &Transition::direction));
}

namespace crop {

constexpr auto json_description(platform::json::type_tag<UserCrop>) {
  using namespace platform::json::describe;
  return record<UserCrop>("UserCrop", field("left", &UserCrop::left),
                          field("right", &UserCrop::right), field("top", &UserCrop::top),
                          field("bottom", &UserCrop::bottom));
}
constexpr auto json_description(platform::json::type_tag<Rect>) {
  using namespace platform::json::describe;
  return record<Rect>("RectCrop", field("x", &Rect::x), field("y", &Rect::y),
                      field("width", &Rect::width), field("height", &Rect::height));
}

// Crop: the data of userCrop and rect stands beside the tag.
constexpr auto json_description(platform::json::type_tag<Crop>) {
  using namespace platform::json::describe;
  return internally_tagged<Crop>("Crop", "type", unit("fit", "Fit"), unit("fill", "Fill"),
                                 newtype("userCrop", "UserCrop"), newtype("rect", "Rect"),
                                 unit("stretch", "Stretch"));
}

}  // namespace crop

constexpr auto json_description(platform::json::type_tag<GraphicsNodeBorder>) {
  using namespace platform::json::describe;
  return record<GraphicsNodeBorder>("GraphicsNodeBorder",
                                    field("width", &GraphicsNodeBorder::width),
                                    field("color", &GraphicsNodeBorder::color));
}

constexpr auto json_description(platform::json::type_tag<CornerRadius>) {
  using namespace platform::json::describe;
  return record<CornerRadius>("CornerRadius", field("topLeft", &CornerRadius::top_left),
                              field("topRight", &CornerRadius::top_right),
                              field("bottomRight", &CornerRadius::bottom_right),
                              field("bottomLeft", &CornerRadius::bottom_left));
}

// A blur without "active" is active.
constexpr auto json_description(platform::json::type_tag<BlurEffect>) {
  using namespace platform::json::describe;
  return record<BlurEffect>("BlurEffect", field("radius", &BlurEffect::radius),
                            field("active", &BlurEffect::active).defaulted(+[] { return true; }));
}

constexpr auto json_description(platform::json::type_tag<GraphicsEffect>) {
  using namespace platform::json::describe;
  return internally_tagged<GraphicsEffect>("GraphicsEffect", "type", newtype("blur", "Blur"));
}

constexpr auto json_description(platform::json::type_tag<Overflow>) {
  using namespace platform::json::describe;
  return enumeration<Overflow>("Overflow", value(Overflow::Visible, "visible", "Visible"),
                               value(Overflow::Hidden, "hidden", "Hidden"));
}

constexpr auto json_description(platform::json::type_tag<GraphicsNodeData>) {
  using namespace platform::json::describe;
  using G = GraphicsNodeData;
  return record<G>("GraphicsNodeData", field("x", &G::x), field("y", &G::y),
                   field("rotation", &G::rotation), field("scaleX", &G::scale_x),
                   field("scaleY", &G::scale_y), field("lockAspectRatio", &G::lock_aspect_ratio),
                   field("border", &G::border), field("alpha", &G::alpha),
                   field("cornerRadius", &G::corner_radius),
                   field("showTransition", &G::show_transition),
                   field("hideTransition", &G::hide_transition), field("crop", &G::crop),
                   field("effects", &G::effects), field("overflow", &G::overflow));
}

}  // namespace shared_lib::studio
