/*
 * Checks the oneshot and broadcast channels, the cancellation token and the alarms behind timed
 * receives. Tests on a bare io_context step it by hand: poll runs what is ready and leaves a
 * waiting receive suspended, so the state in between can be checked, while run continues until no
 * work is left. Tests that need real threads use a Runtime with several workers. Timeouts are
 * driven by a ManualClock, except in the last test, which races real deadlines.
 */
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/detail/alarm.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing/wait.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using boost::asio::awaitable;
using boost::asio::co_spawn;
using boost::asio::detached;
using namespace platform::runtime;
using namespace std::chrono_literals;

namespace {

TEST(Oneshot, ValueSentBeforeOrDuringReceive) {
  {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_TRUE(tx.send("early"));
    EXPECT_EQ(rx.try_receive().value(), "early");
    EXPECT_EQ(rx.try_receive().error(), RecvError::closed) << "a oneshot yields its value once";
  }
  Runtime rt(Runtime::Options{.workers = 2});
  rt.start();
  // A move-only payload proves that the value is moved through the channel and not copied.
  auto [tx, rx] = oneshot<std::unique_ptr<int>>();
  std::thread sender([tx = std::move(tx)]() mutable {
    // The pause makes it likely that the receive is already suspended when the value comes, but
    // the test holds in either order.
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(tx.send(std::make_unique<int>(42)));
  });
  auto r = rt.block_on(rx.receive());
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, 42);
}

TEST(Oneshot, ReceiverLearnsSenderWasDropped) {
  boost::asio::io_context io;
  auto [tx, rx] = oneshot<int>();
  std::optional<RecvError> got;
  // The lambda is handed over uncalled, so co_spawn keeps it, and with it the captures, while the
  // coroutine runs.
  co_spawn(io, [&rx = rx, &got]() -> awaitable<void> {
    auto r = co_await rx.receive();
    got = r.error();
  }, detached);
  io.poll();
  // The receive is suspended here, with no value and a live sender; dropping the sender below is
  // what ends it.
  EXPECT_FALSE(got);
  { auto dropped = std::move(tx); }
  io.run();
  EXPECT_EQ(got, RecvError::closed);
}

TEST(Oneshot, SenderLearnsReceiverWasDropped) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto dropped = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(tx.send(2)) << "a used sender stays unusable";
}

TEST(Oneshot, TimedReceiveTimesOutOnTheInjectedClockAndKeepsLateValues) {
  boost::asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  auto [tx, rx] = oneshot<int>();
  std::optional<RecvResult<int>> first;
  co_spawn(io, [&, clock]() -> awaitable<void> { first = co_await rx.receive_for(1s, clock); }, detached);
  io.poll();
  clock->advance(999ms);
  io.poll();
  EXPECT_FALSE(first);
  // This brings the clock to exactly 1 s after the start. ManualClock treats a deadline equal to
  // its time as reached, so the receive times out now.
  clock->advance(1ms);
  io.run();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->error(), RecvError::timeout);

  // The receiver is still usable: a value sent later is received by the next timed receive.
  io.restart();
  EXPECT_TRUE(tx.send(5));
  std::optional<RecvResult<int>> second;
  co_spawn(io, [&, clock]() -> awaitable<void> { second = co_await rx.receive_for(1s, clock); }, detached);
  io.run();
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(second->value(), 5);
  // The clock still stands before the second receive's deadline, so an alarm left behind by that
  // receive would show up as a sleeper.
  EXPECT_EQ(clock->sleepers(), 0u);
}

// A timed receive ends as the value comes or the sender goes, long before its deadline, and calls
// its alarm off: nothing stays asleep on the clock.
TEST(Oneshot, TimedReceiveEndsAtTheValueOrTheSendersGoingAndLeavesNothingAsleep) {
  Runtime rt(Runtime::Options{.workers = 2});
  rt.start();
  for (const bool send : {true, false}) {
    SCOPED_TRACE(send ? "value sent" : "sender dropped");
    auto clock = std::make_shared<ManualClock>();
    auto ends = oneshot<int>();
    std::thread other([clock, send, tx = std::move(ends.first)]() mutable {
      // Waiting for the sleeper makes sure that the receive has armed its alarm before the other
      // side acts. The clock is not advanced in this test, so the hour cannot run out and the
      // receive has to end by the value or the drop.
      ASSERT_TRUE(clock->wait_for_sleepers(1)) << "the receive's alarm never slept";
      if (send) {
        EXPECT_TRUE(tx.send(7));
      } else {
        auto dropped = std::move(tx);
      }
    });
    auto r = rt.block_on(ends.second.receive_for(std::chrono::hours(1), clock));
    other.join();
    if (send) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, 7);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), RecvError::closed);
    }
    // An alarm is stopped by a handler posted to its strand, so the sleeper may leave the clock
    // shortly after the receive has returned. That is why the count is polled.
    EXPECT_TRUE(platform::runtime::testing::wait_until([&] { return clock->sleepers() == 0; }))
        << "the alarm was not called off";
  }
}

TEST(Broadcast, LaggingReceiverIsToldByHowMuchThenResumesAtOldestKept) {
  auto [tx, slow] = broadcast<int>(2);
  auto fast = tx.subscribe();
  for (int i = 1; i <= 5; ++i) {
    // Both receivers are counted on each send, even once the slow one has begun to lose values.
    EXPECT_EQ(tx.send(i), 2u);
    auto r = fast.try_receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, i);
  }
  // With room for 2 values, the 5 sends leave 4 and 5 in the channel, so the slow receiver has
  // missed 1, 2 and 3. Being told so moves it on to the oldest value kept, and the next receive
  // yields 4.
  auto lag = slow.try_receive();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error(), RecvError::lagged);
  EXPECT_EQ(lag.lagged_by(), 3u);
  EXPECT_EQ(slow.try_receive().value(), 4);
  EXPECT_EQ(slow.try_receive().value(), 5);
  EXPECT_EQ(slow.try_receive().error(), RecvError::empty);
}

TEST(Broadcast, WaitingReceiversWakeOnSendAndSeeCloseWhenSendersGo) {
  boost::asio::io_context io;
  auto [tx, a] = broadcast<std::string>(4);
  auto b = tx.subscribe();
  std::vector<std::string> seen;
  // The coroutines use this lambda and the receivers by reference, so all of them are locals that
  // outlive the final run. The name is passed by value and lives in the coroutine's frame.
  auto reader = [&seen](BroadcastReceiver<std::string>& rx, std::string who) -> awaitable<void> {
    for (;;) {
      auto r = co_await rx.receive();
      if (!r) {
        seen.push_back(who + (r.error() == RecvError::closed ? " closed" : " other"));
        co_return;
      }
      seen.push_back(who + " " + *r);
    }
  };
  co_spawn(io, reader(a, "a"), detached);
  co_spawn(io, reader(b, "b"), detached);
  io.poll();
  EXPECT_TRUE(seen.empty());
  tx.send("x");
  io.poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"a x", "b x"}));
  auto tx2 = tx;  // the channel closes only when the last sender goes
  { auto gone = std::move(tx); }
  io.poll();
  EXPECT_EQ(seen.size(), 2u);
  { auto gone = std::move(tx2); }
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"a x", "b x", "a closed", "b closed"}));
}

TEST(Broadcast, SendWithoutReceiversIsDroppedAndZeroCapacityIsRefused) {
  auto [tx, rx] = broadcast<int>(1);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(1), 0u);
  auto late = tx.subscribe();
  // The late subscriber does not see the 1 sent before it joined. The error is empty and not
  // closed because the sender is still there.
  EXPECT_EQ(late.try_receive().error(), RecvError::empty);
  EXPECT_THROW(broadcast<int>(0), std::invalid_argument);
}

TEST(CancellationToken, CopiesShareTheFlagAndWaitersWakeFromAnotherThread) {
  Runtime rt(Runtime::Options{.workers = 2});
  rt.start();
  CancellationToken token;
  auto copy = token;
  EXPECT_FALSE(copy.is_cancelled());
  std::thread canceller([token]() mutable {
    std::this_thread::sleep_for(5ms);
    token.cancel();
    // Cancelling a second time must do no harm.
    token.cancel();
  });
  rt.block_on(copy.cancelled());
  canceller.join();
  EXPECT_TRUE(copy.is_cancelled());
  rt.block_on(copy.cancelled());  // completes at once once cancelled
}


// Timed receives whose senders answer around their deadlines, hundreds at once on a busy
// runtime: each receive ends with its value or its time-out, and once every one has ended no
// alarm is left to fire (under the sanitizers, one that fired into a finished wait is a fault).
TEST(Oneshot, TimedReceivesAnsweredAroundTheirDeadlinesLeaveNothingToFire) {
  struct Race {
    const char* name;
    std::chrono::microseconds answer_after_deadline;
  };
  // The offsets are added to each receive's deadline: a send is aimed at the deadline itself, 300
  // microseconds after it or 100 before it.
  const Race races[] = {{"answered just after", 0us}, {"answered a little after", 300us},
                        {"answered just before", -100us}};
  constexpr int kReceives = 400;
  for (const Race& race : races) {
    // The count of live alarms covers the whole process, so the test compares against where it
    // started and not against zero.
    const auto alarms_before = detail::Alarm::live();
    {
      Runtime rt(Runtime::Options{.workers = 4, .name = "late"});
      rt.start();
      std::atomic<int> ended{0};
      std::atomic<int> values{0};
      std::atomic<int> timeouts{0};
      std::vector<OneshotSender<int>> senders;
      std::vector<Clock::time_point> deadlines;
      const auto start = steady_clock()->now() + 20ms;
      for (int i = 0; i < kReceives; ++i) {
        auto [tx, rx] = oneshot<int>();
        senders.push_back(std::move(tx));
        // The deadlines fall on 40 instants from 0 to 1950 microseconds after the start, with 10
        // receives on each, so many alarms come due together.
        const auto deadline = start + std::chrono::microseconds(50 * (i % 40));
        deadlines.push_back(deadline);
        rt.spawn([&, deadline, rx = std::move(rx)]() mutable -> awaitable<void> {
          auto receiving = rx.receive_until(deadline);
          auto r = co_await std::move(receiving);
          // Another error, such as closed, raises neither counter, and the sum checked below would
          // then fall short of the number of receives.
          if (r) {
            ++values;
          } else if (r.error() == RecvError::timeout) {
            ++timeouts;
          }
          ++ended;
        });
      }
      std::vector<std::thread> answering;
      for (int t = 0; t < 4; ++t) {
        answering.emplace_back([&, t] {
          // Each thread takes every fourth index, 100 in all, so no two threads use the same
          // sender. Both vectors are complete before the threads start and do not reallocate under
          // them.
          for (int i = t; i < kReceives; i += 4) {
            std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
                (deadlines[i] + race.answer_after_deadline).time_since_epoch()));
            (void)senders[i].send(i);
          }
        });
      }
      for (auto& thread : answering) thread.join();
      ASSERT_TRUE(platform::runtime::testing::wait_until([&] { return ended.load() == kReceives; }))
          << race.name << ": " << ended.load() << " of " << kReceives << " receives ended";
      EXPECT_EQ(values.load() + timeouts.load(), kReceives) << race.name;
      // Checked while the runtime is still running, since its workers have to finish the stopped
      // sleeps before their alarms can go.
      EXPECT_TRUE(platform::runtime::testing::wait_until([&] { return detail::Alarm::live() == alarms_before; }))
          << race.name << ": " << detail::Alarm::live() - alarms_before << " alarms outlived their waits";
    }
    EXPECT_EQ(detail::Alarm::live(), alarms_before) << race.name;
  }
}

}  // namespace
