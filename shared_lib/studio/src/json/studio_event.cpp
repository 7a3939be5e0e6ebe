#include "shared_lib/studio/studio_event.hpp"

#include "platform/log/log.hpp"
#include "platform/shell/event_name.hpp"
#include "shared_lib/errors/report.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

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

// The size of the last message written: the next one reserves about as much, which spares
// the copies of a growing multi-megabyte buffer.
std::atomic<std::size_t> last_message_size{0};

// Where each record of the document's graph lies in the text written so far: a table keyed by
// the record's address (open addressing, at most half full).
class TextRanges {
 public:
  explicit TextRanges(std::size_t n) { resize(n); }
  void add(const void* record, std::size_t begin, std::size_t end) {
    if (2 * (count_ + 1) > slots_.size()) resize(slots_.size());
    Slot& s = slot_for(record);
    if (s.record) return;  // noted already: the first range stands
    s = Slot{record, begin, end};
    ++count_;
  }
  // Writes the record's text again when it was written before, else writes it afresh.
  template <class T>
  void write(pj::Writer& w, const T& record) {
    const Slot& s = slot_for(&record);
    if (!s.record) {
      pj::write(w, record);
      return;
    }
    w.copy_written(s.begin, s.end);
  }

 private:
  struct Slot {
    const void* record = nullptr;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  // The record's slot, or the empty slot where it belongs.
  Slot& slot_for(const void* record) {
    const auto key = reinterpret_cast<std::uintptr_t>(record);
    std::size_t i = static_cast<std::size_t>((key >> 4) * 0x9E3779B97F4A7C15ull >> shift_);
    while (slots_[i].record && slots_[i].record != record) i = (i + 1) & (slots_.size() - 1);
    return slots_[i];
  }
  void resize(std::size_t n) {
    std::size_t size = 16;
    int bits = 4;
    while (size < 2 * n + 2) {
      size <<= 1;
      ++bits;
    }
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size));
    shift_ = 64 - bits;
    count_ = 0;
    for (const Slot& s : old)
      if (s.record) {
        slot_for(s.record) = s;
        ++count_;
      }
  }

  std::vector<Slot> slots_;
  int shift_ = 60;
  std::size_t count_ = 0;
};

// Writes an id-keyed map of the graph and notes where each record's text lies.
template <class T>
void write_noting_ranges(pj::Writer& w, const IdMap<T>& map, TextRanges& ranges) {
  w.begin_object();
  for (const auto& [id, record] : map) {
    w.key(id);
    const std::size_t begin = w.size();
    pj::write(w, record);
    ranges.add(&record, begin, w.size());
  }
  w.end_object();
}

}  // namespace

void append_studio_state_message_text(std::string& out, const StudioState& studio) {
  // The text of the message record's description (the tests hold the two equal), written
  // straight from the document. An active source node's node and source are mostly records of
  // the graph written just before: their text is copied rather than written again.
  const std::size_t start = out.size();
  const std::size_t hint = last_message_size.load(std::memory_order_relaxed);
  out.reserve(start + hint + hint / 8);

  const SourceGraph& graph = studio.graph;
  TextRanges ranges(graph.nodes.size() + graph.sources.size());
  {
    pj::Writer w(out);
    w.begin_object();
    w.key("type");
    w.string("studioState");
    w.key("studio");
    w.begin_object();
    w.key("banners");
    pj::write(w, studio.banners);
    w.key("clients");
    pj::write(w, studio.clients);
    w.key("graph");
    w.begin_object();
    w.key("nodes");
    write_noting_ranges(w, graph.nodes, ranges);
    w.key("sources");
    write_noting_ranges(w, graph.sources, ranges);
    w.end_object();
    w.key("settings");
    pj::write(w, studio.settings);
    w.end_object();

    w.key("activeSourceNodes");
    w.begin_array();
    auto walk = studio.active_source_walk();
    while (auto entry = walk.next()) {
      w.begin_object();
      w.key("node");
      ranges.write(w, *entry->node);
      w.key("source");
      ranges.write(w, *entry->source);
      if (auto rect = graph::iter::source_node_rect(*entry)) {
        w.key("rect");
        pj::write(w, *rect);
      }
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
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
  if (!platform::shell::is_valid_event_name(event)) {
    return errors::ApplicationError::generic(errors::ErrorCode::InvalidType,
                                             "invalid event name `" + std::string(event) + "`");
  }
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
    errors::log_error(platform::log::get("shared_lib::studio::studio_event"), spdlog::level::err, "failed studio event",
                      "Failed to emit studio event", delivered.error());
  }
}

}  // namespace shared_lib::studio
