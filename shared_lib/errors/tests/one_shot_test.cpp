/*
 * Tests waiting for a single reply, through OneShotWaiter and through the notification functions.
 * Most tests drive an io_context by hand with a ManualClock, so a time-out passes only when the
 * test advances the clock. The usual order is to start a wait, poll until it is suspended, then
 * send, drop or advance, and run the context again before looking at the slot that takes the
 * result. One test uses a real runtime and a second thread.
 */
#include "shared_lib/errors/events.hpp"
#include "shared_lib/errors/one_shot.hpp"

#include "platform/log/capture.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

using boost::asio::awaitable;
using namespace std::chrono_literals;
using shared_lib::Result;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;
using shared_lib::errors::one_shot::OneShotWaiter;
namespace events = shared_lib::errors::events;

namespace {

// Runs `wait()` of `waiter` on `io` and returns the slot its result lands in.
template <typename T>
std::shared_ptr<std::optional<Result<T>>> start_wait(boost::asio::io_context& io, const OneShotWaiter<T>& waiter) {
  // An empty optional means the wait has not ended. The coroutine shares ownership of the slot, so
  // it can still write there if the caller lets go of it. Callers read it in steps: `*out` is the
  // optional, `**out` the Result, `***out` the value.
  auto out = std::make_shared<std::optional<Result<T>>>();
  boost::asio::co_spawn(io, [waiter, out]() -> awaitable<void> { out->emplace(co_await waiter.wait()); },
                        boost::asio::detached);
  return out;
}

std::size_t count(platform::log::ScopedCapture& capture, const std::string& message) {
  std::size_t n = 0;
  for (const auto& r : capture.records())
    if (r.message == message) ++n;
  return n;
}

// ASSERT_FALSE leaves only this helper, not the calling test. It is needed because error() of a
// successful result throws.
void expect_error(const Result<bool>& r, ErrorCode code, const std::string& message) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), ApplicationError::Variant::Generic);
  EXPECT_EQ(r.error().inner().error_code, code);
  EXPECT_EQ(r.error().inner().message, message);
  EXPECT_EQ(r.error().inner().id, std::optional<std::string>("OneShotWaiter"));
}

// The value is kept until someone waits. The clock is never advanced, so the wait has to end
// without any time passing.
TEST(OneShotWaiter, ValueSentBeforeTheWaitIsReturnedAtOnce) {
  boost::asio::io_context io;
  auto clock = std::make_shared<platform::runtime::ManualClock>();
  OneShotWaiter<bool> waiter(1s, clock);
  waiter.send(true);
  auto out = start_wait(io, waiter);
  io.run();
  ASSERT_TRUE(*out && **out);
  EXPECT_TRUE(***out);
}

TEST(OneShotWaiter, ValueSentFromAnotherThreadDuringTheWait) {
  platform::runtime::Runtime rt(platform::runtime::Runtime::Options{.workers = 2});
  rt.start();
  OneShotWaiter<std::string> waiter;  // the real clock and the recorder's 1 s time-out
  // The thread holds a copy of the waiter, and a send through the copy must reach the wait on the
  // original.
  std::thread callback([waiter] {
    std::this_thread::sleep_for(5ms);
    waiter.send("linked");
  });
  auto r = rt.block_on(waiter.wait());
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a joinable
  // std::thread ends the process.
  callback.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "linked");
}

TEST(OneShotWaiter, TimeoutThenLateSendIsLoggedAndSecondWaitFindsNoReceiver) {
  platform::log::ScopedCapture capture;
  boost::asio::io_context io;
  auto clock = std::make_shared<platform::runtime::ManualClock>();
  OneShotWaiter<bool> waiter(1s, clock);
  auto first = start_wait(io, waiter);
  // Lets the wait start and set its deadline before the clock moves. Advancing first would count
  // from the later time.
  io.poll();
  clock->advance(999ms);
  io.poll();
  // At 999 ms of 1000 the wait is still pending; the next millisecond ends it.
  EXPECT_FALSE(*first);
  clock->advance(1ms);
  io.run();
  ASSERT_TRUE(*first);
  expect_error(**first, ErrorCode::Timeout, "Timeout waiting for oneshot channel");

  // The first wait took the receiver and gave it up at the time-out, so this value has nowhere to
  // go and the failure is logged.
  waiter.send(true);
  EXPECT_EQ(count(capture, "Failed to send value on oneshot channel"), 1u);

  // run() left the context stopped when it ran out of work, and a stopped context runs no handlers
  // until restart().
  io.restart();
  auto second = start_wait(io, waiter);
  io.run();
  ASSERT_TRUE(*second);
  // The code is Error and not Timeout: the second wait fails for want of a receiver, without the
  // clock moving.
  expect_error(**second, ErrorCode::Error, "Failed to get receiver from oneshot channel");
}

// Two waits share one waiter but only one value can arrive. The first gets it, and the second,
// once its turn comes, finds the receiver gone.
TEST(OneShotWaiter, ConcurrentWaitsRunOneAfterTheOther) {
  boost::asio::io_context io;
  auto clock = std::make_shared<platform::runtime::ManualClock>();
  OneShotWaiter<bool> waiter(1s, clock);
  auto first = start_wait(io, waiter);
  auto second = start_wait(io, waiter);
  io.poll();
  EXPECT_FALSE(*first);
  EXPECT_FALSE(*second) << "the second wait queues behind the first";
  // Sends false so that the check tells the value from the success of the result: `**first` is
  // true while `***first` is false.
  waiter.send(false);
  io.run();
  ASSERT_TRUE(*first && **first);
  EXPECT_FALSE(***first);
  ASSERT_TRUE(*second);
  expect_error(**second, ErrorCode::Error, "Failed to get receiver from oneshot channel");
}

// A task starts at its first resume, so it must not reach back into the waiter that made it.
TEST(OneShotWaiter, WaitOutlivesTheWaiterThatMadeIt) {
  boost::asio::io_context io;
  auto clock = std::make_shared<platform::runtime::ManualClock>();
  auto waiter = std::make_unique<OneShotWaiter<int>>(1s, clock);
  const OneShotWaiter<int> callback = *waiter;  // the copy a reply callback keeps
  // Only makes the task. Its body has not begun when the waiter is destroyed on the next line.
  auto task = waiter->wait();
  waiter.reset();
  auto out = std::make_shared<std::optional<Result<int>>>();
  // The task is moved into the closure and out again to be awaited, which is why the lambda is
  // mutable.
  boost::asio::co_spawn(io, [t = std::move(task), out]() mutable -> awaitable<void> { out->emplace(co_await std::move(t)); },
                        boost::asio::detached);
  io.poll();
  EXPECT_FALSE(*out);
  callback.send(7);
  io.run();
  ASSERT_TRUE(*out && **out);
  EXPECT_EQ(***out, 7);
}

// The first value wins. The receiver is still there at the second send, so this is not the failed
// send that gets logged after a time-out.
TEST(OneShotWaiter, SecondSendIsIgnoredSilently) {
  platform::log::ScopedCapture capture;
  boost::asio::io_context io;
  OneShotWaiter<int> waiter(1s, std::make_shared<platform::runtime::ManualClock>());
  waiter.send(1);
  waiter.send(2);
  EXPECT_TRUE(capture.records().empty());
  auto out = start_wait(io, waiter);
  io.run();
  ASSERT_TRUE(*out && **out);
  EXPECT_EQ(***out, 1);
}

// Three channels end in three ways: a value, an error sent as the reply, and a sender destroyed
// without sending.
TEST(ReceiveNotification, RepliesPassUnchangedAndADroppedChannelIsAnError) {
  platform::log::ScopedCapture capture;
  boost::asio::io_context io;

  auto [ok_tx, ok_rx] = platform::runtime::oneshot<Result<int>>();
  auto [err_tx, err_rx] = platform::runtime::oneshot<Result<int>>();
  auto [gone_tx, gone_rx] = platform::runtime::oneshot<Result<void>>();
  std::optional<Result<int>> ok, err;
  std::optional<Result<void>> gone;
  boost::asio::co_spawn(io, [&, rx = std::move(ok_rx)]() mutable -> awaitable<void> {
    ok.emplace(co_await events::receive_notification(std::move(rx)));
  }, boost::asio::detached);
  boost::asio::co_spawn(io, [&, rx = std::move(err_rx)]() mutable -> awaitable<void> {
    err.emplace(co_await events::receive_notification(std::move(rx)));
  }, boost::asio::detached);
  boost::asio::co_spawn(io, [&, rx = std::move(gone_rx)]() mutable -> awaitable<void> {
    gone.emplace(co_await events::receive_notification(std::move(rx)));
  }, boost::asio::detached);
  // Brings the three coroutines to their waits, so the replies below arrive while they are
  // suspended.
  io.poll();

  ok_tx.send(Result<int>(7));
  auto engine_error = ApplicationError::graphics(ErrorCode::NotFound, "Canvas not found", "canvas-1");
  err_tx.send(Result<int>(engine_error));
  // Limits the final check to what is written from here on, when the sender is dropped and the
  // waits resume.
  capture.clear();
  { auto dropped = std::move(gone_tx); }
  io.run();

  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, 7);
  ASSERT_TRUE(err && !*err);
  // Compares the whole error, so neither its variant nor its id may change on the way.
  EXPECT_EQ(err->error(), engine_error);
  ASSERT_TRUE(gone && !*gone);
  EXPECT_EQ(gone->error().variant(), ApplicationError::Variant::Generic);
  EXPECT_EQ(gone->error().inner().error_code, ErrorCode::Error);
  EXPECT_EQ(gone->error().inner().message, "Failed to receive notification, channel closed");
  // Unlike the OneShotWaiter's errors, this one names no id.
  EXPECT_EQ(gone->error().inner().id, std::nullopt);
  // The errors are handed on, not written: their handler writes them.
  EXPECT_TRUE(capture.records().empty());
}

// Awaited within a time-out: a reply in time passes unchanged, a dropped channel is the
// closed-channel error at once, and silence is a generic Timeout when the time-out passes (not
// before).
TEST(ReceiveNotification, WithinATimeOutTheReplyOrATimeOutError) {
  boost::asio::io_context io;
  auto clock = std::make_shared<platform::runtime::ManualClock>();
  auto [on_time_tx, on_time_rx] = platform::runtime::oneshot<Result<int>>();
  auto [silent_tx, silent_rx] = platform::runtime::oneshot<Result<int>>();
  auto [gone_tx, gone_rx] = platform::runtime::oneshot<Result<int>>();
  std::optional<Result<int>> on_time, silent, gone;
  // The slot is captured by reference and must outlive the coroutine, while the clock and the
  // receiver are held by the closure itself.
  auto await_within = [&](std::optional<Result<int>>& out, platform::runtime::OneshotReceiver<Result<int>> rx) {
    boost::asio::co_spawn(io, [&out, clock, rx = std::move(rx)]() mutable -> awaitable<void> {
      auto receiving = events::receive_notification_within<int>(std::move(rx), 1s, clock);
      out.emplace(co_await std::move(receiving));
    }, boost::asio::detached);
  };
  await_within(on_time, std::move(on_time_rx));
  await_within(silent, std::move(silent_rx));
  await_within(gone, std::move(gone_rx));
  // Starts the three waits at the same clock time, so they share one deadline, 1 s from now.
  io.poll();

  on_time_tx.send(Result<int>(7));
  { auto dropped = std::move(gone_tx); }
  // The clock has not moved, so the reply and the dropped channel are seen to end their waits
  // without the time-out's help.
  io.poll();
  ASSERT_TRUE(on_time && *on_time);
  EXPECT_EQ(**on_time, 7);
  ASSERT_TRUE(gone && !*gone);
  EXPECT_EQ(gone->error().inner().message, "Failed to receive notification, channel closed");

  clock->advance(999ms);
  io.poll();
  // The silent wait is still open 1 ms before its deadline.
  EXPECT_FALSE(silent);
  clock->advance(1ms);
  io.poll();
  ASSERT_TRUE(silent && !*silent);
  EXPECT_EQ(silent->error().variant(), ApplicationError::Variant::Generic);
  EXPECT_EQ(silent->error().inner().error_code, ErrorCode::Timeout);
  EXPECT_EQ(silent->error().inner().message, "Timed out waiting for notification");
  // The late answer reaches nobody.
  (void)silent_tx.send(Result<int>(8));
  // Gives any handler that the late send might have queued a chance to run before the test ends.
  io.poll();
}

}  // namespace
