// The main window: made from the shell's configured window "main" with the stored theme, or, for
// other labels, sized from the monitor at the screen's origin; and the path of the compositor's
// window pass into it (read back and painted under the transparent page, its resizes sent back
// as ResizeSurface). Log target graphics_engine::window.
// Thread-safety: create_main_window runs on the shell's main thread (its set-up callback); the
// frame sink is called from the GL thread; the window-event handler from the main thread.
#pragma once

#include "graphics_engine/engine.hpp"
#include "graphics_engine/graphics_engine_state/messages.hpp"
#include "platform/shell/shell.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

namespace graphics_engine::window {

struct WindowDescription {
  std::optional<std::pair<double, double>> size;
  std::string label = "main";
  std::string title = "Quorvinta";
  std::optional<std::string> page;
  std::pair<double, double> min_size{800, 600};
  // Resizable, decorated, focused, visible, shadowed: set; maximised, always on top, fullscreen:
  // not. The desktop shell applies none of them (they are the configured window's for "main").
  std::array<bool, 8> switches{true, true, true, true, true, false, false, false};
  std::optional<platform::shell::Theme> theme = platform::shell::Theme::Dark;  // none: the system's
  std::optional<std::string> parent;
  std::uint32_t flags = 0;
};

// The inner size of a window that is not "main": the description's size times the scale, or
// three quarters of the monitor (halves away from zero) raised to the minimum, kept within the
// monitor, divided by the scale. Operands that are not numbers are ignored by the max and min.
std::pair<double, double> inner_size(const WindowDescription& description, std::pair<double, double> monitor_size,
                                     double scale);

// The stored theme mode ("light", "dark", "system") as the description's theme.
std::optional<platform::shell::Theme> theme_from_mode(std::string_view mode);

// The window pass's frames painted on the window's surface (BGRA with premultiplied colour is
// cairo's ARGB32 in memory).
FrameSink surface_frame_sink(platform::shell::Shell& shell, std::string label);

// Resizes of the main window become ResizeSurface; other events are left alone.
void handle_window_event(GraphicsSender& sender, std::string_view label, const platform::shell::WindowEvent& event);

}  // namespace graphics_engine::window
