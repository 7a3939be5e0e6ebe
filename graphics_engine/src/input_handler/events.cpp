/*
 * Turns input text into typed events and stamps the coordinates they carry with the local steady
 * clock, so their age counts from arrival. CanvasCoordinates::geometry later hands that stamp on
 * as updated_at.
 */
#include "graphics_engine/input_handler/events.hpp"

namespace graphics_engine {

CanvasGeometry CanvasCoordinates::geometry() const {
  CanvasGeometry g;
  g.canvas_box = canvas_box;
  g.uv_rect = {uv_min[0], uv_min[1], uv_max[0], uv_max[1]};
  g.viewport = viewport;
  g.updated_at = received_at;
  return g;
}

platform::json::Result<InputEvent> InputEvent::deserialize(std::string_view text) {
  // kMaxPayloadBytes bounds the text itself; a parse failure is returned as it is, with nothing
  // stamped.
  auto event = platform::json::from_text<InputEvent>(text, platform::json::Limits{.max_size = kMaxPayloadBytes});
  if (!event) return event;
  switch (event->kind()) {
    case ElementResized:
      std::get<ElementResized>(event->value).coords.received_at = std::chrono::steady_clock::now();
      break;
    case ElementCreated:
      std::get<ElementCreated>(event->value).coords.received_at = std::chrono::steady_clock::now();
      break;
    case ElementDestroyed:
      break;
    case ElementsPanelScrolled: {
      auto& panel = std::get<ElementsPanelScrolled>(event->value);
      // Exactly kMaxPanelElements passes; one more rejects the whole event before any element is
      // stamped.
      if (panel.elements.size() > kMaxPanelElements) {
        return platform::json::errors::invalid_length(
            panel.elements.size(), "at most " + std::to_string(kMaxPanelElements) + " panel elements");
      }
      for (auto& element : panel.elements) element.received_at = std::chrono::steady_clock::now();
      break;
    }
    case InspectorPreviewUpdated:
      // The coordinates are optional here: an update without them passes through unstamped.
      if (auto& coords = std::get<InspectorPreviewUpdated>(event->value).coords) {
        coords->received_at = std::chrono::steady_clock::now();
      }
      break;
  }
  return event;
}

}  // namespace graphics_engine
