// What the lower-third overlay page shows: the active comment, and the banner and the ticker of
// the active scene, in the theme's colours and font. Copies only; never refers to the document.
//
// The page receives this state as JSON data (its "props": objects with sorted keys, absent parts
// and fields left out), never as text spliced into markup or script.
#pragma once

#include "platform/json/json.hpp"
#include "shared_lib/studio/source.hpp"
#include "shared_lib/studio/studio_state.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shared_lib::studio {

// The theme texts: "rgb(r, g, b)" of the primary colour, the contrasting font colour
// ("rgb(255, 255, 255)" or "rgb(0, 0, 0)") and the font name.
struct ThemeTexts {
  std::string primary_color;
  std::string font_color;
  std::string font_name;
  bool operator==(const ThemeTexts&) const = default;
};
ThemeTexts theme_texts(const Theme& theme);

struct CommentOverlay {
  std::string author_name;
  std::optional<std::string> author_picture;
  std::optional<std::vector<CommentBadge>> badges;
  std::vector<CommentFragment> fragments;
  CommentType comment_type = CommentType::Text;
  std::optional<bool> is_example_comment;
  CommentPlatform platform = CommentPlatform::Customrtmp;
  std::optional<CommentSpecialEventDetails> special_event_details;
  std::string primary_color;
  std::string font_color;
  std::string font_name;
  bool operator==(const CommentOverlay&) const = default;
};

struct TickerOverlay {
  std::string content;
  std::string primary_color;
  std::string font_color;
  std::string font_name;
  bool right_to_left = false;
  bool operator==(const TickerOverlay&) const = default;
};

struct BannerOverlay {
  std::string content;
  std::string primary_color;
  std::string font_color;
  std::string font_name;
  bool operator==(const BannerOverlay&) const = default;
};

struct OverlayState {
  std::optional<CommentOverlay> comment;
  std::optional<TickerOverlay> ticker;
  std::optional<BannerOverlay> banner;

  // Whether the overlay shows anything.
  bool any() const { return comment || ticker || banner; }
  bool operator==(const OverlayState&) const = default;
};

// The overlay state of the document. Reads only; never fails (a missing comment, scene, banner
// or ticker leaves its part absent).
OverlayState overlay_state(const StudioState& studio);

// True when a character of `text` (UTF-8) lies in a Hebrew, Arabic, Syriac, Thaana, NKo or
// Arabic presentation-form block. Malformed bytes are skipped.
bool contains_right_to_left(std::string_view text);

// The page's props: compact JSON, keys sorted ("banner", "comment", "ticker").
std::string overlay_props_json(const OverlayState& state);

// ---- Descriptions of the props ---------------------------------------------------------------

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<CommentOverlay>) {
  using C = CommentOverlay;
  return record<C>("CommentOverlay", field("authorName", &C::author_name),
                   field("authorPicture", &C::author_picture), field("badges", &C::badges),
                   field("fragments", &C::fragments), field("commentType", &C::comment_type),
                   field("isExampleComment", &C::is_example_comment),
                   field("platform", &C::platform),
                   field("specialEventDetails", &C::special_event_details),
                   field("primaryColor", &C::primary_color), field("fontColor", &C::font_color),
                   field("fontName", &C::font_name));
}

// "direction": "right" for right-to-left content, else "left".
constexpr auto json_description(platform::json::type_tag<TickerOverlay>) {
  return record<TickerOverlay>("TickerOverlay", field("content", &TickerOverlay::content),
                               field("primaryColor", &TickerOverlay::primary_color),
                               field("fontColor", &TickerOverlay::font_color),
                               field("fontName", &TickerOverlay::font_name),
                               field("rightToLeft", &TickerOverlay::right_to_left).skip(),
                               computed(
                                   "direction", +[](const TickerOverlay& t) {
                                     return std::string_view(t.right_to_left ? "right" : "left");
                                   }));
}

constexpr auto json_description(platform::json::type_tag<BannerOverlay>) {
  return record<BannerOverlay>("BannerOverlay", field("content", &BannerOverlay::content),
                               field("primaryColor", &BannerOverlay::primary_color),
                               field("fontColor", &BannerOverlay::font_color),
                               field("fontName", &BannerOverlay::font_name));
}

constexpr auto json_description(platform::json::type_tag<OverlayState>) {
  return record<OverlayState>("OverlayState", field("comment", &OverlayState::comment),
                              field("ticker", &OverlayState::ticker),
                              field("banner", &OverlayState::banner));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace shared_lib::studio
