// An engine step bounded by the context's engine deadline, whatever it awaits inside: the step
// runs as a task of its own and the caller waits for its result until the deadline. Past it the
// caller gets the generic time-out error and the step goes on alone (what it still tells the
// engines is not lost; its result is dropped).
//
// Thread-safety: a task of the shared runtime; the step must own what it uses (by value), or
// use what outlives it (the context).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "Quorvinta/commands/studio/context.hpp"
#include "platform/runtime/oneshot.hpp"
#include "shared_lib/errors/events.hpp"
#include "shared_lib/errors/result.hpp"

namespace Quorvinta::commands::studio::detail {

template <class T>
boost::asio::awaitable<void> run_into_slot(boost::asio::awaitable<shared_lib::Result<T>> step,
                                           platform::runtime::OneshotSender<shared_lib::Result<T>> slot) {
  shared_lib::Result<T> result = co_await std::move(step);
  // The caller may have stopped waiting: the result is then dropped.
  (void)slot.send(std::move(result));
}

template <class T>
boost::asio::awaitable<shared_lib::Result<T>> within_deadline(const StudioCommandContext& context,
                                                              boost::asio::awaitable<shared_lib::Result<T>> step) {
  auto [slot, answer] = platform::runtime::oneshot<shared_lib::Result<T>>();
  auto executor = co_await boost::asio::this_coro::executor;
  auto running = run_into_slot<T>(std::move(step), std::move(slot));
  boost::asio::co_spawn(executor, std::move(running), boost::asio::detached);
  auto waiting =
      shared_lib::errors::events::receive_notification_within<T>(std::move(answer), context.engine_deadline, context.clock);
  co_return co_await std::move(waiting);
}

}  // namespace Quorvinta::commands::studio::detail
