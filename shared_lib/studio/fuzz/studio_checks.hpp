// What every studio document must allow, however it was made: its walks end, it writes a text
// that reads back as the same document, and its studio event is JSON.
// (Documents are compared, not texts: map order is random per run.) Shared by the studio's fuzz targets.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/json/json.hpp"
#include "shared_lib/studio/studio_event.hpp"
#include "shared_lib/studio/studio_state.hpp"

namespace studio_fuzz {

// A walk of a document read from a few kilobytes has no reason to be longer than this.
inline constexpr std::size_t kMaxWalk = 1'000'000;

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "studio fuzz check failed: %s\n", what);
  std::abort();
}

inline std::size_t walk_length(shared_lib::studio::GraphIter walk) {
  std::size_t n = 0;
  while (walk.next()) {
    if (++n > kMaxWalk) fail("walk does not end");
  }
  return n;
}

inline void check_document(const shared_lib::studio::StudioState& studio) {
  namespace pj = platform::json;
  namespace ss = shared_lib::studio;
  (void)walk_length(studio.active_scene_walk());
  (void)walk_length(studio.active_source_walk());
  const std::string document = pj::to_text(studio);
  auto again = pj::from_text<ss::StudioState>(document);
  if (!again) {
    std::fprintf(stderr, "%s\n%s\n", again.error().message().c_str(), document.c_str());
    fail("document text does not read back");
  }
  // A comment's creation time is local, not part of the text.
  for (auto& [id, source] : again->graph.sources) {
    auto* comment = source.get_if<ss::CommentSource>();
    const ss::Source* original = studio.graph.get_source(id);
    if (comment != nullptr && original != nullptr && original->get_if<ss::CommentSource>())
      comment->created_at = original->get_if<ss::CommentSource>()->created_at;
  }
  if (!(*again == studio)) {
    std::fprintf(stderr, "written:   %s\nread back: %s\n", pj::to_value(studio).dump().c_str(),
                 pj::to_value(*again).dump().c_str());
    fail("document changes when read back");
  }
  const std::string event = ss::studio_state_message_text(studio);
  if (!pj::Content::parse(event)) fail("studio event is not JSON");
  (void)ss::studio_state_message_value(studio);
}

}  // namespace studio_fuzz
