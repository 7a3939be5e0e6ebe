/*
 * Drives the unbounded channel through its two ends, first on one thread with try_receive, then
 * from a coroutine, then with several sending threads. A send that is accepted yields an empty
 * optional, while a refused one yields the value itself, so EXPECT_FALSE on a send means it was
 * queued. Ends are dropped by moving them into a short-lived local, which is how the tests trigger
 * closing at an exact point.
 */
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using boost::asio::awaitable;
using boost::asio::co_spawn;
using boost::asio::detached;
using namespace platform::runtime;

namespace {

TEST(Mpsc, ValuesArriveInSendOrderAndNothingIsLeftOver) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_EQ(rx.try_receive().error(), RecvError::empty);
  for (int i = 0; i < 10000; ++i) EXPECT_FALSE(tx.send(i)) << "an unbounded queue never refuses";
  for (int i = 0; i < 10000; ++i) {
    auto r = rx.try_receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, i);
  }
  EXPECT_EQ(rx.try_receive().error(), RecvError::empty);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_receive().error(), RecvError::closed);
}

TEST(Mpsc, SendAfterTheReceiverIsGoneHandsTheValueBack) {
  auto [tx, rx] = unbounded_channel<std::unique_ptr<std::string>>();
  auto copy = tx;
  EXPECT_FALSE(tx.is_closed());
  EXPECT_FALSE(tx.send(std::make_unique<std::string>("queued")));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(copy.is_closed());
  auto back = copy.send(std::make_unique<std::string>("refused"));
  ASSERT_TRUE(back);
  // The first star opens the optional, the second the unique_ptr: a move-only value comes back
  // intact.
  EXPECT_EQ(**back, "refused");
}

TEST(Mpsc, DroppingTheReceiverReleasesQueuedReplySlots) {
  // A queued command carries a reply slot; its waiter must learn that nobody will answer.
  auto [tx, rx] = unbounded_channel<OneshotSender<int>>();
  auto [reply_tx, reply_rx] = oneshot<int>();
  EXPECT_FALSE(tx.send(std::move(reply_tx)));
  EXPECT_EQ(reply_rx.try_receive().error(), RecvError::empty);
  { auto gone = std::move(rx); }
  // The channel's sender is still alive here, so the slot was released by the receiver's end
  // alone.
  EXPECT_EQ(reply_rx.try_receive().error(), RecvError::closed);
}

TEST(Mpsc, AwaitingReceiverWakesForValuesAndForTheLastSender) {
  boost::asio::io_context io;
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<int> got;
  std::optional<RecvError> end;
  co_spawn(io, [&rx = rx, &got, &end]() -> awaitable<void> {
    for (;;) {
      auto r = co_await rx.receive();
      if (!r) {
        end = r.error();
        co_return;
      }
      got.push_back(*r);
    }
  }, detached);
  // poll() runs what is ready and returns while the coroutine still waits; run() would block here.
  io.poll();
  EXPECT_TRUE(got.empty());
  tx.send(1);
  auto second = tx;
  second.send(2);
  io.poll();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_FALSE(end);
  { auto gone = std::move(tx); }
  io.poll();
  EXPECT_FALSE(end) << "one sender is still alive";
  { auto gone = std::move(second); }
  // run() returns once the coroutine has finished, so a missed wake-up for the last sender would
  // hang here.
  io.run();
  EXPECT_EQ(end, RecvError::closed);
}

TEST(Mpsc, ConcurrentSendersKeepTheirOwnOrder) {
  Runtime rt(Runtime::Options{.workers = 2});
  rt.start();
  auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
  constexpr int kSenders = 4;
  constexpr int kEach = 5000;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    // Each thread owns its copy of the sender, so the channel closes only after all four have
    // finished.
    threads.emplace_back([sender = tx, s]() mutable {
      for (int i = 0; i < kEach; ++i) sender.send({s, i});
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> next(kSenders, 0);
  int total = 0;
  for (;;) {
    auto r = rt.block_on(rx.receive());
    if (!r) {
      EXPECT_EQ(r.error(), RecvError::closed);
      break;
    }
    auto [s, i] = *r;
    // Only the order within one sender is fixed: (0,0), (2,0), (0,1) passes, leaving next[0] at 2
    // and next[2] at 1.
    EXPECT_EQ(i, next[s]) << "sender " << s;
    next[s] = i + 1;
    ++total;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, kSenders * kEach);
}

}  // namespace
