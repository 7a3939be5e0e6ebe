#include "shared_lib/application_loop/app_timer.hpp"

#include "shared_lib/application_loop/thread_scheduling.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace shared_lib::application_loop {

namespace {
constexpr AppTimer::Duration kPeriodTrim = std::chrono::microseconds(500);
}  // namespace

AppTimer::AppTimer(Duration period, bool high_priority, std::shared_ptr<platform::runtime::Clock> clock)
    : period_(period >= kPeriodTrim ? period - kPeriodTrim : kPeriodTrim - period),
      last_(clock->now()),
      high_priority_(high_priority),
      clock_(std::move(clock)) {}

boost::asio::awaitable<AppTimer::Duration> AppTimer::wait() {
  if (high_priority_ && !thread_tuned_) {
    thread_tuned_ = true;
    tune_loop_thread();
  }
  const auto now = clock_->now();
  if (now > last_) lag_ += now - last_;
  last_ = now;

  Duration sleep;
  if (lag_ >= period_) {
    lag_ -= period_;
    if (lag_ > period_) {
      // More than a whole period behind: drop the missed ticks and restart the grid.
      lag_ = Duration::zero();
      sleep = period_;
    } else {
      sleep = period_ - lag_;
    }
  } else {
    sleep = period_ - lag_;
  }

  if (sleep > Duration::zero()) {
    co_await clock_->sleep_until(now + sleep);
  } else {
    // Nothing to wait for: still let the executor's other work run before the next tick.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  const auto woke = clock_->now();
  frame_time_ = woke_ ? woke - *woke_ : woke - now;
  woke_ = woke;
  co_return woke - now;
}

}  // namespace shared_lib::application_loop
