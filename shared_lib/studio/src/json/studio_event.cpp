#include "shared_lib/studio/json/studio_event.hpp"

#include "platform/log/log.hpp"

#include <atomic>
#include <cmath>
#include <optional>
#include <utility>

namespace shared_lib::studio {

namespace pj = platform::json;

StudioStateMessage StudioStateMessage::from_studio(const StudioState& studio) {
  StudioStateMessage m;
  m.studio.settings = studio.settings;
  m.studio.banners = studio.banners;
  m.studio.clients = studio.clients;
  m.studio.graph = studio.graph;
  m.active_source_nodes = studio.active_source_nodes();
  return m;
}

namespace {

// The walk of `StudioState::active_source_nodes`, without copying the entries.
graph::GraphIter active_scene_walk(const StudioState& studio) {
  return graph::GraphIter::with_filter(
      studio.graph, studio.settings.active_scene_id, std::nullopt,
      [](const graph::GraphEntry& e) {
        const Source& s = *e.source;
        return s.is<BannerSource>() || s.is<CommentSource>() || s.is<SceneSource>()
                   ? graph::WalkDecision::Leaf
                   : graph::WalkDecision::Enter;
      });
}

// The rectangle `active_source_nodes` gives the entry: none without graphics or size.
std::optional<SourceNodeRect> rect_of(const graph::GraphEntry& entry) {
  if (!entry.node->graphics) return std::nullopt;
  auto size = entry.source->try_size();
  if (!size) return std::nullopt;
  const float w = static_cast<float>(size->first);
  const float h = static_cast<float>(size->second);
  const graph::Mat4& m = entry.transform.matrix;
  auto corner = [&](float x, float y) {
    graph::Vector3 p = graph::project_point(m, x, y, 0);
    return graph::Vector2{p.x, p.y};
  };
  SourceNodeRect rect;
  rect.top_left = corner(0, 0);
  rect.top_right = corner(w, 0);
  rect.bottom_left = corner(0, h);
  rect.bottom_right = corner(w, h);
  rect.width = std::hypot(rect.top_right.x - rect.top_left.x, rect.top_right.y - rect.top_left.y);
  rect.height =
      std::hypot(rect.bottom_left.x - rect.top_left.x, rect.bottom_left.y - rect.top_left.y);
  rect.rotation = entry.node->graphics->rotation;
  return rect;
}

// The size of the last message written: the next one reserves about as much, which spares
// the copies of a growing multi-megabyte buffer.
std::atomic<std::size_t> last_message_size{0};

}  // namespace

void append_studio_state_message_text(std::string& out, const StudioState& studio) {
  // The same text as the message record's description, written straight from the document:
  // each active source node's node and source are written where they lie in the graph.
  const std::size_t start = out.size();
  const std::size_t hint = last_message_size.load(std::memory_order_relaxed);
  out.reserve(start + hint + hint / 8);

  pj::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("studioState");
  w.key("studio");
  pj::write(w, studio);
  w.key("activeSourceNodes");
  w.begin_array();
  auto walk = active_scene_walk(studio);
  while (auto entry = walk.next()) {
    w.begin_object();
    w.key("node");
    pj::write(w, *entry->node);
    w.key("source");
    pj::write(w, *entry->source);
    if (auto rect = rect_of(*entry)) {
      w.key("rect");
      pj::write(w, *rect);
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  last_message_size.store(out.size() - start, std::memory_order_relaxed);
}

std::string studio_state_message_text(const StudioState& studio) {
  std::string out;
  append_studio_state_message_text(out, studio);
  return out;
}

pj::Value studio_state_message_value(const StudioState& studio) {
  pj::Value::Object o;
  o.emplace("type", pj::Value("studioState"));
  o.emplace("studio", pj::to_value(studio));
  o.emplace("activeSourceNodes", pj::to_value(studio.active_source_nodes()));
  return pj::Value(std::move(o));
}

void InProcessEventSink::listen(std::string event, Listener listener) {
  std::lock_guard lock(mutex_);
  listeners_.emplace_back(std::move(event), std::move(listener));
}

Result<void> InProcessEventSink::emit(std::string_view event, std::string payload_json) {
  std::vector<Listener> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, listener] : listeners_)
      if (name == event) targets.push_back(listener);
  }
  for (const auto& listener : targets) listener(payload_json);
  return {};
}

void emit_studio_event(EventSink& sink, const StudioState& studio) {
  auto delivered = sink.emit(kStudioEventName, studio_state_message_text(studio));
  if (!delivered) {
    // The change the caller made stands; the next event carries the whole document again.
    platform::log::get("shared_lib::studio::studio_event")
        .error("Failed to emit studio event: {}", delivered.error().to_string());
  }
}

}  // namespace shared_lib::studio
