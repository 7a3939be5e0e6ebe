// The window layer's own parts, shared by its files: the records of windows, children and
// their web views, and the functions one job lends another. Main thread only.
#pragma once

#include "internal.hpp"
#include "platform/log/log.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace platform::shell {

inline spdlog::logger& window_logger() { return platform::log::get("platform::shell::window"); }

// A web view with its bridge: kept alive by its window (or child) and by its signal handler.
struct ViewRec {
  std::string label;
  Shell* shell = nullptr;
  GtkWidget* view = nullptr;
  std::shared_ptr<ViewLink> link;
};

struct WindowRec {
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;
  GtkWidget* surface = nullptr;
  GtkWidget* children = nullptr;
  std::shared_ptr<ViewRec> page;
  std::shared_ptr<SurfaceSlot> slot;
  std::uint32_t reported_width = 0;  // the last Resized event's size
  std::uint32_t reported_height = 0;
};

struct ChildRec {
  std::string label;
  std::string parent;
  std::string window;  // the top-level window holding it
  ChildConfig::Kind kind;
  GtkWidget* widget = nullptr;
  std::shared_ptr<ViewRec> page;  // web views
};

class WindowSystem {
 public:
  Shell& shell;
  WebKitWebContext* web = nullptr;
  std::map<std::string, std::unique_ptr<WindowRec>, std::less<>> windows;
  std::map<std::string, std::unique_ptr<ChildRec>, std::less<>> children;
  bool closing_all = false;
  bool startup_dark = false;  // the desktop setting before the shell touched it
  Theme theme = Theme::Dark;
  GDBusConnection* bus = nullptr;
  guint portal_watch = 0;
  GCancellable* cancel = nullptr;

  explicit WindowSystem(Shell& s) : shell(s) {}
};

// The app scheme (app_scheme.cpp): whether `uri` is on the app's origin, and its server.
bool on_app_origin(const char* uri);
void serve(WebKitURISchemeRequest* request, gpointer data);

// The navigation policy (navigation.cpp): only the app's origin is navigated to; no new
// windows, downloads, permissions, or reload and inspector menu entries.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);
gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer);

// The pages and their bridge (bridge.cpp).
std::shared_ptr<ViewRec> make_page(WindowSystem& ws, const std::string& label, const std::string& url, bool transparent);
void drop_page(Shell& shell, const std::shared_ptr<ViewRec>& page);

// The colour scheme (colour_scheme.cpp), once the window system is open.
void apply_dark(bool dark);

// The windows and children (window.cpp, child.cpp).
bool label_taken(WindowSystem& ws, std::string_view label);
GtkWidget* widget_of(WindowSystem& ws, std::string_view label);
void drop_children_of(WindowSystem& ws, const std::string& label);
void child_apply(WindowSystem& ws, ChildRec& rec, const WindowOp& op);

// One callable of several, for std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

template <class T>
void delete_shared(gpointer p, GClosure*) {
  delete static_cast<std::shared_ptr<T>*>(p);
}

}  // namespace platform::shell
