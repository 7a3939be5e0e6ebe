// A clock whose sleeps end on a thread of its own, woken at the absolute deadline by a timerfd on CLOCK_MONOTONIC:
// media loops pace on it, so a wake-up never waits for a worker of a busy runtime to poll its timers.
// Thread-safety: now() and sleep_until() from any thread; a sleeper resumes on its own executor.
#pragma once

#include "platform/runtime/clock.hpp"
#include "shared_lib/application_loop/thread_scheduling.hpp"

#include <boost/asio/awaitable.hpp>

#include <future>
#include <memory>
#include <string>
#include <thread>

namespace shared_lib::application_loop {

class PacingThread final : public platform::runtime::Clock {
 public:
  // Starts the thread (named `name`, cut to 15 characters). In high-priority mode the thread first
  // tunes itself with tune_media_thread (see scheduling()).
  PacingThread(std::string name, bool high_priority);
  PacingThread(const PacingThread&) = delete;
  PacingThread& operator=(const PacingThread&) = delete;
  // Wakes and joins the thread; sleepers still waiting complete with operation_aborted.
  // Must not run on the pacing thread (it never runs user code, so it cannot).
  ~PacingThread() override;

  // The monotonic clock, as SteadyClock.
  time_point now() const override;
  // Resumes the calling task on its own executor once the deadline has passed (at once for a past
  // deadline). Cancellable like every Clock sleep.
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;

  // What the thread's scheduling is: in high-priority mode, once the thread has tuned itself
  // (waiting for that), what tune_media_thread got; otherwise the ordinary class it started in.
  ThreadScheduling scheduling() const;

 private:
  struct Core;
  static boost::asio::awaitable<void> sleep_on(std::shared_ptr<Core> core, time_point deadline);
  static void run(Core& core, bool high_priority, std::promise<ThreadScheduling> tuned);

  std::shared_ptr<Core> core_;
  std::shared_future<ThreadScheduling> scheduling_;
  std::thread thread_;
};

}  // namespace shared_lib::application_loop
