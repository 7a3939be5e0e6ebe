// Async reader-writer lock guarding a value: FIFO across readers and writers, try_read/try_write, write-to-read downgrade.
// Thread-safety: all members may be called from any thread; the guarded value is reached only through a guard.
#pragma once

#include "platform/runtime/detail/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace platform::runtime {

namespace detail {

// Requests are served strictly in arrival order: a reader queued behind a writer waits for that
// writer even while other readers hold the lock, so writers cannot starve.
class RwLockCore final : public WaitCore {
 public:
  static constexpr int kRead = 0;
  static constexpr int kWrite = 1;

  std::size_t readers = 0;
  bool writer = false;
  // Exclusive accesses ended so far (released or downgraded).
  std::atomic<std::uint64_t> writes{0};

  bool try_read() {
    std::lock_guard lk(mu);
    return try_read_locked();
  }
  bool try_write() {
    std::lock_guard lk(mu);
    return try_write_locked();
  }

  void unlock_read() {
    Ready ready;
    {
      std::lock_guard lk(mu);
      --readers;
      grant_locked(ready);
    }
    complete_all(ready);
  }

  void unlock_write() {
    Ready ready;
    {
      std::lock_guard lk(mu);
      writes.fetch_add(1, std::memory_order_release);
      writer = false;
      grant_locked(ready);
    }
    complete_all(ready);
  }

  // The writer becomes a reader in one step; queued readers at the head may join it, a queued
  // writer keeps waiting.
  void downgrade() {
    Ready ready;
    {
      std::lock_guard lk(mu);
      writes.fetch_add(1, std::memory_order_release);
      writer = false;
      readers = 1;
      grant_locked(ready);
    }
    complete_all(ready);
  }

  template <typename Token>
  auto async_read(Token&& token) {
    auto self = std::static_pointer_cast<RwLockCore>(shared_from_this());
    return async_wait(self, kRead, 0, [raw = self.get()] { return raw->try_read_locked(); },
                      std::forward<Token>(token));
  }

  template <typename Token>
  auto async_write(Token&& token) {
    auto self = std::static_pointer_cast<RwLockCore>(shared_from_this());
    return async_wait(self, kWrite, 0, [raw = self.get()] { return raw->try_write_locked(); },
                      std::forward<Token>(token));
  }

 protected:
  void after_cancel_locked(Ready& ready) override { grant_locked(ready); }

 private:
  bool try_read_locked() {
    if (writer || !waiters.empty()) return false;
    ++readers;
    return true;
  }
  bool try_write_locked() {
    if (writer || readers > 0 || !waiters.empty()) return false;
    writer = true;
    return true;
  }
  void grant_locked(Ready& ready) {
    while (!waiters.empty() && !writer) {
      auto& front = waiters.front();
      if (front.tag == kWrite) {
        if (readers > 0) break;
        writer = true;
      } else {
        ++readers;
      }
      ready.push_back(std::move(front));
      waiters.pop_front();
    }
  }
};

}  // namespace detail

template <typename T>
class RwLock;

// Shared access to the value of an RwLock<T>.
template <typename T>
class ReadGuard {
 public:
  ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  ReadGuard& operator=(ReadGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard() { unlock(); }

  const T& operator*() const { return lock_->value_; }
  const T* operator->() const { return &lock_->value_; }
  bool owns_lock() const { return lock_ != nullptr; }

  void unlock() {
    if (lock_) std::exchange(lock_, nullptr)->core_->unlock_read();
  }

 private:
  friend class RwLock<T>;
  template <typename>
  friend class WriteGuard;
  explicit ReadGuard(RwLock<T>* l) : lock_(l) {}
  RwLock<T>* lock_;
};

// Exclusive access to the value of an RwLock<T>.
template <typename T>
class WriteGuard {
 public:
  WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  WriteGuard& operator=(WriteGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() { unlock(); }

  T& operator*() const { return lock_->value_; }
  T* operator->() const { return &lock_->value_; }
  bool owns_lock() const { return lock_ != nullptr; }

  void unlock() {
    if (lock_) std::exchange(lock_, nullptr)->core_->unlock_write();
  }

  // Turns this exclusive access into shared access without releasing the lock in between, so no
  // writer can change the value first. This guard is left empty.
  ReadGuard<T> downgrade() && {
    auto* l = std::exchange(lock_, nullptr);
    l->core_->downgrade();
    return ReadGuard<T>(l);
  }

 private:
  friend class RwLock<T>;
  explicit WriteGuard(RwLock<T>* l) : lock_(l) {}
  RwLock<T>* lock_;
};

// The RwLock must outlive its guards and waiters (hold it in a shared_ptr when tasks share it).
template <typename T = std::monostate>
class RwLock {
 public:
  template <typename... Args>
  explicit RwLock(Args&&... args)
      : core_(std::make_shared<detail::RwLockCore>()), value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Suspends until shared access is granted (after every earlier queued request).
  boost::asio::awaitable<ReadGuard<T>> read() {
    if (!core_->try_read()) co_await core_->async_read(boost::asio::use_awaitable);
    co_return ReadGuard<T>(this);
  }

  // Suspends until exclusive access is granted (after every earlier queued request).
  boost::asio::awaitable<WriteGuard<T>> write() {
    if (!core_->try_write()) co_await core_->async_write(boost::asio::use_awaitable);
    co_return WriteGuard<T>(this);
  }

  // Succeed only when the access is free now and nobody is queued.
  std::optional<ReadGuard<T>> try_read() {
    if (!core_->try_read()) return std::nullopt;
    return ReadGuard<T>(this);
  }
  std::optional<WriteGuard<T>> try_write() {
    if (!core_->try_write()) return std::nullopt;
    return WriteGuard<T>(this);
  }

  // How many exclusive accesses have ended (each write guard released or downgraded), whether or
  // not they changed the value: a reader that saw the count before reading has seen every write
  // counted in it, and a later count tells it the value may have changed since.
  std::uint64_t writes() const { return core_->writes.load(std::memory_order_acquire); }

 private:
  friend class ReadGuard<T>;
  friend class WriteGuard<T>;
  std::shared_ptr<detail::RwLockCore> core_;
  T value_;
};

}  // namespace platform::runtime
