// The page-facing commands of the event, store, sql and log plugins.
#include "internal.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/event_name.hpp"
#include "platform/shell/sql.hpp"
#include "platform/shell/store.hpp"

namespace platform::shell {

namespace json = platform::json;

namespace {
spdlog::logger& page_logger() { return platform::log::get("platform::shell::webview"); }

// A store named by a page: never one closed to pages.
std::shared_ptr<Store> page_store(Invocation& inv) {
  // A null return means the call has already been rejected, so callers just return without
  // answering again.
  std::string path;
  if (!take(inv, "path", path)) return nullptr;
  if (is_closed_to_pages(path)) {
    inv.resolver.reject(json::Value("store " + path + " is not open to pages"));
    return nullptr;
  }
  auto store = inv.shell->stores().open(path);
  if (!store) {
    inv.resolver.reject(json::Value(store.error().message()));
    return nullptr;
  }
  return *store;
}

// Null stands for success and a string for the error message; the save command tells them apart
// with is_null().
json::Value status_answer(const Status& s) { return s ? json::Value() : json::Value(s.error().message()); }
}  // namespace

void Shell::register_plugin_commands() {
  auto& t = commands_;
  // events
  t.add_inline("plugin:event|emit", [](Invocation& inv) {
    std::string event;
    if (!take(inv, "event", event)) return;
    // The payload travels on as JSON text; a missing one is sent as the text null.
    const json::Value* payload = std::get<json::Value>(inv.body).find("payload");
    auto sent = inv.shell->emit_from(inv.window, event, payload ? payload->dump() : "null");
    if (sent)
      inv.resolver.resolve({});
    else
      inv.resolver.reject(json::Value(sent.error().message()));
  });
  t.add_inline("plugin:event|listen", [](Invocation& inv) {
    std::string event;
    if (!take(inv, "event", event)) return;
    if (!is_valid_event_name(event)) {
      inv.resolver.reject(json::Value("invalid event name `" + event + "`"));
      return;
    }
    auto view = inv.shell->impl().view(inv.window);
    if (!view) {
      inv.resolver.reject(json::Value("no web view in window " + inv.window));
      return;
    }
    // handlers is the sum of the counts in listening, and both change under this lock. Two listens
    // for a and one for b give a:2, b:1 and handlers 3. The limit therefore bounds handlers, not
    // distinct names.
    std::lock_guard lock(view->mutex);
    if (view->handlers >= kMaxPageListeners) {
      inv.resolver.reject(json::Value("too many listeners"));
      return;
    }
    ++view->handlers;
    ++view->listening[event];
    inv.resolver.resolve({});
  });
  t.add_inline("plugin:event|unlisten", [](Invocation& inv) {
    std::string event;
    if (!take(inv, "event", event)) return;
    if (auto view = inv.shell->impl().view(inv.window)) {
      std::lock_guard lock(view->mutex);
      auto it = view->listening.find(event);
      if (it != view->listening.end()) {
        --view->handlers;
        // The entry must go at zero because ViewLink::listens() tests for the name's presence, not
        // its count.
        if (--it->second == 0) view->listening.erase(it);
      }
    }
    // Unlistening a name that has no handlers, or in a window without a view, changes nothing and
    // still succeeds.
    inv.resolver.resolve({});
  });

  // store
  t.add_inline("plugin:store|get", [](Invocation& inv) {
    auto store = page_store(inv);
    std::string key;
    // The order matters: when the store is null the call is already answered, and the short
    // circuit keeps take() from answering it a second time.
    if (!store || !take(inv, "key", key)) return;
    auto v = store->get(key);
    // The answer is a pair of value and found flag, so a stored null, [null, true], differs from a
    // missing key, [null, false].
    json::Value out = json::Value::array();
    out.push_back(v ? *v : json::Value());
    out.push_back(v.has_value());
    inv.resolver.resolve(std::move(out));
  });
  t.add_inline("plugin:store|set", [](Invocation& inv) {
    auto store = page_store(inv);
    std::string key;
    if (!store || !take(inv, "key", key)) return;
    const json::Value* value = std::get<json::Value>(inv.body).find("value");
    // A call without a value stores null under the key.
    store->set(key, value ? *value : json::Value());
    inv.resolver.resolve({});
  });
  t.add_inline("plugin:store|delete", [](Invocation& inv) {
    auto store = page_store(inv);
    std::string key;
    if (!store || !take(inv, "key", key)) return;
    inv.resolver.resolve(store->remove(key));
  });
  t.add_inline("plugin:store|clear", [](Invocation& inv) {
    if (auto store = page_store(inv)) {
      store->clear();
      inv.resolver.resolve({});
    }
  });
  t.add_inline("plugin:store|entries", [](Invocation& inv) {
    if (auto store = page_store(inv)) inv.resolver.resolve(store->entries());
  });
  // The invocation is taken by value so that the coroutine owns it, resolver included, across the
  // co_await.
  t.add_task("plugin:store|save", [](Invocation inv) -> boost::asio::awaitable<void> {
    auto store = page_store(inv);
    if (!store) co_return;
    // The captured shared_ptr keeps the store alive while the save runs on the blocking pool.
    auto save = [store] { return status_answer(store->save()); };
    auto saved = co_await inv.shell->runtime().run_blocking(std::move(save));
    if (saved.is_null())
      inv.resolver.resolve({});
    else
      inv.resolver.reject(std::move(saved));
  });

  // sql: blocking work on the blocking pool
  auto sql_task = [](bool select) {
    // One body serves both commands; the flag picks select() or execute() and is copied into the
    // work below.
    return [select](Invocation inv) -> boost::asio::awaitable<void> {
      std::string db_uri, query;
      if (!take(inv, "db", db_uri) || !take(inv, "query", query)) co_return;
      const json::Value* values = std::get<json::Value>(inv.body).find("values");
      // With no values argument the query runs with an empty array of bindings.
      json::Value bound = values ? *values : json::Value::array();
      Shell* shell = inv.shell;
      // Everything the query needs is copied in, and the outcome comes back as a Reply whose first
      // field tells success from failure. The pool work never touches the resolver; the coroutine
      // answers once the work has finished.
      auto work = [shell, select, db_uri, query, bound]() -> Reply {
        auto db = shell->sql().load(db_uri);
        if (!db) return Reply{false, json::Value(db.error().message())};
        auto r = select ? (*db)->select(query, bound) : (*db)->execute(query, bound);
        if (!r) return Reply{false, json::Value(r.error().message())};
        return Reply{true, std::move(*r)};
      };
      auto answer = co_await shell->runtime().run_blocking(std::move(work));
      inv.resolver.answer(std::move(answer));
    };
  };
  t.add_task("plugin:sql|execute", sql_task(false));
  t.add_task("plugin:sql|select", sql_task(true));
  t.add_task("plugin:sql|load", [](Invocation inv) -> boost::asio::awaitable<void> {
    std::string db_uri;
    if (!take(inv, "db", db_uri)) co_return;
    Shell* shell = inv.shell;
    auto work = [shell, db_uri]() -> json::Value {
      auto db = shell->sql().load(db_uri);
      return db ? json::Value() : json::Value(db.error().message());
    };
    auto failed = co_await shell->runtime().run_blocking(std::move(work));
    // Null means the database loaded. The page then gets back the same string it sent, which it
    // can pass as db to the other two commands.
    if (failed.is_null())
      inv.resolver.resolve(json::Value(db_uri));
    else
      inv.resolver.reject(std::move(failed));
  });

  // log
  t.add_inline("plugin:log|log", [](Invocation& inv) {
    std::string message;
    if (!take(inv, "message", message)) return;
    // The result is tested twice: once for a reading error, once for an absent value. Both lead to
    // info, so a bad level does not cost the page its message.
    auto level = inv.optional_argument<std::string>("level");
    std::string lv = level && *level ? **level : "info";
    // The cap counts bytes, not characters.
    if (message.size() > 4096) message.resize(4096);
    // from_str gives off for a name it does not know, so a level such as loud is logged as info,
    // and so is off itself.
    auto l = spdlog::level::from_str(lv);
    if (l == spdlog::level::off) l = spdlog::level::info;
    // The message is passed as an argument, not as the format string, so braces in the page's text
    // are printed as they are.
    page_logger().log(l, "[{}] {}", inv.window, message);
    inv.resolver.resolve({});
  });

  register_desktop_plugins(t);
}

}  // namespace platform::shell
