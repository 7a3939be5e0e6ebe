// The asynchronous runtime: one io_context run by a pool of worker threads, plus a blocking pool for work that may block.
// Thread-safety: start/stop (and the bounded stops) from one owning thread; executor(), spawn(), block_on() and
// run_blocking() from any thread.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::runtime {

using Executor = boost::asio::io_context::executor_type;

// Runs `fn` on a thread of `pool` and resumes the awaiting task on its own executor with the
// result (or the exception `fn` threw). The awaiting task's worker is free meanwhile.
// `fn` is taken by value so that it lives in this task's frame, not in the caller's expression.
template <typename F, typename R = std::invoke_result_t<F>>
boost::asio::awaitable<R> run_blocking(boost::asio::thread_pool& pool, F fn) {
  auto initiation = [&pool, fn = std::move(fn)](auto handler) mutable {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(pool, [fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
      std::exception_ptr error;
      if constexpr (std::is_void_v<R>) {
        try {
          fn();
        } catch (...) {
          error = std::current_exception();
        }
        auto ex = work.get_executor();
        boost::asio::dispatch(ex, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
      } else {
        std::optional<R> result;
        try {
          result.emplace(fn());
        } catch (...) {
          error = std::current_exception();
        }
        auto ex = work.get_executor();
        boost::asio::dispatch(ex, [handler = std::move(handler), error, result = std::move(result)]() mutable {
          if (result)
            std::move(handler)(error, std::move(*result));
          else
            std::move(handler)(error, R{});
        });
      }
    });
  };
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr)>(
        std::move(initiation), boost::asio::use_awaitable);
  } else {
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr, R)>(
        std::move(initiation), boost::asio::use_awaitable);
  }
}

// True on a worker thread of any Runtime: code there must not block (a GStreamer state change,
// say), or every task queued behind it waits.
bool on_worker_thread();

class Runtime {
 public:
  struct Options {
    std::size_t workers = 0;          // 0: one per hardware thread
    std::size_t blocking_threads = 0; // 0: four
    std::string name = "runtime";     // names the threads ("<name>-w<N>", "<name>-b<N>")
  };

  // What a bounded stop left running.
  struct StopOutcome {
    // The threads that had not ended by the deadline: workers by name ("<name>-w<N>"), the
    // blocking pool as "<name>-b"; empty when every one ended.
    std::vector<std::string> still_running;
    bool all_ended() const { return still_running.empty(); }
  };

  Runtime();
  explicit Runtime(Options options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the workers (tasks still queued are abandoned) and joins the blocking pool, however
  // long either takes, including a worker or blocking job left running by a bounded stop.
  ~Runtime();

  // Starts the worker threads; a second call, or one while a bounded stop left workers running,
  // does nothing.
  void start();
  // Stops the io_context and joins the workers, however long they take; tasks that have not
  // finished are abandoned (destroyed with the runtime). Idempotent. Must not be called from a
  // worker thread.
  void stop();
  // As stop(), but waits for the workers only until `deadline`: those that ended are joined; the
  // rest are named in the outcome and left running, with everything they use (the io_context,
  // the blocking pool, the runtime itself) intact. running() stays true until a later stop() (or
  // the destructor) has joined them, which waits for them without a limit: a caller that cannot
  // wait any longer ends the process instead of destroying the runtime.
  StopOutcome stop_until(std::chrono::steady_clock::time_point deadline);
  // The runtime's end within one limit: stop_until(deadline), then, once every worker has ended,
  // the blocking pool is let run its queued work and joined until the same deadline (named
  // "<name>-b" in the outcome when it is still busy; with a worker still running, the outcome
  // names the workers only and the pool is left as it is). The runtime cannot be started again; after a complete outcome destroying it
  // waits for nothing, after an incomplete one the same holds as for stop_until.
  StopOutcome shut_down_until(std::chrono::steady_clock::time_point deadline);
  bool running() const { return running_; }

  Executor executor() { return io_.get_executor(); }
  boost::asio::io_context& context() { return io_; }
  boost::asio::thread_pool& blocking_pool() { return blocking_; }

  // Starts a task that nobody awaits. An exception escaping it is written to stderr.
  void spawn(boost::asio::awaitable<void> task);
  // As above for a callable returning the task; the callable (a capturing lambda, say) is kept
  // alive until the task ends, which a lambda invoked in place is not.
  template <typename F>
    requires std::is_invocable_r_v<boost::asio::awaitable<void>, F>
  void spawn(F&& make_task) {
    spawn([](std::decay_t<F> f) -> boost::asio::awaitable<void> { co_await f(); }(std::forward<F>(make_task)));
  }

  // Runs a task to completion from a thread that is not a worker (main, tests) and returns its
  // result, rethrowing its exception. The runtime must be started.
  template <typename T>
  T block_on(boost::asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    // Wrapped so that T need not be default-constructible (as co_spawn of an awaitable<T> requires).
    boost::asio::co_spawn(
        io_,
        [](boost::asio::awaitable<T> t, std::promise<T>* p) -> boost::asio::awaitable<void> {
          try {
            if constexpr (std::is_void_v<T>) {
              co_await std::move(t);
              p->set_value();
            } else {
              p->set_value(co_await std::move(t));
            }
          } catch (...) {
            p->set_exception(std::current_exception());
          }
        }(std::move(task), &done),
        boost::asio::detached);
    return result.get();
  }

  template <typename F>
  auto run_blocking(F fn) {
    return platform::runtime::run_blocking(blocking_, std::move(fn));
  }

 private:
  struct Worker {
    std::string name;
    std::thread thread;
  };
  // Waits for the workers until `deadline` (none: for good) and joins those that ended.
  StopOutcome stop_workers(std::optional<std::chrono::steady_clock::time_point> deadline);

  Options options_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<Executor>> work_;
  boost::asio::thread_pool blocking_;
  std::vector<Worker> workers_;
  bool running_ = false;
  // Who has ended: the workers' names as they leave the io_context, and the blocking pool's
  // join, which runs on a thread of its own once a bounded end has started it.
  std::mutex ended_mu_;
  std::condition_variable ended_cv_;
  std::vector<std::string> ended_workers_;
  bool blocking_joined_ = false;
  std::thread blocking_joiner_;
};

}  // namespace platform::runtime
