#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <string>

using boost::asio::awaitable;
using namespace platform::runtime;
using namespace std::chrono_literals;

namespace {

TEST(Runtime, BlockingWorkLeavesTheWorkerFree) {
  Runtime rt(Runtime::Options{.workers = 1, .blocking_threads = 1});
  rt.start();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<int> result;
  auto got = result.get_future();
  rt.spawn([&]() -> awaitable<void> {
    // Named, not a temporary inside the co_await expression (GCC 12 destroys such temporaries twice).
    auto wait_for_release = [released] {
      released.wait();
      return 7;
    };
    result.set_value(co_await rt.run_blocking(std::move(wait_for_release)));
  });
  // Runs on the only worker: it can only run if the first task is not blocking that worker.
  rt.spawn([&]() -> awaitable<void> {
    release.set_value();
    co_return;
  });
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), 7);
  rt.stop();  // the tasks may still be finishing with the promises
}

TEST(Runtime, BlockingExceptionsReachTheAwaiterAndVoidWorks) {
  Runtime rt(Runtime::Options{.workers = 2});
  rt.start();
  EXPECT_THROW(rt.block_on(rt.run_blocking([]() -> int { throw std::runtime_error("boom"); })),
               std::runtime_error);
  int touched = 0;
  rt.block_on(rt.run_blocking([&] { touched = 1; }));
  EXPECT_EQ(touched, 1);
}

TEST(Runtime, StopIsIdempotentAndStartsAgain) {
  Runtime rt(Runtime::Options{.workers = 2});
  rt.start();
  EXPECT_EQ(rt.block_on([]() -> awaitable<int> { co_return 1; }()), 1);
  rt.stop();
  rt.stop();
  EXPECT_FALSE(rt.running());
  rt.start();
  EXPECT_EQ(rt.block_on([]() -> awaitable<int> { co_return 2; }()), 2);
}

// A worker held by a synchronous wait: the bounded stop gives up on it at the deadline and names
// it, and leaves it all it uses; the full stop then waits for it.
TEST(Runtime, BoundedStopNamesTheWorkerItCouldNotJoinAndLeavesItWhole) {
  Runtime rt(Runtime::Options{.workers = 2, .blocking_threads = 1, .name = "held"});
  rt.start();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<std::string> holder;
  auto held_by = holder.get_future();
  std::promise<void> pool_ran;
  auto pool_done = pool_ran.get_future();
  rt.spawn([&, released]() -> awaitable<void> {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    holder.set_value(name);
    released.wait();
    // Returned to after the stop gave up on it: the runtime's pool is still there to use.
    boost::asio::post(rt.blocking_pool(), [&] { pool_ran.set_value(); });
    co_return;
  });
  ASSERT_EQ(held_by.wait_for(10s), std::future_status::ready);
  const auto held = held_by.get();

  const auto outcome = rt.stop_until(std::chrono::steady_clock::now() + 200ms);
  EXPECT_FALSE(outcome.all_ended());
  EXPECT_NE(std::find(outcome.still_running.begin(), outcome.still_running.end(), held), outcome.still_running.end())
      << held << " is held";
  for (const auto& name : outcome.still_running) EXPECT_TRUE(name == "held-w0" || name == "held-w1") << name;
  EXPECT_TRUE(rt.running());
  rt.start();  // does nothing while a worker is left
  EXPECT_TRUE(rt.running());

  release.set_value();
  ASSERT_EQ(pool_done.wait_for(10s), std::future_status::ready);
  rt.stop();
  EXPECT_FALSE(rt.running());
}

// Every worker free: the bounded stop joins them all, and the runtime starts again.
TEST(Runtime, BoundedStopJoinsFreeWorkersAndStartsAgain) {
  Runtime rt(Runtime::Options{.workers = 3, .name = "free"});
  rt.start();
  EXPECT_EQ(rt.block_on([]() -> awaitable<int> { co_return 1; }()), 1);
  const auto outcome = rt.stop_until(std::chrono::steady_clock::now() + 60s);
  EXPECT_TRUE(outcome.all_ended());
  EXPECT_TRUE(outcome.still_running.empty());
  EXPECT_FALSE(rt.running());
  EXPECT_TRUE(rt.stop_until(std::chrono::steady_clock::now()).all_ended()) << "nothing left to stop";
  rt.start();
  EXPECT_EQ(rt.block_on([]() -> awaitable<int> { co_return 2; }()), 2);
}

// The end within one limit covers the blocking pool: a job held in it is named, and once it is
// let go the runtime is destroyed as usual; a free pool is joined.
TEST(Runtime, BoundedEndNamesABusyBlockingPool) {
  for (const bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "a held blocking job" : "a free pool");
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> started;
    auto job_started = started.get_future();
    Runtime rt(Runtime::Options{.workers = 1, .blocking_threads = 1, .name = "ending"});
    rt.start();
    if (hold) {
      boost::asio::post(rt.blocking_pool(), [&, released] {
        started.set_value();
        released.wait();
      });
      ASSERT_EQ(job_started.wait_for(10s), std::future_status::ready);
    }
    const auto outcome = rt.shut_down_until(std::chrono::steady_clock::now() + (hold ? 200ms : 60s));
    if (hold) {
      EXPECT_EQ(outcome.still_running, std::vector<std::string>{"ending-b"});
      release.set_value();
    } else {
      EXPECT_TRUE(outcome.all_ended());
    }
    EXPECT_FALSE(rt.running());
  }
}

}  // namespace
