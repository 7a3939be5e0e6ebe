// The main-thread queue: one FIFO of closures drained by one GSource on the shell's GLib context.
//
// Thread-safety: post(), call() and call_blocking() from any thread. Closures run on the thread
// that runs the shell (the "main thread"), in the order they were posted.
//
// Phases: running, exiting (the exit hook runs; queued closures still run after it), ended.
// From the exit hook on, call() and call_blocking() from other threads fail at once with
// "event loop has ended": the hook may be waiting for the very thread that would block on it.
#pragma once

#include "platform/shell/error.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace platform::shell {

template <class R>
using ValueOf = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

class MainThread {
 public:
  enum class Phase { Running, Exiting, Ended };

  // Attaches the queue's source to `context` (a reference is taken).
  explicit MainThread(GMainContext* context);
  ~MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  // Queues `fn`; false (and `fn` is destroyed on this thread) once the loop has ended.
  bool post(std::function<void()> fn);

  // Runs `fn` on the main thread and resumes the awaiting task on its own executor with the result.
  template <class F, class R = std::invoke_result_t<F>>
  boost::asio::awaitable<Result<ValueOf<R>>> call(F fn);

  // Runs `fn` on the main thread and waits for it; inline when called on the main thread.
  template <class F, class R = std::invoke_result_t<F>>
  Result<ValueOf<R>> call_blocking(F fn);

  bool on_main_thread() const { return owner_.load() == std::this_thread::get_id(); }
  Phase phase() const { return phase_.load(); }

  // Called by the shell on the main thread.
  void bind_current_thread() { owner_.store(std::this_thread::get_id()); }
  void set_phase(Phase p);
  // Runs every queued closure, including those they queue, until the queue is empty.
  void drain();
  // Closures left after the end are destroyed unrun (their callers learn the loop has ended).
  void discard();

 private:
  static int dispatch_source(GSource* source, int (*)(void*), void*);
  static int prepare_source(GSource* source, int* timeout);
  static int check_source(GSource* source);
  bool run_batch();

  GMainContext* context_;
  GSource* source_ = nullptr;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::atomic<bool> pending_{false};
  std::atomic<Phase> phase_{Phase::Running};
  std::atomic<std::thread::id> owner_{};
};

namespace detail {
// Completes a one-shot once: by running, or with the loop-ended error if destroyed unrun.
template <class V>
struct CallSlot {
  std::function<void(Result<V>)> complete;
  explicit CallSlot(std::function<void(Result<V>)> c) : complete(std::move(c)) {}
  CallSlot(CallSlot&& o) noexcept : complete(std::move(o.complete)) { o.complete = nullptr; }
  CallSlot& operator=(CallSlot&&) = delete;
  ~CallSlot() {
    if (complete) complete(Error(kLoopEnded));
  }
  void finish(Result<V> r) {
    auto c = std::move(complete);
    complete = nullptr;
    c(std::move(r));
  }
};

template <class F, class V>
Result<V> invoke_for_result(F& fn) {
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    fn();
    return std::monostate{};
  } else {
    return Result<V>(fn());
  }
}
}  // namespace detail

template <class F, class R>
boost::asio::awaitable<Result<ValueOf<R>>> MainThread::call(F fn) {
  using V = ValueOf<R>;
  auto initiation = [this, fn = std::move(fn)](auto handler) mutable {
    using Handler = decltype(handler);
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    auto shared = std::make_shared<std::optional<Handler>>(std::move(handler));
    auto wg = std::make_shared<decltype(work)>(std::move(work));
    auto complete = [shared, wg](Result<V> r) {
      auto ex = wg->get_executor();
      boost::asio::dispatch(ex, [shared, wg, r = std::move(r)]() mutable {
        auto h = std::move(**shared);
        shared->reset();
        wg->reset();
        std::move(h)(std::move(r));
      });
    };
    detail::CallSlot<V> slot(std::move(complete));
    if (phase_.load() != Phase::Running && !on_main_thread()) return;  // slot fails on destruction
    post([slot = std::make_shared<detail::CallSlot<V>>(std::move(slot)),
          f = std::make_shared<F>(std::move(fn))]() mutable { slot->finish(detail::invoke_for_result<F, V>(*f)); });
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Result<V>)>(
      std::move(initiation), boost::asio::use_awaitable);
}

template <class F, class R>
Result<ValueOf<R>> MainThread::call_blocking(F fn) {
  using V = ValueOf<R>;
  if (on_main_thread()) {
    if (phase_.load() == Phase::Ended) return Error(kLoopEnded);
    return detail::invoke_for_result<F, V>(fn);
  }
  if (phase_.load() != Phase::Running) return Error(kLoopEnded);
  auto done = std::make_shared<std::promise<Result<V>>>();
  auto answer = done->get_future();
  detail::CallSlot<V> slot([done](Result<V> r) { done->set_value(std::move(r)); });
  post([slot = std::make_shared<detail::CallSlot<V>>(std::move(slot)), &fn]() mutable {
    slot->finish(detail::invoke_for_result<F, V>(fn));
  });
  return answer.get();
}

}  // namespace platform::shell
