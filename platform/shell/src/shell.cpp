/*
 * Carries commands, events and window operations between threads and runs the shell's main loop.
 * Work that touches the window system or dispatches a command goes to the one MainThread queue;
 * callers elsewhere post and go on, or wait through call and call_blocking. A command passes from
 * invoke or invoke_text through invoke_sent to dispatch, and its Resolver resumes the caller on
 * the caller's own executor. Events are posted to the views that listen and are then handed to
 * in-process listeners. The constructor checks the embedded context, run takes over the calling
 * thread, and exit ends the loop in queue order.
 */
#include "platform/shell/shell.hpp"

#include "internal.hpp"
#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "platform/shell/event_name.hpp"
#include "platform/shell/sql.hpp"
#include "platform/shell/store.hpp"

#include <boost/container/small_vector.hpp>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace platform::shell {

namespace json = platform::json;

namespace {
spdlog::logger& logger() { return platform::log::get("platform::shell"); }

// A missing optional field gives an empty string. A field that is present with another type is an
// error even when it is optional.
Result<std::string> string_field(const json::Value& obj, std::string_view key, bool required = true) {
  const json::Value* v = obj.find(key);
  if (v == nullptr) {
    if (required) return Error("missing field `" + std::string(key) + "`");
    return std::string();
  }
  if (!v->is_string()) return Error("field `" + std::string(key) + "` is not a string");
  return v->as_string();
}

// The fallback is used only when the key is absent. A present value must be an unsigned integer
// below 1 << 20, so 800 gives 800, while 1048576, a fraction or a string gives -1, which
// parse_config refuses as a bad size.
int int_field(const json::Value& obj, std::string_view key, int fallback) {
  const json::Value* v = obj.find(key);
  if (v == nullptr) return fallback;
  if (v->kind() == json::Kind::U64 && v->as_u64() < 1u << 20) return static_cast<int>(v->as_u64());
  return -1;
}
}  // namespace

// Stops at the first error and returns no partial config. productName, version and identifier are
// required; windows and connectSources may be left out.
Result<Config> parse_config(std::string_view text) {
  auto doc = json::Value::parse(text);
  if (!doc) return Error("config: " + doc.error().message());
  if (!doc->is_object()) return Error("config: not an object");
  Config c;
  for (auto [key, dst] : {std::pair{"productName", &c.product_name}, std::pair{"version", &c.version},
                          std::pair{"identifier", &c.identifier}}) {
    auto s = string_field(*doc, key);
    if (!s) return Error("config: " + s.error().message());
    *dst = std::move(*s);
  }
  if (const auto* ws = doc->find("windows"); ws != nullptr) {
    if (!ws->is_array()) return Error("config: windows is not an array");
    for (const auto& w : ws->as_array()) {
      if (!w.is_object()) return Error("config: a window is not an object");
      WindowConfig wc;
      auto label = string_field(w, "label");
      if (!label) return Error("config: " + label.error().message());
      wc.label = *label;
      // dispatch applies the same rule to the calling window, so a window accepted here is not
      // turned away there because of its label.
      if (!Shell::is_allowed_label(wc.label)) return Error("config: window label not allowed: " + wc.label);
      auto url = string_field(w, "url", false);
      auto title = string_field(w, "title", false);
      if (!url || !title) return Error("config: bad window " + wc.label);
      // An absent or empty url keeps the default page of WindowConfig, while an absent title
      // becomes empty.
      if (!url->empty()) wc.url = *url;
      wc.title = *title;
      wc.width = int_field(w, "width", wc.width);
      wc.height = int_field(w, "height", wc.height);
      wc.min_width = int_field(w, "minWidth", 0);
      wc.min_height = int_field(w, "minHeight", 0);
      // The -1 that int_field gives for an unusable value ends here. A width of 0 is refused, a
      // minimum width of 0 is accepted.
      if (wc.width <= 0 || wc.height <= 0 || wc.min_width < 0 || wc.min_height < 0)
        return Error("config: bad size for window " + wc.label);
      // A value that is not a boolean is ignored here and the default stays, unlike the sizes,
      // where a wrong type is an error.
      if (const auto* vis = w.find("visible"); vis != nullptr && vis->is_bool()) wc.visible = vis->as_bool();
      c.windows.push_back(std::move(wc));
    }
  }
  if (const auto* cs = doc->find("connectSources"); cs != nullptr) {
    if (!cs->is_array()) return Error("config: connectSources is not an array");
    for (const auto& s : cs->as_array()) {
      // One source holding a semicolon, comma, quote or newline fails the whole config, so the
      // sources that are kept contain none of these.
      if (!s.is_string() || s.as_string().find_first_of(";,'\"\n") != std::string::npos)
        return Error("config: bad connect source");
      c.connect_sources.push_back(s.as_string());
    }
  }
  return c;
}

// Parses and loads only to check: both results are dropped, and the constructor makes them again.
// A window url is written without a leading slash, since index.html is looked up as /index.html.
Status check_context(const Context& context) {
  auto config = parse_config(context.config_json);
  if (!config) return std::move(config).error();
  auto assets = Assets::load(context.assets);
  if (!assets) return std::move(assets).error();
  for (const auto& w : config->windows) {
    auto page = assets->get("/" + w.url);
    if (!page) return Error("window " + w.label + ": page " + w.url + " is not embedded");
  }
  return ok();
}

// Ends the process with status 101 on a bad context. _Exit runs no destructors or exit handlers,
// so stderr is flushed by hand first.
void require_context(const Context& context) {
  auto checked = check_context(context);
  if (!checked) {
    std::fprintf(stderr, "generated context failed during creation: %s\n", checked.error().message().c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
}

// Accepts main, or a listed prefix with at least one character after it: panel-1 passes, panel-
// alone and Main do not. The length limit counts bytes.
bool Shell::is_allowed_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxNameBytes) return false;
  if (label == "main") return true;
  for (std::string_view prefix : {"panel-", "wodal-"})
    if (label.size() > prefix.size() && label.substr(0, prefix.size()) == prefix) return true;
  return false;
}

Shell::Shell(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  // Has to come first: it does not return on a bad context, which is why the next two results are
  // dereferenced without a check.
  require_context(options_.context);
  config_ = *parse_config(options_.context.config_json);
  assets_ = *Assets::load(options_.context.assets);
  // The default context is borrowed, so a reference is taken on it; g_main_context_new already
  // returns an owned one. Either way the destructor has exactly one reference to give back.
  impl_->context = options_.display ? g_main_context_ref(g_main_context_default()) : g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  main_ = std::make_unique<MainThread>(impl_->context);
  stores_ = std::make_unique<StoreCollection>(
      options_.dirs.data, *options_.runtime,
      [this](std::string_view store, std::string_view key, const json::Value* value) {
        // The event would carry the changed value, so a store closed to pages is not announced at
        // all.
        if (is_closed_to_pages(store)) return;
        json::Value payload = json::Value::object();
        payload["path"] = store;
        payload["key"] = key;
        // Tells a key without a value from a key whose value is JSON null, since both send null in
        // the value field.
        payload["exists"] = value != nullptr;
        payload["value"] = value != nullptr ? *value : json::Value();
        (void)emit("store://change", payload.dump());
      });
  sql_ = std::make_unique<SqlPlugin>(options_.dirs.data,
                                     options_.sql_migrations ? *options_.sql_migrations : std::vector<Migration>{});
  register_plugin_commands();
}

Shell::~Shell() {
  // Ended is set first, so commands and events that arrive from now on are refused. Queued
  // closures are then discarded before the stores and the database they may use are released, and
  // main_ goes before the context it was built on.
  main_->set_phase(MainThread::Phase::Ended);
  main_->discard();
  stores_.reset();
  sql_.reset();
  main_.reset();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

// Blocks until an exit is asked for and returns its code. The calling thread becomes the main
// thread and has the shell's context as its thread default until the end.
int Shell::run() {
  main_->bind_current_thread();
  g_main_context_push_thread_default(impl_->context);
  impl_->running = true;
  // A display whose window system does not open: the run ends before its set-up, as an exit.
  if (options_.display && !open_window_system(*this, options_.theme)) {
    // Keeps the loop from being entered even if the closure posted by exit has not run yet.
    impl_->window_system_failed = true;
    exit(0);
  } else if (setup_) {
    setup_(*this);
  }
  if (main_->phase() == MainThread::Phase::Running && !impl_->quit_before_loop && !impl_->window_system_failed) {
    g_main_loop_run(impl_->loop);
  }

  // The order matters from here on. Exiting, unlike Ended, still lets the exit handler emit
  // events, and the handler is called while the stores and the window system are up. The stores
  // are flushed after the first drain, so that changes made by the handler or by the drained work
  // are included.
  main_->set_phase(MainThread::Phase::Exiting);
  int code = impl_->exit_code.load();
  if (run_event_) run_event_(*this, RunEvent{RunEvent::Kind::Exit, code});
  main_->drain();
  stores_->flush_all();
  close_window_system(*this);
  main_->set_phase(MainThread::Phase::Ended);
  main_->drain();
  main_->discard();
  impl_->running = false;
  g_main_context_pop_thread_default(impl_->context);
  return code;
}

// May be called from any thread: the request and its code are atomics, and the loop is touched
// only in the posted closure. After exit(3) and then exit(0), run returns 3, though the second
// call still posts its closure.
void Shell::exit(int code) {
  // The first request's code wins. The loop ends in turn with the work queued before the request;
  // a closure run before the loop runs (by the set-up) keeps the loop from being entered.
  if (bool first = false; impl_->exit_requested.compare_exchange_strong(first, true)) impl_->exit_code = code;
  main_->post([this] {
    // g_main_loop_run marks the loop as running when it starts, so a quit sent earlier would be
    // lost. The flag carries such a request to the check in run instead.
    if (g_main_loop_is_running(impl_->loop)) {
      g_main_loop_quit(impl_->loop);
    } else {
      impl_->quit_before_loop = true;
    }
  });
}

bool Shell::exit_requested() const { return impl_->exit_requested.load(); }

// Returns true as soon as no counted command is running, at once if there is none, and false if
// the timeout passes first. Inline commands and those that dispatch refuses before starting are
// not counted.
bool Shell::wait_commands_idle_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(impl_->commands_mutex);
  return impl_->commands_idle.wait_for(lock, timeout, [this] { return impl_->commands_running == 0; });
}

namespace {

// Counts `inv` as running until it is answered or dropped unanswered: its resolver is handed on
// through one that ends the count with the answer. The exit waits for what is counted.
void count_running(Shell::Impl& impl, Invocation& inv) {
  {
    std::lock_guard lock(impl.commands_mutex);
    ++impl.commands_running;
  }
  // This pointer owns nothing and is used for its deleter, which runs once, when the last copy
  // goes. That lowers the count both when an answer is given and when the resolver is dropped
  // without one.
  std::shared_ptr<void> running(nullptr, [&impl](void*) {
    std::lock_guard lock(impl.commands_mutex);
    if (--impl.commands_running == 0) impl.commands_idle.notify_all();
  });
  // The former resolver moves into the new one. It is answered before running is reset, so this
  // path does not report idle until the answer has been passed on.
  inv.resolver = Resolver(inv.name, [inner = std::move(inv.resolver), running](Reply reply) mutable {
    inner.answer(std::move(reply));
    running.reset();
  });
}

}  // namespace

bool Shell::window_system_failed() const { return impl_->window_system_failed.load(); }

boost::asio::awaitable<Reply> Shell::invoke(std::string name, Body body, std::string label) {
  return invoke_sent(std::move(name), std::move(body), std::move(label), nullptr);
}

// Parses the arguments under the bridge's size and depth limits. A parse error comes back as a
// failed Reply, just like a rejected command, and dispatch is not reached.
boost::asio::awaitable<Reply> Shell::invoke_text(std::string name, std::string arguments_json, std::string label) {
  auto sent = parse_sent_body(name, arguments_json, json::Limits{kMaxBridgeMessage, kMaxBridgeDepth});
  if (!sent) co_return Reply{false, json::Value(sent.error().message())};
  auto invoking = invoke_sent(std::move(name), Body{std::move(sent->value)}, std::move(label), std::move(sent->content));
  co_return co_await std::move(invoking);
}

// Turns the Resolver callback into something a coroutine can await: the completion handler is put
// aside, the invocation is posted to the main thread, and the reply, from whichever thread it
// comes, is dispatched to the caller's executor.
boost::asio::awaitable<Reply> Shell::invoke_sent(std::string name, Body body, std::string label,
                                                 std::shared_ptr<const json::Content> sent) {
  // The references lead to parameters in this coroutine's frame, which stays alive while the
  // co_await below is pending.
  auto initiation = [this, &name, &body, &label, &sent](auto handler) {
    using Handler = decltype(handler);
    // Holds work on the caller's executor while the reply is pending. Without it an io_context
    // with nothing else to do could return from run before the answer arrives.
    auto work = std::make_shared<boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>>>(
        boost::asio::make_work_guard(boost::asio::get_associated_executor(handler)));
    // The handler can be moved but not copied; behind a shared_ptr it can be captured by lambdas
    // that are copied.
    auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
    Resolver resolver(name, [slot, work](Reply reply) {
      auto ex = work->get_executor();
      boost::asio::dispatch(ex, [slot, work, reply = std::move(reply)]() mutable {
        // The handler is taken out and both holders are emptied before the call, because the call
        // resumes the waiting coroutine and runs its code from here.
        auto h = std::move(**slot);
        slot->reset();
        work->reset();
        std::move(h)(std::move(reply));
      });
    });
    // Once the loop has ended nothing would run a posted dispatch, so the caller is answered now
    // instead of being left waiting.
    if (main_->phase() == MainThread::Phase::Ended) {
      resolver.reject(json::Value(kLoopEnded));
      return;
    }
    Invocation inv{std::move(name), std::move(body), std::move(label), this, std::move(resolver), std::move(sent)};
    main_->post([this, inv = std::move(inv)]() mutable { dispatch(std::move(inv)); });
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Reply)>(
      std::move(initiation), boost::asio::use_awaitable);
}

// Runs on the main thread. The checks go in a fixed order: exit requested, window label, command
// name; then the command table is searched, then the fallback handler is asked, and what is left
// is answered as not found.
void Shell::dispatch(Invocation inv) {
  // From the exit's request on, no command starts: the exit may be releasing what it would use.
  if (exit_requested()) {
    inv.resolver.reject(json::Value(kLoopEnded));
    return;
  }
  if (!is_allowed_label(inv.window)) {
    inv.resolver.reject(json::Value(not_allowed_in_window(inv.name, inv.window)));
    return;
  }
  if (inv.name.empty() || inv.name.size() > kMaxNameBytes) {
    // The name comes from the caller and may be very long, so the message carries at most
    // kMaxNameBytes of it.
    inv.resolver.reject(json::Value(command_not_found(inv.name.substr(0, kMaxNameBytes))));
    return;
  }
  inv.shell = this;
  try {
    // The table is searched first, so an entry in it hides a command of the same name in
    // invoke_handler_.
    if (const auto* entry = commands_.find(inv.name)) {
      if (entry->kind == CommandTable::Kind::Inline) {
        // Ends here, or waits for the user (a dialog) and is not waited for at the exit.
        entry->inline_fn(inv);
      } else {
        // Counted before the spawn, so that wait_commands_idle_for cannot see zero between the two
        // steps. The function is copied into the task, which then does not depend on the table
        // entry.
        count_running(*impl_, inv);
        options_.runtime->spawn([fn = entry->task_fn, inv = std::move(inv)]() mutable { return fn(std::move(inv)); });
      }
      return;
    }
    if (invoke_handler_) {
      count_running(*impl_, inv);
      // True means the handler took the command. On false the rejection at the end answers it, and
      // that also ends the count begun here.
      if (invoke_handler_(inv)) return;
    }
  } catch (const std::exception& e) {
    platform::log::limited().log(logger(), spdlog::level::err, "failed command", "command {} failed: {}",
                                 platform::log::peer_text(inv.name, 64), e.what());
    inv.resolver.reject(json::Value(std::string(e.what())));
    return;
  }
  inv.resolver.reject(json::Value(command_not_found(inv.name)));
}

// Has no source window. Listeners that ask for a certain window do not hear it, because the empty
// label does not equal their filter.
Status Shell::emit(std::string_view name, std::string payload_json) { return emit_from({}, name, std::move(payload_json)); }

// Views get the event later, through the main thread; listeners without an executor have run by
// the time this returns. An event dropped for a full view still gives ok.
Status Shell::emit_from(std::string_view label, std::string_view name, std::string payload_json) {
  if (!is_valid_event_name(name)) return Error("invalid event name `" + std::string(name) + "`");
  if (main_->phase() == MainThread::Phase::Ended) return Error(kLoopEnded);
  auto payload = std::make_shared<const std::string>(std::move(payload_json));
  std::vector<std::shared_ptr<ViewLink>> views;
  {
    // The list is copied so that the lock is not held while posting. The shared pointers keep each
    // link alive for the loop even if its window goes away meanwhile.
    std::lock_guard lock(impl_->views_mutex);
    views = impl_->views;
  }
  std::shared_ptr<const std::string> shared_name;
  for (auto& view : views) {
    if (!view->listens(name)) continue;
    // A place is reserved first and given back if the limit had already been reached, so two
    // threads cannot both take the last one. With a limit of 3, events that find 0, 1 or 2 in
    // flight go out, and one that finds 3 is dropped.
    if (view->in_flight.fetch_add(1) >= kMaxEventsInFlight) {
      view->in_flight.fetch_sub(1);
      platform::log::limited().log(logger(), spdlog::level::warn, "dropped event",
                                   "Dropping event {} for window {}: {} events in flight", name, view->label,
                                   kMaxEventsInFlight);
      continue;
    }
    // Made for the first view that takes the event and shared with the rest, so an event that no
    // view listens to costs no copy of the name.
    if (!shared_name) shared_name = std::make_shared<const std::string>(name);
    // Held weakly, so a queued event does not keep the link of a removed window alive.
    std::weak_ptr<ViewLink> weak = view;
    main_->post([weak, shared_name, payload] {
      if (auto v = weak.lock()) {
        // Without a deliver function nothing is handed on, so the reserved place is given back
        // here; otherwise every such event would use up a part of the view's limit for good.
        if (v->deliver)
          v->deliver(shared_name, payload);
        else
          v->in_flight.fetch_sub(1);
      }
    });
  }
  deliver_to_listeners(Event{name, payload, label});
  return ok();
}

// Matches are gathered under the lock and called after its release, so a listener may itself call
// listen, unlisten or emit without a deadlock.
void Shell::deliver_to_listeners(const Event& event) {
  // Held inline: an event is heard by a few listeners, and an emit allocates nothing for them.
  boost::container::small_vector<std::shared_ptr<ListenerEntry>, 4> hit;
  {
    std::lock_guard lock(impl_->listeners_mutex);
    for (auto& l : impl_->listeners)
      if (l->name == event.name && (l->options.window.empty() || l->options.window == event.window)) hit.push_back(l);
  }
  for (auto& l : hit) {
    if (l->options.executor) {
      // The event's name and window are views of the emitter's strings and may be gone when this
      // runs, so the closure takes copies. Holding l keeps the entry alive past an unlisten.
      boost::asio::post(*l->options.executor,
                        [l, name = std::string(event.name), payload = event.payload, window = std::string(event.window)] {
                          l->fn(Event{name, payload, window});
                        });
    } else {
      // Runs on the emitting thread, so a slow listener holds up the emit.
      l->fn(event);
    }
  }
}

// Each call adds an entry with its own id, so the same function registered twice is called twice.
// Without an executor in the options, it runs on whichever thread emits.
ListenerId Shell::listen(std::string name, Listener listener, ListenOptions options) {
  auto entry = std::make_shared<ListenerEntry>();
  entry->id = impl_->next_listener.fetch_add(1);
  entry->name = std::move(name);
  entry->fn = std::move(listener);
  entry->options = std::move(options);
  std::lock_guard lock(impl_->listeners_mutex);
  impl_->listeners.push_back(entry);
  return entry->id;
}

// An unknown id changes nothing. A call already gathered by deliver_to_listeners or posted to an
// executor may still run after this returns.
void Shell::unlisten(ListenerId id) {
  std::lock_guard lock(impl_->listeners_mutex);
  std::erase_if(impl_->listeners, [id](const auto& l) { return l->id == id; });
}

std::size_t Shell::listener_count(std::string_view name) const {
  std::lock_guard lock(impl_->listeners_mutex);
  return static_cast<std::size_t>(
      std::count_if(impl_->listeners.begin(), impl_->listeners.end(), [name](const auto& l) { return l->name == name; }));
}

// --- windows ---

namespace {
// The result is that of the post and says nothing about what fn did: without a window system the
// closure does nothing. It holds impl by reference, which is why the destructor discards the queue
// before impl_ goes.
template <class F>
bool on_windows(Shell& shell, Shell::Impl& impl, F fn) {
  return shell.main_thread().post([&impl, fn = std::move(fn)]() mutable {
    if (impl.windows) fn(*impl.windows);
  });
}
}  // namespace

bool Shell::create_window(WindowConfig config) {
  return on_windows(*this, *impl_, [config = std::move(config)](WindowSystem& ws) mutable { window_create(ws, std::move(config)); });
}
bool Shell::show(std::string label) {
  return on_windows(*this, *impl_, [label](WindowSystem& ws) { window_apply(ws, label, window_ops::Show{}); });
}
bool Shell::hide(std::string label) {
  return on_windows(*this, *impl_, [label](WindowSystem& ws) { window_apply(ws, label, window_ops::Hide{}); });
}
bool Shell::focus(std::string label) {
  return on_windows(*this, *impl_, [label](WindowSystem& ws) { window_apply(ws, label, window_ops::Focus{}); });
}
bool Shell::set_size(std::string label, int width, int height) {
  return on_windows(*this, *impl_,
                    [=](WindowSystem& ws) { window_apply(ws, label, window_ops::Resize{width, height}); });
}
bool Shell::set_position(std::string label, int x, int y) {
  return on_windows(*this, *impl_, [=](WindowSystem& ws) { window_apply(ws, label, window_ops::Move{x, y}); });
}
bool Shell::close(std::string label) {
  return on_windows(*this, *impl_, [label](WindowSystem& ws) { window_apply(ws, label, window_ops::Close{}); });
}
bool Shell::set_theme(Theme theme) {
  return on_windows(*this, *impl_, [theme](WindowSystem& ws) { window_set_theme(ws, theme); });
}

boost::asio::awaitable<Result<std::uint64_t>> Shell::xid(std::string label) {
  // The closure runs on the main thread while this coroutine is suspended, so it reads
  // impl_->windows where the window system is used.
  auto fetch = [this, label]() -> Result<std::uint64_t> {
    if (!impl_->windows) return Error("no display");
    return window_xid(*impl_->windows, label);
  };
  auto answer = co_await main_->call(std::move(fetch));
  if (!answer) co_return std::move(answer).error();
  co_return std::move(*answer);
}

Result<std::uint64_t> Shell::xid_blocking(std::string label) {
  // The caller stays blocked until the answer is there, so label can be captured by reference.
  auto answer = main_->call_blocking([this, &label]() -> Result<std::uint64_t> {
    if (!impl_->windows) return Error("no display");
    return window_xid(*impl_->windows, label);
  });
  if (!answer) return std::move(answer).error();
  return std::move(*answer);
}

Result<ChildPlacement> Shell::child_placement_blocking(std::string label) {
  auto answer = main_->call_blocking([this, &label]() -> Result<ChildPlacement> {
    if (!impl_->windows) return Error("no display");
    return child_placement(*impl_->windows, label);
  });
  if (!answer) return std::move(answer).error();
  return std::move(*answer);
}

Result<Theme> Shell::theme_blocking() {
  auto answer = main_->call_blocking([this]() -> Result<Theme> {
    if (!impl_->windows) return Error("no display");
    return window_theme(*impl_->windows);
  });
  if (!answer) return std::move(answer).error();
  return std::move(*answer);
}

boost::asio::awaitable<Result<Geometry>> Shell::geometry(std::string label) {
  auto fetch = [this, label]() -> Result<Geometry> {
    if (!impl_->windows) return Error("no display");
    return window_geometry(*impl_->windows, label);
  };
  auto answer = co_await main_->call(std::move(fetch));
  if (!answer) co_return std::move(answer).error();
  co_return std::move(*answer);
}

boost::asio::awaitable<Result<Monitor>> Shell::monitor_at_origin() {
  auto fetch = [this]() -> Result<Monitor> {
    if (!impl_->windows) return Error("no display");
    // The qualified name is needed: inside this member the plain name would find the member itself
    // and not the free function.
    return platform::shell::monitor_at_origin(*impl_->windows);
  };
  auto answer = co_await main_->call(std::move(fetch));
  if (!answer) co_return std::move(answer).error();
  co_return std::move(*answer);
}

Status Shell::set_surface_frame(std::string_view label, SurfaceFrame frame) {
  // A pixel takes 4 bytes: a frame 100 wide needs a stride of at least 400, and 402 is refused as
  // no multiple of 4. With height 50 and stride 400 the pixels must number at least 20000 bytes.
  // The cast makes that product a size_t, not an int.
  if (frame.width <= 0 || frame.height <= 0 || frame.stride < frame.width * 4 || frame.stride % 4 != 0 ||
      !frame.pixels || frame.pixels->size() < static_cast<std::size_t>(frame.stride) * frame.height)
    return Error("bad surface frame");
  std::shared_ptr<SurfaceSlot> slot;
  {
    // Only the lookup holds the map's lock. The shared pointer keeps the slot alive after that,
    // and the frame is stored under the slot's own lock.
    std::lock_guard lock(impl_->surfaces_mutex);
    auto it = impl_->surfaces.find(label);
    if (it != impl_->surfaces.end()) slot = it->second;
  }
  if (!slot) return Error("unknown window " + std::string(label));
  {
    std::lock_guard lock(slot->mutex);
    slot->frame = std::move(frame);
  }
  // One redraw asked for until it is drawn; the draw takes the latest frame.
  if (slot->queued.exchange(true)) return ok();
  on_windows(*this, *impl_, [label = std::string(label)](WindowSystem& ws) { surface_queue_draw(ws, label); });
  return ok();
}

// An unknown label gives 0, the same as a window that has not been redrawn yet.
std::uint64_t Shell::surface_redraws(std::string_view label) {
  std::lock_guard lock(impl_->surfaces_mutex);
  auto it = impl_->surfaces.find(label);
  return it == impl_->surfaces.end() ? 0 : it->second->redraws.load();
}

bool Shell::create_child(ChildConfig config) {
  return on_windows(*this, *impl_, [config = std::move(config)](WindowSystem& ws) mutable { child_create(ws, std::move(config)); });
}
bool Shell::set_child_bounds(std::string label, int x, int y, int width, int height) {
  return on_windows(*this, *impl_, [=](WindowSystem& ws) { child_bounds(ws, label, x, y, width, height); });
}
bool Shell::remove_child(std::string label) {
  return on_windows(*this, *impl_, [label](WindowSystem& ws) { child_remove(ws, label); });
}

// Keeps the latest picks, newest last and without duplicates. A path picked again moves to the
// back, so it is dropped later: with a limit of 2, the picks a, b, a, c leave a and c.
void Shell::record_pick(std::string path) {
  std::lock_guard lock(impl_->picks_mutex);
  std::erase(impl_->picks, path);
  impl_->picks.push_back(std::move(path));
  while (impl_->picks.size() > kMaxPicks) impl_->picks.pop_front();
}

// Compares the text exactly, so another spelling of the same file does not match, nor does a path
// that later picks have pushed out.
bool Shell::user_picked(std::string_view path) const {
  std::lock_guard lock(impl_->picks_mutex);
  for (const auto& p : impl_->picks)
    if (p == path) return true;
  return false;
}

// Waits for the main thread. An empty list may mean no windows, no window system or a call that
// failed.
std::vector<std::string> Shell::window_labels() {
  auto labels = main_->call_blocking([this] {
    return impl_->windows ? platform::shell::window_labels(*impl_->windows) : std::vector<std::string>{};
  });
  return labels ? std::move(*labels) : std::vector<std::string>{};
}

}  // namespace platform::shell
