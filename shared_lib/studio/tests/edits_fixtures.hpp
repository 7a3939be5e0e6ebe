// Documents for the edit tests: an active scene holding a full-size layout, cameras, screens,
// texts and shapes under it.
#pragma once

#include "fixtures.hpp"
#include "shared_lib/studio/edits/edits.hpp"

#include <gtest/gtest.h>

#include <string>

namespace studio_test {

inline Transition show_fade() {
  return Transition{animation::Fade{}, 500, easing::Linear{}, 0, AnimationDirection::Backwards};
}
inline Transition hide_fade() {
  return Transition{animation::Fade{}, 500, easing::Linear{}, 0, AnimationDirection::Forwards};
}

// Placement with the fade transitions of a new node.
inline GraphicsNodeData shown_at(float x = 0, float y = 0, float sx = 1, float sy = 1) {
  GraphicsNodeData g = placement(x, y, 0, sx, sy);
  g.show_transition = show_fade();
  g.hide_transition = hide_fade();
  return g;
}

// The active scene "scene" (1920 x 1080, dynamic) showing the layout "layout" at full size.
inline StudioState studio_with_layout(LayoutName name = LayoutName::Solo) {
  StudioState s;
  s.settings = StudioSettings::new_default("scene");
  add(s.graph, scene("scene", 1920, 1080, true));
  add(s.graph, layout("layout", name));
  add(s.graph, node("layout_node", "layout", "scene", 0xFFEFFFFF, shown_at()));
  return s;
}

// Adds a source and a node showing it under `parent`.
inline void place(StudioState& s, Source source, std::string node_id, std::string parent,
                  std::uint32_t sort_order, std::optional<GraphicsNodeData> g = shown_at(),
                  bool active = true) {
  std::string id = source.id();
  add(s.graph, std::move(source));
  add(s.graph, node(std::move(node_id), std::move(id), std::move(parent), sort_order,
                    std::move(g), active));
}

inline Source text(std::string id, std::uint32_t w = 400, std::uint32_t h = 100) {
  TextSource t;
  t.id = std::move(id);
  t.key = "k";
  t.name = "Text";
  t.text = "hello";
  t.font_size = 24;
  t.width = w;
  t.height = h;
  return Source{t};
}

inline Source shape(std::string id) {
  return Source{ShapeSource{std::move(id), "k", "Shape", {1, 0, 0, 1}, 200, 200,
                            ShapeType::Rectangle}};
}

inline Source browser(std::string id) {
  BrowserSource b;
  b.id = std::move(id);
  b.key = "k";
  b.name = "Page";
  b.url = "https://example.org/";
  b.client_id = "client";
  b.video = VideoSourceData{"page", 1280, 720, 30.0, false, std::nullopt};
  return Source{b};
}

inline Source placeholder(std::string id, std::string link_id = "link", bool assigned = false) {
  return Source{PlaceholderSource{std::move(id), "k", "Placeholder", std::nullopt,
                                  std::move(link_id), assigned}};
}

inline Source banner_source(std::string id, BannerType type = BannerType::Banner,
                            std::uint32_t sort_order = 0) {
  return Source{BannerSource{std::move(id), "k", "Breaking", 800, 100, sort_order, type}};
}

inline const GraphicsNodeData& graphics_of(const StudioState& s, std::string_view node_id) {
  return *s.graph.get_node(node_id)->graphics;
}

// The message of a failed edit ("" on success).
template <class R>
std::string error_text(const R& result) {
  if (result) return "";
  return result.error().inner.message;
}
inline std::string error_text(const shared_lib::Result<void>& result) {
  if (result) return "";
  return result.error().inner().message;
}

}  // namespace studio_test
