/*
 * Checks AppLoopV2 on a manual clock and a single io_context, so tick times can be compared
 * exactly. Recorder tickables and the loop's step write to a shared journal, and the tests count
 * its entries or the captured log lines. Time moves through drive, which runs the context and the
 * clock until a condition holds; an awaited call therefore may also let ticks happen.
 */
#include "shared_lib/application_loop/app_loop_v2.hpp"

#include "platform/log/capture.hpp"
#include "support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <algorithm>

using namespace loop_test;
using namespace std::chrono_literals;
using boost::asio::awaitable;

namespace {

// The period is whole milliseconds, cut rather than rounded: 1000 / 120 gives 8 ms and 1000 / 30
// gives 33 ms. Above 1000 the division yields 0 ms.
TEST(AppLoopV2, RateToPeriod) {
  const std::vector<std::pair<std::uint16_t, Duration>> cases{
      {120, 8ms}, {1, 1s}, {3, 333ms}, {30, 33ms}, {1000, 1ms}, {1001, 0ms}, {65535, 0ms}};
  for (auto [rate, period] : cases) EXPECT_EQ(period_for_rate(rate), period) << rate;
}

// Owns one loop over a Counter state that has not been started; each test registers its tickables
// and starts it. The loop is declared last, so it would be destroyed before the clock and context
// it runs on.
struct V2Fixture : ::testing::Test {
  platform::log::ScopedFilter log_filter{"info,shared_lib::application_loop=debug"};
  boost::asio::io_context io;
  std::shared_ptr<platform::runtime::ManualClock> clock = std::make_shared<platform::runtime::ManualClock>();
  std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
  std::unique_ptr<AppLoopV2<Counter>> loop;

  // A dropped loop's task ends at its next wake-up; let it, so no task is left sleeping on the clock.
  void TearDown() override {
    loop.reset();
    // The condition is that nobody sleeps on the clock any more, which shows that the loop's task
    // has ended.
    drive(io, *clock, [this] { return clock->sleepers() == 0; }, 5);
  }

  V2Fixture() {
    LoopOptions options;
    options.executor = io.get_executor();
    options.clock = clock;
    // No rate is given here, so the tests run at the default of 120, which is a period of 8 ms.
    loop = std::make_unique<AppLoopV2<Counter>>(
        "media-stream-manager", std::make_shared<platform::runtime::RwLock<Counter>>(),
        [j = journal](Counter&) -> awaitable<void> {
          j->push_back("step");
          co_return;
        },
        options);
  }
  // Runs a task to its end from ordinary test code. The done flag is shared with the coroutine, so
  // it stays valid even if drive gives up first and the task finishes later.
  void await(awaitable<void> task) {
    auto done = std::make_shared<bool>(false);
    boost::asio::co_spawn(io, [t = std::move(task), done]() mutable -> awaitable<void> { co_await std::move(t); *done = true; },
                          boost::asio::detached);
    EXPECT_TRUE(drive(io, *clock, [&] { return *done; }));
  }
  std::size_t count(const std::string& entry) const { return std::count(journal->begin(), journal->end(), entry); }
};

// At the default rate the ticks are expected 7.5, 8 and 16 ms after the start: a short first gap,
// then a steady 8 ms.
TEST_F(V2Fixture, RateChangeWhileRunningSwitchesTheWaitsAfterTheTickInProgress) {
  auto a = std::make_shared<Recorder>("a", journal);
  std::vector<platform::runtime::Clock::time_point> at;
  a->on_tick = [&]() -> awaitable<void> {
    at.push_back(clock->now());
    co_return;
  };
  await(loop->register_tickable(a));
  const auto t0 = clock->now();
  await(loop->start(false));
  ASSERT_TRUE(drive(io, *clock, [&] { return at.size() >= 3; }));
  EXPECT_EQ(at[0] - t0, 7500us);
  EXPECT_EQ(at[1] - at[0], 500us) << "the grid of the first period (7.5 ms) lands at 8 ms";
  EXPECT_EQ(at[2] - at[1], 8ms);
  ASSERT_TRUE(loop->set_rate(30));
  // The gap right after the change may still belong to a wait begun at the old rate, so the check
  // uses the next one, between the second and third new ticks, and expects 1000 / 30 = 33 ms.
  const auto before = at.size();
  ASSERT_TRUE(drive(io, *clock, [&] { return at.size() >= before + 3; }));
  EXPECT_EQ(at[before + 2] - at[before + 1], 33ms);
}

// Besides the error, the rate must still be the 120 the loop was created with.
TEST_F(V2Fixture, ZeroRateIsRefusedAndTheRateKept) {
  auto r = loop->set_rate(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().inner().error_code, shared_lib::errors::ErrorCode::InvalidType);
  EXPECT_EQ(loop->rate(), 120);
}

// One tickable fails both its registration and its ticks, next to one that works. Neither failure
// may remove the bad tickable, stop the loop or hold up the good one.
TEST_F(V2Fixture, EveryFailingHookIsLoggedAndTheLoopGoesOn) {
  platform::log::ScopedCapture capture;
  // Error lines are compared with the number of ticks below, so repeated lines must not be held
  // back.
  platform::log::ScopedLimiterInterval every_line(std::chrono::seconds(0));
  auto bad = std::make_shared<Recorder>("a", journal);
  bad->fail_tick = true;
  bad->fail_register = true;
  auto good = std::make_shared<Recorder>("b", journal);
  await(loop->register_tickable(bad));
  await(loop->register_tickable(good));
  await(loop->start(false));
  ASSERT_TRUE(drive(io, *clock, [&] { return count("step") >= 3; }));
  // Waiting for the later phase shows that a failed tick does not skip post_tick.
  ASSERT_TRUE(drive(io, *clock, [&] { return count("a:post_tick") >= 3; }));
  std::size_t tick_errors = 0, register_errors = 0, registered_a = 0;
  for (const auto& r : capture.records()) {
    if (r.target != "shared_lib::application_loop::app_loop_v2") continue;
    // rfind with position 0 is a prefix test, which leaves the error text after it free.
    if (r.message.rfind("Error in tick: ", 0) == 0) ++tick_errors;
    if (r.message.rfind(R"(Error registering tickable with ID: "a": )", 0) == 0) ++register_errors;
    if (r.message == "Registered tickable with ID: a") ++registered_a;
  }
  EXPECT_EQ(tick_errors, count("a:tick"));
  EXPECT_EQ(register_errors, 1u);
  // The success line is expected even though on_register failed: the error is reported, but the
  // tickable stays registered.
  EXPECT_EQ(registered_a, 1u);
  EXPECT_EQ(count("b:tick"), count("a:tick"));
}

// A second start that arrives while the first is still in its start hooks must be turned away, or
// two tasks would tick the same tickables.
TEST_F(V2Fixture, TwoConcurrentStartsRunOneLoop) {
  platform::log::ScopedCapture capture;
  auto a = std::make_shared<Recorder>("a", journal);
  std::vector<platform::runtime::Clock::time_point> at;
  a->on_tick = [&]() -> awaitable<void> {
    at.push_back(clock->now());
    co_return;
  };
  await(loop->register_tickable(a));
  // Both starts are in flight before either finishes: on_tick_start suspends the first.
  auto first_done = std::make_shared<bool>(false), second_done = std::make_shared<bool>(false);
  // These calls only create the coroutines; their bodies begin once they are spawned on the
  // context below.
  auto first = loop->start(false);
  auto second = loop->start(false);
  boost::asio::co_spawn(io, [t = std::move(first), first_done]() mutable -> awaitable<void> { co_await std::move(t); *first_done = true; },
                        boost::asio::detached);
  boost::asio::co_spawn(io, [t = std::move(second), second_done]() mutable -> awaitable<void> { co_await std::move(t); *second_done = true; },
                        boost::asio::detached);
  ASSERT_TRUE(drive(io, *clock, [&] { return *first_done && *second_done; }));
  EXPECT_EQ(count("a:on_tick_start"), 1u);
  std::size_t already = 0;
  // Each comparison adds 0 or 1, so the sum counts the matching lines.
  for (const auto& r : capture.records()) already += r.message == "Application loop media-stream-manager is already running";
  EXPECT_EQ(already, 1u);
  ASSERT_TRUE(drive(io, *clock, [&] { return at.size() >= 4; }));
  // Begins at the second gap because the first is the short 500 us one. A second loop would show
  // up here as extra ticks less than 8 ms apart.
  for (std::size_t i = 2; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], 8ms) << "one tick per period, tick " << i;
  EXPECT_EQ(count("step"), count("a:tick"));
}

// Walks through the loop's life in order: stop before start, start, stop, stop again, start again.
// The early stop must leave the loop startable, while a stop after running is final.
TEST_F(V2Fixture, StopEndsTheTicksRunsOnTickStopAndIsFinal) {
  platform::log::ScopedCapture capture;
  auto a = std::make_shared<Recorder>("a", journal);
  await(loop->stop());  // never started: nothing happens
  EXPECT_TRUE(capture.records().empty());
  await(loop->register_tickable(a));
  await(loop->start(false));
  ASSERT_TRUE(drive(io, *clock, [&] { return count("a:tick") >= 2; }));
  await(loop->stop());
  EXPECT_EQ(count("a:on_tick_stop"), 1u);
  const auto ticks = count("a:tick");
  // The condition is never true, so drive uses up its whole allowance and gives a stray tick the
  // chance to appear.
  drive(io, *clock, [] { return false; }, 5);
  EXPECT_EQ(count("a:tick"), ticks) << "no tick after stop";
  EXPECT_EQ(clock->sleepers(), 0u);
  await(loop->stop());
  EXPECT_EQ(count("a:on_tick_stop"), 1u) << "a second stop does nothing";
  // The refused start must still complete, since await fails the test if the task does not finish.
  await(loop->start(false));
  drive(io, *clock, [] { return false; }, 5);
  EXPECT_EQ(count("a:on_tick_start"), 1u) << "a stopped loop does not start again";
  EXPECT_EQ(count("a:tick"), ticks);
  std::size_t stopped = 0;
  for (const auto& r : capture.records()) stopped += r.message == "Application loop media-stream-manager stopped";
  // Three stops were called, but only the one that ended a running loop may log this line.
  EXPECT_EQ(stopped, 1u);
}

}  // namespace
