// Frame pacer of the application loops: waits (asynchronously) until the next tick of a fixed grid, dropping missed ticks.
// Thread-safety: one pacer belongs to one loop task and is used by it alone.
#pragma once

#include "platform/runtime/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace shared_lib::application_loop {

class AppTimer {
 public:
  using Duration = std::chrono::nanoseconds;

  // Aims at |period - 500 us| at first (the owning loop replaces it with its own period after the
  // first tick). In high-priority mode the first wait tunes the thread it runs on: low timer slack
  // and a raised nice value (tune_loop_thread; best effort).
  AppTimer(Duration period, bool high_priority,
           std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::steady_clock());

  // Suspends the calling task (never the thread) until the next tick is due and returns the time
  // the wait took. Ticks stay on a grid of `period` spacing while the work between waits is shorter
  // than a period; when the pacer falls more than a period behind, the missed ticks are dropped.
  boost::asio::awaitable<Duration> wait();

  // The time from the previous wake-up to the last one (for the first, that wait's own time): the
  // elapsed time of a tick, its work included. The wait alone shrinks as a tick's work grows and
  // reaches zero when the work fills the period, so animations paced by it would slow and stall.
  Duration frame_time() const { return frame_time_; }

  Duration period() const { return period_; }
  void set_period(Duration period) { period_ = period; }
  Duration lag() const { return lag_; }

 private:
  Duration period_;
  Duration lag_{0};
  platform::runtime::Clock::time_point last_;
  std::optional<platform::runtime::Clock::time_point> woke_;
  Duration frame_time_{0};
  bool high_priority_;
  bool thread_tuned_ = false;
  std::shared_ptr<platform::runtime::Clock> clock_;
};

}  // namespace shared_lib::application_loop
