// Managed windows: a page of the UI shown in its own web view inside the main window, over the
// rectangle its placeholder element reports, with the GPU output windows it opens.
//
// On the desktop shell a managed window is two children in the parent window's overlay layer:
// the container "window-<label>-ui" and in it the web view "wodal-<label>". Window operations are
// posted to the shell's main thread and run in order; queries (native handles, placements, the
// theme) wait for it, so they must not be made from a thread the main thread waits on.
//
// The two listeners of a managed window run on a strand of the runtime of their own, never on
// the main thread: their blocking waits (queries, GPU work) leave the UI alone, and one managed
// window's messages are handled one at a time.
#pragma once

#include "platform/gpu/gpu.hpp"
#include "platform/shell/shell.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/windowing/events.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shared_lib::windowing {

namespace window {
inline constexpr std::string_view kLogTarget = "shared_lib::windowing::window";
}

// A window or child of the desktop shell, by label. Copies name the same window.
struct ShellWindow {
  platform::shell::Shell* shell = nullptr;
  std::string label;
};

// What the UI asks for (the command reads it: camelCase keys, all five required).
struct ManagedWindowConfig {
  std::string label;
  std::string url;
  bool center = false;
  bool scroll_x = false;
  bool scroll_y = false;
  bool operator==(const ManagedWindowConfig&) const = default;
};

// One request to move and size one window (physical pixels in its parent).
struct WindowPlacement {
  ShellWindow window;
  std::optional<std::pair<std::int32_t, std::int32_t>> position;
  std::optional<std::pair<std::int32_t, std::int32_t>> size;
  bool no_activate = false;
};

// The GPU handles the compositor lends to a managed window.
struct GpuContext {
  platform::gpu::Device device;
  std::shared_ptr<platform::gpu::Instance> instance;
  platform::gpu::Adapter adapter;
};

class GpuWindowTable;

// The recorded visibility shared by a managed window and its listeners (locked in this order).
struct VisibilityCells {
  std::shared_mutex visible_lock;
  bool visible = false;
  std::shared_mutex wodal_id_lock;
  std::optional<std::string> wodal_id;
};

struct ManagedWindow {
  platform::shell::Shell* app = nullptr;
  ShellWindow parent;
  ShellWindow container;
  ShellWindow webview_window;
  std::string id;  // a fresh version-4 UUID: the name of the UI's event for this window
  std::string label;
  ManagedWindowConfig config;
  std::shared_ptr<GpuWindowTable> gpu_windows;
  GpuContext gpu;
  std::shared_ptr<VisibilityCells> cells;
};

// The state of the listener of the UI's id event.
struct WindowMessageContext {
  ShellWindow webview_window;
  platform::shell::Shell* app = nullptr;
  std::vector<ShellWindow> windows;
  std::shared_ptr<VisibilityCells> cells;
  std::atomic<std::int64_t> last_index{0};
};

// The state of the listener of the page's "wodal-inbound-event".
struct WebviewMessageContext {
  platform::shell::Shell* app = nullptr;
  ShellWindow container;
  ShellWindow webview_window;
  std::vector<ShellWindow> windows;
  std::shared_ptr<VisibilityCells> cells;
  std::shared_ptr<GpuWindowTable> gpu_windows;
  GpuContext gpu;
  std::atomic<std::int64_t> last_index{0};
};

namespace window {

// --- pure arithmetic ---
// A page's float as a 32-bit pixel: truncated toward zero, saturated, NaN 0.
std::int32_t to_pixel(double value);
// On X11 a position beyond +-32767 or a size outside 1..32767 cannot be applied.
std::int32_t clamp_position(std::int32_t v);
std::int32_t clamp_size(std::int32_t v);
// The deferred placement's rectangle: (x-2, y-2) or (-2, -2); (max(w,1)+3, max(h,1)+3) or (3, 3).
struct Rect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};
Rect deferred_rect(const WindowPlacement& placement);
// The size that fits a child to its parent's client area: 4 narrower and 3 lower, never negative.
std::pair<std::int32_t, std::int32_t> fitted_size(std::int32_t parent_width, std::int32_t parent_height);
// A managed page's url: a relative asset path (no scheme, no "..", no leading "/").
bool is_asset_path(std::string_view url);
// The "wodal-outbound-event" payload: {"wodalId":...,"visible":...} ("wodalId" left out when none).
std::string wodal_visibility_json(const std::optional<std::string>& wodal_id, bool visible);
// A fresh version-4 UUID in its 36-character lower-case form.
std::string new_uuid_v4();

// --- window operations ---
// Win32 frame styles have no meaning here: each checks that the window has a native handle.
Result<void> set_window_style(const ShellWindow& window);
Result<void> remove_window_border(const ShellWindow& window);
Result<void> apply_window_style(const ShellWindow& window);
// Posts size, then position, of each placement in order; the first refused request ends it.
Result<void> apply_window_transforms(std::vector<WindowPlacement> placements);
// The creation-time placement of a list of windows (deferred_rect).
Result<void> apply_deferred_placement(const std::vector<WindowPlacement>& placements);
// Sizes the child to its parent's requested size (fitted_size), keeping its position.
Result<void> sync_size_to_parent(const ShellWindow& window);

Result<ManagedWindow> create_managed_window(platform::shell::Shell& app, std::optional<ShellWindow> parent,
                                            ManagedWindowConfig config, platform::shell::Theme theme,
                                            GpuContext gpu);

// --- message handling ---
void handle_window_message(WindowMessageContext& context, const platform::shell::Event& event);
void handle_webview_window_message(WebviewMessageContext& context, const platform::shell::Event& event);
void show_window(const std::vector<ShellWindow>& windows, platform::shell::Shell& app, const std::string& wodal_id);
void hide_window(const std::vector<ShellWindow>& windows, platform::shell::Shell& app);
Result<void> emit_wodal_event(platform::shell::Shell& app, const std::optional<std::string>& wodal_id, bool visible);

}  // namespace window

}  // namespace shared_lib::windowing
