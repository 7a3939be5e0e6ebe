/*
 * Gives coroutines a time source to sleep on: a steady one backed by a Boost.Asio timer, and a
 * manual one whose time changes when advance or set is called. A manual sleep queues a waiter in a
 * core shared under one mutex; move_to takes the due waiters out under that mutex and completes
 * them after releasing it. The alarm runs a sleep on either clock as a coroutine of its own, then
 * calls a function unless it was stopped first.
 */
#include "platform/runtime/clock.hpp"

#include "platform/runtime/detail/alarm.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

namespace platform::runtime {

boost::asio::awaitable<void> Clock::sleep_for(duration d) { co_await sleep_until(now() + d); }

Clock::time_point SteadyClock::now() const {
  return std::chrono::time_point_cast<duration>(std::chrono::steady_clock::now());
}

boost::asio::awaitable<void> SteadyClock::sleep_until(time_point deadline) {
  // A deadline equal to the present counts as reached, so the coroutine returns without creating a
  // timer.
  if (deadline <= now()) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

std::shared_ptr<Clock> steady_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

ManualClock::ManualClock(time_point start) : core_(std::make_shared<Core>()) { core_->now = start; }

Clock::time_point ManualClock::now() const {
  std::lock_guard lk(core_->mu);
  return core_->now;
}

boost::asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  // The waiter's key is the deadline in ticks, which move_to compares with the clock's own ticks
  // and next_deadline turns back into a time.
  const auto key = deadline.time_since_epoch().count();
  auto reached = [raw = core_.get(), deadline] { return deadline <= raw->now; };
  auto waiting = detail::async_wait(core_, 0, key, reached, boost::asio::use_awaitable);
  co_await std::move(waiting);
}

void ManualClock::advance(duration d) {
  move_to([d](time_point now) { return now + d; });
}

void ManualClock::set(time_point t) {
  // An earlier time is ignored: at 15 ms, setting 0 ms leaves the clock at 15 ms.
  move_to([t](time_point now) { return t > now ? t : now; });
}

void ManualClock::move_to(const std::function<time_point(time_point)>& target) {
  detail::Ready ready;
  {
    std::lock_guard lk(core_->mu);
    // The new time is computed from the old one under the lock, so two threads that advance at
    // once both count.
    core_->now = target(core_->now);
    const auto now = core_->now.time_since_epoch().count();
    for (auto it = core_->waiters.begin(); it != core_->waiters.end();) {
      if (it->key <= now) {
        ready.push_back(std::move(*it));
        it = core_->waiters.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Waiters were collected in queue order: deadlines queued as 30, 10, 20 complete as 10, 20, 30.
  // The stable sort keeps queue order among equal deadlines.
  std::stable_sort(ready.begin(), ready.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  detail::complete_all(ready);
}

std::optional<Clock::time_point> ManualClock::next_deadline() const {
  std::lock_guard lk(core_->mu);
  std::optional<time_point> next;
  for (const auto& w : core_->waiters) {
    const time_point t{duration(w.key)};
    if (!next || t < *next) next = t;
  }
  return next;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lk(core_->mu);
  return core_->waiters.size();
}

// The limit runs on the real steady clock, since manual time would stand still during the wait.
// The count is checked before the limit, so zero sleepers succeeds even with a zero timeout.
bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout) const {
  const auto give_up = std::chrono::steady_clock::now() + real_timeout;
  while (sleepers() < n) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

namespace detail {

namespace {
std::atomic<std::size_t> g_live_alarms{0};
}  // namespace

Alarm::Alarm(const boost::asio::any_io_executor& executor) : strand_(boost::asio::make_strand(executor)) {
  g_live_alarms.fetch_add(1, std::memory_order_relaxed);
}

Alarm::~Alarm() { g_live_alarms.fetch_sub(1, std::memory_order_relaxed); }

std::size_t Alarm::live() { return g_live_alarms.load(std::memory_order_relaxed); }

std::shared_ptr<Alarm> Alarm::start(const boost::asio::any_io_executor& executor, std::shared_ptr<Clock> clock,
                                    Clock::time_point deadline, std::function<void()> fire) {
  auto alarm = std::make_shared<Alarm>(executor);
  // The sleep keeps the alarm, whose signal holds the sleep's cancellation state, until it ends.
  boost::asio::co_spawn(alarm->strand_, sleep(alarm, std::move(clock), deadline, std::move(fire)),
                        boost::asio::bind_cancellation_slot(alarm->stopping_.slot(), boost::asio::detached));
  return alarm;
}

void Alarm::stop() {
  // The signal is emitted on the strand the sleep runs on, so the two cannot touch it at the same
  // time. The captured pointer keeps the alarm alive until the handler has run.
  boost::asio::post(strand_, [self = shared_from_this()] {
    self->stopping_.emit(boost::asio::cancellation_type::terminal);
  });
}

boost::asio::awaitable<void> Alarm::sleep(std::shared_ptr<Alarm> /*held until the sleep ends*/,
                                          std::shared_ptr<Clock> clock, Clock::time_point deadline,
                                          std::function<void()> fire) {
  try {
    co_await clock->sleep_until(deadline);
  } catch (const boost::system::system_error&) {
    co_return;  // stopped
  }
  // A stop posted as the sleep ended comes after the call and finds nothing to stop.
  fire();
}

}  // namespace detail

}  // namespace platform::runtime
