#include "shared_lib/application_loop/pacing_thread.hpp"

#include "platform/runtime/detail/wait_queue.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace shared_lib::application_loop {

// Waiters are keyed by their deadline in nanoseconds of CLOCK_MONOTONIC (steady_clock's epoch).
struct PacingThread::Core final : platform::runtime::detail::WaitCore {
  int timer_fd = -1;
  int wake_fd = -1;
  bool stopping = false;  // guarded by mu

  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  ~Core() override {
    if (timer_fd >= 0) ::close(timer_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

PacingThread::PacingThread(std::string name, bool high_priority) : core_(std::make_shared<Core>()) {
  core_->timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  core_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (core_->timer_fd < 0 || core_->wake_fd < 0)
    throw std::system_error(errno, std::generic_category(), "pacing thread: timerfd/eventfd");
  std::promise<ThreadScheduling> tuned;
  scheduling_ = tuned.get_future().share();
  thread_ = std::thread([core = core_, high_priority, tuned = std::move(tuned)]() mutable {
    run(*core, high_priority, std::move(tuned));
  });
  name.resize(std::min<std::size_t>(name.size(), 15));
  pthread_setname_np(thread_.native_handle(), name.c_str());
}

PacingThread::~PacingThread() {
  {
    std::lock_guard lk(core_->mu);
    core_->stopping = true;
  }
  core_->wake();
  // The last owner can be a task this thread completes, such as a loop's frame destroyed while
  // the runtime shuts down: the thread cannot wait for itself, so it is let go and ends on its
  // own once it returns to its loop (its core stays alive with it).
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

PacingThread::time_point PacingThread::now() const {
  return std::chrono::time_point_cast<duration>(std::chrono::steady_clock::now());
}

boost::asio::awaitable<void> PacingThread::sleep_until(time_point deadline) { return sleep_on(core_, deadline); }

boost::asio::awaitable<void> PacingThread::sleep_on(std::shared_ptr<Core> core, time_point deadline) {
  const auto key = deadline.time_since_epoch().count();
  auto due = [raw = core.get(), key] {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    if (key <= std::chrono::duration_cast<duration>(now).count()) return true;
    // The thread re-arms its timer once it takes the lock, after this waiter is queued.
    raw->wake();
    return false;
  };
  auto waiting = platform::runtime::detail::async_wait(core, 0, key, due, boost::asio::use_awaitable);
  co_await std::move(waiting);
}

ThreadScheduling PacingThread::scheduling() const { return scheduling_.get(); }

void PacingThread::run(Core& core, bool high_priority, std::promise<ThreadScheduling> tuned) {
  tuned.set_value(high_priority ? tune_media_thread() : ThreadScheduling{});
  pollfd fds[2] = {{core.timer_fd, POLLIN, 0}, {core.wake_fd, POLLIN, 0}};
  for (;;) {
    platform::runtime::detail::Ready due;
    bool stopping = false;
    std::optional<std::int64_t> earliest;
    {
      std::lock_guard lk(core.mu);
      stopping = core.stopping;
      const auto now = std::chrono::duration_cast<duration>(std::chrono::steady_clock::now().time_since_epoch()).count();
      for (auto it = core.waiters.begin(); it != core.waiters.end();) {
        if (stopping || it->key <= now) {
          due.push_back(std::move(*it));
          it = core.waiters.erase(it);
        } else {
          earliest = std::min(earliest.value_or(it->key), it->key);
          ++it;
        }
      }
    }
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    platform::runtime::detail::complete_all(
        due, stopping ? boost::asio::error::operation_aborted : boost::system::error_code{});
    if (stopping) return;
    // An absolute deadline: the timer fires on time however long this thread took to get here.
    itimerspec when{};  // all zero: disarmed
    if (earliest) {
      when.it_value.tv_sec = static_cast<time_t>(*earliest / 1'000'000'000);
      when.it_value.tv_nsec = static_cast<long>(*earliest % 1'000'000'000);
    }
    ::timerfd_settime(core.timer_fd, TFD_TIMER_ABSTIME, &when, nullptr);
    ::poll(fds, 2, -1);
    std::uint64_t drained;
    [[maybe_unused]] auto t = ::read(core.timer_fd, &drained, sizeof drained);
    [[maybe_unused]] auto w = ::read(core.wake_fd, &drained, sizeof drained);
  }
}

}  // namespace shared_lib::application_loop
