// One-way cancellation flag shared by its copies: once cancelled it stays cancelled; tasks can await it.
// Thread-safety: every member may be called from any thread on any copy.
#pragma once

#include "platform/runtime/detail/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>

namespace platform::runtime {

class CancellationToken {
 public:
  CancellationToken() : core_(std::make_shared<Core>()) {}

  // Sets the flag and wakes every waiter; later calls do nothing.
  void cancel() const {
    detail::Ready ready;
    {
      std::lock_guard lk(core_->mu);
      if (core_->cancelled.exchange(true)) return;
      core_->take_all_locked(ready);
    }
    detail::complete_all(ready);
  }

  bool is_cancelled() const { return core_->cancelled.load(std::memory_order_acquire); }

  // Completes once the token is cancelled (at once if it already is).
  boost::asio::awaitable<void> cancelled() const {
    if (is_cancelled()) co_return;
    auto ready = [raw = core_.get()] { return raw->cancelled.load(); };
    auto waiting = detail::async_wait(core_, 0, 0, ready, boost::asio::use_awaitable);
    co_await std::move(waiting);
  }

 private:
  struct Core final : detail::WaitCore {
    std::atomic<bool> cancelled{false};
  };
  std::shared_ptr<Core> core_;
};

}  // namespace platform::runtime
