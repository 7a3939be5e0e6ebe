// The shell's private parts shared between its core and its window layer.
#pragma once

#include "platform/shell/shell.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <variant>

typedef struct _GMainLoop GMainLoop;

namespace platform::shell {

// Bounds on what pages may send and hold.
inline constexpr std::size_t kMaxBridgeMessage = std::size_t{1} << 20;
inline constexpr std::size_t kMaxBridgeDepth = 128;
inline constexpr std::size_t kMaxNameBytes = 128;
// Children are named after what they show (a prefix and an id of up to kMaxNameBytes).
inline constexpr std::size_t kMaxChildLabelBytes = 2 * kMaxNameBytes;
inline constexpr int kMaxPendingCalls = 1024;
inline constexpr int kMaxEventsInFlight = 1024;
inline constexpr std::size_t kMaxPageListeners = 1024;

// A web view as the event layer sees it.
struct ViewLink {
  std::string label;
  std::mutex mutex;
  std::map<std::string, int, std::less<>> listening;  // event name -> page handlers
  std::size_t handlers = 0;
  std::atomic<int> in_flight{0};
  std::atomic<int> pending_calls{0};
  // Main thread: hands one event to the page; calls `done` when the page has taken it.
  std::function<void(std::shared_ptr<const std::string> name, std::shared_ptr<const std::string> payload)> deliver;

  bool listens(std::string_view name) {
    std::lock_guard lock(mutex);
    return listening.find(name) != listening.end();
  }
};

struct ListenerEntry {
  ListenerId id;
  std::string name;
  Listener fn;
  ListenOptions options;
};

// A window's surface picture, handed over from any thread to the main thread's draw.
struct SurfaceSlot {
  std::mutex mutex;
  SurfaceFrame frame;
  std::atomic<bool> queued{false};  // a redraw is asked for and not yet drawn
  std::atomic<std::uint64_t> redraws{0};
};

inline constexpr std::size_t kMaxPicks = 256;

class WindowSystem;

struct Shell::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::atomic<int> exit_code{0};
  // Set by the first exit request, wherever and whenever it comes.
  std::atomic<bool> exit_requested{false};
  // Main thread only: an exit request's closure ran before the loop did (the set-up works the
  // queue, as creating a window does), so the loop is not entered at all.
  bool quit_before_loop = false;
  std::atomic<bool> window_system_failed{false};
  std::atomic<bool> running{false};

  // The commands dispatched and not yet answered (or dropped unanswered).
  std::mutex commands_mutex;
  std::condition_variable commands_idle;
  std::size_t commands_running = 0;

  std::mutex listeners_mutex;
  std::vector<std::shared_ptr<ListenerEntry>> listeners;
  std::atomic<ListenerId> next_listener{1};

  std::mutex views_mutex;
  std::vector<std::shared_ptr<ViewLink>> views;

  std::unique_ptr<WindowSystem> windows;

  std::mutex surfaces_mutex;
  std::map<std::string, std::shared_ptr<SurfaceSlot>, std::less<>> surfaces;

  mutable std::mutex picks_mutex;
  std::deque<std::string> picks;

  Impl();
  ~Impl();

  std::shared_ptr<ViewLink> view(std::string_view label) {
    std::lock_guard lock(views_mutex);
    for (auto& v : views)
      if (v->label == label) return v;
    return nullptr;
  }
};

// The GTK layer (display mode only); every method on the main thread. False when the window
// system did not open (GTK found no display it could use).
bool open_window_system(Shell& shell, Theme theme);
void close_window_system(Shell& shell);
void window_create(WindowSystem& ws, WindowConfig config);
// The operations on a window (or a child) by label, each with its own arguments.
namespace window_ops {
struct Show {};
struct Hide {};
struct Focus {};  // a child has no focus of its own: nothing
struct Resize {
  int width = 0;
  int height = 0;
};
struct Move {
  int x = 0;
  int y = 0;
};
struct Close {};
}  // namespace window_ops
using WindowOp = std::variant<window_ops::Show, window_ops::Hide, window_ops::Focus, window_ops::Resize,
                              window_ops::Move, window_ops::Close>;
void window_apply(WindowSystem& ws, std::string_view label, const WindowOp& op);
void window_set_theme(WindowSystem& ws, Theme theme);
Result<std::uint64_t> window_xid(WindowSystem& ws, std::string_view label);
Theme window_theme(WindowSystem& ws);
Result<ChildPlacement> child_placement(WindowSystem& ws, std::string_view label);
Result<Geometry> window_geometry(WindowSystem& ws, std::string_view label);
Result<Monitor> monitor_at_origin(WindowSystem& ws);
std::vector<std::string> window_labels(WindowSystem& ws);
void surface_queue_draw(WindowSystem& ws, std::string_view label);
void child_create(WindowSystem& ws, ChildConfig config);
void child_bounds(WindowSystem& ws, std::string_view label, int x, int y, int width, int height);
void child_remove(WindowSystem& ws, std::string_view label);

// The GtkWindow of a top-level window (null when unknown or display-less); main thread.
void* window_handle(Shell& shell, std::string_view label);
// The opener's rule: http(s) with a host and no user information.
Status check_opener_url(std::string_view url);

// The page-facing fs, os, opener, dialog and clipboard commands.
void register_desktop_plugins(CommandTable& table);

// Reads argument `key` of a command into `out`; on failure answers the call with the reading
// error and returns false.
template <class T>
bool take(Invocation& inv, std::string_view key, T& out) {
  auto r = inv.argument<T>(key);
  if (!r) {
    inv.resolver.reject(platform::json::Value(r.error().message()));
    return false;
  }
  out = std::move(*r);
  return true;
}

}  // namespace platform::shell
