// Multi-producer, multi-consumer channel with a bounded history: every receiver sees every message
// unless it falls more than `capacity` behind, in which case it is told by how much and resumes at the oldest kept.
// Thread-safety: senders and receivers may be used from any thread; one receiver is used by one task at a time.
#pragma once

#include "platform/runtime/detail/wait_queue.hpp"
#include "platform/runtime/recv_result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <utility>

namespace platform::runtime {

namespace detail {
template <typename T>
struct BroadcastCore final : WaitCore {
  explicit BroadcastCore(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::deque<T> history;      // the last `capacity` messages
  std::uint64_t oldest = 0;   // sequence number of history.front()
  std::uint64_t next = 0;     // sequence number of the next message sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
};
}  // namespace detail

template <typename T>
class BroadcastReceiver;

template <typename T>
class BroadcastSender : private detail::CountedSender<detail::BroadcastCore<T>> {
  using Base = detail::CountedSender<detail::BroadcastCore<T>>;
  using Base::core_;

 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core) : Base(std::move(core)) {}

  // Appends the message for every receiver and returns how many receivers exist; with none, the
  // message is dropped and 0 is returned. The oldest message beyond the capacity is discarded.
  std::size_t send(T value) {
    detail::Ready ready;
    std::size_t receivers = 0;
    {
      std::lock_guard lk(core_->mu);
      receivers = core_->receivers;
      if (receivers == 0) return 0;
      core_->history.push_back(std::move(value));
      ++core_->next;
      if (core_->history.size() > core_->capacity) {
        core_->history.pop_front();
        ++core_->oldest;
      }
      core_->take_all_locked(ready);
    }
    detail::complete_all(ready);
    return receivers;
  }

  // A new receiver that sees the messages sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }

  std::size_t receiver_count() const {
    std::lock_guard lk(core_->mu);
    return core_->receivers;
  }
};

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : core_(std::move(other.core_)), cursor_(other.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
      cursor_ = other.cursor_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { drop(); }

  // The next message; RecvError::lagged (with lagged_by() lost messages) when this receiver fell
  // behind the history, after which it continues from the oldest kept message; RecvError::empty
  // when nothing is new; RecvError::closed when nothing is new and every sender is gone.
  RecvResult<T> try_receive() {
    std::lock_guard lk(core_->mu);
    if (cursor_ < core_->oldest) {
      const auto lost = core_->oldest - cursor_;
      cursor_ = core_->oldest;
      return RecvResult<T>(RecvError::lagged, lost);
    }
    if (cursor_ < core_->next) {
      return core_->history[static_cast<std::size_t>(cursor_++ - core_->oldest)];
    }
    return core_->senders == 0 ? RecvError::closed : RecvError::empty;
  }

  // Suspends until try_receive() has something other than RecvError::empty.
  boost::asio::awaitable<RecvResult<T>> receive() {
    for (;;) {
      auto r = try_receive();
      if (r || r.error() != RecvError::empty) co_return r;
      auto core = core_;
      auto ready = [raw = core.get(), at = cursor_] { return at < raw->next || raw->senders == 0; };
      auto waiting = detail::async_wait(core, 0, 0, ready, boost::asio::use_awaitable);
      co_await std::move(waiting);
    }
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {
    std::lock_guard lk(core_->mu);
    ++core_->receivers;
    cursor_ = core_->next;
  }
  void drop() {
    if (!core_) return;
    std::lock_guard lk(core_->mu);
    --core_->receivers;
  }
  std::shared_ptr<detail::BroadcastCore<T>> core_;
  std::uint64_t cursor_ = 0;
};

// A channel keeping the last `capacity` messages (capacity must be at least 1).
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("broadcast capacity must be at least 1");
  auto core = std::make_shared<detail::BroadcastCore<T>>(capacity);
  BroadcastSender<T> tx(core);
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace platform::runtime
