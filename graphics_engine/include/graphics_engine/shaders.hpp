// The compositor's GLSL shaders, embedded in the binary at build time from graphics_engine/shaders.
// Thread-safety: the texts are read once, on first use, and are immutable afterwards.
#pragma once

#include <string_view>

namespace graphics_engine::shaders {

// The text of `file` ("node_vertex.glsl"); empty for a name that is not embedded.
std::string_view text(std::string_view file);

}  // namespace graphics_engine::shaders
