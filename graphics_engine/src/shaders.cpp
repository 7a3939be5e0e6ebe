/*
 * Serves shader source text by file name from an asset bundle linked into the program as a byte
 * array and its size. The first lookup unpacks a fixed list of files into a map that later lookups
 * share. If the bundle cannot be read, the error is logged once and the map stays empty for the
 * rest of the run.
 */
#include "graphics_engine/shaders.hpp"

#include "platform/log/log.hpp"
#include "platform/shell/assets.hpp"

#include <map>
#include <string>

extern "C" const char graphics_engine_shaders[];
extern "C" const std::size_t graphics_engine_shaders_size;

namespace graphics_engine::shaders {

namespace {

const std::map<std::string, std::string, std::less<>>& all() {
  static const auto texts = [] {
    std::map<std::string, std::string, std::less<>> out;
    auto assets = platform::shell::Assets::load(std::string_view(graphics_engine_shaders, graphics_engine_shaders_size));
    if (!assets) {
      platform::log::get("graphics_engine::gpu_pipeline").error("Embedded shaders unreadable: {}", assets.error().message());
      return out;
    }
    for (const char* name : {"node_declarations.glsl", "node_vertex.glsl", "node_fragment.glsl", "blur.glsl",
                             "vertex_shader.glsl", "greenscreen.glsl",
                             "bilateral_on_mask.glsl", "masked_blur.glsl"}) {
      // Bundle paths start with a slash but the map keys do not: "/blur.glsl" is stored as
      // "blur.glsl".
      auto found = assets->get(std::string("/") + name);
      if (found) out.emplace(name, std::move(found->body));
    }
    return out;
  }();
  return texts;
}

}  // namespace

// The view points into the static map, so callers need not copy it. An unknown name gives an empty
// view, not an error.
std::string_view text(std::string_view file) {
  const auto& texts = all();
  auto it = texts.find(file);
  return it == texts.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace graphics_engine::shaders
