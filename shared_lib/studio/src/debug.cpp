/*
 * Writes a scene transition by name, and an unknown capture type as its bare value, into the
 * caller's Formatter.
 */
#include "shared_lib/studio/source.hpp"
#include "shared_lib/studio/studio_state.hpp"

namespace shared_lib::studio {

using utils::debug::Formatter;

void debug_fmt(Formatter& f, SceneTransition v) {
  switch (v) {
    case SceneTransition::Cut: return f.write("Cut");
    case SceneTransition::Fade: return f.write("Fade");
    case SceneTransition::Move: return f.write("Move");
  }
  // Reached only by a value outside the three names: 7 is written as SceneTransition(7).
  f.write("SceneTransition(");
  utils::debug::debug_fmt(f, static_cast<unsigned>(v));
  f.write(")");
}

void source::capture_type::debug_fmt(Formatter& f, const Unknown& v) {
  utils::debug::debug_fmt(f, v.value);
}

}  // namespace shared_lib::studio
