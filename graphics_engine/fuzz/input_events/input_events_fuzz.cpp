// libFuzzer target: any payload gives an event or an error from the "graphics-input" reader, and
// a panel that reads is clipped without faults. Build and run: scripts/fuzz.
#include "graphics_engine/input_handler.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Reads the fuzzer's bytes as one event text and traps when a result breaks a rule, which
// libFuzzer reports as a crash. Refused input must carry a message; accepted scroll and preview
// events go on to the geometry helpers, whose results are checked for range.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ge = graphics_engine;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto event = ge::InputEvent::deserialize(text);
  if (!event) {
    if (event.error().message().empty()) __builtin_trap();
    (void)ge::input_handler::quoted_payload(event.error().message());
    return 0;
  }
  switch (event->kind()) {
    case ge::InputEvent::ElementsPanelScrolled: {
      const auto& panel = std::get<ge::InputEvent::ElementsPanelScrolled>(event->value);
      if (panel.elements.size() > ge::kMaxPanelElements) __builtin_trap();
      for (const auto& element : panel.elements) {
        if (auto clipped = ge::input_handler::clip_to_panel(element, panel)) {
          // Written as a negated comparison so that NaN traps too.
          if (!(clipped->canvas_box.width > 0) || !(clipped->canvas_box.height > 0)) __builtin_trap();
        }
      }
      break;
    }
    case ge::InputEvent::InspectorPreviewUpdated: {
      const auto& preview = std::get<ge::InputEvent::InspectorPreviewUpdated>(event->value);
      // Viewports with a zero side are left out.
      if (preview.coords && preview.coords->viewport.width != 0 && preview.coords->viewport.height != 0) {
        const auto r = ge::input_handler::preview_rect(preview.coords->canvas_box, preview.coords->viewport, 1920, 1080);
        if (!(r.x >= 0 && r.x <= 1920 && r.y >= 0 && r.y <= 1080)) __builtin_trap();
        // The size is bounded by the room left: at x = 1900 at most 20.
        if (!(r.width >= 0 && r.width <= 1920 - r.x && r.height >= 0 && r.height <= 1080 - r.y)) __builtin_trap();
      }
      break;
    }
    default:
      break;
  }
  return 0;
}
