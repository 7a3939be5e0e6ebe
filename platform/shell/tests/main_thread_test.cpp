/*
 * Covers the ways to run a closure on the shell's main thread: post queues it, call_blocking waits
 * for its result, and call is awaited in a coroutine. The tests record thread ids or the order of
 * execution, and stop the shell to see what each way reports once the loop is over.
 */
#include "platform/shell/testing/test_context.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace platform::shell {
namespace {

using testing::RunningShell;
using testing::wait_until;

TEST(MainThread, PostsFromEightThreadsRunInEachThreadsOrderOnTheMainThread) {
  RunningShell rs;
  std::thread::id main_id;
  // The thread's id is learned by running on it. The call returns after the closure has run, so
  // main_id is set before the posting threads start.
  ASSERT_TRUE(rs.shell().main_thread().call_blocking([&] { main_id = std::this_thread::get_id(); }));
  std::mutex m;
  std::vector<std::pair<int, int>> seen;
  bool all_on_main = true;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        rs.shell().main_thread().post([&, t, i] {
          std::lock_guard lock(m);
          all_on_main = all_on_main && std::this_thread::get_id() == main_id;
          seen.emplace_back(t, i);
        });
    });
  for (auto& th : threads) th.join();
  // Joining only proves that the closures were posted. They run later, so the test waits for 8 x
  // 200 = 1600 entries before it looks at them.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(m);
    return seen.size() == 1600;
  }));
  std::lock_guard lock(m);
  EXPECT_TRUE(all_on_main);
  // Starting at -1 makes 0 the first number expected of each thread. Threads may interleave:
  // (2,0), (5,0), (2,1) passes, but (2,1) ahead of (2,0) fails.
  std::vector<int> last(8, -1);
  for (auto [t, i] : seen) {
    EXPECT_EQ(i, last[t] + 1) << "thread " << t;
    last[t] = i;
  }
}

TEST(MainThread, CallFromATaskResumesOnTheTasksExecutorWithTheValue) {
  RunningShell rs;
  auto& shell = rs.shell();
  auto task = [&]() -> boost::asio::awaitable<std::pair<int, bool>> {
    // The results tell the failures apart: -1 means the closure ran on the wrong thread, and -2
    // below means the call itself failed.
    auto fn = [&] { return shell.main_thread().on_main_thread() ? 42 : -1; };
    auto r = co_await shell.main_thread().call(std::move(fn));
    bool on_worker = !shell.main_thread().on_main_thread();
    co_return std::pair{r ? *r : -2, on_worker};
  };
  auto [value, on_worker] = rs.runtime().block_on(task());
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(on_worker);
}

TEST(MainThread, CallsAfterTheEndFailWithTheLoopEndedText) {
  RunningShell rs;
  EXPECT_EQ(rs.stop(3), 3);
  auto& mt = rs.shell().main_thread();
  EXPECT_FALSE(mt.post([] {}));
  auto blocking = mt.call_blocking([] { return 1; });
  ASSERT_FALSE(blocking);
  EXPECT_EQ(blocking.error().message(), "event loop has ended");
  auto task = [&]() -> boost::asio::awaitable<std::string> {
    auto r = co_await mt.call([] { return 1; });
    co_return r ? std::string("ran") : r.error().message();
  };
  EXPECT_EQ(rs.runtime().block_on(task()), "event loop has ended");
}

// The exit hook waits for a thread that calls into the main thread: the call fails at once
// instead of deadlocking, and work posted before the exit still runs after the hook.
TEST(MainThread, BlockingCallsFailAtOnceInTheExitHookAndQueuedClosuresRunAfterIt) {
  std::vector<std::string> order;
  std::string blocked_result;
  RunningShell rs(false, nullptr, "", [&](Shell& shell) {
    shell.on_run_event([&](Shell& s, const RunEvent& ev) {
      order.push_back("hook " + std::to_string(ev.code));
      std::thread other([&] {
        auto r = s.main_thread().call_blocking([] { return 5; });
        blocked_result = r ? "ran" : r.error().message();
      });
      // The hook holds up the main thread here. If the other thread's call waited for that thread,
      // neither could go on.
      other.join();
      s.main_thread().post([&] { order.push_back("posted in hook"); });
    });
  });
  rs.shell().main_thread().post([&] { order.push_back("before exit"); });
  EXPECT_EQ(rs.stop(7), 7);
  EXPECT_EQ(blocked_result, "event loop has ended");
  // The hook and the closures push from the main thread, and the vector is read after stop has
  // returned, so it needs no lock.
  EXPECT_EQ(order, (std::vector<std::string>{"before exit", "hook 7", "posted in hook"}));
}

// An exit asked for before the loop runs, and its closure run while the set-up still works the
// queue (as creating a window does), ends the run as soon as the set-up returns.
TEST(MainThread, AnExitAskedForDuringTheSetUpEndsTheRunWithItsCode) {
  RunningShell rs(false, nullptr, "", [](Shell& shell) {
    shell.on_setup([](Shell& s) {
      s.exit(4);
      s.main_thread().drain();
      // This second request checks that the first code is kept: the run ends with 4, not 5.
      s.exit(5);
    });
  });
  // Taken before stop is called, because stop would itself end a run that had gone on and so hide
  // the failure.
  const bool ended = wait_until([&] { return rs.ended(); }, std::chrono::seconds(10));
  EXPECT_TRUE(ended) << "the run went on after an exit asked for in the set-up";
  EXPECT_EQ(rs.stop(0), 4);
}

TEST(MainThread, CallBlockingOnTheMainThreadRunsInline) {
  RunningShell rs;
  auto& mt = rs.shell().main_thread();
  // The outer closure runs on the main thread, so the inner call is made from there. Queued and
  // waited for, it would block the one thread able to run it; run in place, its 9 comes back
  // through both calls.
  auto r = mt.call_blocking([&] {
    auto inner = mt.call_blocking([] { return 9; });
    return inner ? *inner : -1;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 9);
}

}  // namespace
}  // namespace platform::shell
