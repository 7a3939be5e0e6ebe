// The studio document: settings, banner library, clients and the source graph.
// Thread-safety: a plain value. The application state owns it behind an asynchronous
// read-write lock (exclusive while mutating, shared for walks, lookups and the studio event);
// nothing here locks or waits.
#pragma once

#include "platform/json/json.hpp"
#include "shared_lib/errors/application.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/studio/client.hpp"
#include "shared_lib/studio/diff.hpp"
#include "shared_lib/studio/graph.hpp"
#include "shared_lib/studio/graph/iter.hpp"
#include "shared_lib/studio/id_map.hpp"
#include "shared_lib/studio/source.hpp"
#include "shared_lib/utils/debug_described.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace shared_lib::studio {

enum class ThemeVariant : std::uint8_t { Bubble };

struct ThemeBorder {
  bool enabled = false;
  std::uint32_t width = 0;
  Rgb color{};
  bool operator==(const ThemeBorder&) const = default;
};

struct Theme {
  Rgb primary_color{};
  ThemeVariant variant = ThemeVariant::Bubble;
  std::string font_name;
  ThemeBorder border;
  std::uint32_t corner_radius = 0;
  bool apply_to_media = false;
  bool operator==(const Theme&) const = default;
};

enum class LayoutGroup : std::uint8_t { SingleCam, MultiCam, Media };

struct LayoutSetting {
  LayoutName name = LayoutName::Solo;
  LayoutGroup group = LayoutGroup::SingleCam;
  bool is_group_default = false;
  bool operator==(const LayoutSetting&) const = default;
};

enum class SceneTransition : std::uint8_t { Cut, Fade, Move };

struct StudioSettings {
  std::optional<std::string> active_comment_id;
  std::string active_scene_id;
  bool display_names = true;
  bool display_name_headlines = true;
  Theme theme;
  std::vector<LayoutSetting> layouts;
  SceneTransition scene_transition = SceneTransition::Move;

  // The settings of a new studio showing `active_scene_id`.
  static StudioSettings new_default(std::string active_scene_id);
  bool operator==(const StudioSettings&) const = default;
};

class StudioState {
 public:
  StudioSettings settings;
  IdMap<BannerSource> banners;  // the banner library
  Clients clients;
  SourceGraph graph;

  // One dynamic 1920 x 1080 scene holding a full-size "solo" layout.
  static StudioState new_default();
  // One 270 x 200 "Preview Scene" without nodes, for the compositor's preview canvases.
  static StudioState new_preview();

  // Inserts the client under `id`; returns the client it replaced.
  std::optional<Client> insert_client(std::string id, Client client);

  // The comment source named by the settings, or none (a wrong id only reaches the log).
  const CommentSource* active_comment() const;
  // "Banner not found" (NotFound).
  Result<BannerSource*, errors::GraphError> banner_mut(std::string_view id);
  // "No source found" (NotFound) or "Active scene source is not a scene" (InvalidType).
  Result<const SceneSource*, errors::GraphError> active_scene() const;

  // The unfiltered walk over the children of the active scene.
  graph::GraphIter active_scene_walk() const;
  // The walk behind `active_source_nodes`: banners, comments and nested scenes are entered
  // as leaves.
  graph::GraphIter active_source_walk() const;
  // The active scene's nodes in walk order (banners, comments and nested scenes not entered),
  // with their quadrilaterals on the scene canvas.
  std::vector<SourceNode> active_source_nodes() const;
  // The same list without copying nodes and sources: for readers that hold the document
  // unchanged while they use it (the studio event writer, the compositor).
  std::vector<graph::SourceNodeView> active_source_node_views() const;
  // The fitted node for `source` under the parent, with the source, as a subgraph to merge.
  Result<SourceGraph> add_fitted_source_node(const Source& source,
                                             std::string_view parent_source_id,
                                             std::uint32_t sort_order) const;

  // What differs from `other` (the collaboration copy): the static sources, nodes and clients by
  // id and key (same key: unchanged, whatever else differs), and any field of the settings.
  // Logs the counts at debug level under `shared_lib::studio`.
  StudioDiff diff(const StudioState& other) const;

  // -- Edits (clients, banners, comments, scenes, structure, received edit records)
#include "shared_lib/studio/edits/studio_edits.inc"

  bool operator==(const StudioState&) const = default;
};

}  // namespace shared_lib::studio

// ---- JSON forms ----------------------------------------------------------------------------------
// JSON forms of the studio document: settings, theme, layout table, scene transition and the
// document itself {"banners", "clients", "graph", "settings"}.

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

// The scene transition is a field-less tagged union in JSON ({"type":"fade"}); in memory a
// plain enumeration. This is its JSON shape.
namespace scene_transition_form {
struct Cut {};
struct Fade {};
struct Move {};
using Form = std::variant<Cut, Fade, Move>;

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<Form>) {
  return internally_tagged<Form>("SceneTransition", "type", unit("cut"), unit("fade"),
                                 unit("move"));
}
}  // namespace json_forms
using json_forms::json_description;

constexpr std::string_view tag(SceneTransition t) {
  switch (t) {
    case SceneTransition::Cut: return "cut";
    case SceneTransition::Fade: return "fade";
    case SceneTransition::Move: return "move";
  }
  return "move";
}
}  // namespace scene_transition_form

// Cut, Fade or Move (the JSON form is the tagged object above, not a name).
void debug_fmt(utils::debug::Formatter& f, SceneTransition v);

// ---- Descriptions ----------------------------------------------------------------------------

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<ThemeVariant>) {
  return enumeration<ThemeVariant>("ThemeVariant", value(ThemeVariant::Bubble, "bubble"));
}

constexpr auto json_description(platform::json::type_tag<ThemeBorder>) {
  return record<ThemeBorder>("ThemeBorder", field("enabled", &ThemeBorder::enabled),
                             field("width", &ThemeBorder::width),
                             field("color", &ThemeBorder::color));
}

// "fontColor" is derived at writing time and comes first; readers skip it.
constexpr auto json_description(platform::json::type_tag<Theme>) {
  return record<Theme>(
      "Theme", computed("fontColor", +[](const Theme& t) { return theme_font_color(t.primary_color); }),
      field("primaryColor", &Theme::primary_color), field("variant", &Theme::variant),
      field("fontName", &Theme::font_name), field("border", &Theme::border),
      field("cornerRadius", &Theme::corner_radius), field("applyToMedia", &Theme::apply_to_media));
}

constexpr auto json_description(platform::json::type_tag<LayoutGroup>) {
  return enumeration<LayoutGroup>("LayoutGroup", value(LayoutGroup::SingleCam, "singleCam"),
                                  value(LayoutGroup::MultiCam, "multiCam"),
                                  value(LayoutGroup::Media, "media"));
}

constexpr auto json_description(platform::json::type_tag<LayoutSetting>) {
  return record<LayoutSetting>("LayoutSetting", field("name", &LayoutSetting::name),
                               field("group", &LayoutSetting::group),
                               field("isGroupDefault", &LayoutSetting::is_group_default));
}

constexpr auto json_description(platform::json::type_tag<StudioSettings>) {
  using S = StudioSettings;
  return record<S>("StudioSettings", field("activeCommentId", &S::active_comment_id),
                   field("activeSceneId", &S::active_scene_id),
                   field("displayNames", &S::display_names),
                   field("displayNameHeadlines", &S::display_name_headlines),
                   field("theme", &S::theme), field("layouts", &S::layouts),
                   field("sceneTransition", &S::scene_transition));
}

constexpr auto json_description(platform::json::type_tag<StudioState>) {
  return record<StudioState>("StudioState", field("banners", &StudioState::banners),
                             field("clients", &StudioState::clients),
                             field("graph", &StudioState::graph),
                             field("settings", &StudioState::settings));
}
}  // namespace json_forms
using json_forms::json_description;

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
