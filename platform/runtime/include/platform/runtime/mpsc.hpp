// Unbounded first-in first-out channel with many senders and one receiver: the command queues of
// the engines. Sending never waits; once the receiver is gone every send fails and hands the
// value back, so the caller can release it (and its reply slot) on its own terms.
// Thread-safety: senders may be copied and used from any thread; the receiver is used by one
// task at a time.
#pragma once

#include "platform/runtime/detail/wait_queue.hpp"
#include "platform/runtime/recv_result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace platform::runtime {

namespace detail {
template <typename T>
struct MpscCore final : WaitCore {
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class MpscReceiver;

template <typename T>
class MpscSender : private detail::CountedSender<detail::MpscCore<T>> {
  using Base = detail::CountedSender<detail::MpscCore<T>>;
  using Base::core_;

 public:
  explicit MpscSender(std::shared_ptr<detail::MpscCore<T>> core) : Base(std::move(core)) {}

  // Queues the value. When the receiver is gone (or this sender was moved from) the value comes
  // back unchanged; otherwise none.
  std::optional<T> send(T value) {
    if (!core_) return std::optional<T>(std::move(value));
    detail::Ready ready;
    {
      std::lock_guard lk(core_->mu);
      if (!core_->receiver_alive) return std::optional<T>(std::move(value));
      core_->queue.push_back(std::move(value));
      core_->take_all_locked(ready);
    }
    detail::complete_all(ready);
    return std::nullopt;
  }

  // True once the receiver is gone: every send fails.
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lk(core_->mu);
    return !core_->receiver_alive;
  }
};

template <typename T>
class MpscReceiver {
 public:
  explicit MpscReceiver(std::shared_ptr<detail::MpscCore<T>> core) : core_(std::move(core)) {}
  MpscReceiver(MpscReceiver&& other) noexcept = default;
  MpscReceiver& operator=(MpscReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  MpscReceiver(const MpscReceiver&) = delete;
  MpscReceiver& operator=(const MpscReceiver&) = delete;
  ~MpscReceiver() { drop(); }

  // The oldest queued value; RecvError::empty when none is queued, RecvError::closed when none is
  // queued and every sender is gone.
  RecvResult<T> try_receive() {
    if (!core_) return RecvError::closed;
    std::lock_guard lk(core_->mu);
    if (!core_->queue.empty()) {
      T value = std::move(core_->queue.front());
      core_->queue.pop_front();
      return RecvResult<T>(std::move(value));
    }
    return core_->senders == 0 ? RecvError::closed : RecvError::empty;
  }

  // Suspends until a value is queued or every sender is gone (RecvError::closed).
  boost::asio::awaitable<RecvResult<T>> receive() {
    for (;;) {
      auto r = try_receive();
      if (r || r.error() != RecvError::empty) co_return r;
      auto core = core_;
      auto ready = [raw = core.get()] { return !raw->queue.empty() || raw->senders == 0; };
      auto waiting = detail::async_wait(core, 0, 0, ready, boost::asio::use_awaitable);
      co_await std::move(waiting);
    }
  }

 private:
  // Closes the channel and releases what is still queued, outside the lock (a queued value may
  // hold a reply slot whose release wakes another task).
  void drop() {
    if (!core_) return;
    auto core = std::move(core_);
    std::deque<T> left;
    {
      std::lock_guard lk(core->mu);
      core->receiver_alive = false;
      left.swap(core->queue);
    }
  }
  std::shared_ptr<detail::MpscCore<T>> core_;
};

// A new channel; the receiver is the one end that takes values.
template <typename T>
std::pair<MpscSender<T>, MpscReceiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::MpscCore<T>>();
  MpscSender<T> tx(core);
  MpscReceiver<T> rx(core);
  return {std::move(tx), std::move(rx)};
}

}  // namespace platform::runtime
