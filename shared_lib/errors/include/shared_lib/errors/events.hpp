// Awaiting an engine's reply to a request: the reply channel carries a Result, a dropped channel becomes an error.
// Thread-safety: the receiver is consumed by one task; the engine may answer from any thread.
#pragma once

#include "platform/runtime/oneshot.hpp"
#include "shared_lib/errors/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace shared_lib::errors::events {

namespace detail {
ApplicationError channel_closed();
}  // namespace detail

// The reply of a request's one-shot channel, unchanged (the engine's value or its own error); a
// generic error when the engine dropped the channel without answering. No time-out.
template <typename T>
boost::asio::awaitable<Result<T>> receive_notification(platform::runtime::OneshotReceiver<Result<T>> receiver) {
  auto reply = co_await receiver.receive();
  if (!reply) co_return detail::channel_closed();
  co_return std::move(*reply);
}

}  // namespace shared_lib::errors::events
