// Single-value channel between one sender and one receiver; each end learns when the other was dropped.
// Thread-safety: the two ends may live on different threads; each end is used by one task at a time.
#pragma once

#include "platform/runtime/clock.hpp"
#include "platform/runtime/detail/alarm.hpp"
#include "platform/runtime/detail/wait_queue.hpp"
#include "platform/runtime/recv_result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace platform::runtime {

namespace detail {
template <typename T>
struct OneshotCore final : WaitCore {
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  OneshotSender(OneshotSender&& other) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value and consumes this end. Returns false (the value is dropped) when the
  // receiver is gone or this end was already used.
  bool send(T value) {
    if (!core_) return false;
    auto core = std::move(core_);
    detail::Ready ready;
    bool delivered = false;
    {
      std::lock_guard lk(core->mu);
      core->sender_alive = false;
      if (core->receiver_alive) {
        core->value.emplace(std::move(value));
        delivered = true;
      }
      core->take_all_locked(ready);
    }
    detail::complete_all(ready);
    return delivered;
  }

  // True when the receiver has been dropped (or this end is empty): a send would fail.
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lk(core_->mu);
    return !core_->receiver_alive;
  }

 private:
  void drop() {
    if (!core_) return;
    auto core = std::move(core_);
    detail::Ready ready;
    {
      std::lock_guard lk(core->mu);
      core->sender_alive = false;
      core->take_all_locked(ready);
    }
    detail::complete_all(ready);
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  OneshotReceiver(OneshotReceiver&& other) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, or RecvError::empty (nothing yet) / RecvError::closed (the sender went away
  // without a value, or the value was already received).
  RecvResult<T> try_receive() {
    if (!core_) return RecvError::closed;
    std::lock_guard lk(core_->mu);
    if (core_->value) {
      T v = std::move(*core_->value);
      core_->value.reset();
      return v;
    }
    return core_->sender_alive ? RecvError::empty : RecvError::closed;
  }

  // Suspends until the value arrives (RecvResult holds it) or the sender is dropped (RecvError::closed).
  boost::asio::awaitable<RecvResult<T>> receive() {
    for (;;) {
      auto r = try_receive();
      if (r || r.error() != RecvError::empty) co_return r;
      co_await ready();
    }
  }

  // As receive(), but gives up with RecvError::timeout when `deadline` passes on `clock`.
  boost::asio::awaitable<RecvResult<T>> receive_until(Clock::time_point deadline,
                                                      std::shared_ptr<Clock> clock = steady_clock()) {
    auto r = try_receive();
    if (r || r.error() != RecvError::empty) co_return r;
    if (deadline <= clock->now()) co_return RecvError::timeout;
    // One wait, which the value, the sender's going or an alarm at the deadline ends; the alarm
    // is called off as the wait ends, and the value is never kept waiting for it.
    auto expired = std::make_shared<bool>(false);  // guarded by the core's mutex
    auto executor = co_await boost::asio::this_coro::executor;
    auto alarm = detail::Alarm::start(executor, std::move(clock), deadline,
                                      [weak = std::weak_ptr<detail::OneshotCore<T>>(core_), expired] {
                                        auto core = weak.lock();
                                        if (!core) return;
                                        detail::Ready ready;
                                        {
                                          std::lock_guard lk(core->mu);
                                          *expired = true;
                                          core->take_all_locked(ready);
                                        }
                                        detail::complete_all(ready);
                                      });
    struct CallOff {
      detail::Alarm& alarm;
      ~CallOff() { alarm.stop(); }
    } call_off{*alarm};
    for (;;) {
      co_await ready(expired);
      // Whichever came first, a value that arrived is never lost.
      r = try_receive();
      if (r || r.error() != RecvError::empty) co_return r;
      if (has_expired(*expired)) co_return RecvError::timeout;
    }
  }

  boost::asio::awaitable<RecvResult<T>> receive_for(Clock::duration timeout,
                                                    std::shared_ptr<Clock> clock = steady_clock()) {
    const auto now = clock->now();
    const auto deadline = timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
    co_return co_await receive_until(deadline, std::move(clock));
  }

 private:
  bool has_expired(const bool& expired) const {
    std::lock_guard lk(core_->mu);
    return expired;
  }

  // Completes once a value is present or the sender is gone (or, given a flag the core's mutex
  // guards, once it is set).
  boost::asio::awaitable<void> ready(std::shared_ptr<const bool> expired = nullptr) {
    auto core = core_;
    auto ready = [raw = core.get(), flag = expired.get()] {
      return raw->value.has_value() || !raw->sender_alive || (flag != nullptr && *flag);
    };
    auto waiting = detail::async_wait(core, 0, 0, ready, boost::asio::use_awaitable);
    co_await std::move(waiting);
  }

  void drop() {
    if (!core_) return;
    std::optional<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lk(core_->mu);
      core_->receiver_alive = false;
      dropped = std::move(core_->value);
      core_->value.reset();
    }
    core_.reset();
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace platform::runtime
