/*
 * Checks the coroutine mutex and the reader-writer lock: arrival order, exclusion, cancellation,
 * write counts and downgrading. Most tests take the lock directly with a try call, queue
 * coroutines on an io_context with poll, then release the lock and run the rest, so the order of
 * the queue is known. One test uses a runtime with eight workers to look for real overlap.
 */
#include "platform/runtime/clock.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/rw_lock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using boost::asio::awaitable;
using boost::asio::co_spawn;
using boost::asio::detached;
using namespace platform::runtime;

namespace {

// Posts the rest of the caller to its own executor, which gives other ready handlers a chance to
// run first.
awaitable<void> yield_once() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

TEST(Mutex, WaitersAreServedInArrivalOrderAndNewcomersCannotBarge) {
  boost::asio::io_context io;
  Mutex<std::vector<int>> m;
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);
  for (int i = 0; i < 5; ++i) {
    co_spawn(io, [&m, i]() -> awaitable<void> {
      auto g = co_await m.lock();
      g->push_back(i);
      co_await yield_once();  // hold the lock across a suspension
    }, detached);
  }
  io.poll();  // every task is now queued
  EXPECT_FALSE(m.try_lock());
  holder->unlock();
  // Ownership went straight to the first waiter: a newcomer still cannot take the lock.
  EXPECT_FALSE(m.try_lock());
  io.run();
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Mutex, ExcludesAcrossWorkerThreads) {
  Runtime rt(Runtime::Options{.workers = 8});
  rt.start();
  auto m = std::make_shared<Mutex<int>>(0);
  std::atomic<int> inside{0};
  // The tasks record an overlap in a flag, and the test's own thread checks it once they are done.
  std::atomic<bool> overlap{false};
  std::atomic<int> done{0};
  constexpr int kTasks = 64;
  for (int t = 0; t < kTasks; ++t) {
    rt.spawn([&, m]() -> awaitable<void> {
      for (int k = 0; k < 50; ++k) {
        auto g = co_await m->lock();
        if (inside.fetch_add(1) != 0) overlap = true;
        // This is a plain int that the mutex alone protects. An update lost to overlap would leave
        // the total below 64 * 50 = 3200.
        ++*g;
        co_await yield_once();
        // The count drops while the guard is still held, so the next holder finds 0. Lowering it
        // after the release would report overlaps that did not happen.
        inside.fetch_sub(1);
      }
      ++done;
    });
  }
  // This lambda is called on the spot, and the temporary lasts until block_on returns, so its
  // captures stay valid for the coroutine.
  rt.block_on([&]() -> awaitable<void> {
    while (done.load() < kTasks) co_await yield_once();
  }());
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(**m->try_lock(), kTasks * 50);
}

TEST(Mutex, CancelledWaiterLeavesTheQueue) {
  boost::asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  Mutex<> m;
  auto holder = m.try_lock();
  bool timed_out = false;
  co_spawn(io, [&]() -> awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    // The operator waits for whichever side succeeds first and cancels the other, so the end of
    // the sleep withdraws the queued lock request. Index 1 is the sleep.
    auto r = co_await (m.lock() || clock->sleep_for(std::chrono::seconds(1)));
    timed_out = r.index() == 1;
  }, detached);
  io.poll();
  clock->advance(std::chrono::seconds(1));
  io.run();
  EXPECT_TRUE(timed_out);
  holder->unlock();
  EXPECT_TRUE(m.try_lock()) << "the abandoned waiter must not keep the lock";
}

TEST(RwLock, ReadersShareWritersExcludeAndTryFollowsTheQueue) {
  RwLock<int> l(1);
  {
    auto r1 = l.try_read();
    auto r2 = l.try_read();
    ASSERT_TRUE(r1 && r2);
    EXPECT_FALSE(l.try_write());
  }
  // Both read guards ended with the block above, so the lock is free again.
  auto w = l.try_write();
  ASSERT_TRUE(w);
  EXPECT_FALSE(l.try_read());
  EXPECT_FALSE(l.try_write());
  w->unlock();
  EXPECT_TRUE(l.try_write());
}

// The lock is taken by reference and must outlive the coroutine; the caller runs the io_context to
// the end before its lock goes out of scope.
awaitable<void> write_then_downgrade(RwLock<int>& l, int value) {
  auto w = co_await l.write();
  *w = value;
  auto r = std::move(w).downgrade();
  EXPECT_EQ(*r, value);
}

TEST(RwLock, WritesCountEachExclusiveAccessAsItEnds) {
  boost::asio::io_context io;
  RwLock<int> l(1);
  EXPECT_EQ(l.writes(), 0u);
  { auto r = l.try_read(); }
  EXPECT_EQ(l.writes(), 0u) << "reads are not counted";
  {
    auto w = l.try_write();
    ASSERT_TRUE(w);
    **w = 2;
    EXPECT_EQ(l.writes(), 0u) << "counted once it ends, so a reader sees the value it counts";
  }
  EXPECT_EQ(l.writes(), 1u);
  { auto unchanged = l.try_write(); }
  EXPECT_EQ(l.writes(), 2u) << "whether or not the value changed";
  co_spawn(io, write_then_downgrade(l, 3), detached);
  io.run();
  // The count goes from 2 to 3, so the read access that follows the downgrade adds nothing when it
  // ends.
  EXPECT_EQ(l.writes(), 3u) << "a downgrade ends the exclusive access";
}

TEST(RwLock, ReaderQueuedBehindWriterWaitsForIt) {
  boost::asio::io_context io;
  RwLock<std::string> l;
  std::vector<std::string> log;
  auto first_reader = l.try_read();
  co_spawn(io, [&]() -> awaitable<void> {
    auto w = co_await l.write();
    *w = "written";
    log.push_back("writer");
  }, detached);
  io.poll();
  // A reader arriving after the queued writer neither barges in nor shares with the first reader.
  EXPECT_FALSE(l.try_read());
  co_spawn(io, [&]() -> awaitable<void> {
    auto r = co_await l.read();
    log.push_back("reader saw " + *r);
  }, detached);
  io.poll();
  EXPECT_TRUE(log.empty());
  // The release admits the writer first and the reader after it, which is why the reader sees the
  // new value.
  first_reader->unlock();
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"writer", "reader saw written"}));
}

TEST(RwLock, DowngradeKeepsQueuedWriterOutAndAdmitsReadersAhead) {
  struct Case {
    const char* name;
    std::vector<char> queue;  // 'r' reader, 'w' writer, in arrival order
    std::vector<std::string> expected;
  };
  // With the writer first, the reader behind it must wait too: nothing runs until the downgraded
  // guard is released, then the writer stores 2 and the reader sees 2. With the reader first, it
  // shares the lock with the downgraded guard and logs 1 before the test logs its own line.
  const std::vector<Case> cases{
      {"writer first", {'w', 'r'}, {"downgraded read 1", "w", "r read 2"}},
      {"reader first", {'r', 'w'}, {"r read 1", "downgraded read 1", "w"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    RwLock<int> l(0);
    std::vector<std::string> log;
    auto w = l.try_write();
    ASSERT_TRUE(w);
    **w = 1;
    for (char kind : c.queue) {
      if (kind == 'w') {
        co_spawn(io, [&]() -> awaitable<void> {
          auto g = co_await l.write();
          *g = 2;
          log.push_back("w");
        }, detached);
      } else {
        co_spawn(io, [&]() -> awaitable<void> {
          auto g = co_await l.read();
          log.push_back("r read " + std::to_string(*g));
        }, detached);
      }
    }
    io.poll();
    // The write guard is still held, so every queued task must be waiting.
    ASSERT_TRUE(log.empty());
    auto r = std::move(*w).downgrade();
    // The downgrade moved ownership into the read guard, and the old write guard has nothing left
    // to release.
    EXPECT_FALSE(w->owns_lock());
    io.poll();  // whatever may run alongside the downgraded reader runs now
    log.push_back("downgraded read " + std::to_string(*r));
    r.unlock();
    io.run();
    EXPECT_EQ(log, c.expected);
  }
}

}  // namespace
