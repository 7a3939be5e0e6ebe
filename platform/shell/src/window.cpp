// Windows on GTK 3 + WebKitGTK: GtkOverlay {drawing-area surface, transparent web view,
// pass-through child layer}; the window system's opening and closing, the windows' events and
// operations. (The app scheme, the bridge, the navigation policy, the colour scheme and the
// children are in files of their own.)
#include "window_system.hpp"
#include "platform/log/outside.hpp"

#include <gdk/gdkx.h>

#include <cstdlib>

namespace platform::shell {

Shell::Impl::Impl() = default;
Shell::Impl::~Impl() = default;

namespace {

// Removes a window's children, page, surface slot and record, in that order. `label` must not be
// the record's own string, because erasing the record would free it while it is still in use.
void forget(WindowSystem& ws, const std::string& label) {
  auto it = ws.windows.find(label);
  if (it == ws.windows.end()) return;
  drop_children_of(ws, label);
  drop_page(ws.shell, it->second->page);
  {
    auto& impl = ws.shell.impl();
    std::lock_guard lock(impl.surfaces_mutex);
    impl.surfaces.erase(label);
  }
  ws.windows.erase(it);
  // Losing the last window ends the shell with code 0, except while close_window_system() is
  // taking everything down.
  if (ws.windows.empty() && !ws.closing_all) ws.shell.exit(0);
}

// Works only on widgets that window_create() gave the "shell" entry; for others the result is
// null.
Shell* shell_of(GtkWidget* w) { return static_cast<Shell*>(g_object_get_data(G_OBJECT(w), "shell")); }

// Allocations rather than X configure notifications: without a window manager the first size
// comes with no ConfigureNotify.
void on_size_allocate(GtkWidget* w, GdkRectangle* a, gpointer d) {
  auto* rec = static_cast<WindowRec*>(d);
  // Allocations come in logical units while the event carries device pixels: 640x480 at scale 2 is
  // reported as 1280x960.
  int scale = gtk_widget_get_scale_factor(w);
  std::uint32_t width = static_cast<std::uint32_t>(a->width * scale);
  std::uint32_t height = static_cast<std::uint32_t>(a->height * scale);
  // GTK also allocates when nothing changed in size, so repeats are dropped. The record starts at
  // 0x0, which lets the first real size through.
  if (width == rec->reported_width && height == rec->reported_height) return;
  rec->reported_width = width;
  rec->reported_height = height;
  shell_of(w)->raise_window_event(rec->label, WindowEvent{WindowEvent::Kind::Resized, width, height});
}

gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer d) {
  // The close goes ahead; the handler may hide or keep state, but not veto it.
  shell_of(w)->raise_window_event(static_cast<WindowRec*>(d)->label, WindowEvent{WindowEvent::Kind::CloseRequested});
  // FALSE passes the event on to GTK's default handling, which destroys the window and so leads to
  // on_destroy().
  return FALSE;
}

gboolean on_focus_in(GtkWidget* w, GdkEvent*, gpointer d) {
  WindowEvent ev{WindowEvent::Kind::Focused};
  ev.focused = true;
  shell_of(w)->raise_window_event(static_cast<WindowRec*>(d)->label, ev);
  return FALSE;
}

// Loss of focus is the same kind of event as gain; they are told apart by the focused flag, which
// on_focus_in() sets and this handler leaves at its default.
gboolean on_focus_out(GtkWidget* w, GdkEvent*, gpointer d) {
  shell_of(w)->raise_window_event(static_cast<WindowRec*>(d)->label, WindowEvent{WindowEvent::Kind::Focused});
  return FALSE;
}

void on_destroy(GtkWidget* w, gpointer d) {
  auto* wsys = static_cast<WindowSystem*>(g_object_get_data(G_OBJECT(w), "ws"));
  // During a full shutdown close_window_system() clears the maps itself, so no Destroyed event is
  // raised and no record is erased here.
  if (wsys->closing_all) return;
  auto* r = static_cast<WindowRec*>(d);
  // A copy, since forget() erases the record that owns the string. The event goes out before that,
  // while the window can still be looked up by its label.
  std::string label = r->label;
  shell_of(w)->raise_window_event(label, WindowEvent{WindowEvent::Kind::Destroyed});
  forget(*wsys, label);
}

gboolean on_surface_draw(GtkWidget* w, cairo_t* cr, gpointer data) {
  auto* slot = static_cast<std::shared_ptr<SurfaceSlot>*>(data)->get();
  // Cleared before reading: a frame set while this one paints asks for the next redraw.
  slot->queued = false;
  slot->redraws.fetch_add(1);
  SurfaceFrame frame;
  {
    std::lock_guard lock(slot->mutex);
    // Copied under the lock and painted without it, so whoever sets the next frame does not wait
    // for cairo.
    frame = slot->frame;
  }
  if (!frame.pixels) return FALSE;
  // Cairo uses the pixels in place without copying them, so the local frame has to outlive the
  // image. The const_cast only satisfies the C signature; the image serves purely as a source.
  cairo_surface_t* image = cairo_image_surface_create_for_data(const_cast<unsigned char*>(frame.pixels->data()),
                                                               CAIRO_FORMAT_ARGB32, frame.width, frame.height,
                                                               frame.stride);
  // Stretches the frame to the widget: a 320x240 frame in a 640x480 area gets a factor of 2 on
  // both axes, and a different aspect ratio is not preserved.
  double sx = static_cast<double>(gtk_widget_get_allocated_width(w)) / frame.width;
  double sy = static_cast<double>(gtk_widget_get_allocated_height(w)) / frame.height;
  cairo_save(cr);
  cairo_scale(cr, sx, sy);
  cairo_set_source_surface(cr, image, 0, 0);
  // SOURCE replaces what is there, alpha included, instead of blending the frame over it.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(image);
  return FALSE;
}

}  // namespace

// Windows and children share one set of labels. widget_of() and window_apply() look among the
// windows first, so a child with a window's label could not be reached.
bool label_taken(WindowSystem& ws, std::string_view label) {
  return ws.windows.find(label) != ws.windows.end() || ws.children.find(label) != ws.children.end();
}

// The widget whose own window backs `label` (a top-level window or a child).
GtkWidget* widget_of(WindowSystem& ws, std::string_view label) {
  if (auto it = ws.windows.find(label); it != ws.windows.end()) return it->second->window;
  if (auto it = ws.children.find(label); it != ws.children.end()) return it->second->widget;
  return nullptr;
}

bool open_window_system(Shell& shell, Theme theme) {
  // Has to precede gtk_init_check(), which picks the backend. The final 0 keeps a value already
  // set in the environment.
  setenv("GDK_BACKEND", "x11", 0);
  if (!gtk_init_check(nullptr, nullptr)) {
    window_logger().error("No display: windows are unavailable");
    return false;
  }
  auto ws = std::make_unique<WindowSystem>(shell);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  ws->web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The raw pointer stays valid when `ws` is moved into the shell below, because only ownership
  // moves and not the object.
  webkit_web_context_register_uri_scheme(ws->web, std::string(kAppScheme).c_str(), &serve, ws.get(), nullptr);
  auto* security = webkit_web_context_get_security_manager(ws->web);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  // Read before window_set_theme() runs, so that startup_dark holds the desktop's own choice.
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  ws->startup_dark = dark;
  ws->cancel = g_cancellable_new();
  window_set_theme(*ws, theme);
  shell.impl().windows = std::move(ws);
  return true;
}

void close_window_system(Shell& shell) {
  auto& ws = shell.impl().windows;
  if (!ws) return;
  // Set before the first widget is destroyed, so on_destroy() returns early and the maps stay
  // intact for the loops below.
  ws->closing_all = true;
  g_cancellable_cancel(ws->cancel);
  std::vector<GtkWidget*> tops;
  for (auto& [label, rec] : ws->windows) tops.push_back(rec->window);
  for (auto* w : tops) gtk_widget_destroy(w);
  for (auto& [label, rec] : ws->children) drop_page(shell, rec->page);
  for (auto& [label, rec] : ws->windows) drop_page(shell, rec->page);
  ws->children.clear();
  ws->windows.clear();
  {
    std::lock_guard lock(shell.impl().surfaces_mutex);
    shell.impl().surfaces.clear();
  }
  // Runs what is already queued, without blocking, while the window system still exists; callbacks
  // holding a pointer to it, such as those of cancelled operations, can finish here.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (ws->bus != nullptr) {
    if (ws->portal_watch != 0) g_dbus_connection_signal_unsubscribe(ws->bus, ws->portal_watch);
    g_object_unref(ws->bus);
  }
  g_object_unref(ws->cancel);
  g_object_unref(ws->web);
  ws.reset();
}

// Builds the whole widget tree and its record. A refused or duplicate label is only logged; the
// caller gets no result to check.
void window_create(WindowSystem& ws, WindowConfig config) {
  if (!Shell::is_allowed_label(config.label) || label_taken(ws, config.label)) {
    platform::log::limited().log(window_logger(), spdlog::level::err, "window not created",
                                 "Window {} not created: label refused or taken",
                                 platform::log::peer_text(config.label, 64));
    return;
  }
  auto rec = std::make_unique<WindowRec>();
  rec->label = config.label;
  rec->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_set_data(G_OBJECT(rec->window), "shell", &ws.shell);
  gtk_window_set_title(GTK_WINDOW(rec->window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(rec->window), config.width, config.height);
  // One limit is enough to set the hint; the other then stays 0, which asks for no minimum on that
  // axis.
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry g{};
    g.min_width = config.min_width;
    g.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(rec->window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  rec->overlay = gtk_overlay_new();
  rec->surface = gtk_drawing_area_new();
  rec->slot = std::make_shared<SurfaceSlot>();
  // The signal connection owns this heap-allocated shared_ptr and delete_shared() frees it with
  // the connection, so the slot stays alive for drawing even without the record.
  g_signal_connect_data(rec->surface, "draw", G_CALLBACK(on_surface_draw), new std::shared_ptr<SurfaceSlot>(rec->slot),
                        &delete_shared<SurfaceSlot>, GConnectFlags(0));
  gtk_container_add(GTK_CONTAINER(rec->overlay), rec->surface);

  // The page is made transparent so that the surface beneath it shows through. Overlays stack in
  // the order they are added, which puts the children above the page.
  rec->page = make_page(ws, rec->label, config.url, true);
  gtk_overlay_add_overlay(GTK_OVERLAY(rec->overlay), rec->page->view);
  rec->children = gtk_fixed_new();
  gtk_overlay_add_overlay(GTK_OVERLAY(rec->overlay), rec->children);
  // Without this the child layer would cover the page and take the mouse input meant for it.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(rec->overlay), rec->children, TRUE);
  gtk_container_add(GTK_CONTAINER(rec->window), rec->overlay);

  // The handlers keep this raw pointer. It survives the move into the map at the end, and the
  // record must not be erased while the widget can still emit signals.
  WindowRec* raw = rec.get();
  g_object_set_data(G_OBJECT(rec->window), "ws", &ws);
  g_signal_connect(rec->window, "size-allocate", G_CALLBACK(on_size_allocate), raw);
  g_signal_connect(rec->window, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(rec->window, "focus-in-event", G_CALLBACK(on_focus_in), raw);
  g_signal_connect(rec->window, "focus-out-event", G_CALLBACK(on_focus_out), raw);
  g_signal_connect(rec->window, "destroy", G_CALLBACK(on_destroy), raw);
  gtk_widget_grab_focus(rec->page->view);

  {
    auto& impl = ws.shell.impl();
    std::lock_guard lock(impl.surfaces_mutex);
    impl.surfaces[rec->label] = rec->slot;
  }
  // A window that starts hidden is still realized, so it has a GdkWindow that window_xid() and
  // window_geometry() can use before it is shown.
  if (config.visible)
    gtk_widget_show_all(rec->window);
  else
    gtk_widget_realize(rec->window);
  ws.windows.emplace(config.label, std::move(rec));
}


void window_apply(WindowSystem& ws, std::string_view label, const WindowOp& op) {
  namespace ops = window_ops;
  auto it = ws.windows.find(label);
  if (it == ws.windows.end()) {
    if (auto c = ws.children.find(label); c != ws.children.end()) {
      child_apply(ws, *c->second, op);
      return;
    }
    platform::log::limited().log(window_logger(), spdlog::level::warn, "unknown window", "Unknown window {}",
                                 platform::log::peer_text(label, 64));
    return;
  }
  GtkWindow* w = GTK_WINDOW(it->second->window);
  // There is no catch-all, so a new kind of operation fails to compile until it is handled here.
  // Close goes through delete-event and so raises CloseRequested first. Resize takes logical
  // units, unlike the Resized event: 640 wide at scale 2 comes back as 1280.
  std::visit(Overloaded{
                 [&](const ops::Show&) { gtk_widget_show_all(GTK_WIDGET(w)); },
                 [&](const ops::Hide&) { gtk_widget_hide(GTK_WIDGET(w)); },
                 [&](const ops::Focus&) { gtk_window_present(w); },
                 [&](const ops::Resize& size) { gtk_window_resize(w, size.width, size.height); },
                 [&](const ops::Move& place) { gtk_window_move(w, place.x, place.y); },
                 [&](const ops::Close&) { gtk_window_close(w); },
             },
             op);
}

Result<std::uint64_t> window_xid(WindowSystem& ws, std::string_view label) {
  GtkWidget* widget = widget_of(ws, label);
  if (widget == nullptr) return Error("unknown window " + std::string(label));
  // A widget without a window of its own draws on its parent's, whose id would stand for a larger
  // area than the one asked for.
  if (!gtk_widget_get_has_window(widget)) return Error("window " + std::string(label) + " has no X window");
  gtk_widget_realize(widget);
  GdkWindow* gw = gtk_widget_get_window(widget);
  // A GdkWindow inside another may exist only within GDK; ensure_native gives it a real X window.
  // The type check covers a display opened with another backend.
  if (gw == nullptr || !gdk_window_ensure_native(gw) || !GDK_IS_X11_WINDOW(gw))
    return Error("window " + std::string(label) + " has no X window");
  // Other clients (a video sink) use the id at once: the server must know the window by then.
  gdk_display_sync(gdk_window_get_display(gw));
  return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gw));
}

// Gives device pixels for both kinds, but from different origins: a top-level window is placed on
// the screen, a child relative to the top-level window holding it.
Result<Geometry> window_geometry(WindowSystem& ws, std::string_view label) {
  GtkWidget* widget = widget_of(ws, label);
  if (widget == nullptr) return Error("unknown window " + std::string(label));
  int scale = gtk_widget_get_scale_factor(widget);
  Geometry g;
  if (auto it = ws.windows.find(label); it != ws.windows.end()) {
    GdkWindow* gw = gtk_widget_get_window(widget);
    if (gw == nullptr) return Error("window " + std::string(label) + " is not realized");
    gdk_window_get_origin(gw, &g.x, &g.y);
    g.width = gdk_window_get_width(gw);
    g.height = gdk_window_get_height(gw);
  } else {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    if (!gtk_widget_translate_coordinates(widget, top, 0, 0, &g.x, &g.y))
      return Error("window " + std::string(label) + " is not placed yet");
    g.width = gtk_widget_get_allocated_width(widget);
    g.height = gtk_widget_get_allocated_height(widget);
  }
  // GDK and GTK answered in logical units, so position and size are both scaled: 300x200 at (10,
  // 20) with scale 2 becomes 600x400 at (20, 40).
  return Geometry{g.x * scale, g.y * scale, g.width * scale, g.height * scale};
}

Result<Monitor> monitor_at_origin(WindowSystem&) {
  GdkDisplay* display = gdk_display_get_default();
  // GDK picks the nearest monitor when none covers the point (0, 0), so the error below means that
  // there is no display or no monitor.
  GdkMonitor* monitor = display ? gdk_display_get_monitor_at_point(display, 0, 0) : nullptr;
  if (monitor == nullptr) return Error("no monitor");
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  int scale = gdk_monitor_get_scale_factor(monitor);
  return Monitor{Geometry{r.x * scale, r.y * scale, r.width * scale, r.height * scale}, scale};
}

// Top-level windows only, without the children, in the sorted order of the map.
std::vector<std::string> window_labels(WindowSystem& ws) {
  std::vector<std::string> out;
  for (auto& [label, rec] : ws.windows) out.push_back(label);
  return out;
}

// Null stands for a window system that is not open as well as for an unknown label; a child's
// label counts as unknown here.
void* window_handle(Shell& shell, std::string_view label) {
  auto& ws = shell.impl().windows;
  if (!ws) return nullptr;
  auto it = ws->windows.find(label);
  return it == ws->windows.end() ? nullptr : it->second->window;
}

// Only marks the surface for repainting; on_surface_draw() runs later from the main loop. An
// unknown label is ignored, so a request for a window that has since closed does nothing.
void surface_queue_draw(WindowSystem& ws, std::string_view label) {
  if (auto it = ws.windows.find(label); it != ws.windows.end()) gtk_widget_queue_draw(it->second->surface);
}

}  // namespace platform::shell
