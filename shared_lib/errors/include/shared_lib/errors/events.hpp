// Awaiting an engine's reply to a request: the reply channel carries a Result, a dropped channel becomes an error,
// and a reply awaited with a deadline that passes becomes a time-out.
//
// Every wait of the program for another engine's answer (the compositor, the media layer, its
// device manager, WebRTC, the audio engine, a page) goes through the deadline helpers below,
// `receive_within` and `within_deadline`: one engine that never answers then costs its caller
// a time-out, never a task, a share slot or a queue held for good. `scripts/check-engine-waits`
// refuses a bare await of a reply outside them.
//
// Thread-safety: the receiver is consumed by one task; the engine may answer from any thread.
#pragma once

#include "platform/runtime/clock.hpp"
#include "platform/runtime/oneshot.hpp"
#include "shared_lib/errors/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <utility>

namespace shared_lib::errors::events {

namespace detail {
ApplicationError channel_closed();
ApplicationError timed_out();
}  // namespace detail

// How long a wait for an engine's answer lasts, and on which clock: the compositor and the audio
// engine answer within a frame or two, the media layer and WebRTC within their own build and
// negotiation limits. Tests shorten it.
inline constexpr std::chrono::seconds kEngineReplyDeadline{10};
struct EngineDeadline {
  platform::runtime::Clock::duration within = kEngineReplyDeadline;
  std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::steady_clock();
};

// The reply of a request's one-shot channel, unchanged (the engine's value or its own error); a
// generic error when the engine dropped the channel without answering. No time-out: for tests
// and benchmarks only (the program waits through `receive_within`).
template <typename T>
boost::asio::awaitable<Result<T>> receive_notification(platform::runtime::OneshotReceiver<Result<T>> receiver) {
  auto reply = co_await receiver.receive();
  if (!reply) co_return detail::channel_closed();
  co_return std::move(*reply);
}

// As above, but when no reply has come `timeout` from now on `clock`: a generic Timeout error
// ("Timed out waiting for notification"). The receiver goes with the task, so a later answer
// reaches nobody.
template <typename T>
boost::asio::awaitable<Result<T>> receive_notification_within(platform::runtime::OneshotReceiver<Result<T>> receiver,
                                                              platform::runtime::Clock::duration timeout,
                                                              std::shared_ptr<platform::runtime::Clock> clock) {
  auto receiving = receiver.receive_for(timeout, std::move(clock));
  auto reply = co_await std::move(receiving);
  if (!reply) {
    if (reply.error() == platform::runtime::RecvError::timeout) co_return detail::timed_out();
    co_return detail::channel_closed();
  }
  co_return std::move(*reply);
}

// The reply within the deadline: the engine's value or error, the closed-channel error, or past
// the deadline the time-out.
template <typename T>
boost::asio::awaitable<Result<T>> receive_within(platform::runtime::OneshotReceiver<Result<T>> receiver,
                                                 EngineDeadline deadline) {
  auto receiving = receive_notification_within<T>(std::move(receiver), deadline.within, std::move(deadline.clock));
  co_return co_await std::move(receiving);
}

namespace detail {
template <class T>
boost::asio::awaitable<void> run_into_slot(boost::asio::awaitable<Result<T>> step,
                                           platform::runtime::OneshotSender<Result<T>> slot) {
  Result<T> result = co_await std::move(step);
  // The caller may have stopped waiting: the result is then dropped.
  (void)slot.send(std::move(result));
}
}  // namespace detail

// A step that awaits engines, bounded by the deadline whatever it awaits inside: the step runs
// as a task of its own and the caller waits for its result until the deadline. Past it the
// caller gets the time-out and the step goes on alone (what it still tells the engines is not
// lost; its result is dropped). The step must own what it uses, or use what outlives it.
template <typename T>
boost::asio::awaitable<Result<T>> within_deadline(boost::asio::awaitable<Result<T>> step, EngineDeadline deadline) {
  auto [slot, answer] = platform::runtime::oneshot<Result<T>>();
  auto executor = co_await boost::asio::this_coro::executor;
  auto running = detail::run_into_slot<T>(std::move(step), std::move(slot));
  boost::asio::co_spawn(executor, std::move(running), boost::asio::detached);
  auto waiting = receive_within<T>(std::move(answer), std::move(deadline));
  co_return co_await std::move(waiting);
}

}  // namespace shared_lib::errors::events
