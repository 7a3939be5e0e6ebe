// Single-use reply slot with a time-out: a synchronous callback sends one value, an async task waits for it.
// Thread-safety: copies share one channel; send() from any thread, wait() from a task of the runtime.
#pragma once

#include "platform/runtime/clock.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/oneshot.hpp"
#include "shared_lib/errors/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace shared_lib::errors::one_shot {

namespace detail {
void log_lock_failed();
void log_send_failed();
ApplicationError receiver_taken();
ApplicationError timed_out();
}  // namespace detail

template <typename T>
class OneShotWaiter {
 public:
  // A fresh slot whose wait lasts at most `timeout` (measured on `clock`).
  explicit OneShotWaiter(std::chrono::nanoseconds timeout = std::chrono::seconds(1),
                         std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::steady_clock())
      : sender_(std::make_shared<SenderSlot>()),
        receiver_(std::make_shared<ReceiverSlot>()),
        timeout_(timeout),
        clock_(std::move(clock)) {
    auto [tx, rx] = platform::runtime::oneshot<T>();
    sender_->sender.emplace(std::move(tx));
    // Nobody else can hold the fresh lock.
    **receiver_->try_lock() = std::move(rx);
  }

  // Delivers the value; only the first send counts. Never fails towards the caller: a value that
  // cannot be delivered is dropped and logged.
  void send(T value) const {
    std::unique_lock<std::mutex> lk;
    try {
      lk = std::unique_lock<std::mutex>(sender_->mu);
    } catch (const std::system_error&) {
      detail::log_lock_failed();
      return;
    }
    if (!sender_->sender) return;
    auto tx = std::move(*sender_->sender);
    sender_->sender.reset();
    if (!tx.send(std::move(value))) detail::log_send_failed();
  }

  // The value, or a generic error: Timeout when none arrives in time (or the channel closes),
  // Error when an earlier wait already took the receiver. Waits on the same slot run one after
  // the other. The task does not need this waiter to live on: it holds the slot itself.
  boost::asio::awaitable<Result<T>> wait() const { return wait_on(receiver_, clock_, timeout_); }

 private:
  struct SenderSlot {
    std::mutex mu;
    std::optional<platform::runtime::OneshotSender<T>> sender;
  };
  using ReceiverSlot = platform::runtime::Mutex<std::optional<platform::runtime::OneshotReceiver<T>>>;

  // Static, with everything by value: a coroutine starts at its first resume, when the waiter
  // that made it may be gone.
  static boost::asio::awaitable<Result<T>> wait_on(std::shared_ptr<ReceiverSlot> receiver,
                                                   std::shared_ptr<platform::runtime::Clock> clock,
                                                   std::chrono::nanoseconds timeout) {
    auto guard = co_await receiver->lock();
    if (!guard->has_value()) co_return detail::receiver_taken();
    auto rx = std::move(**guard);
    guard->reset();
    const auto now = clock->now();
    // A time-out too long to add means no practical deadline.
    const auto deadline = timeout >= platform::runtime::Clock::time_point::max() - now
                              ? platform::runtime::Clock::time_point::max()
                              : now + timeout;
    // own bound: the waiter's own time-out, given by its caller
    auto r = co_await rx.receive_until(deadline, clock);
    if (!r) co_return detail::timed_out();
    co_return std::move(*r);
  }

  std::shared_ptr<SenderSlot> sender_;
  std::shared_ptr<ReceiverSlot> receiver_;
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<platform::runtime::Clock> clock_;
};

}  // namespace shared_lib::errors::one_shot
