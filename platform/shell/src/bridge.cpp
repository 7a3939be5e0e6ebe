// The pages: web views with the bridge script (the only way a page reaches the shell), the
// script message handler that answers its calls, and the events it delivers to the page.
#include "window_system.hpp"

#include <optional>
#include <set>

namespace platform::shell {

namespace json = platform::json;

namespace {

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

// The answer is made in the context the message came in.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& text) {
  JSCValue* v = jsc_value_new_string(js, text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// Runs the checks in a fixed order, and a message that fails one gets a refusal at once and goes
// no further; one that passes them ends in shell->dispatch with a Resolver that sends the reply
// later. TRUE is returned on each path, as it tells WebKit that the reply is taken care of here,
// now or afterwards.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* rec = static_cast<std::shared_ptr<ViewRec>*>(data)->get();
  Shell* shell = rec->shell;
  JSCContext* js = jsc_value_get_context(message);
  // For refusals made while the handler is still running: the reply goes out before the return, so
  // no extra reference on reply or js is needed.
  auto refuse = [&](const std::string& text) { send_reply(reply, js, reply_json(Reply{false, json::Value(text)})); };
  if (!jsc_value_is_string(message)) {
    refuse("bad message");
    return TRUE;
  }
  char* raw = jsc_value_to_string(message);
  std::string text(raw);
  g_free(raw);
  // Checked before parsing. The size is in bytes of UTF-8, not in JavaScript characters, so "é"
  // counts as two.
  if (text.size() > kMaxBridgeMessage) {
    refuse("message exceeds 1 MiB");
    return TRUE;
  }
  // Read as content: the arguments keep a key given twice, for the readers to refuse.
  auto doc = json::Content::parse(text, json::Limits{kMaxBridgeMessage, kMaxBridgeDepth});
  // Empty when the parse failed, so the next test must look at doc first and may only then use
  // cmd_ref.
  std::optional<json::ContentRef> cmd_ref = doc ? doc->root().find("cmd") : std::nullopt;
  if (!doc || !cmd_ref || !cmd_ref->is_string()) {
    refuse(doc ? "bad message" : doc.error().message());
    return TRUE;
  }
  // The message itself names each of its parts once: which of two would count is nobody's guess.
  {
    // A second insert of the same key returns false: {"cmd":"a","cmd":"b"} is refused at its
    // second entry. This looks at the top level alone; keys inside "args" are left to the argument
    // readers.
    std::set<std::string_view> parts;
    for (auto entry : doc->root().entries()) {
      if (parts.insert(entry.key).second) continue;
      // The key comes from the page and may be nearly as long as the message, so it is cut before
      // it goes into the answer.
      refuse(json::errors::duplicate_field(entry.key.substr(0, kMaxNameBytes)).message());
      return TRUE;
    }
  }
  std::string cmd(cmd_ref->as_string());
  // Tested for each message, since the view may have moved to another address after the page was
  // made. The null test has to stand first: drop_page clears rec->view while this handler can
  // still be connected.
  if (rec->view == nullptr || !on_app_origin(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(rec->view))) ||
      !Shell::is_allowed_label(rec->label)) {
    refuse(not_allowed_in_window(cmd.substr(0, kMaxNameBytes), rec->label));
    return TRUE;
  }
  // fetch_add gives the count before the addition. With a limit of 4, the fourth call sees 3 and
  // goes on, the fifth sees 4, takes its own addition back and is refused. From here on a path
  // that ends the call must give the slot back.
  if (rec->link->pending_calls.fetch_add(1) >= kMaxPendingCalls) {
    rec->link->pending_calls.fetch_sub(1);
    refuse("too many pending calls");
    return TRUE;
  }
  auto args_ref = doc->root().find("args");
  // A message without "args" counts as one with an empty object, and has no content to go with it.
  auto sent = args_ref ? sent_body(cmd, *args_ref) : Result<SentBody>(SentBody{json::Value::object(), nullptr});
  if (!sent) {
    rec->link->pending_calls.fetch_sub(1);
    refuse(sent.error().message());
    return TRUE;
  }
  SentBody args = std::move(*sent);
  // The answer may come long after this handler has returned, so the reply and its context are
  // kept alive by a reference each. The resolver's callback below drops both.
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  // Weak, so that a call still running doesn't keep the link of a closed page alive; if the link
  // is gone there is no count left to lower.
  std::weak_ptr<ViewLink> weak = rec->link;
  MainThread* main = &shell->main_thread();
  // Runs once per call, on whichever thread answers. It also runs when the last copy of the
  // resolver goes away unanswered, so the references taken above are released then too.
  Resolver resolver(cmd, [reply, js, weak, main](Reply r) {
    // Shared, so that copying send into the main thread's queue doesn't copy the text, which can
    // be large.
    auto text = std::make_shared<std::string>(reply_json(r));
    auto send = [reply, js, weak, text] {
      if (auto link = weak.lock()) link->pending_calls.fetch_sub(1);
      send_reply(reply, js, *text);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    // WebKit and JavaScript objects are to be used on the main thread, so an answer made elsewhere
    // is posted there.
    if (main->on_main_thread())
      send();
    else if (!main->post(send)) {
      // post didn't take the task, so send won't run and the references are released here instead.
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    }
  });
  // cmd can be moved here because the resolver was built with a copy of it. The label comes from
  // the view's record, not from the message, so a page can't name another window as its own.
  shell->dispatch(Invocation{std::move(cmd), std::move(args.value), rec->label, shell, std::move(resolver),
                             std::move(args.content)});
  return TRUE;
}

// Passes name and payload as arguments of the JavaScript function, not as part of its source, so
// quotes or line breaks in them need no escaping. The payload is JSON text, which __deliver parses
// once for its handlers.
void deliver_event(ViewRec* rec, std::shared_ptr<const std::string> name, std::shared_ptr<const std::string> payload) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name->c_str()));
  g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload->c_str()));
  // On the heap because the C callback carries just a pointer; the callback takes ownership and
  // deletes it. Weak, as the page may be dropped before the script has finished.
  auto* weak = new std::weak_ptr<ViewLink>(rec->link);
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(rec->view), "window.__QUORVINTA__.__deliver(name, payload)", -1, g_variant_builder_end(&b),
      nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<ViewLink>> w(static_cast<std::weak_ptr<ViewLink>*>(data));
        GError* err = nullptr;
        // The script's result is of no interest, but finish has to be called to collect it. An
        // error, such as a page without the bridge object, is freed and dropped, and in_flight
        // goes down in both cases; otherwise the count would stay too high after a failure.
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
        if (v) g_object_unref(v);
        if (err) g_error_free(err);
        if (auto link = w->lock()) link->in_flight.fetch_sub(1);
      },
      weak);
}

}  // namespace

// Unregisters a page from the event layer; its view may already be gone.
void drop_page(Shell& shell, const std::shared_ptr<ViewRec>& page) {
  // Containers and surfaces have no page, and child.cpp passes their null pointer here as it is.
  if (!page) return;
  auto& impl = shell.impl();
  {
    // The lock covers the list alone. The entry is matched by the link itself, not by label, so a
    // newer page with the same label would stay.
    std::lock_guard lock(impl.views_mutex);
    std::erase_if(impl.views, [&](const auto& v) { return v == page->link; });
  }
  // deliver holds a plain pointer to the page's record, while the link may be held by others for
  // longer. Clearing it ends that use, and the null view makes on_message refuse later calls.
  page->link->deliver = nullptr;
  page->view = nullptr;
}

// A web view with the bridge, the app scheme's policy and `url` (an embedded file) loading.
std::shared_ptr<ViewRec> make_page(WindowSystem& ws, const std::string& label, const std::string& url, bool transparent) {
  auto page = std::make_shared<ViewRec>();
  page->label = label;
  page->shell = &ws.shell;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Top frame alone: a frame inside the page gets no __QUORVINTA__ object. Document start puts the
  // object in place before the page's own scripts run.
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  WebKitUserScript* keys = webkit_user_script_new(kPreventDefaultScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, keys);
  webkit_user_script_unref(keys);
  // The name has to be the same in three places: here, in the signal's detail below and in
  // messageHandlers in the bridge script.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvinta", nullptr);
  // The handler owns its own shared pointer to the record, freed by delete_shared when the signal
  // is disconnected, so rec stays valid in on_message even after the other owners have let go.
  g_signal_connect_data(content, "script-message-with-reply-received::quorvinta", G_CALLBACK(on_message),
                        new std::shared_ptr<ViewRec>(page), &delete_shared<ViewRec>, GConnectFlags(0));
  // The content manager can be set only while the view is being constructed, so the scripts and
  // the handler are prepared first. The view takes its own reference, and ours is dropped right
  // after.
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
  // Transparent means alpha 0, so what lies behind the view shows until the page paints; otherwise
  // the view starts opaque white.
  GdkRGBA clear{0, 0, 0, 0};
  GdkRGBA white{1, 1, 1, 1};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(page->view), transparent ? &clear : &white);
  // Connected before the load below, so that the first navigation goes through the policy handler
  // as well.
  g_signal_connect(page->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(page->view, "permission-request", G_CALLBACK(on_permission), nullptr);
  g_signal_connect(page->view, "context-menu", G_CALLBACK(on_context_menu), nullptr);

  page->link = std::make_shared<ViewLink>();
  page->link->label = label;
  // A plain pointer, because the page owns the link: a shared pointer in deliver would make a
  // cycle and neither would be freed. drop_page must therefore clear deliver before the record
  // goes.
  ViewRec* raw = page.get();
  page->link->deliver = [raw](auto name, auto payload) { deliver_event(raw, std::move(name), std::move(payload)); };
  {
    auto& impl = ws.shell.impl();
    std::lock_guard lock(impl.views_mutex);
    // Listed before the load starts, so the event layer already knows the view when the page's
    // script first runs.
    impl.views.push_back(page->link);
  }
  // The slash is added here, so url is given without one: "index.html" becomes the origin followed
  // by "/index.html".
  std::string uri = std::string(kAppOrigin) + "/" + url;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(page->view), uri.c_str());
  return page;
}

}  // namespace platform::shell
