// Requests to the compositor from the helpers: a closed queue answers at once with the
// compositor's own closed-queue error; a reply slot dropped unanswered is the generic
// "Failed to receive notification, channel closed"; no answer within the context's engine
// deadline, the generic time-out.
#pragma once

#include "Quorvinta/commands/studio/context.hpp"
#include "shared_lib/errors/events.hpp"

namespace Quorvinta::commands::studio::detail {

shared_lib::errors::ApplicationError compositor_closed();

// Pushes the message without waiting for any answer.
void tell_compositor(const StudioCommandContext& context, graphics_engine::GraphicsMessage message);

// Pushes the message built around a fresh reply slot and awaits the answer.
template <class T, class Message>
boost::asio::awaitable<shared_lib::Result<T>> ask_compositor(const StudioCommandContext& context, Message message) {
  if (!context.graphics) co_return compositor_closed();
  auto [slot, answer] = platform::runtime::oneshot<shared_lib::Result<T>>();
  message.reply = std::move(slot);
  if (context.graphics->try_send(graphics_engine::GraphicsMessage{std::move(message)})) {
    co_return compositor_closed();
  }
  auto receiving =
      shared_lib::errors::events::receive_notification_within<T>(std::move(answer), context.engine_deadline, context.clock);
  co_return co_await std::move(receiving);
}

}  // namespace Quorvinta::commands::studio::detail
