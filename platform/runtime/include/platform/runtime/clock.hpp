// Injectable monotonic clock: the real steady clock for the program, a manually advanced clock for tests.
// Thread-safety: both clocks may be used from any thread; ManualClock::advance wakes sleepers on their own executors.
#pragma once

#include "platform/runtime/detail/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace platform::runtime {

class Clock {
 public:
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Suspends the calling task (never the thread) until `deadline`; a past deadline completes at once.
  // Cancellable: a cancelled sleep throws boost::system::system_error(operation_aborted).
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;
  boost::asio::awaitable<void> sleep_for(duration d);
};

// The monotonic clock of the system (CLOCK_MONOTONIC); sleeps use high-resolution Asio timers.
class SteadyClock final : public Clock {
 public:
  time_point now() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;
};

// The process-wide real clock; the default wherever a clock can be injected.
std::shared_ptr<Clock> steady_clock();

// A clock that moves only when told to. Sleepers wake when advance() passes their deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{} + std::chrono::hours(1));

  time_point now() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;

  // Moves the clock forward (set() never moves it back) and wakes every sleeper whose deadline has been reached.
  void advance(duration d);
  void set(time_point t);

  // The earliest deadline of the tasks sleeping now, if any.
  std::optional<time_point> next_deadline() const;
  // Number of tasks sleeping now.
  std::size_t sleepers() const;
  // Blocks the calling (test) thread until at least `n` tasks sleep, or `real_timeout` passes.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

 private:
  void move_to(const std::function<time_point(time_point)>& target);

  struct Core final : detail::WaitCore {
    time_point now;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace platform::runtime
