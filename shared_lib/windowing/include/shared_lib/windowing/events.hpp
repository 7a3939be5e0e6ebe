// The messages that managed pages send about their windows: one JSON `ManagedWindowEvent` per
// message, tagged by "type", with the sender's running index. Plain values; pure functions.
#pragma once

#include "platform/json/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace shared_lib::windowing {

// A page element's rectangle as the page measures it.
struct DomRect {
  // Placement reads x, y, width and height and passes them through to_pixel, so an x of 10.9
  // becomes pixel 10.
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
  double left = 0;
  bool operator==(const DomRect&) const = default;
};

// The first message with a new resource_id creates a GPU window; later ones with the same id move,
// size, show or hide it. The id is the key in the window table, so it has to stay the same for the
// life of the window.
struct GpuSurfaceEvent {
  std::string resource_id;
  DomRect transform;
  // ManagedWindowEvent::index finds this field by its name. A listener drops an indexed message
  // whose index is not above the last one it stored.
  std::int64_t index = 0;
  // Chooses between show and hide when the message meets a window that is already in the table.
  bool visible = false;
  bool operator==(const GpuSurfaceEvent&) const = default;
};
// Has no index, so the order check lets it through at any time. An id that is not in the table is
// ignored.
struct GpuDestroyEvent {
  std::string resource_id;
  bool operator==(const GpuDestroyEvent&) const = default;
};
// Neither listener has a branch for this event. The gpuReady answer sent to the page is built as
// text in handle_webview_window_message.
struct GpuReadyEvent {
  std::string resource_id;
  bool operator==(const GpuReadyEvent&) const = default;
};
// Placed exactly like a WindowTransformEvent; the difference is that the final rectangle is also
// logged.
struct ReadyEvent {
  DomRect transform;
  std::int64_t index = 0;
  bool operator==(const ReadyEvent&) const = default;
};
// Neither listener moves a window for a scroll, but an accepted one still advances the stored
// index.
struct ScrollEvent {
  std::int32_t delta_x = 0;
  std::int32_t delta_y = 0;
  std::int64_t index = 0;
  bool operator==(const ScrollEvent&) const = default;
};
struct WindowTransformEvent {
  DomRect transform;
  std::int64_t index = 0;
  bool operator==(const WindowTransformEvent&) const = default;
};
// The wodal_id is sent on to the UI and recorded, so that a page that becomes ready later can be
// shown with it.
struct ShowEvent {
  std::string wodal_id;
  std::int64_t index = 0;
  bool operator==(const ShowEvent&) const = default;
};
struct HideEvent {
  std::int64_t index = 0;
  bool operator==(const HideEvent&) const = default;
};
// Carries nothing but its tag. The listener answers by applying the recorded visibility again.
struct WebviewReady {
  bool operator==(const WebviewReady&) const = default;
};

// A default-constructed value holds the first alternative, an empty GpuSurfaceEvent with index 0,
// so it means nothing until a parse has succeeded.
struct ManagedWindowEvent {
  std::variant<GpuSurfaceEvent, GpuDestroyEvent, GpuReadyEvent, ReadyEvent, ScrollEvent,
               WindowTransformEvent, ShowEvent, HideEvent, WebviewReady>
      value;
  bool operator==(const ManagedWindowEvent&) const = default;

  // Reads one event; only JSON white space may follow it.
  static platform::json::Result<ManagedWindowEvent> deserialize(std::string_view text);
  // The "index" of the indexed variants; -1 for gpuDestroy, gpuReady and webviewReady.
  std::int64_t index() const;
};

namespace json_forms {
using namespace platform::json::describe;

// The using-declaration after this namespace brings in only the overloads declared before it, so a
// description for a new type must stand above that line.
constexpr auto json_description(platform::json::type_tag<DomRect>) {
  return record<DomRect>("DomRect", field("x", &DomRect::x), field("y", &DomRect::y),
                         field("width", &DomRect::width), field("height", &DomRect::height),
                         field("top", &DomRect::top), field("right", &DomRect::right),
                         field("bottom", &DomRect::bottom), field("left", &DomRect::left));
}
constexpr auto json_description(platform::json::type_tag<GpuSurfaceEvent>) {
  return record<GpuSurfaceEvent>("GpuSurfaceEvent", field("resourceId", &GpuSurfaceEvent::resource_id),
                                 field("transform", &GpuSurfaceEvent::transform),
                                 field("index", &GpuSurfaceEvent::index),
                                 field("visible", &GpuSurfaceEvent::visible));
}
constexpr auto json_description(platform::json::type_tag<GpuDestroyEvent>) {
  return record<GpuDestroyEvent>("GpuDestroyEvent", field("resourceId", &GpuDestroyEvent::resource_id));
}
constexpr auto json_description(platform::json::type_tag<GpuReadyEvent>) {
  return record<GpuReadyEvent>("GpuReadyEvent", field("resourceId", &GpuReadyEvent::resource_id));
}
constexpr auto json_description(platform::json::type_tag<ReadyEvent>) {
  return record<ReadyEvent>("ReadyEvent", field("transform", &ReadyEvent::transform),
                            field("index", &ReadyEvent::index));
}
constexpr auto json_description(platform::json::type_tag<ScrollEvent>) {
  return record<ScrollEvent>("ScrollEvent", field("deltaX", &ScrollEvent::delta_x),
                             field("deltaY", &ScrollEvent::delta_y), field("index", &ScrollEvent::index));
}
constexpr auto json_description(platform::json::type_tag<WindowTransformEvent>) {
  return record<WindowTransformEvent>("WindowTransformEvent",
                                      field("transform", &WindowTransformEvent::transform),
                                      field("index", &WindowTransformEvent::index));
}
constexpr auto json_description(platform::json::type_tag<ShowEvent>) {
  return record<ShowEvent>("ShowEvent", field("wodalId", &ShowEvent::wodal_id), field("index", &ShowEvent::index));
}
constexpr auto json_description(platform::json::type_tag<HideEvent>) {
  return record<HideEvent>("HideEvent", field("index", &HideEvent::index));
}
// The tags carry no type, so they pair with the variant's alternatives by position: both lists
// must keep the same order and length. For example, {"type":"show","wodalId":"a","index":7} uses
// the seventh tag and becomes the seventh alternative, a ShowEvent with index 7.
constexpr auto json_description(platform::json::type_tag<ManagedWindowEvent>) {
  return internally_tagged<ManagedWindowEvent>(
      "ManagedWindowEvent", "type", &ManagedWindowEvent::value, newtype("gpu"), newtype("gpuDestroy"),
      newtype("gpuReady"), newtype("ready"), newtype("scroll"), newtype("transform"), newtype("show"),
      newtype("hide"), unit("webviewReady"));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace shared_lib::windowing
