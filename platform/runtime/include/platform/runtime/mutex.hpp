// Async mutual-exclusion lock guarding a value: waiters suspend (never block a thread) and are served in FIFO order.
// Thread-safety: all members may be called from any thread; the guarded value is reached only through a guard.
#pragma once

#include "platform/runtime/detail/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace platform::runtime {

namespace detail {

// Ownership passes straight from the unlocking holder to the first waiter, so a newcomer can
// never overtake a queued waiter (try_lock fails while anyone is queued).
class MutexCore final : public WaitCore {
 public:
  bool locked = false;

  bool try_lock() {
    std::lock_guard lk(mu);
    if (locked || !waiters.empty()) return false;
    locked = true;
    return true;
  }

  void unlock() {
    Ready ready;
    {
      std::lock_guard lk(mu);
      if (waiters.empty()) {
        locked = false;
      } else {
        ready.push_back(std::move(waiters.front()));
        waiters.pop_front();
      }
    }
    complete_all(ready);
  }

  template <typename Token>
  auto async_lock(Token&& token) {
    auto self = std::static_pointer_cast<MutexCore>(shared_from_this());
    return async_wait(
        self, 0, 0,
        [raw = self.get()] {
          if (raw->locked || !raw->waiters.empty()) return false;
          raw->locked = true;
          return true;
        },
        std::forward<Token>(token));
  }
};

}  // namespace detail

template <typename T>
class Mutex;

// Holds the lock of a Mutex<T> until destroyed, moved from or unlock() is called.
template <typename T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { unlock(); }

  T& operator*() const { return mutex_->value_; }
  T* operator->() const { return &mutex_->value_; }
  bool owns_lock() const { return mutex_ != nullptr; }

  void unlock() {
    if (mutex_) std::exchange(mutex_, nullptr)->core_->unlock();
  }

 private:
  friend class Mutex<T>;
  explicit MutexGuard(Mutex<T>* m) : mutex_(m) {}
  Mutex<T>* mutex_;
};

// The Mutex must outlive its guards and waiters (hold it in a shared_ptr when tasks share it).
template <typename T = std::monostate>
class Mutex {
 public:
  template <typename... Args>
  explicit Mutex(Args&&... args)
      : core_(std::make_shared<detail::MutexCore>()), value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Suspends until the lock is ours; waiters are served first come, first served.
  // Cancelling the wait (e.g. racing it against a timer) leaves the queue without taking the lock.
  boost::asio::awaitable<MutexGuard<T>> lock() {
    if (!core_->try_lock()) co_await core_->async_lock(boost::asio::use_awaitable);
    co_return MutexGuard<T>(this);
  }

  // Succeeds only when the lock is free and nobody is queued for it.
  std::optional<MutexGuard<T>> try_lock() {
    if (!core_->try_lock()) return std::nullopt;
    return MutexGuard<T>(this);
  }

 private:
  friend class MutexGuard<T>;
  std::shared_ptr<detail::MutexCore> core_;
  T value_;
};

}  // namespace platform::runtime
