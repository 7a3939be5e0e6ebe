/*
 * Builds a managed window, a container child with a web view in it, and afterwards moves, shows
 * and hides it on messages from the UI and from the page. create_managed_window makes the
 * container before the web view, closes the container again when a step before the listeners
 * fails, and registers two listeners that post to one shared strand. Each message goes through
 * accept, which parses it and drops stale indexes, and then to the handler for its sender. Both
 * handlers share the visibility cells, so a page that becomes ready late gets the state recorded
 * earlier.
 */
#include "shared_lib/windowing/window.hpp"

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/windowing/gpu_window.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <random>

namespace shared_lib::windowing::window {

namespace {

using errors::ApplicationError;
using errors::ErrorCode;

spdlog::logger& logger() { return platform::log::get(kLogTarget); }

ApplicationError fail(std::string_view message, std::optional<std::string> id = std::nullopt,
                      std::optional<std::string> source = std::nullopt) {
  return ApplicationError::generic(ErrorCode::Error, message, std::move(id),
                                   source ? errors::make_source(*source) : nullptr);
}

// A window operation that only needs the window's native handle to exist.
Result<void> need_handle(const ShellWindow& window) {
  // Blocks until the shell's main thread answers. Because requests run in order, a child posted
  // just before has been handled by then.
  auto xid = window.shell->xid_blocking(window.label);
  if (!xid) return fail("Failed to get window handle", window.label, xid.error().message());
  return {};
}

// Stops at the first failure. Used right after a child is requested, so success also shows that
// the child exists.
Result<void> style(const ShellWindow& window) {
  if (auto r = set_window_style(window); !r) return r;
  if (auto r = remove_window_border(window); !r) return r;
  return apply_window_style(window);
}

}  // namespace

// A plain cast of an out-of-range double is undefined, hence the saturating one: -3.9 gives -3,
// and 1e12 gives 2147483647.
std::int32_t to_pixel(double value) { return platform::json::saturating_cast<std::int32_t>(value); }

// For example, -40000 becomes -32767.
std::int32_t clamp_position(std::int32_t v) { return std::clamp(v, -32767, 32767); }
// The lower bound is 1 because X11 refuses a window with a zero side.
std::int32_t clamp_size(std::int32_t v) { return std::clamp(v, 1, 32767); }

// Moves the corner out by 2 and grows the size by 3: position (10, 20) with size 100 x 50 gives
// (8, 18, 103, 53). The sums are done in 64 bits and cut back to the 32-bit range, so values near
// the limits do not overflow.
Rect deferred_rect(const WindowPlacement& p) {
  Rect r{-2, -2, 3, 3};
  if (p.position) {
    r.x = static_cast<std::int32_t>(std::max<std::int64_t>(std::int64_t{p.position->first} - 2, INT32_MIN));
    r.y = static_cast<std::int32_t>(std::max<std::int64_t>(std::int64_t{p.position->second} - 2, INT32_MIN));
  }
  if (p.size) {
    // The floor of 1 applies before the 3 is added, so a given width of 0 yields 4, while a
    // missing size keeps the default 3.
    r.width = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{std::max(p.size->first, 1)} + 3, INT32_MAX));
    r.height = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{std::max(p.size->second, 1)} + 3, INT32_MAX));
  }
  return r;
}

// A 103 x 53 parent gives 99 x 50. A parent of 3 x 3, the size deferred_rect gives when no size is
// set, yields 0 x 0.
std::pair<std::int32_t, std::int32_t> fitted_size(std::int32_t parent_width, std::int32_t parent_height) {
  return {std::max(parent_width - 4, 0), std::max(parent_height - 3, 0)};
}

bool is_asset_path(std::string_view url) {
  // The empty test must come first, since front() on an empty view is undefined.
  if (url.empty() || url.front() == '/' || url.front() == '\\') return false;
  // A colon is refused anywhere, not only in a scheme, so a query that contains one fails as well.
  if (url.find(':') != std::string_view::npos || url.find('\\') != std::string_view::npos) return false;
  // No ".." component anywhere (the query and fragment included: they never name a parent).
  std::size_t start = 0;
  // Cuts the url at '/', '?' and '#' and compares whole pieces: "a/../b" is refused, while "a/..b"
  // passes because its piece is longer than "..". With a trailing slash, start equals the size
  // once, the last piece is empty, and the next step ends the loop.
  while (start <= url.size()) {
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    if (url.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  // Control characters are refused too. Bytes from 0x80 up pass, so UTF-8 names are allowed.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

std::string wodal_visibility_json(const std::optional<std::string>& wodal_id, bool visible) {
  std::string out;
  {
    // The writer works on out by reference, so its scope ends before the string is returned. With
    // id "a" and true the result is {"wodalId":"a","visible":true}; with no id and false it is
    // {"visible":false}.
    platform::json::Writer w(out);
    w.begin_object();
    if (wodal_id) {
      w.key("wodalId");
      w.string(*wodal_id);
    }
    w.key("visible");
    w.boolean(visible);
    w.end_object();
  }
  return out;
}

// The generator is created and seeded once, on the first call, and the language makes that
// initialization thread-safe. Later draws are not, which is what the mutex is for.
std::string new_uuid_v4() {
  static std::mutex mutex;
  static std::mt19937_64 engine = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  std::uint64_t hi = 0, lo = 0;
  {
    // Both halves are drawn under one lock; the formatting below needs none.
    std::lock_guard lock(mutex);
    hi = engine();
    lo = engine();
  }
  // Overwrites the top four bits of the third group with 4, so that group reads 4xxx.
  hi = (hi & ~0xF000ull) | 0x4000ull;                   // version 4
  // Sets the top two bits to 10, so the fourth group starts with 8, 9, a or b.
  lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // RFC 4122 variant
  // Holds 32 hex digits, 4 hyphens and the terminating zero.
  char text[37];
  // The first half fills the groups of 8, 4 and 4 digits from its high bits down; the second half
  // fills the 4 and the 12.
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
  return text;
}

Result<void> set_window_style(const ShellWindow& window) { return need_handle(window); }
Result<void> remove_window_border(const ShellWindow& window) { return need_handle(window); }
Result<void> apply_window_style(const ShellWindow& window) { return need_handle(window); }

// A placement without a size or without a position posts nothing for that part and leaves it as it
// is. Requests posted before a refused one are not taken back.
Result<void> apply_window_transforms(std::vector<WindowPlacement> placements) {
  for (auto& p : placements) {
    auto& shell = *p.window.shell;
    // Clamps here, so callers may pass raw pixels: a size of 0 x 40000 is requested as 1 x 32767.
    if (p.size && !shell.set_size(p.window.label, clamp_size(std::max(p.size->first, 1)),
                                  clamp_size(std::max(p.size->second, 1))))
      return fail("Failed to set window size", p.window.label, std::string(platform::shell::kLoopEnded));
    if (p.position && !shell.set_position(p.window.label, clamp_position(p.position->first),
                                          clamp_position(p.position->second)))
      return fail("Failed to set window position", p.window.label, std::string(platform::shell::kLoopEnded));
  }
  return {};
}

// Unlike apply_window_transforms, this checks each window's handle first, so it blocks, and it
// sets position and size in one request.
Result<void> apply_deferred_placement(const std::vector<WindowPlacement>& placements) {
  for (const auto& p : placements) {
    if (auto r = need_handle(p.window); !r) return r;
    Rect r = deferred_rect(p);
    // The clamp follows the offset, which can leave the range: x -32767 becomes -32769 and then
    // -32767 again.
    if (!p.window.shell->set_child_bounds(p.window.label, clamp_position(r.x), clamp_position(r.y),
                                          clamp_size(r.width), clamp_size(r.height)))
      return fail("Failed to execute deferred window position", p.window.label,
                  std::string(platform::shell::kLoopEnded));
  }
  return {};
}

// Needs two blocking lookups: the child's placement names its parent, and the parent's placement
// gives the size to fit.
Result<void> sync_size_to_parent(const ShellWindow& window) {
  if (auto r = need_handle(window); !r) return r;
  auto placement = window.shell->child_placement_blocking(window.label);
  if (!placement) return fail("Failed to get parent window handle", window.label, placement.error().message());
  auto parent = window.shell->child_placement_blocking(placement->parent);
  if (!parent) return fail("Failed to get parent window size", window.label, parent.error().message());
  // An 800 x 600 parent makes the child 796 x 597.
  auto [w, h] = fitted_size(parent->bounds.width, parent->bounds.height);
  (void)window.shell->set_size(window.label, w, h);
  return {};
}

// A window that cannot be shown is logged and the loop goes on; the event is sent to the UI in
// either case.
void show_window(const std::vector<ShellWindow>& windows, platform::shell::Shell& app, const std::string& wodal_id) {
  for (const auto& w : windows)
    if (!w.shell->show(w.label)) logger().error("Failed to show window: {}", platform::shell::kLoopEnded);
  if (auto r = emit_wodal_event(app, wodal_id, true); !r)
    errors::log_error(logger(), spdlog::level::err, "failed modal event", "Failed to emit show modal event", r.error());
}

// Mirrors show_window, but sends no wodal id, so the payload is {"visible":false}.
void hide_window(const std::vector<ShellWindow>& windows, platform::shell::Shell& app) {
  for (const auto& w : windows)
    if (!w.shell->hide(w.label)) logger().error("Failed to hide window: {}", platform::shell::kLoopEnded);
  if (auto r = emit_wodal_event(app, std::nullopt, false); !r)
    errors::log_error(logger(), spdlog::level::err, "failed modal event", "Failed to emit show modal event", r.error());
}

Result<void> emit_wodal_event(platform::shell::Shell& app, const std::optional<std::string>& wodal_id, bool visible) {
  auto sent = app.emit("wodal-outbound-event", wodal_visibility_json(wodal_id, visible));
  // Rewraps the shell's error as the application's own type and keeps its message.
  if (!sent) return ApplicationError::generic(ErrorCode::Error, sent.error().message());
  return {};
}

namespace {

// Steps shared by both listeners: read the payload and keep the order. False: drop it.
bool accept(std::atomic<std::int64_t>& last_index, const platform::shell::Event& event, ManagedWindowEvent& out,
            std::string_view what) {
  // A missing payload is parsed as empty text, which is not valid JSON, so it is dropped with the
  // warning below.
  auto read = ManagedWindowEvent::deserialize(event.payload ? std::string_view(*event.payload) : std::string_view());
  if (!read) {
    logger().warn("Failed to parse {} message.\n                        Error: {},\n                        Payload: {}",
                  what, read.error().message(), event.payload ? *event.payload : std::string());
    return false;
  }
  // Written before the order check, so on false the caller must not use out.
  out = std::move(*read);
  std::int64_t i = out.index();
  std::int64_t last = last_index.load();
  // An index has to be above the stored one: with 5 stored, 6 passes and 5 is dropped. Messages
  // without an index report -1 and pass whatever is stored. Separate load and store are enough,
  // because each counter is used by one handler, on the strand.
  if (i == -1 || last < i) {
    last_index.store(i);
    return true;
  }
  logger().warn("{} even message index out of order: {} <= {}",
                what == "managed window" ? "Managed window" : "Managed webview window", i, last);
  return false;
}

// Gives the listed windows the same rectangle, then fits the web view inside its parent. Failures
// are logged and do not stop the later steps.
void place(const std::vector<ShellWindow>& windows, const ShellWindow& webview, const DomRect& rect, bool log_ready) {
  std::int32_t x = to_pixel(rect.x), y = to_pixel(rect.y), w = to_pixel(rect.width), h = to_pixel(rect.height);
  std::vector<WindowPlacement> placements;
  for (const auto& win : windows) placements.push_back({win, std::pair{x, y}, std::pair{w, h}, false});
  if (auto r = apply_window_transforms(std::move(placements)); !r)
    errors::log_error(logger(), spdlog::level::err, "failed window transform", "Failed to set window transform",
                      r.error());
  // Must come after the transforms: it reads back the container's size, which has to be the new
  // one by then.
  if (auto r = sync_size_to_parent(webview); !r)
    errors::log_error(logger(), spdlog::level::err, "failed window size", "Failed to sync window size to parent",
                      r.error());
  if (log_ready)
    logger().info("Managed window ready {}, PhysicalPosition {{ x: {}, y: {} }} Size2D {{ width: {}, height: {} }}",
                  webview.label, x, y, w, h);
}

// Holds both locks while writing, so a reader holding both sees the flag and the id from the same
// message. The locks are taken in the same order wherever both are held; a different order could
// deadlock.
void record_show(VisibilityCells& cells, std::string wodal_id) {
  std::unique_lock visible(cells.visible_lock);
  std::unique_lock id(cells.wodal_id_lock);
  cells.visible = true;
  cells.wodal_id = std::move(wodal_id);
}

// The visible lock is kept until the id is cleared, so a reader that takes it first cannot see the
// step in between.
void record_hide(VisibilityCells& cells) {
  std::unique_lock visible(cells.visible_lock);
  cells.visible = false;
  std::unique_lock id(cells.wodal_id_lock);
  cells.wodal_id.reset();
}

}  // namespace

// Runs on the strand for the UI's messages. Kinds without a branch here, such as scroll or the gpu
// ones, do nothing, though accept has already stored their index.
void handle_window_message(WindowMessageContext& context, const platform::shell::Event& event) {
  ManagedWindowEvent message;
  if (!accept(context.last_index, event, message, "managed window")) return;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ReadyEvent>) {
          place(context.windows, context.webview_window, e.transform, true);
        } else if constexpr (std::is_same_v<E, WindowTransformEvent>) {
          place(context.windows, context.webview_window, e.transform, false);
        } else if constexpr (std::is_same_v<E, ShowEvent>) {
          // The windows are shown before the state is recorded; both run in one strand task, so
          // the page's handler cannot run between them.
          show_window(context.windows, *context.app, e.wodal_id);
          record_show(*context.cells, e.wodal_id);
        } else if constexpr (std::is_same_v<E, HideEvent>) {
          hide_window(context.windows, *context.app);
          record_hide(*context.cells);
        }
      },
      message.value);
}

// Runs on the same strand for the page's messages. Placement kinds have no branch here: the
// rectangle of the container comes from the UI's listener alone.
void handle_webview_window_message(WebviewMessageContext& context, const platform::shell::Event& event) {
  ManagedWindowEvent message;
  if (!accept(context.last_index, event, message, "managed webview window")) return;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, GpuSurfaceEvent>) {
          // The container, not the web view, is the parent of the GPU window. The call blocks the
          // strand until the window is created or has failed.
          auto made = handle_gpu_window_event(e, context.container, *context.gpu_windows, *context.app, context.gpu);
          if (!made)
            errors::log_error(logger(), spdlog::level::err, "failed gpu window", "Failed to create gpu window",
                              made.error());
          // Sent in every case: the page waits for it before it draws its placeholder.
          std::string payload = "{\"type\":\"gpuReady\",\"resourceId\":" + platform::json::Value(e.resource_id).dump();
          // Strings go through Value::dump, which quotes and escapes them, so a quote in the id
          // cannot break the message. A success for "cam" reads
          // {"type":"gpuReady","resourceId":"cam"}; a failure adds an "error" text.
          if (!made) payload += ",\"error\":" + platform::json::Value(made.error().to_string()).dump();
          payload += "}";
          if (auto sent = context.app->emit("gpu-outbound-event", std::move(payload)); !sent)
            logger().error("Failed to emit gpu ready event: {}", sent.error().message());
        } else if constexpr (std::is_same_v<E, GpuDestroyEvent>) {
          std::unique_ptr<GpuWindow> removed;
          {
            std::lock_guard lock(context.gpu_windows->lock);
            auto it = context.gpu_windows->windows.find(e.resource_id);
            // Leaves only the visitor: an unknown or already destroyed id is ignored without a log
            // line.
            if (it == context.gpu_windows->windows.end()) return;
            // Taken out of the map before it is destroyed, so the table no longer lists the window
            // while its pipeline stops.
            removed = std::move(it->second);
            context.gpu_windows->windows.erase(it);
            removed.reset();  // released under the lock, as every table operation is
          }
        } else if constexpr (std::is_same_v<E, ShowEvent>) {
          show_window(context.windows, *context.app, e.wodal_id);
          record_show(*context.cells, e.wodal_id);
        } else if constexpr (std::is_same_v<E, HideEvent>) {
          hide_window(context.windows, *context.app);
          record_hide(*context.cells);
        } else if constexpr (std::is_same_v<E, WebviewReady>) {
          // Shared locks are enough for reading, taken in the order record_show uses. They are
          // held while the state is applied, so it cannot change halfway; show_window and
          // hide_window do not take them.
          std::shared_lock visible(context.cells->visible_lock);
          std::shared_lock id(context.cells->wodal_id_lock);
          // Showing needs both the flag and an id; otherwise the windows are hidden. Either call
          // also sends the visibility event again.
          if (context.cells->visible && context.cells->wodal_id)
            show_window(context.windows, *context.app, *context.cells->wodal_id);
          else
            hide_window(context.windows, *context.app);
        }
      },
      message.value);
}

// Blocks on several handle queries, so it must not run on the shell's main thread. Returns an
// error only for steps before the listeners are registered.
Result<ManagedWindow> create_managed_window(platform::shell::Shell& app, std::optional<ShellWindow> parent_window,
                                            ManagedWindowConfig config, platform::shell::Theme theme,
                                            GpuContext gpu) {
  (void)theme;  // GTK follows one theme for the whole application (the shell's)
  ShellWindow parent = parent_window ? *parent_window : ShellWindow{&app, "main"};
  // Refused before a window is requested, so there is nothing to undo.
  if (!is_asset_path(config.url)) return fail("Invalid managed window url", config.label);
  std::string id = new_uuid_v4();
  ShellWindow container{&app, "window-" + config.label + "-ui"};
  ShellWindow webview{&app, "wodal-" + config.label};

  auto parent_xid = app.xid_blocking(parent.label);
  if (!parent_xid) return fail("Failed to get parent window handle", container.label, parent_xid.error().message());

  // A failure from here on closes what was made, so the label can be used again.
  bool made_container = false;
  // Captures made_container by reference, so it sees the value at the time of the failure and
  // closes the container only once it was requested.
  auto undo = [&](ApplicationError error) -> Result<ManagedWindow> {
    if (made_container) (void)app.close(container.label);
    return error;
  };

  // No bounds are set here; the deferred placement near the end gives the container its first
  // ones.
  platform::shell::ChildConfig empty;
  empty.kind = platform::shell::ChildConfig::Kind::Container;
  empty.label = container.label;
  empty.parent = parent.label;
  if (!app.create_child(std::move(empty))) return fail("Failed to create empty window", container.label);
  made_container = true;
  if (auto r = style(container); !r) return undo(std::move(r).error());

  // The web view is created inside the container, so the container's handle is confirmed first.
  auto container_xid = app.xid_blocking(container.label);
  if (!container_xid)
    return undo(fail("Failed to get parent window handle", webview.label, container_xid.error().message()));
  platform::shell::ChildConfig page;
  page.kind = platform::shell::ChildConfig::Kind::WebView;
  page.label = webview.label;
  page.parent = container.label;
  page.url = config.url;
  page.transparent = true;
  if (!app.create_child(std::move(page))) return undo(fail("Failed to create webview window", webview.label));
  // The request above was only posted; this query waits and reports a web view that was not made.
  if (auto xid = app.xid_blocking(webview.label); !xid)
    return undo(fail("Failed to get webview window handle", webview.label, xid.error().message()));
  if (auto r = style(webview); !r) return undo(std::move(r).error());

  // The table and the cells are shared by the listeners and the returned ManagedWindow, so they
  // outlive this call for as long as one of them holds them.
  auto gpu_windows = std::make_shared<GpuWindowTable>();
  auto cells = std::make_shared<VisibilityCells>();

  // Each managed window's messages are handled in order, off the main thread.
  auto strand = std::make_shared<boost::asio::strand<platform::runtime::Executor>>(app.runtime().executor());

  auto window_context = std::make_shared<WindowMessageContext>();
  window_context->webview_window = webview;
  window_context->app = &app;
  // Only the container is moved, shown and hidden directly. The web view lies inside it and is
  // just resized to fit.
  window_context->windows = {container};
  window_context->cells = cells;
  app.listen(
      id,
      [strand, window_context](const platform::shell::Event& e) {
        // The handler runs after this callback has returned, so the name and window label are
        // copied into strings owned by the task, and the event is rebuilt from those copies.
        boost::asio::post(*strand, [window_context, name = std::string(e.name), payload = e.payload,
                                    window = std::string(e.window)] {
          handle_window_message(*window_context, platform::shell::Event{name, payload, window});
        });
      },
      platform::shell::ListenOptions{std::nullopt, parent.label});

  auto webview_context = std::make_shared<WebviewMessageContext>();
  webview_context->app = &app;
  webview_context->container = container;
  webview_context->webview_window = webview;
  webview_context->windows = {container};
  webview_context->cells = cells;
  webview_context->gpu_windows = gpu_windows;
  // Copied, because the same handles are moved into the result further down.
  webview_context->gpu = gpu;
  // This event name is the same for every managed window, unlike the fresh id used above, so the
  // web view's label in the options sets its messages apart.
  app.listen(
      "wodal-inbound-event",
      [strand, webview_context](const platform::shell::Event& e) {
        boost::asio::post(*strand, [webview_context, name = std::string(e.name), payload = e.payload,
                                    window = std::string(e.window)] {
          handle_webview_window_message(*webview_context, platform::shell::Event{name, payload, window});
        });
      },
      platform::shell::ListenOptions{std::nullopt, webview.label});

  // With neither position nor size the container gets (-2, -2, 3, 3) and stays tiny until the
  // first ready or transform message. A failure is only logged, since those messages place it
  // again.
  if (auto r = apply_deferred_placement({WindowPlacement{container, std::nullopt, std::nullopt, true}}); !r)
    errors::log_error(logger(), spdlog::level::err, "failed window transform", "Failed to set window transform",
                      r.error());

  logger().info("Managed window created: {}", config.label);
  ManagedWindow out;
  out.app = &app;
  out.parent = parent;
  out.container = container;
  out.webview_window = webview;
  out.id = std::move(id);
  // The label is copied before config is moved on the next line.
  out.label = config.label;
  out.config = std::move(config);
  out.gpu_windows = std::move(gpu_windows);
  out.gpu = std::move(gpu);
  out.cells = std::move(cells);
  return out;
}

}  // namespace shared_lib::windowing::window
