#include "shared_lib/application_loop/pacing_thread.hpp"

#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using boost::asio::awaitable;
using shared_lib::application_loop::PacingThread;

namespace {

struct Woke {
  int index;
  PacingThread::time_point at;
};

// Deadlines handed out of order wake in deadline order, none before its deadline; a past deadline
// completes at once.
TEST(PacingThread, SleepersWakeInDeadlineOrderAndNeverEarly) {
  platform::runtime::Runtime rt(platform::runtime::Runtime::Options{.workers = 1});
  rt.start();
  PacingThread pacer("test-pace", false);
  const auto start = pacer.now();
  // Spaced widely enough that a loaded machine registers every sleeper before the first is due.
  const std::vector<PacingThread::duration> offsets{600ms, 200ms, 400ms, -5ms};
  std::mutex mu;
  std::vector<Woke> woke;
  for (int i = 0; i < static_cast<int>(offsets.size()); ++i) {
    const auto deadline = start + offsets[i];
    auto sleep = pacer.sleep_until(deadline);
    rt.spawn([&, i, sleep = std::move(sleep)]() mutable -> awaitable<void> {
      co_await std::move(sleep);
      std::lock_guard lk(mu);
      woke.push_back({i, std::chrono::time_point_cast<PacingThread::duration>(std::chrono::steady_clock::now())});
    });
  }
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (woke.size() == offsets.size()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "a sleeper never woke";
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard lk(mu);
  std::vector<int> order;
  for (const auto& w : woke) {
    order.push_back(w.index);
    EXPECT_GE(w.at, start + offsets[w.index]) << "sleeper " << w.index << " woke early";
  }
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2, 0}));
}

}  // namespace
