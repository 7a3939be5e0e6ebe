// The interface of every component an application loop drives once per period, and the loop's shared state handle.
// Thread-safety: hooks are called by the loop task only, one phase at a time; implementations guard their own data.
#pragma once

#include "platform/runtime/rw_lock.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/errors/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace shared_lib::application_loop {

// Elapsed time handed to the tick hooks: the time the loop's last wait took.
using Duration = std::chrono::nanoseconds;

// The owner's state behind an async reader-writer lock, shared by the loop and every hook.
template <typename State>
using StateHandle = std::shared_ptr<platform::runtime::RwLock<State>>;

// Executor of the loop's own worker runtime, handed to tickables when they are registered.
using RuntimeHandle = platform::runtime::Executor;

template <typename State>
class Tickable {
 public:
  using Hook = boost::asio::awaitable<Result<void>>;

  virtual ~Tickable() = default;

  virtual Hook pre_tick(Duration, StateHandle<State>) { co_return Result<void>{}; }
  virtual Hook tick(Duration, StateHandle<State>) { co_return Result<void>{}; }
  virtual Hook post_tick(Duration, StateHandle<State>) { co_return Result<void>{}; }
  virtual Hook on_tick_start(StateHandle<State>) { co_return Result<void>{}; }
  virtual Hook on_tick_stop(StateHandle<State>) { co_return Result<void>{}; }
  virtual Hook on_register(StateHandle<State>, RuntimeHandle) { co_return Result<void>{}; }
  // A release hook for owners; no loop calls it.
  virtual Hook on_teardown(StateHandle<State>) { co_return Result<void>{}; }

  virtual std::string id() const = 0;

  // The concrete object behind the interface, or null when it is not a T.
  template <typename T>
  T* as_any() {
    return dynamic_cast<T*>(this);
  }
};

template <typename State>
using TickablePtr = std::shared_ptr<Tickable<State>>;

}  // namespace shared_lib::application_loop
