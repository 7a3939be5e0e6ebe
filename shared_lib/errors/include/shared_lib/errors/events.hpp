// Awaiting an engine's reply to a request: the reply channel carries a Result, a dropped channel becomes an error,
// and a reply awaited with a deadline that passes becomes a time-out.
// Thread-safety: the receiver is consumed by one task; the engine may answer from any thread.
#pragma once

#include "platform/runtime/clock.hpp"
#include "platform/runtime/oneshot.hpp"
#include "shared_lib/errors/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

namespace shared_lib::errors::events {

namespace detail {
ApplicationError channel_closed();
ApplicationError timed_out();
}  // namespace detail

// The reply of a request's one-shot channel, unchanged (the engine's value or its own error); a
// generic error when the engine dropped the channel without answering. No time-out.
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

}  // namespace shared_lib::errors::events
