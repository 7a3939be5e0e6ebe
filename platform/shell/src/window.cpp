// Windows on GTK 3 + WebKitGTK: GtkOverlay {drawing-area surface, transparent web view,
// pass-through child layer}; the app scheme; the page bridge (script message handler with reply).
#include "internal.hpp"
#include "platform/log/log.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <map>
#include <optional>

namespace platform::shell {

namespace json = platform::json;

namespace {
spdlog::logger& logger() { return platform::log::get("platform::shell::window"); }

// Injected before any page script; pages reach the shell only through it.
constexpr const char* kBridgeScript = R"JS(
(() => {
  const handlers = new Map();
  let next = 1;
  const post = (cmd, args) => window.webkit.messageHandlers.quorvinta
      .postMessage(JSON.stringify({ cmd, args: args === undefined ? {} : args }))
      .then((text) => { const r = JSON.parse(text); if (r.ok) return r.value; throw r.value; });
  const api = {
    invoke: post,
    emit: (event, payload) => post('plugin:event|emit', { event, payload }),
    listen: (event, fn) => {
      const id = next++;
      handlers.set(id, { event, fn });
      return post('plugin:event|listen', { event }).then(() => () => api.unlisten(id));
    },
    unlisten: (id) => {
      const h = handlers.get(id);
      if (!h) return Promise.resolve();
      handlers.delete(id);
      return post('plugin:event|unlisten', { event: h.event });
    },
  };
  Object.defineProperty(api, '__deliver', { value: (name, payload) => {
    const data = JSON.parse(payload);
    for (const h of handlers.values()) if (h.event === name) { try { h.fn({ event: name, payload: data }); } catch (e) { console.error(e); } }
  }});
  Object.freeze(api);
  Object.defineProperty(window, '__QUORVINTA__', { value: api });
})();
)JS";

// The prevent-default plugin: the browser's own shortcuts (reload, find, print, source, developer
// tools, history) do nothing in the app; everything else, copy and paste included, goes through.
constexpr const char* kPreventDefaultScript = R"JS(
(() => {
  const blocked = new Set(['F3', 'F5', 'F7', 'F12', 'Ctrl+F5', 'Ctrl+R', 'Ctrl+Shift+R', 'Ctrl+F', 'Ctrl+G',
    'Ctrl+Shift+G', 'Ctrl+P', 'Ctrl+U', 'Ctrl+J', 'Ctrl+Shift+I', 'Ctrl+Shift+J', 'Alt+ArrowLeft', 'Alt+ArrowRight',
    'BrowserBack', 'BrowserForward', 'BrowserRefresh']);
  window.addEventListener('keydown', (e) => {
    const key = e.key.length === 1 ? e.key.toUpperCase() : e.key;
    const name = (e.ctrlKey ? 'Ctrl+' : '') + (e.shiftKey ? 'Shift+' : '') + (e.altKey ? 'Alt+' : '') + key;
    if (blocked.has(name)) e.preventDefault();
  }, true);
})();
)JS";

bool on_app_origin(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  return u.substr(0, kAppOrigin.size() + 1) == std::string(kAppOrigin) + "/";
}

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
}  // namespace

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

Shell::Impl::Impl() = default;
Shell::Impl::~Impl() = default;

namespace {

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* ws = static_cast<WindowSystem*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!on_app_origin(uri)) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto found = ws->shell.assets().get(webkit_uri_scheme_request_get_path(request));
  if (!found) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, found.error().message().c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* body = new std::string(std::move(found->body));
  GInputStream* stream = g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()),
                                                             [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "body", body, [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_content_type(response, found->media_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              content_security_policy(ws->shell.config().connect_sources).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", found->media_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The answer is made in the context the message came in.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& text) {
  JSCValue* v = jsc_value_new_string(js, text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* rec = static_cast<std::shared_ptr<ViewRec>*>(data)->get();
  Shell* shell = rec->shell;
  JSCContext* js = jsc_value_get_context(message);
  auto refuse = [&](const std::string& text) { send_reply(reply, js, reply_json(Reply{false, json::Value(text)})); };
  if (!jsc_value_is_string(message)) {
    refuse("bad message");
    return TRUE;
  }
  char* raw = jsc_value_to_string(message);
  std::string text(raw);
  g_free(raw);
  if (text.size() > kMaxBridgeMessage) {
    refuse("message exceeds 1 MiB");
    return TRUE;
  }
  // Read as content: the arguments keep a key given twice, for the readers to refuse.
  auto doc = json::Content::parse(text, json::Limits{kMaxBridgeMessage, kMaxBridgeDepth});
  std::optional<json::ContentRef> cmd_ref = doc ? doc->root().find("cmd") : std::nullopt;
  if (!doc || !cmd_ref || !cmd_ref->is_string()) {
    refuse(doc ? "bad message" : doc.error().message());
    return TRUE;
  }
  std::string cmd(cmd_ref->as_string());
  if (rec->view == nullptr || !on_app_origin(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(rec->view))) ||
      !Shell::is_allowed_label(rec->label)) {
    refuse(not_allowed_in_window(cmd.substr(0, kMaxNameBytes), rec->label));
    return TRUE;
  }
  if (rec->link->pending_calls.fetch_add(1) >= kMaxPendingCalls) {
    rec->link->pending_calls.fetch_sub(1);
    refuse("too many pending calls");
    return TRUE;
  }
  auto args_ref = doc->root().find("args");
  SentBody args = args_ref ? sent_body(*args_ref) : SentBody{json::Value::object(), nullptr};
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  std::weak_ptr<ViewLink> weak = rec->link;
  MainThread* main = &shell->main_thread();
  Resolver resolver(cmd, [reply, js, weak, main](Reply r) {
    auto text = std::make_shared<std::string>(reply_json(r));
    auto send = [reply, js, weak, text] {
      if (auto link = weak.lock()) link->pending_calls.fetch_sub(1);
      send_reply(reply, js, *text);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    if (main->on_main_thread())
      send();
    else if (!main->post(send)) {
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    }
  });
  shell->dispatch(Invocation{std::move(cmd), std::move(args.value), rec->label, shell, std::move(resolver),
                             std::move(args.content)});
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (on_app_origin(uri))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
        webkit_policy_decision_ignore(decision);  // downloads
      else
        webkit_policy_decision_use(decision);
      return TRUE;
  }
  return FALSE;
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* i = items; i != nullptr; i = i->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
    auto action = webkit_context_menu_item_get_stock_action(item);
    if (action == WEBKIT_CONTEXT_MENU_ACTION_RELOAD || action == WEBKIT_CONTEXT_MENU_ACTION_STOP ||
        action == WEBKIT_CONTEXT_MENU_ACTION_GO_BACK || action == WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD ||
        action == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT)
      webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  return FALSE;
}

void deliver_event(ViewRec* rec, std::shared_ptr<const std::string> name, std::shared_ptr<const std::string> payload) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name->c_str()));
  g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload->c_str()));
  auto* weak = new std::weak_ptr<ViewLink>(rec->link);
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(rec->view), "window.__QUORVINTA__.__deliver(name, payload)", -1, g_variant_builder_end(&b),
      nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<ViewLink>> w(static_cast<std::weak_ptr<ViewLink>*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
        if (v) g_object_unref(v);
        if (err) g_error_free(err);
        if (auto link = w->lock()) link->in_flight.fetch_sub(1);
      },
      weak);
}

// Unregisters a page from the event layer; its view may already be gone.
void drop_page(Shell& shell, const std::shared_ptr<ViewRec>& page) {
  if (!page) return;
  auto& impl = shell.impl();
  {
    std::lock_guard lock(impl.views_mutex);
    std::erase_if(impl.views, [&](const auto& v) { return v == page->link; });
  }
  page->link->deliver = nullptr;
  page->view = nullptr;
}

// Drops the records of `label`'s children (and theirs); their widgets go with their parent.
void drop_children_of(WindowSystem& ws, const std::string& label) {
  std::vector<std::string> gone;
  for (auto& [child, rec] : ws.children)
    if (rec->parent == label) gone.push_back(child);
  for (const auto& child : gone) {
    drop_children_of(ws, child);
    auto it = ws.children.find(child);
    if (it == ws.children.end()) continue;
    drop_page(ws.shell, it->second->page);
    ws.children.erase(it);
  }
}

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
  if (ws.windows.empty() && !ws.closing_all) ws.shell.exit(0);
}

Shell* shell_of(GtkWidget* w) { return static_cast<Shell*>(g_object_get_data(G_OBJECT(w), "shell")); }

// Allocations rather than X configure notifications: without a window manager the first size
// comes with no ConfigureNotify.
void on_size_allocate(GtkWidget* w, GdkRectangle* a, gpointer d) {
  auto* rec = static_cast<WindowRec*>(d);
  int scale = gtk_widget_get_scale_factor(w);
  std::uint32_t width = static_cast<std::uint32_t>(a->width * scale);
  std::uint32_t height = static_cast<std::uint32_t>(a->height * scale);
  if (width == rec->reported_width && height == rec->reported_height) return;
  rec->reported_width = width;
  rec->reported_height = height;
  shell_of(w)->raise_window_event(rec->label, WindowEvent{WindowEvent::Kind::Resized, width, height});
}

gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer d) {
  // The close goes ahead; the handler may hide or keep state, but not veto it.
  shell_of(w)->raise_window_event(static_cast<WindowRec*>(d)->label, WindowEvent{WindowEvent::Kind::CloseRequested});
  return FALSE;
}

gboolean on_focus_in(GtkWidget* w, GdkEvent*, gpointer d) {
  WindowEvent ev{WindowEvent::Kind::Focused};
  ev.focused = true;
  shell_of(w)->raise_window_event(static_cast<WindowRec*>(d)->label, ev);
  return FALSE;
}

gboolean on_focus_out(GtkWidget* w, GdkEvent*, gpointer d) {
  shell_of(w)->raise_window_event(static_cast<WindowRec*>(d)->label, WindowEvent{WindowEvent::Kind::Focused});
  return FALSE;
}

void on_destroy(GtkWidget* w, gpointer d) {
  auto* wsys = static_cast<WindowSystem*>(g_object_get_data(G_OBJECT(w), "ws"));
  if (wsys->closing_all) return;
  auto* r = static_cast<WindowRec*>(d);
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
    frame = slot->frame;
  }
  if (!frame.pixels) return FALSE;
  cairo_surface_t* image = cairo_image_surface_create_for_data(const_cast<unsigned char*>(frame.pixels->data()),
                                                               CAIRO_FORMAT_ARGB32, frame.width, frame.height,
                                                               frame.stride);
  double sx = static_cast<double>(gtk_widget_get_allocated_width(w)) / frame.width;
  double sy = static_cast<double>(gtk_widget_get_allocated_height(w)) / frame.height;
  cairo_save(cr);
  cairo_scale(cr, sx, sy);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(image);
  return FALSE;
}

template <class T>
void delete_shared(gpointer p, GClosure*) {
  delete static_cast<std::shared_ptr<T>*>(p);
}

// A web view with the bridge, the app scheme's policy and `url` (an embedded file) loading.
std::shared_ptr<ViewRec> make_page(WindowSystem& ws, const std::string& label, const std::string& url, bool transparent) {
  auto page = std::make_shared<ViewRec>();
  page->label = label;
  page->shell = &ws.shell;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  WebKitUserScript* keys = webkit_user_script_new(kPreventDefaultScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, keys);
  webkit_user_script_unref(keys);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvinta", nullptr);
  g_signal_connect_data(content, "script-message-with-reply-received::quorvinta", G_CALLBACK(on_message),
                        new std::shared_ptr<ViewRec>(page), &delete_shared<ViewRec>, GConnectFlags(0));
  page->view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ws.web, "user-content-manager", content,
                                       nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(page->view));
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  GdkRGBA clear{0, 0, 0, 0};
  GdkRGBA white{1, 1, 1, 1};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(page->view), transparent ? &clear : &white);
  g_signal_connect(page->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(page->view, "permission-request", G_CALLBACK(on_permission), nullptr);
  g_signal_connect(page->view, "context-menu", G_CALLBACK(on_context_menu), nullptr);

  page->link = std::make_shared<ViewLink>();
  page->link->label = label;
  ViewRec* raw = page.get();
  page->link->deliver = [raw](auto name, auto payload) { deliver_event(raw, std::move(name), std::move(payload)); };
  {
    auto& impl = ws.shell.impl();
    std::lock_guard lock(impl.views_mutex);
    impl.views.push_back(page->link);
  }
  std::string uri = std::string(kAppOrigin) + "/" + url;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(page->view), uri.c_str());
  return page;
}

bool label_taken(WindowSystem& ws, std::string_view label) {
  return ws.windows.find(label) != ws.windows.end() || ws.children.find(label) != ws.children.end();
}

// The widget whose own window backs `label` (a top-level window or a child).
GtkWidget* widget_of(WindowSystem& ws, std::string_view label) {
  if (auto it = ws.windows.find(label); it != ws.windows.end()) return it->second->window;
  if (auto it = ws.children.find(label); it != ws.children.end()) return it->second->widget;
  return nullptr;
}

void apply_dark(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

// The portal's colour scheme: 1 prefers dark, 2 prefers light, 0 has no preference.
void apply_portal_scheme(WindowSystem& ws, GVariant* value) {
  if (ws.theme != Theme::System) return;
  guint32 scheme = 0;
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(value);
  apply_dark(scheme == 1 ? true : scheme == 2 ? false : ws.startup_dark);
}

// Read answers (v) wrapping the value in one more variant on some portal versions.
GVariant* unwrap(GVariant* v) {
  while (v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  return v;
}

void on_portal_read(GObject* source, GAsyncResult* result, gpointer data) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
  if (err != nullptr) {
    bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(err);
    if (cancelled) return;
    apply_portal_scheme(*static_cast<WindowSystem*>(data), nullptr);
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  value = unwrap(value);
  apply_portal_scheme(*static_cast<WindowSystem*>(data), value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
}

void on_portal_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                       gpointer data) {
  const char* ns = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0) {
    value = unwrap(value);
    apply_portal_scheme(*static_cast<WindowSystem*>(data), value);
  }
  if (value) g_variant_unref(value);
}

void read_portal(WindowSystem& ws) {
  g_dbus_connection_call(ws.bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                         "org.freedesktop.portal.Settings", "Read",
                         g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, ws.cancel, &on_portal_read, &ws);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &err);
  if (err != nullptr) {
    bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(err);
    if (!cancelled) apply_portal_scheme(*static_cast<WindowSystem*>(data), nullptr);
    return;
  }
  auto& ws = *static_cast<WindowSystem*>(data);
  ws.bus = bus;
  ws.portal_watch = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
      "/org/freedesktop/portal/desktop", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_portal_changed, &ws, nullptr);
  read_portal(ws);
}

}  // namespace

void open_window_system(Shell& shell, Theme theme) {
  setenv("GDK_BACKEND", "x11", 0);
  if (!gtk_init_check(nullptr, nullptr)) {
    logger().error("No display: windows are unavailable");
    return;
  }
  auto ws = std::make_unique<WindowSystem>(shell);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  ws->web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(ws->web, std::string(kAppScheme).c_str(), &serve, ws.get(), nullptr);
  auto* security = webkit_web_context_get_security_manager(ws->web);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  ws->startup_dark = dark;
  ws->cancel = g_cancellable_new();
  window_set_theme(*ws, theme);
  shell.impl().windows = std::move(ws);
}

void close_window_system(Shell& shell) {
  auto& ws = shell.impl().windows;
  if (!ws) return;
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

void window_create(WindowSystem& ws, WindowConfig config) {
  if (!Shell::is_allowed_label(config.label) || label_taken(ws, config.label)) {
    logger().error("Window {} not created: label refused or taken", config.label);
    return;
  }
  auto rec = std::make_unique<WindowRec>();
  rec->label = config.label;
  rec->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_set_data(G_OBJECT(rec->window), "shell", &ws.shell);
  gtk_window_set_title(GTK_WINDOW(rec->window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(rec->window), config.width, config.height);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry g{};
    g.min_width = config.min_width;
    g.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(rec->window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  rec->overlay = gtk_overlay_new();
  rec->surface = gtk_drawing_area_new();
  rec->slot = std::make_shared<SurfaceSlot>();
  g_signal_connect_data(rec->surface, "draw", G_CALLBACK(on_surface_draw), new std::shared_ptr<SurfaceSlot>(rec->slot),
                        &delete_shared<SurfaceSlot>, GConnectFlags(0));
  gtk_container_add(GTK_CONTAINER(rec->overlay), rec->surface);

  rec->page = make_page(ws, rec->label, config.url, true);
  gtk_overlay_add_overlay(GTK_OVERLAY(rec->overlay), rec->page->view);
  rec->children = gtk_fixed_new();
  gtk_overlay_add_overlay(GTK_OVERLAY(rec->overlay), rec->children);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(rec->overlay), rec->children, TRUE);
  gtk_container_add(GTK_CONTAINER(rec->window), rec->overlay);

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
  if (config.visible)
    gtk_widget_show_all(rec->window);
  else
    gtk_widget_realize(rec->window);
  ws.windows.emplace(config.label, std::move(rec));
}

void child_remove(WindowSystem& ws, std::string_view label);

// A child answers the window operations in its parent's layer: sizes are size requests,
// positions are places in the parent, and closing removes it.
void child_op(WindowSystem& ws, ChildRec& rec, std::string_view op, int a, int b) {
  GtkWidget* w = rec.widget;
  if (op == "show") {
    gtk_widget_show_all(w);
    // A size request made while hidden marks only the hidden child; without a resize queued from
    // the now-visible child the layout keeps its old allocation (and the X window its old size).
    gtk_widget_queue_resize(w);
  } else if (op == "hide") {
    gtk_widget_hide(w);
  } else if (op == "size") {
    gtk_widget_set_size_request(w, std::max(a, 1), std::max(b, 1));
  } else if (op == "position") {
    GtkWidget* parent = gtk_widget_get_parent(w);
    if (parent != nullptr && GTK_IS_FIXED(parent)) gtk_fixed_move(GTK_FIXED(parent), w, a, b);
  } else if (op == "close") {
    child_remove(ws, rec.label);
  }
}

void window_op(WindowSystem& ws, std::string_view label, std::string_view op, int a, int b) {
  auto it = ws.windows.find(label);
  if (it == ws.windows.end()) {
    if (auto c = ws.children.find(label); c != ws.children.end()) {
      child_op(ws, *c->second, op, a, b);
      return;
    }
    logger().warn("Unknown window {}", label);
    return;
  }
  GtkWindow* w = GTK_WINDOW(it->second->window);
  if (op == "show")
    gtk_widget_show_all(GTK_WIDGET(w));
  else if (op == "hide")
    gtk_widget_hide(GTK_WIDGET(w));
  else if (op == "focus")
    gtk_window_present(w);
  else if (op == "size")
    gtk_window_resize(w, a, b);
  else if (op == "position")
    gtk_window_move(w, a, b);
  else if (op == "close")
    gtk_window_close(w);
}

Theme window_theme(WindowSystem& ws) { return ws.theme; }

Result<ChildPlacement> child_placement(WindowSystem& ws, std::string_view label) {
  auto it = ws.children.find(label);
  if (it == ws.children.end()) return Error("unknown child " + std::string(label));
  GtkWidget* w = it->second->widget;
  ChildPlacement p;
  p.parent = it->second->parent;
  GtkWidget* layer = gtk_widget_get_parent(w);
  if (layer != nullptr && GTK_IS_FIXED(layer))
    gtk_container_child_get(GTK_CONTAINER(layer), w, "x", &p.bounds.x, "y", &p.bounds.y, nullptr);
  gtk_widget_get_size_request(w, &p.bounds.width, &p.bounds.height);
  return p;
}

void window_set_theme(WindowSystem& ws, Theme theme) {
  ws.theme = theme;
  if (theme != Theme::System) {
    apply_dark(theme == Theme::Dark);
    return;
  }
  if (ws.bus != nullptr)
    read_portal(ws);
  else
    g_bus_get(G_BUS_TYPE_SESSION, ws.cancel, &on_bus, &ws);
}

Result<std::uint64_t> window_xid(WindowSystem& ws, std::string_view label) {
  GtkWidget* widget = widget_of(ws, label);
  if (widget == nullptr) return Error("unknown window " + std::string(label));
  if (!gtk_widget_get_has_window(widget)) return Error("window " + std::string(label) + " has no X window");
  gtk_widget_realize(widget);
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (gw == nullptr || !gdk_window_ensure_native(gw) || !GDK_IS_X11_WINDOW(gw))
    return Error("window " + std::string(label) + " has no X window");
  // Other clients (a video sink) use the id at once: the server must know the window by then.
  gdk_display_sync(gdk_window_get_display(gw));
  return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gw));
}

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
  return Geometry{g.x * scale, g.y * scale, g.width * scale, g.height * scale};
}

Result<Monitor> monitor_at_origin(WindowSystem&) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_monitor_at_point(display, 0, 0) : nullptr;
  if (monitor == nullptr) return Error("no monitor");
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  int scale = gdk_monitor_get_scale_factor(monitor);
  return Monitor{Geometry{r.x * scale, r.y * scale, r.width * scale, r.height * scale}, scale};
}

std::vector<std::string> window_labels(WindowSystem& ws) {
  std::vector<std::string> out;
  for (auto& [label, rec] : ws.windows) out.push_back(label);
  return out;
}

void* window_handle(Shell& shell, std::string_view label) {
  auto& ws = shell.impl().windows;
  if (!ws) return nullptr;
  auto it = ws->windows.find(label);
  return it == ws->windows.end() ? nullptr : it->second->window;
}

void surface_queue_draw(WindowSystem& ws, std::string_view label) {
  if (auto it = ws.windows.find(label); it != ws.windows.end()) gtk_widget_queue_draw(it->second->surface);
}

void child_create(WindowSystem& ws, ChildConfig config) {
  if (config.label.empty() || config.label.size() > kMaxChildLabelBytes || label_taken(ws, config.label)) {
    logger().error("Child {} not created: label refused or taken", config.label);
    return;
  }
  GtkWidget* layer = nullptr;
  std::string window;
  if (auto it = ws.windows.find(config.parent); it != ws.windows.end()) {
    layer = it->second->children;
    window = it->first;
  } else if (auto c = ws.children.find(config.parent); c != ws.children.end() &&
                                                       c->second->kind == ChildConfig::Kind::Container) {
    layer = c->second->widget;
    window = c->second->window;
  } else {
    logger().error("Child {} not created: no window or container {}", config.label, config.parent);
    return;
  }
  auto rec = std::make_unique<ChildRec>();
  rec->label = config.label;
  rec->parent = config.parent;
  rec->window = window;
  rec->kind = config.kind;
  switch (config.kind) {
    case ChildConfig::Kind::Container:
      rec->widget = gtk_fixed_new();
      gtk_widget_set_has_window(rec->widget, TRUE);
      break;
    case ChildConfig::Kind::Surface:
      rec->widget = gtk_drawing_area_new();
      break;
    case ChildConfig::Kind::WebView:
      rec->page = make_page(ws, config.label, config.url, config.transparent);
      rec->widget = rec->page->view;
      break;
  }
  gtk_widget_set_size_request(rec->widget, std::max(config.width, 1), std::max(config.height, 1));
  gtk_fixed_put(GTK_FIXED(layer), rec->widget, config.x, config.y);
  gtk_widget_show_all(rec->widget);
  ws.children.emplace(config.label, std::move(rec));
}

void child_bounds(WindowSystem& ws, std::string_view label, int x, int y, int width, int height) {
  auto it = ws.children.find(label);
  if (it == ws.children.end()) {
    logger().warn("Unknown child {}", label);
    return;
  }
  GtkWidget* w = it->second->widget;
  gtk_widget_set_size_request(w, std::max(width, 1), std::max(height, 1));
  gtk_fixed_move(GTK_FIXED(gtk_widget_get_parent(w)), w, x, y);
}

void child_remove(WindowSystem& ws, std::string_view label) {
  auto it = ws.children.find(label);
  if (it == ws.children.end()) return;
  std::string name = it->first;
  GtkWidget* w = it->second->widget;
  drop_children_of(ws, name);
  it = ws.children.find(name);
  drop_page(ws.shell, it->second->page);
  ws.children.erase(it);
  gtk_widget_destroy(w);
}

}  // namespace platform::shell
