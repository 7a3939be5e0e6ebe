#include "shared_lib/studio/debug.hpp"

namespace shared_lib::studio {

using utils::debug::Formatter;

void debug_fmt(Formatter& f, SceneTransition v) {
  switch (v) {
    case SceneTransition::Cut: return f.write("Cut");
    case SceneTransition::Fade: return f.write("Fade");
    case SceneTransition::Move: return f.write("Move");
  }
  f.write("SceneTransition(");
  utils::debug::debug_fmt(f, static_cast<unsigned>(v));
  f.write(")");
}

void source::debug_fmt(Formatter& f, const CommentSource& v) {
  f.debug_struct("CommentSource")
      .field("id", v.id)
      .field("key", v.key)
      .field("author", v.author)
      .field("badges", v.badges)
      .field("comment_id", v.comment_id)
      .field("comment_type", v.comment_type)
      .field("fragments", v.fragments)
      .field("is_example_comment", v.is_example_comment)
      .field("platform", v.platform)
      .field("special_event_details", v.special_event_details)
      .field("created_at", v.created_at)
      .field("width", v.width)
      .field("height", v.height)
      .finish();
}

void source::capture_type::debug_fmt(Formatter& f, const Unknown& v) {
  utils::debug::debug_fmt(f, v.value);
}

}  // namespace shared_lib::studio
