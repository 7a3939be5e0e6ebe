#include "shared_lib/application_loop/app_timer.hpp"

#include "support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace loop_test;
using namespace std::chrono_literals;
using boost::asio::awaitable;

namespace {

TEST(AppTimer, StartsHalfAMillisecondShortOfThePeriod) {
  const std::vector<std::pair<Duration, Duration>> cases{
      {1s, 999500us}, {Duration(16'666'667), Duration(16'166'667)}, {200us, 300us}, {0ns, 500us}};
  for (auto [given, stored] : cases) {
    EXPECT_EQ(AppTimer(given, false, std::make_shared<platform::runtime::ManualClock>()).period(), stored);
  }
}

struct Wake {
  Duration at;  // since the clock's start
  Duration waited;
};

// Runs `n` waits of a pacer whose period is then `period`, doing `work(i)` of clock time after wake-up i.
std::vector<Wake> pace(Duration period, int n, const std::function<Duration(int)>& work, Duration before_first = 0ns) {
  boost::asio::io_context io;
  auto clock = std::make_shared<platform::runtime::ManualClock>();
  const auto start = clock->now();
  std::vector<Wake> wakes;
  boost::asio::co_spawn(io, [&]() -> awaitable<void> {
    AppTimer pacer(period, false, clock);
    pacer.set_period(period);
    clock->advance(before_first);
    for (int i = 0; i < n; ++i) {
      const auto waited = co_await pacer.wait();
      wakes.push_back({clock->now() - start, waited});
      clock->advance(work(i));
    }
  }, boost::asio::detached);
  drive(io, *clock, [&] { return static_cast<int>(wakes.size()) == n; });
  return wakes;
}

TEST(AppTimer, WorkShorterThanAPeriodKeepsWakeUpsOnTheGrid) {
  auto wakes = pace(20ms, 5, [](int) { return 10ms; }, 3ms);
  ASSERT_EQ(wakes.size(), 5u);
  EXPECT_EQ(wakes[0].waited, 17ms) << "the first wait sleeps the period less the time since creation";
  for (std::size_t i = 0; i < wakes.size(); ++i) EXPECT_EQ(wakes[i].at, 20ms * (i + 1)) << i;
  for (std::size_t i = 1; i < wakes.size(); ++i) EXPECT_EQ(wakes[i].waited, 10ms) << i;
}

TEST(AppTimer, WorkLongerThanAPeriodDropsMissedTicksAndRestartsTheGrid) {
  // Tick 1 works 50 ms (2.5 periods): no catch-up ticks follow, the next wait sleeps a full period.
  auto wakes = pace(20ms, 4, [](int i) { return i == 1 ? 50ms : 5ms; });
  ASSERT_EQ(wakes.size(), 4u);
  EXPECT_EQ(wakes[1].at, 40ms);
  EXPECT_EQ(wakes[2].waited, 20ms);
  EXPECT_EQ(wakes[2].at, 110ms);
  EXPECT_EQ(wakes[3].at, 130ms) << "back on a 20 ms grid from the restart";
}

TEST(AppTimer, OnlyHighPriorityTunesTheThread) {
  for (bool high : {false, true}) {
    SCOPED_TRACE(high);
    int nice = 0, nice_before = 0;
    long slack = 0, slack_before = 0;
    std::thread t([&] {
      // The host's defaults are not ours to assume: the thread starts from a slack of its own
      // (unlike the tuned 1 us) and from the nice value it inherited.
      nice_before = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
      prctl(PR_SET_TIMERSLACK, 77000, 0, 0, 0);
      slack_before = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
      boost::asio::io_context io;
      boost::asio::co_spawn(io, [&]() -> awaitable<void> {
        AppTimer pacer(1ms, high);
        co_await pacer.wait();
        nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
      }, boost::asio::detached);
      io.run();
    });
    t.join();
    ASSERT_EQ(slack_before, 77000);
    if (!high) {
      EXPECT_EQ(nice, nice_before);
      EXPECT_EQ(slack, slack_before);
    } else {
      EXPECT_EQ(slack, 1000);
      if (geteuid() == 0) {
        EXPECT_EQ(nice, -10);
      }
    }
  }
}

}  // namespace
