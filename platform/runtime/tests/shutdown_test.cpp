// A runtime that ends while its tasks wait: every waiting task ends with it, whatever it waits
// on (a timed receive and its alarm, a clock, a channel, a lock, a token), while the other ends
// of those primitives live on outside it.
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/detail/alarm.hpp"
#include "platform/runtime/detail/wait_queue.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/rw_lock.hpp"
#include "platform/runtime/testing/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <vector>

using boost::asio::awaitable;
using namespace platform::runtime;
using namespace std::chrono_literals;

namespace {

// Lives in a task's frame: counts the frames not yet destroyed.
class InFrame {
 public:
  explicit InFrame(std::atomic<int>& frames) : frames_(frames) { ++frames_; }
  InFrame(const InFrame&) = delete;
  InFrame& operator=(const InFrame&) = delete;
  ~InFrame() { --frames_; }

 private:
  std::atomic<int>& frames_;
};

awaitable<void> timed_receive(OneshotReceiver<int> rx, std::shared_ptr<Clock> clock, Clock::time_point deadline,
                              std::atomic<int>* frames) {
  InFrame in_frame(*frames);
  auto receiving = rx.receive_until(deadline, std::move(clock));
  (void)co_await std::move(receiving);
}

awaitable<void> sleep_on(std::shared_ptr<Clock> clock, Clock::time_point deadline, std::atomic<int>* frames) {
  InFrame in_frame(*frames);
  auto sleeping = clock->sleep_until(deadline);
  co_await std::move(sleeping);
}

awaitable<void> receive_oneshot(OneshotReceiver<int> rx, std::atomic<int>* frames) {
  InFrame in_frame(*frames);
  auto receiving = rx.receive();
  (void)co_await std::move(receiving);
}

awaitable<void> receive_queued(MpscReceiver<int> rx, std::atomic<int>* frames) {
  InFrame in_frame(*frames);
  auto receiving = rx.receive();
  (void)co_await std::move(receiving);
}

awaitable<void> receive_broadcast(BroadcastReceiver<int> rx, std::atomic<int>* frames) {
  InFrame in_frame(*frames);
  auto receiving = rx.receive();
  (void)co_await std::move(receiving);
}

awaitable<void> await_cancel(CancellationToken token, std::atomic<int>* frames) {
  InFrame in_frame(*frames);
  auto cancelled = token.cancelled();
  co_await std::move(cancelled);
}

awaitable<void> lock_mutex(std::shared_ptr<Mutex<>> mutex, std::atomic<int>* frames) {
  InFrame in_frame(*frames);
  auto locking = mutex->lock();
  auto guard = co_await std::move(locking);
}

awaitable<void> write_lock(std::shared_ptr<RwLock<>> lock, std::atomic<int>* frames) {
  InFrame in_frame(*frames);
  auto locking = lock->write();
  auto guard = co_await std::move(locking);
}

// What the waiting tasks wait on, kept by the test past the runtime's end.
struct Outside {
  std::shared_ptr<ManualClock> manual = std::make_shared<ManualClock>();
  std::vector<OneshotSender<int>> oneshots;
  std::optional<MpscSender<int>> queue;
  std::optional<BroadcastSender<int>> broadcast;
  CancellationToken token;
  std::shared_ptr<Mutex<>> mutex = std::make_shared<Mutex<>>();
  std::optional<MutexGuard<std::monostate>> mutex_held;
  std::shared_ptr<RwLock<>> rw = std::make_shared<RwLock<>>();
  std::optional<ReadGuard<std::monostate>> rw_held;
};

constexpr int kEach = 32;

// Starts kEach tasks waiting on each primitive; returns the number of queued waits they make.
std::size_t start_waiting(Runtime& rt, Outside& outside, std::atomic<int>& frames) {
  std::size_t waits = 0;
  const auto far = outside.manual->now() + 1h;
  const auto steady_far = steady_clock()->now() + 1h;
  auto [queue_tx, queue_rx] = unbounded_channel<int>();
  outside.queue.emplace(std::move(queue_tx));
  auto [broadcast_tx, broadcast_rx] = broadcast<int>(4);
  outside.broadcast.emplace(std::move(broadcast_tx));
  outside.mutex_held.emplace(std::move(*outside.mutex->try_lock()));
  outside.rw_held.emplace(std::move(*outside.rw->try_read()));
  rt.spawn(receive_queued(std::move(queue_rx), &frames));
  ++waits;
  for (int i = 0; i < kEach; ++i) {
    // A timed receive on the manual clock waits twice (its value, its alarm's sleep); on the real
    // clock its alarm sleeps on a timer.
    auto [manual_tx, manual_rx] = oneshot<int>();
    outside.oneshots.push_back(std::move(manual_tx));
    rt.spawn(timed_receive(std::move(manual_rx), outside.manual, far, &frames));
    auto [steady_tx, steady_rx] = oneshot<int>();
    outside.oneshots.push_back(std::move(steady_tx));
    rt.spawn(timed_receive(std::move(steady_rx), steady_clock(), steady_far, &frames));
    auto [plain_tx, plain_rx] = oneshot<int>();
    outside.oneshots.push_back(std::move(plain_tx));
    rt.spawn(receive_oneshot(std::move(plain_rx), &frames));
    rt.spawn(sleep_on(outside.manual, far, &frames));
    rt.spawn(sleep_on(steady_clock(), steady_far, &frames));
    rt.spawn(receive_broadcast(outside.broadcast->subscribe(), &frames));
    rt.spawn(await_cancel(outside.token, &frames));
    rt.spawn(lock_mutex(outside.mutex, &frames));
    rt.spawn(write_lock(outside.rw, &frames));
    // Queued waits: the manual timed receive 2, the real one 1, the plain receive 1, the manual
    // sleep 1 (the real one sleeps on a timer), the broadcast, token, mutex and write lock 1 each.
    waits += 9;
  }
  { auto first = std::move(broadcast_rx); }
  return waits;
}

TEST(RuntimeEnd, EveryWaitingTaskEndsWithItsRuntime) {
  Outside outside;
  std::atomic<int> frames{0};
  const auto alarms_before = detail::Alarm::live();
  {
    Runtime rt(Runtime::Options{.workers = 4, .name = "ending"});
    rt.start();
    const auto waits = start_waiting(rt, outside, frames);
    auto& registry = boost::asio::use_service<detail::WaitRegistry>(rt.context());
    ASSERT_TRUE(platform::runtime::testing::wait_until([&] { return registry.waiting() == waits; }))
        << registry.waiting() << " of " << waits << " waits queued";
    EXPECT_EQ(frames.load(), 9 * kEach + 1);
    EXPECT_EQ(outside.manual->sleepers(), 2u * kEach);
    EXPECT_EQ(detail::Alarm::live(), alarms_before + 2 * kEach);
    rt.stop();
    EXPECT_EQ(frames.load(), 9 * kEach + 1) << "a stopped runtime keeps its tasks until it ends";
  }
  EXPECT_EQ(frames.load(), 0) << "a task outlived its runtime";
  EXPECT_EQ(detail::Alarm::live(), alarms_before) << "an alarm outlived its runtime";
  EXPECT_EQ(outside.manual->sleepers(), 0u);

  // The ends left outside no longer reach the runtime that is gone: the locks are free once
  // their holders let go, and sending, cancelling or advancing finds nobody.
  outside.mutex_held.reset();
  EXPECT_TRUE(outside.mutex->try_lock().has_value()) << "the lock went to a task that no longer exists";
  outside.rw_held.reset();
  EXPECT_TRUE(outside.rw->try_write().has_value());
  EXPECT_EQ(outside.queue->send(1), std::optional<int>(1)) << "the receiver went with its task";
  EXPECT_EQ(outside.broadcast->send(1), 0u);
  outside.token.cancel();
  outside.manual->advance(2h);
  for (auto& tx : outside.oneshots) EXPECT_FALSE(tx.send(1));
}

awaitable<void> read_lock(std::shared_ptr<RwLock<>> lock, std::atomic<int>* frames) {
  InFrame in_frame(*frames);
  auto locking = lock->read();
  auto guard = co_await std::move(locking);
}

// Writers and readers of one runtime queued in turn behind a hold from outside, and a reader of
// another runtime at the end: the runtime that ends takes its waits with it and hands the lock
// to none of its own (they will never run to give it back), only to the reader that lives on.
TEST(RuntimeEnd, AWithdrawnWriterHandsTheLockOnlyToWaitsThatWillRun) {
  auto rw = std::make_shared<RwLock<>>();
  auto held = rw->try_read();
  ASSERT_TRUE(held);
  std::atomic<int> frames{0};
  std::atomic<int> other_frames{0};
  Runtime other(Runtime::Options{.workers = 1, .name = "lives-on"});
  other.start();
  constexpr int kPairs = 16;
  std::promise<void> granted;
  auto got = granted.get_future();
  {
    Runtime rt(Runtime::Options{.workers = 2, .name = "ending"});
    rt.start();
    auto& registry = boost::asio::use_service<detail::WaitRegistry>(rt.context());
    for (int i = 0; i < kPairs; ++i) {
      // One at a time, so that the queue holds them in this order.
      rt.spawn(write_lock(rw, &frames));
      ASSERT_TRUE(platform::runtime::testing::wait_until([&] { return registry.waiting() == 2u * i + 1; }));
      rt.spawn(read_lock(rw, &frames));
      ASSERT_TRUE(platform::runtime::testing::wait_until([&] { return registry.waiting() == 2u * i + 2; }));
    }
    other.spawn([rw, &granted, &other_frames]() -> awaitable<void> {
      InFrame in_frame(other_frames);
      auto locking = rw->read();
      auto guard = co_await std::move(locking);
      granted.set_value();
    });
    ASSERT_TRUE(platform::runtime::testing::wait_until([&] { return other_frames.load() == 1; }));
    EXPECT_EQ(got.wait_for(0s), std::future_status::timeout) << "the reader went ahead of the writers";
    rt.stop();
    EXPECT_EQ(frames.load(), 2 * kPairs);
    // The runtime ends here.
    EXPECT_EQ(got.wait_for(0s), std::future_status::timeout) << "the reader was granted while the writers waited";
  }
  EXPECT_EQ(frames.load(), 0) << "a task outlived its runtime";
  // The reader of the other runtime is now first in the queue and joins the outside hold.
  ASSERT_TRUE(platform::runtime::testing::wait_until([&] { return other_frames.load() == 0; }))
      << "the reader of the runtime that lives on was not granted";
  held.reset();
  EXPECT_TRUE(rw->try_write().has_value()) << "the lock stayed read-held by tasks that no longer exist";
  other.stop();
}

// A stop is not an end: the runtime started again resumes the task that waited across it.
TEST(RuntimeEnd, AWaitAcrossAStopAndARestartStillCompletes) {
  Runtime rt(Runtime::Options{.workers = 2});
  rt.start();
  auto [tx, rx] = oneshot<int>();
  auto clock = std::make_shared<ManualClock>();
  std::promise<RecvResult<int>> got;
  auto result = got.get_future();
  rt.spawn([&got, &clock, rx = std::move(rx)]() mutable -> awaitable<void> {
    auto receiving = rx.receive_until(clock->now() + 1h, clock);
    got.set_value(co_await std::move(receiving));
  });
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  rt.stop();
  rt.start();
  EXPECT_TRUE(tx.send(5));
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto r = result.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);
}

}  // namespace
