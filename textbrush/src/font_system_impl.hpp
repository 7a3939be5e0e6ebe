// The Pango objects behind `FontSystem`: a FreeType font map over fontconfig and one context.
#pragma once

#include <pango/pangoft2.h>

#include <string>

namespace textbrush::detail {

struct FontSystemImpl {
  PangoFontMap* map = nullptr;
  PangoContext* context = nullptr;

  explicit FontSystemImpl(const std::string& locale) {
    map = pango_ft2_font_map_new();
    context = pango_font_map_create_context(map);
    pango_context_set_language(context, pango_language_from_string(locale.c_str()));
  }
  FontSystemImpl(const FontSystemImpl&) = delete;
  FontSystemImpl& operator=(const FontSystemImpl&) = delete;
  ~FontSystemImpl() {
    g_object_unref(context);
    g_object_unref(map);
  }
};

}  // namespace textbrush::detail
