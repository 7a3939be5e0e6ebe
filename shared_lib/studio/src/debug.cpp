#include "shared_lib/studio/debug.hpp"

#include "platform/log/log.hpp"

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

void debug_fmt(Formatter& f, const StateChange::SetBrowserUrl& v) {
  f.debug_struct("SetBrowserUrl")
      .field("id", v.id)
      .field("key", v.key)
      .field("url", platform::log::redact_url(v.url))
      .finish();
}

void source::debug_fmt(Formatter& f, const BrowserSource& v) {
  f.debug_struct("BrowserSource")
      .field("id", v.id)
      .field("stream_id", v.stream_id)
      .field("client_id", v.client_id)
      .field("key", v.key)
      .field("name", v.name)
      .field("url", platform::log::redact_url(v.url))
      .field("audio", v.audio)
      .field("video", v.video)
      .field("virtual_background", v.virtual_background)
      .finish();
}

void source::debug_fmt(Formatter& f, const ImageSource& v) {
  f.debug_struct("ImageSource")
      .field("id", v.id)
      .field("key", v.key)
      .field("name", v.name)
      .field("url", platform::log::redact_url(v.url))
      .field("width", v.width)
      .field("height", v.height)
      .finish();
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
