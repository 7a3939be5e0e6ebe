// The UI's reports of where its canvas elements sit ("graphics-input"): the records one payload
// is read into and the reader with its exact error texts.
// Thread-safety: plain values; the reader keeps no state and runs on any thread.
#pragma once

#include "graphics_engine/engine.hpp"
#include "platform/json/json.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace graphics_engine {

// Where an element sits in the page and how large the page's viewport is. The reader yields the
// whole element (uv 0..1); the handler narrows uv when a panel cuts the element off.
struct CanvasCoordinates {
  Size2D viewport;
  DomRect canvas_box;
  std::array<float, 2> uv_min{0.0f, 0.0f};
  std::array<float, 2> uv_max{1.0f, 1.0f};
  std::chrono::steady_clock::time_point received_at{};

  // The compositor's form: uv_rect = (uv_min, uv_max), updated_at = received_at.
  CanvasGeometry geometry() const;
};

// elementResized and elementCreated.
struct ElementResizedPayload {
  CanvasKey key;
  CanvasCoordinates coords;
};

struct ElementDestroyedPayload {
  CanvasKey key;
};

struct InspectorPreviewUpdatedPayload {
  std::string node_id;
  std::optional<CanvasCoordinates> coords;
};

struct PanelElementCoordinates {
  CanvasKey key;
  DomRect canvas_box;
  std::chrono::steady_clock::time_point received_at{};
};

// A scrolled panel of canvas elements, with every element's new box.
struct PanelCoordinates {
  std::string id;
  Size2D viewport;
  DomRect panel_box;
  std::vector<PanelElementCoordinates> elements;
};

struct InputEvent {
  // The alternatives' positions; resized and created carry the same record.
  enum Kind : std::size_t {
    ElementResized = 0,
    ElementCreated = 1,
    ElementDestroyed = 2,
    ElementsPanelScrolled = 3,
    InspectorPreviewUpdated = 4,
  };
  std::variant<ElementResizedPayload, ElementResizedPayload, ElementDestroyedPayload, PanelCoordinates,
               InspectorPreviewUpdatedPayload>
      value;

  Kind kind() const { return static_cast<Kind>(value.index()); }

  static InputEvent resized(ElementResizedPayload payload) {
    return InputEvent{decltype(value)(std::in_place_index<ElementResized>, std::move(payload))};
  }
  static InputEvent created(ElementResizedPayload payload) {
    return InputEvent{decltype(value)(std::in_place_index<ElementCreated>, std::move(payload))};
  }

  // Reads the payload text of one "graphics-input" event; `received_at` of every record is the
  // monotonic clock once it has been read (along a panel's list, in list order). Errors in the event's own object or
  // array (syntax, the tag) end with " at line L column C"; errors in its payload carry no
  // position. Texts over kMaxPayloadBytes and panels over kMaxPanelElements are refused.
  static platform::json::Result<InputEvent> deserialize(std::string_view text);
};

// The UI's payloads are small; these bound what one report may cost.
inline constexpr std::size_t kMaxPayloadBytes = 256 * 1024;
inline constexpr std::size_t kMaxPanelElements = 1000;

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<DomRect>) {
  return record<DomRect>("DomRect", field("x", &DomRect::x), field("y", &DomRect::y),
                         field("width", &DomRect::width), field("height", &DomRect::height),
                         field("top", &DomRect::top), field("right", &DomRect::right),
                         field("bottom", &DomRect::bottom), field("left", &DomRect::left));
}
constexpr auto json_description(platform::json::type_tag<Size2D>) {
  return record<Size2D>("Size2D", field("width", &Size2D::width), field("height", &Size2D::height));
}
constexpr auto json_description(platform::json::type_tag<CanvasCoordinates>) {
  using R = CanvasCoordinates;
  return record<R>("CanvasCoordinates", field("viewport", &R::viewport), field("canvasBox", &R::canvas_box),
                   field("uvMin", &R::uv_min).skip(), field("uvMax", &R::uv_max).skip(),
                   field("receivedAt", &R::received_at).skip());
}
constexpr auto json_description(platform::json::type_tag<ElementResizedPayload>) {
  using R = ElementResizedPayload;
  return record<R>("ElementResizedPayload", field("key", &R::key), field("coords", &R::coords));
}
constexpr auto json_description(platform::json::type_tag<ElementDestroyedPayload>) {
  using R = ElementDestroyedPayload;
  return record<R>("ElementDestroyedPayload", field("key", &R::key));
}
constexpr auto json_description(platform::json::type_tag<InspectorPreviewUpdatedPayload>) {
  using R = InspectorPreviewUpdatedPayload;
  return record<R>("InspectorPreviewUpdatedPayload", field("nodeId", &R::node_id), field("coords", &R::coords));
}
constexpr auto json_description(platform::json::type_tag<PanelElementCoordinates>) {
  using R = PanelElementCoordinates;
  return record<R>("PanelElementCoordinates", field("key", &R::key), field("canvasBox", &R::canvas_box),
                   field("receivedAt", &R::received_at).skip());
}
constexpr auto json_description(platform::json::type_tag<PanelCoordinates>) {
  using R = PanelCoordinates;
  return record<R>("PanelCoordinates", field("id", &R::id), field("viewport", &R::viewport),
                   field("panelBox", &R::panel_box), field("elements", &R::elements));
}
constexpr auto json_description(platform::json::type_tag<InputEvent>) {
  return internally_tagged<InputEvent>("InputEvent", "type", &InputEvent::value, newtype("elementResized"),
                                       newtype("elementCreated"), newtype("elementDestroyed"),
                                       newtype("elementsPanelScrolled"), newtype("inspectorPreviewUpdated"));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace graphics_engine
