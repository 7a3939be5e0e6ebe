/*
 * Checks that manual sleeps wake by deadline and that steady sleeps end on their own. The manual
 * test alternates clock moves with polls of a single-threaded io_context, so each step shows
 * exactly who woke.
 */
#include "platform/runtime/clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <vector>

using boost::asio::awaitable;
using namespace platform::runtime;
using namespace std::chrono_literals;

namespace {

TEST(ManualClock, SleepersWakeInDeadlineOrderOnlyWhenAdvancedPastTheirDeadline) {
  boost::asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  const auto t0 = clock->now();
  std::vector<int> woke;
  // The sleeps are queued in an order that differs from their deadlines, so waking in queue order
  // would fail the test.
  for (int ms : {30, 10, 20}) {
    boost::asio::co_spawn(io, [&, ms]() -> awaitable<void> {
      co_await clock->sleep_until(t0 + std::chrono::milliseconds(ms));
      woke.push_back(ms);
    }, boost::asio::detached);
  }
  io.poll();
  EXPECT_EQ(clock->sleepers(), 3u);
  clock->advance(15ms);
  io.poll();
  EXPECT_EQ(woke, (std::vector<int>{10}));
  clock->set(t0);  // never moves back
  EXPECT_EQ(clock->now(), t0 + 15ms);
  // At 30 ms the two remaining sleeps come due in one move, and their order depends on the sort by
  // deadline.
  clock->advance(15ms);
  io.run();
  EXPECT_EQ(woke, (std::vector<int>{10, 20, 30}));
}

TEST(SteadyClock, PastDeadlineCompletesAtOnce) {
  boost::asio::io_context io;
  auto clock = steady_clock();
  bool done = false;
  boost::asio::co_spawn(io, [&]() -> awaitable<void> {
    co_await clock->sleep_until(clock->now() - 1s);
    co_await clock->sleep_for(1ms);
    done = true;
  }, boost::asio::detached);
  io.run();
  EXPECT_TRUE(done);
}

}  // namespace
