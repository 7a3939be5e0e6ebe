#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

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

}  // namespace
