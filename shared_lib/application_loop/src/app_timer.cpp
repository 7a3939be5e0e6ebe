#include "shared_lib/application_loop/app_timer.hpp"

#include "platform/log/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace shared_lib::application_loop {

namespace {
constexpr AppTimer::Duration kPeriodTrim = std::chrono::microseconds(500);
// Timer slack in nanoseconds for a loop thread; the kernel's default is 50 us.
constexpr unsigned long kLoopTimerSlackNs = 1000;
// The nice value a high-priority loop thread asks for.
constexpr int kLoopThreadNice = -10;
// The real-time priority of a media loop's threads: above every ordinary thread, below the
// kernel's own real-time threads and any audio server's.
constexpr int kMediaThreadRtPriority = 10;
std::atomic<bool> priority_failure_logged{false};
std::atomic<bool> realtime_failure_logged{false};
}  // namespace

bool tune_loop_thread() {
  prctl(PR_SET_TIMERSLACK, kLoopTimerSlackNs, 0, 0, 0);
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kLoopThreadNice) == 0) return true;
  const int err = errno;
  if (!priority_failure_logged.exchange(true)) {
    platform::log::get("shared_lib::application_loop::app_timer")
        .error("Failed to raise loop thread priority: {} (os error {})", std::strerror(err), err);
  }
  return false;
}

bool tune_media_thread() {
  const bool tuned = tune_loop_thread();
  sched_param param{};
  param.sched_priority = kMediaThreadRtPriority;
  const int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (err == 0) return tuned;
  if (!realtime_failure_logged.exchange(true)) {
    platform::log::get("shared_lib::application_loop::app_timer")
        .warn("Media loop thread keeps an ordinary scheduling policy: {} (os error {})", std::strerror(err), err);
  }
  return false;
}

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
  co_return clock_->now() - now;
}

}  // namespace shared_lib::application_loop
