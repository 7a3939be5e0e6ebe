// JSON forms of the studio document: settings, theme, layout table, scene transition and the
// document itself {"banners", "clients", "graph", "settings"}.
#pragma once

#include "platform/json/json.hpp"
#include "shared_lib/studio/json/client.hpp"
#include "shared_lib/studio/json/graph.hpp"
#include "shared_lib/studio/json/source.hpp"
#include "shared_lib/studio/studio_state.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

namespace shared_lib::studio {

// ---- Theme colours -------------------------------------------------------------------------

// round(c x 255), halves away from zero, as a signed 32-bit integer: saturating at the type's
// limits, NaN giving 0. Components outside 0 to 1 are taken as they are.
std::int32_t colour_component_i32(float c);
// The same value clamped to 0..255 (NaN giving 0), for colour texts.
std::uint8_t colour_component_u8(float c);
// True when the primary colour is dark: luma 2126 R + 7152 G + 722 B (of the unclamped
// components, summed without overflow) below 1280000.
bool is_dark_colour(const Rgb& primary_color);
// The theme's derived font colour: white [1,1,1] on a dark primary colour, else black [0,0,0].
Rgb theme_font_color(const Rgb& primary_color);

// ---- Descriptions ----------------------------------------------------------------------------

constexpr auto json_description(platform::json::type_tag<ThemeVariant>) {
  using namespace platform::json::describe;
  return enumeration<ThemeVariant>("ThemeVariant",
                                   value(ThemeVariant::Bubble, "bubble", "Bubble"));
}

constexpr auto json_description(platform::json::type_tag<ThemeBorder>) {
  using namespace platform::json::describe;
  return record<ThemeBorder>("ThemeBorder", field("enabled", &ThemeBorder::enabled),
                             field("width", &ThemeBorder::width),
                             field("color", &ThemeBorder::color));
}

// "fontColor" is derived at writing time and comes first; readers skip it.
constexpr auto json_description(platform::json::type_tag<Theme>) {
  using namespace platform::json::describe;
  return record<Theme>(
      "Theme", computed("fontColor", +[](const Theme& t) { return theme_font_color(t.primary_color); }),
      field("primaryColor", &Theme::primary_color), field("variant", &Theme::variant),
      field("fontName", &Theme::font_name), field("border", &Theme::border),
      field("cornerRadius", &Theme::corner_radius), field("applyToMedia", &Theme::apply_to_media));
}

constexpr auto json_description(platform::json::type_tag<LayoutGroup>) {
  using namespace platform::json::describe;
  return enumeration<LayoutGroup>("LayoutGroup",
                                  value(LayoutGroup::SingleCam, "singleCam", "SingleCam"),
                                  value(LayoutGroup::MultiCam, "multiCam", "MultiCam"),
                                  value(LayoutGroup::Media, "media", "Media"));
}

constexpr auto json_description(platform::json::type_tag<LayoutSetting>) {
  using namespace platform::json::describe;
  return record<LayoutSetting>("LayoutSetting", field("name", &LayoutSetting::name),
                               field("group", &LayoutSetting::group),
                               field("isGroupDefault", &LayoutSetting::is_group_default));
}

// The scene transition is a field-less tagged union in JSON ({"type":"fade"}); in memory a
// plain enumeration. This is its JSON shape.
namespace scene_transition_form {
struct Cut {};
struct Fade {};
struct Move {};
using Form = std::variant<Cut, Fade, Move>;
constexpr auto json_description(platform::json::type_tag<Form>) {
  using namespace platform::json::describe;
  return internally_tagged<Form>("SceneTransition", "type", unit("cut", "Cut"),
                                 unit("fade", "Fade"), unit("move", "Move"));
}
constexpr std::string_view tag(SceneTransition t) {
  switch (t) {
    case SceneTransition::Cut: return "cut";
    case SceneTransition::Fade: return "fade";
    case SceneTransition::Move: return "move";
  }
  return "move";
}
}  // namespace scene_transition_form

constexpr auto json_description(platform::json::type_tag<StudioSettings>) {
  using namespace platform::json::describe;
  using S = StudioSettings;
  return record<S>("StudioSettings", field("activeCommentId", &S::active_comment_id),
                   field("activeSceneId", &S::active_scene_id),
                   field("displayNames", &S::display_names),
                   field("displayNameHeadlines", &S::display_name_headlines),
                   field("theme", &S::theme), field("layouts", &S::layouts),
                   field("sceneTransition", &S::scene_transition));
}

constexpr auto json_description(platform::json::type_tag<StudioState>) {
  using namespace platform::json::describe;
  using S = StudioState;
  return record<S>("StudioState", field("banners", &S::banners), field("clients", &S::clients),
                   field("graph", &S::graph), field("settings", &S::settings));
}

}  // namespace shared_lib::studio

namespace platform::json {

template <>
struct Codec<shared_lib::studio::SceneTransition> {
  using T = shared_lib::studio::SceneTransition;
  static bool read(const Input& in, T& out, Error& err) {
    shared_lib::studio::scene_transition_form::Form form;
    if (!platform::json::read(in, form, err)) return false;
    out = static_cast<T>(form.index());
    return true;
  }
  static void write(Writer& w, const T& v) {
    w.begin_object();
    w.key("type");
    w.string(shared_lib::studio::scene_transition_form::tag(v));
    w.end_object();
  }
  static Value to_value(const T& v) {
    Value::Object o;
    o.emplace("type", Value(shared_lib::studio::scene_transition_form::tag(v)));
    return Value(std::move(o));
  }
};

}  // namespace platform::json
