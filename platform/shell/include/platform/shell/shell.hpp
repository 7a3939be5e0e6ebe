// The desktop shell: the main-thread queue, named commands with managed state, events both ways,
// windows with web views (GTK 3 + WebKitGTK), the embedded files and the plugins.
//
// Threads: run() owns the thread that calls it (the "main thread") and iterates the shell's GLib
// context until the exit; nothing else iterates it. Unless stated, methods may be called from any
// thread. Display-less mode (Options::display = false) runs the same queue, commands, events and
// plugins on a private context without GTK: unit tests use it.
#pragma once

#include "platform/json/value.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/command.hpp"
#include "platform/shell/error.hpp"
#include "platform/shell/main_thread.hpp"
#include "platform/shell/paths.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace platform::shell {

class StoreCollection;
class SqlPlugin;
struct Migration;

// One window of the generated configuration.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
};

// The generated context: configuration (JSON text) and the embedded files (a packed blob).
struct Context {
  std::string config_json;
  std::string_view assets;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::vector<std::string> connect_sources;  // extra CSP connect-src entries (service hosts)
};

// Reads {"productName","version","identifier","windows":[{label,url,title,width,height,minWidth,
// minHeight,visible}],"connectSources":[...]}.
Result<Config> parse_config(std::string_view text);
// Checks the configuration and the asset index together.
Status check_context(const Context& context);
// On failure: "generated context failed during creation: {reason}" to stderr, exit status 101.
void require_context(const Context& context);

enum class Theme { Light, Dark, System };

// A picture for a window's surface, drawn under its page and scaled to the surface: cairo's
// ARGB32 (premultiplied, native byte order), `stride` bytes per row.
struct SurfaceFrame {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;
};

// A rectangle in physical pixels.
struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

struct Monitor {
  Geometry geometry;  // physical pixels
  int scale = 1;
};

// A child of a window, in the layer above its page (input passes through the layer itself).
struct ChildConfig {
  enum class Kind { Container, WebView, Surface };
  Kind kind = Kind::Container;
  std::string label{};          // unique among windows and children; at most 256 bytes
  std::string parent = "main";  // a window or a container child
  int x = 0;                    // logical pixels in the parent
  int y = 0;
  int width = 1;
  int height = 1;
  std::string url{};        // WebView: the embedded file it shows
  bool transparent = true;  // WebView: the page's background lets the window show through
};

// Where a child was asked to be: its parent, its place there and its size request (what the
// layout gives it follows on the next frame).
struct ChildPlacement {
  std::string parent;
  Geometry bounds;
};

struct RunEvent {
  enum class Kind { Exit };
  Kind kind = Kind::Exit;
  int code = 0;
};

struct WindowEvent {
  enum class Kind { Resized, CloseRequested, Focused, Moved, Destroyed };
  Kind kind;
  std::uint32_t width = 0;  // Resized: inner size in physical pixels
  std::uint32_t height = 0;
  bool focused = false;
};

// An event as a listener sees it. The payload is shared by every receiver of one emit.
struct Event {
  std::string_view name;
  std::shared_ptr<const std::string> payload;  // JSON text
  std::string_view window;                       // emitting page's window; empty from the program
};

using ListenerId = std::uint64_t;
using Listener = std::function<void(const Event&)>;

struct ListenOptions {
  std::optional<platform::runtime::Executor> executor;  // none: the emitting thread
  std::string window;  // non-empty: only events from that window's page
};

class Shell {
 public:
  struct Options {
    platform::runtime::Runtime* runtime = nullptr;  // required; outlives the shell
    bool display = true;
    Context context;
    AppDirs dirs = AppDirs::xdg();
    std::vector<Migration>* sql_migrations = nullptr;  // "sqlite:app.db"'s, in order
    Theme theme = Theme::Dark;  // System: the desktop's colour scheme, else the start-up value
  };

  explicit Shell(Options options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // --- set-up (before run) ---
  CommandTable& commands() { return commands_; }
  // The program's handler: true when it took the invocation (and owes its answer).
  void set_invoke_handler(std::function<bool(Invocation&)> handler) { invoke_handler_ = std::move(handler); }
  void on_setup(std::function<void(Shell&)> fn) { setup_ = std::move(fn); }
  void on_run_event(std::function<void(Shell&, const RunEvent&)> fn) { run_event_ = std::move(fn); }
  void on_window_event(std::function<void(Shell&, std::string_view label, const WindowEvent&)> fn) {
    window_event_ = std::move(fn);
  }

  // Runs the loop on the calling thread until the exit; returns the exit code. Order at the exit:
  // the run-event callback, closures still queued, stores flushed, windows destroyed. In display
  // mode, a window system that does not open ends the run at once, as an exit with code 0 before
  // the set-up and the loop (window_system_failed() says so).
  int run();
  // Asks the loop to end with `code` (the first request's code wins), after the work queued
  // before the request. One made before the loop runs is kept: the run ends as soon as the
  // set-up has returned and that work has run.
  void exit(int code);
  // True from the first exit request on: work that takes long (a start-up) stops at its next step.
  bool exit_requested() const;
  // Waits up to `timeout` for the commands started before the exit that run past their call (the
  // table's tasks and the program's handler) to answer; none starts after the request. True when
  // none is running. Blocks the calling thread: the exit hook works the
  // main thread's queue between waits.
  bool wait_commands_idle_for(std::chrono::steady_clock::duration timeout);

  MainThread& main_thread() { return *main_; }
  platform::runtime::Runtime& runtime() { return *options_.runtime; }
  const AppDirs& dirs() const { return options_.dirs; }
  const Config& config() const { return config_; }
  const Assets& assets() const { return assets_; }
  bool has_display() const { return options_.display; }
  // True once a run in display mode found that its window system would not open.
  bool window_system_failed() const;

  // --- managed state: one per type, the first wins ---
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(state_mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state))).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  // The state for a command's "state" argument, or the state-not-managed error.
  template <class T>
  Result<std::shared_ptr<T>> state_for(std::string_view command) const {
    auto s = state<T>();
    if (!s) return Error(state_not_managed(command));
    return s;
  }

  // --- commands ---
  // Invokes a command as a page of window `label` would, from any task; the answer comes back on
  // the awaiting task's executor.
  boost::asio::awaitable<Reply> invoke(std::string name, Body body, std::string label = "main");
  // The same with the arguments as JSON text, read as a page's are: a key given twice is refused
  // by the argument readers; text that does not parse is refused with the parser's error.
  boost::asio::awaitable<Reply> invoke_text(std::string name, std::string arguments_json, std::string label = "main");
  // The main-thread entry of every invocation (pages and invoke()).
  void dispatch(Invocation invocation);

  // --- events ---
  // To the web views listening to `name`, then to the program's listeners. Fails only for a bad
  // name or an ended shell.
  Status emit(std::string_view name, std::string payload_json);
  // As a page of window `label` emitting (program listeners scoped to it hear it too).
  Status emit_from(std::string_view label, std::string_view name, std::string payload_json);
  ListenerId listen(std::string name, Listener listener, ListenOptions options = {});
  void unlisten(ListenerId id);
  // How many program listeners hear `name` (tests and diagnostics).
  std::size_t listener_count(std::string_view name) const;

  // --- windows (posted to the main thread, run in order; nothing happens display-less; false
  // when the request is refused because the loop has ended) ---
  // show, hide, set_size, set_position and close also take a child's label: its size is a size
  // request, its position a place in its parent, and closing removes it.
  bool create_window(WindowConfig config);
  bool show(std::string label);
  bool hide(std::string label);
  bool focus(std::string label);
  bool set_size(std::string label, int width, int height);
  bool set_position(std::string label, int x, int y);
  bool close(std::string label);
  bool set_theme(Theme theme);
  // The X window id of a window or child (a native window is made for it when needed).
  boost::asio::awaitable<Result<std::uint64_t>> xid(std::string label);
  // The same, waiting on the calling thread (inline on the main thread).
  Result<std::uint64_t> xid_blocking(std::string label);
  // A child's requested place and size, waiting on the calling thread.
  Result<ChildPlacement> child_placement_blocking(std::string label);
  // The theme the windows follow (one for the whole application), waiting on the calling thread.
  Result<Theme> theme_blocking();
  // A window's inner rectangle on the screen, or a child's within its window.
  boost::asio::awaitable<Result<Geometry>> geometry(std::string label);
  // The monitor holding the screen's point (0,0).
  boost::asio::awaitable<Result<Monitor>> monitor_at_origin();
  std::vector<std::string> window_labels();
  // The next picture of a window's surface. From any thread; frames set between two frame-clock
  // ticks cost one redraw, of the last one.
  Status set_surface_frame(std::string_view label, SurfaceFrame frame);
  // Redraws of a window's surface so far (0 for an unknown window).
  std::uint64_t surface_redraws(std::string_view label);

  // --- children (posted like the window operations) ---
  bool create_child(ChildConfig config);
  bool set_child_bounds(std::string label, int x, int y, int width, int height);
  bool remove_child(std::string label);

  // --- dialog picks: commands take local paths only from the user's recent picks ---
  void record_pick(std::string path);
  // Whether `path` is among the last 256 paths the user picked in a dialog.
  bool user_picked(std::string_view path) const;

  // --- plugins ---
  StoreCollection& stores() { return *stores_; }
  SqlPlugin& sql() { return *sql_; }

  // Only these windows' pages on the app origin may call: "main", "panel-*", "wodal-*".
  static bool is_allowed_label(std::string_view label);

  // Called by the window layer (main thread).
  void raise_window_event(std::string_view label, const WindowEvent& event) {
    if (window_event_) window_event_(*this, label, event);
  }
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  void register_plugin_commands();
  void deliver_to_listeners(const Event& event);

  Options options_;
  Config config_;
  Assets assets_;
  CommandTable commands_;
  std::function<bool(Invocation&)> invoke_handler_;
  boost::asio::awaitable<Reply> invoke_sent(std::string name, Body body, std::string label,
                                            std::shared_ptr<const platform::json::Content> sent);
  std::function<void(Shell&)> setup_;
  std::function<void(Shell&, const RunEvent&)> run_event_;
  std::function<void(Shell&, std::string_view, const WindowEvent&)> window_event_;

  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;

  std::unique_ptr<Impl> impl_;
  std::unique_ptr<MainThread> main_;
  std::unique_ptr<StoreCollection> stores_;
  std::unique_ptr<SqlPlugin> sql_;
};

}  // namespace platform::shell
