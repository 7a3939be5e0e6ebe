/*
 * Derives what the overlay shows from the studio state: the active comment, and the banner and
 * ticker of the active scene, each styled with the same theme texts. The result can then be
 * written out as JSON. Colours become CSS-style rgb() strings, and the ticker also carries a flag
 * for right-to-left text found by scanning its UTF-8 bytes.
 */
#include "shared_lib/studio/overlay_state.hpp"

#include "shared_lib/studio/studio_state.hpp"

#include <cstdint>

namespace shared_lib::studio {

namespace {

std::string rgb_text(int r, int g, int b) {
  std::string s = "rgb(";
  s += std::to_string(r);
  s += ", ";
  s += std::to_string(g);
  s += ", ";
  s += std::to_string(b);
  s += ')';
  return s;
}

bool is_right_to_left_code_point(std::uint32_t c) {
  return (c >= 0x0590 && c <= 0x08FF && !(c >= 0x0800 && c <= 0x089F)) ||
         (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF);
}

// Gives null for a missing node, a node without a source and a source of another kind, so callers
// need a single test.
const BannerSource* banner_of(const std::optional<graph::NodeRef>& ref) {
  if (!ref || ref->source == nullptr) return nullptr;
  return ref->source->get_if<BannerSource>();
}

}  // namespace

ThemeTexts theme_texts(const Theme& theme) {
  const Rgb& c = theme.primary_color;
  ThemeTexts t;
  t.primary_color =
      rgb_text(colour_component_u8(c[0]), colour_component_u8(c[1]), colour_component_u8(c[2]));
  // White text goes on dark colours, black on the rest. A grey of 0.5 rounds to 128 per component
  // and weighs 1280000, which just misses the dark limit, so its text is black.
  t.font_color = is_dark_colour(c) ? rgb_text(255, 255, 255) : rgb_text(0, 0, 0);
  t.font_name = theme.font_name;
  return t;
}

bool contains_right_to_left(std::string_view text) {
  // Read as unsigned: with a signed char, bytes from 0x80 up would be negative and pass for ASCII.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char b = *p;
    std::uint32_t c = 0;
    std::size_t n = 0;
    if (b < 0x80) {
      c = b;
      n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      n = 4;
    } else {
      ++p;  // a stray continuation or invalid lead byte
      continue;
    }
    // A sequence cut off by the end of the text stops the scan.
    if (static_cast<std::size_t>(end - p) < n) break;
    bool ok = true;
    for (std::size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      // Each continuation byte adds six bits: D7 90 gives 0x17, then 0x5C0 | 0x10 = 0x5D0, which
      // is in the first range.
      c = (c << 6) | (p[i] & 0x3F);
    }
    // Steps over the lead byte alone, so a valid character that starts inside the broken sequence
    // is still seen.
    if (!ok) {
      ++p;
      continue;
    }
    if (is_right_to_left_code_point(c)) return true;
    p += n;
  }
  return false;
}

OverlayState overlay_state(const StudioState& studio) {
  const ThemeTexts texts = theme_texts(studio.settings.theme);
  OverlayState state;

  if (const CommentSource* c = studio.active_comment()) {
    CommentOverlay o;
    o.author_name = c->author.name;
    o.author_picture = c->author.picture;
    o.badges = c->badges;
    o.fragments = c->fragments;
    o.comment_type = c->comment_type;
    o.is_example_comment = c->is_example_comment;
    o.platform = c->platform;
    o.special_event_details = c->special_event_details;
    o.primary_color = texts.primary_color;
    o.font_color = texts.font_color;
    o.font_name = texts.font_name;
    state.comment = std::move(o);
  }

  const std::string& scene_id = studio.settings.active_scene_id;
  if (const BannerSource* b = banner_of(studio.graph.find_banner_node(scene_id))) {
    state.banner = BannerOverlay{b->content, texts.primary_color, texts.font_color,
                                 texts.font_name};
  }
  if (const BannerSource* t = banner_of(studio.graph.find_ticker_node(scene_id))) {
    state.ticker = TickerOverlay{t->content, texts.primary_color, texts.font_color,
                                 texts.font_name, contains_right_to_left(t->content)};
  }
  return state;
}

std::string overlay_props_json(const OverlayState& state) {
  return platform::json::to_value(state).dump();
}

}  // namespace shared_lib::studio
