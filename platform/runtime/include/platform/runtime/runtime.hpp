// The asynchronous runtime: one io_context run by a pool of worker threads, plus a blocking pool for work that may block.
// Thread-safety: start/stop from one owning thread; executor(), spawn(), block_on() and run_blocking() from any thread.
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

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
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

  Runtime();
  explicit Runtime(Options options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the workers (tasks still queued are abandoned) and joins the blocking pool.
  ~Runtime();

  // Starts the worker threads; a second call does nothing.
  void start();
  // Stops the io_context and joins the workers; tasks that have not finished are abandoned
  // (destroyed with the runtime). Idempotent. Must not be called from a worker thread.
  void stop();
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
  Options options_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<Executor>> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  bool running_ = false;
};

}  // namespace platform::runtime
