// The shell's private parts shared between its core and its window layer.
#pragma once

#include "platform/shell/shell.hpp"

#include <atomic>
#include <map>

typedef struct _GMainLoop GMainLoop;

namespace platform::shell {

// Bounds on what pages may send and hold.
inline constexpr std::size_t kMaxBridgeMessage = std::size_t{1} << 20;
inline constexpr std::size_t kMaxBridgeDepth = 128;
inline constexpr std::size_t kMaxNameBytes = 128;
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

class WindowSystem;

struct Shell::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::atomic<int> exit_code{0};
  std::atomic<bool> running{false};

  std::mutex listeners_mutex;
  std::vector<std::shared_ptr<ListenerEntry>> listeners;
  std::atomic<ListenerId> next_listener{1};

  std::mutex views_mutex;
  std::vector<std::shared_ptr<ViewLink>> views;

  std::unique_ptr<WindowSystem> windows;

  Impl();
  ~Impl();

  std::shared_ptr<ViewLink> view(std::string_view label) {
    std::lock_guard lock(views_mutex);
    for (auto& v : views)
      if (v->label == label) return v;
    return nullptr;
  }
};

// The GTK layer (display mode only); every method on the main thread.
void open_window_system(Shell& shell);
void close_window_system(Shell& shell);
void window_create(WindowSystem& ws, WindowConfig config);
void window_op(WindowSystem& ws, std::string_view label, std::string_view op, int a, int b);
void window_set_theme(WindowSystem& ws, Theme theme);
Result<std::uint64_t> window_xid(WindowSystem& ws, std::string_view label);
std::vector<std::string> window_labels(WindowSystem& ws);

}  // namespace platform::shell
