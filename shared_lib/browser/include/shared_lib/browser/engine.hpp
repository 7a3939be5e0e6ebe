// The browser engine of the main program: the process-wide start mark, the engine's UI-thread
// task queue with its pump, and the start of the page host.
//
// The engine's UI thread is the thread the program's main-thread runner serves. Work for it
// is posted as ClosureTasks into `engine_tasks`; `do_message_loop_work`, run there by the pump
// (media_stream::process_manager) once per tick, executes what is queued. The page host
// (`quorvinta-helper`, see helper_host.hpp) renders the pages in its own process.
//
// Thread-safety: post_task and wait_for_tasks from any thread; do_message_loop_work on the main
// thread only.
// ENGINE_INITIALIZED is an asynchronous mutex: the start holds it throughout, readers only
// for the read.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/mutex.hpp"
#include "shared_lib/errors/result.hpp"

namespace shared_lib::browser {
class HelperHost;
}

namespace shared_lib::browser::engine {

inline constexpr std::string_view kLogTarget = "shared_lib::browser::process_manager";
inline constexpr std::string_view kTaskLogTarget = "shared_lib::browser::cef_impls";

using Closure = std::function<void()>;

// Carries one closure to the engine's UI thread and runs it there at most once. A task
// released unrun drops its closure unrun.
class ClosureTask {
 public:
  explicit ClosureTask(Closure closure) : closure_(std::move(closure)) {}
  // Takes the closure out and runs it; later calls find nothing.
  void execute();

 private:
  std::mutex mutex_;
  std::optional<Closure> closure_;
};

// Runs a closure on the program's main thread: at once when called there, otherwise queued
// without waiting. False when the main thread cannot take it (its loop has ended).
using MainThreadRunner = std::function<bool(Closure)>;

// The process-wide start mark; false until the engine has started, never reset.
platform::runtime::Mutex<bool>& ENGINE_INITIALIZED();

// A task holding `closure`, one reference for the caller.
std::shared_ptr<ClosureTask> new_task(Closure closure);
// Queues the task for the UI thread; false before the engine has started.
bool post_task(std::shared_ptr<ClosureTask> task);
// Both in one: false (and the closure dropped unrun) before the engine has started.
bool post(Closure closure);
// Runs every task queued so far, in order, on the calling (main) thread.
void do_message_loop_work();
// Tasks waiting for the UI thread.
std::size_t engine_tasks();
// Blocks the calling thread until a task is queued for the UI thread, the engine is reset, or
// `bound` has passed, whichever comes first; returns at once when a task is queued or the
// engine has not started. Nothing of the wait outlives the call.
void wait_for_tasks(std::chrono::steady_clock::duration bound);

// The runner the pump hands its work to: the one the start installed.
MainThreadRunner main_thread_runner();

// The page host of this process; null before the engine has started.
std::shared_ptr<HelperHost> helper_host();
// A new page host for one page of `client` that may reach public addresses only (a page of
// another client, or one of this client's own without an address set here): a helper process of
// its own, whose filtering proxy, web context and network process serve that page alone, so what
// one page holds (connections, look-ups, the helper's sound) never takes another's. It lives as
// long as the caller holds it.
//
// Such hosts share a room (page_room()): at most `max_hosts` of them run, and no more than the
// memory bound holds at the resident memory measured on the hosts running. Each client gets its
// share of that room: the room divided among the clients holding or waiting for a host, never
// more than half of it, so a client that comes later always finds its share. A host within its
// client's share starts at once; one past it is handed out waiting for room (waits_for_room): its
// helper starts as soon as room frees for that client (one of its hosts goes, or the share grows
// when a client leaves), and the pages opened on it meanwhile open then. Room goes first to the
// waiting client holding the fewest hosts, then in the order the hosts were asked for: never by
// the order of the pages in a document. "CEF is not initialized" before the engine has started;
// "Too many browser pages" when the client already waits for kMaxPages hosts.
Result<std::shared_ptr<HelperHost>> public_page_host(std::string_view client = {});
// Whether a host from public_page_host still waits for room (its helper not started).
bool waits_for_room(const HelperHost& host);
// The page hosts of other clients' pages held now, started or waiting.
std::vector<std::shared_ptr<HelperHost>> public_page_hosts();

// The room of the page hosts of public-only pages.
struct PageRoom {
  std::size_t max_hosts = 64;
  // Their resident memory together (each helper with its web and network processes).
  std::uint64_t memory_bytes = 0;
  bool operator==(const PageRoom&) const = default;
};
// kMaxPages hosts within a quarter of this machine's physical memory, until set_page_room.
PageRoom page_room();
// Sets the room; hosts waiting for room get it at once when it grew.
void set_page_room(PageRoom room);
// The resident memory of a host's running helper and every process it started, in bytes (0 when
// no helper runs).
std::uint64_t resident_memory(const HelperHost& host);
// What room for one more host is reckoned to take: the largest resident memory measured on a
// running host, or kPageHostMemoryGuess before one was measured.
std::uint64_t page_host_memory_estimate();
inline constexpr std::uint64_t kPageHostMemoryGuess = 256ull << 20;

// The end of the program's run: every page host is stopped, their helpers gone and
// their runtime directories removed.
void stop_hosts();

struct StartOptions {
  // The page host executable; empty: "quorvinta-helper" beside the running executable.
  std::string helper_path;
  // The engine's cache and data directory (the helper's XDG cache and data homes).
  std::string cache_dir;
  // Where file: pages may come from; empty: the install prefix's browser-source assets.
  std::string assets_dir;
  MainThreadRunner main_thread;
};

// Starts the page host on `executor` and waits for its greeting (10 s); holds ENGINE_INITIALIZED
// throughout. "CEF is already initialized" for a second start; "Subprocess binary not found at
// path: <path>" when the executable is missing; "Failed to initialize CEF" when it does not
// greet in time. The mark is set only on success.
boost::asio::awaitable<Result<void>> initialize_engine(boost::asio::any_io_executor executor, StartOptions options);

// `<XDG cache>/quorvinta/Browser`.
std::string default_cache_dir();
// "quorvinta-helper" beside the running executable.
std::string default_helper_path();

// One pump tick: when the engine has started and a task is queued, hands one
// do_message_loop_work to the main thread without waiting for it (an idle engine's tick does
// not wake the main thread); a refused hand-over is logged and the tick still succeeds.
boost::asio::awaitable<Result<void>> pump_message_loop();

namespace testing {
// Forgets the start (tests of the start and the pump in one process): releases the host.
void reset_engine();
// Marks the engine started with `runner` and no page host (tests of the pump and the queue).
void start_without_host(MainThreadRunner runner);
}  // namespace testing

}  // namespace shared_lib::browser::engine
