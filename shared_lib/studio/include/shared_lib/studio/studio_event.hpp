// The studio-state message {"type":"studioState","studio":...,"activeSourceNodes":[...]} and the
// "studio_event" that carries it to the user interface after every final change.
//
// Two forms: the text form (the event payload and the get_studio_state answer; keys in
// declaration order, f32 with their own shortest digits) and the value form (the controllers'
// app-state answer; keys sorted, f32 widened to f64).
//
// Thread-safety: the writers read the document they are given and change nothing; callers hold
// the document's read lock (or more) for the duration of the call. Event sinks say their own.
#pragma once

#include "platform/json/json.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/studio/graph.hpp"
#include "shared_lib/studio/studio_state.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace shared_lib::studio {

inline constexpr std::string_view kStudioEventName = "studio_event";

// The payload record: a copy of the document and the active scene's source nodes in walk order.
struct StudioStateMessage {
  StudioState studio;
  std::vector<SourceNode> active_source_nodes;

  // Copies the document and computes its active source nodes.
  static StudioStateMessage from_studio(const StudioState& studio);
};

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<StudioStateMessage>) {
  return record<StudioStateMessage>(
      "StudioStateMessage",
      computed(
          "type", +[](const StudioStateMessage&) { return std::string_view("studioState"); }),
      field("studio", &StudioStateMessage::studio),
      field("activeSourceNodes", &StudioStateMessage::active_source_nodes));
}
}  // namespace json_forms
using json_forms::json_description;

// The message of `studio` as compact JSON text, written straight from the document (no copy).
std::string studio_state_message_text(const StudioState& studio);
// Appends it to `out`.
void append_studio_state_message_text(std::string& out, const StudioState& studio);
// The message of `studio` as a JSON value (objects sorted by key when printed).
platform::json::Value studio_state_message_value(const StudioState& studio);

// Where events go: the desktop shell in the program, an in-process sink in tests.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers `payload_json` (JSON text) under the event name; an error when delivery failed.
  virtual Result<void> emit(std::string_view event, std::string payload_json) = 0;
};

// Delivers each event to the listeners of its name, synchronously, on the emitting thread.
// Thread-safe: listeners may be added and events emitted from any thread; a listener must not
// add listeners.
class InProcessEventSink : public EventSink {
 public:
  using Listener = std::function<void(std::string_view payload_json)>;

  void listen(std::string event, Listener listener);
  Result<void> emit(std::string_view event, std::string payload_json) override;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Listener>> listeners_;
};

// Sends "studio_event" with the studio-state message of `studio`. A failed delivery is logged
// at error level and otherwise ignored: the caller's change stands and its task goes on.
void emit_studio_event(EventSink& sink, const StudioState& studio);

}  // namespace shared_lib::studio
