// Requests to the media stream manager as the studio commands make them: one message around a
// fresh reply slot, awaited within the context's engine deadline.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

#include "Quorvinta/commands/studio/runner.hpp"
#include "shared_lib/errors/events.hpp"
#include "shared_lib/media_stream/events/channels.hpp"

namespace Quorvinta::commands::studio {

namespace detail {

// Everything by value: the task may start after its caller's frame is gone.
template <class Command, class... Values>
boost::asio::awaitable<Result<void>> ask_media(shared_lib::media_stream::events::media_state_events::Sender sender,
                                               platform::runtime::Clock::duration deadline,
                                               std::shared_ptr<platform::runtime::Clock> clock, Values... values) {
  namespace events = shared_lib::media_stream::events;
  namespace mse = events::media_state_events;
  auto [slot, reply] = events::reply_slot<void>();
  mse::MediaStreamCommand command = Command{std::move(values)..., std::move(slot)};
  if (auto pushed = events::push(sender, std::move(command), mse::kTexts); !pushed) co_return std::move(pushed).error();
  auto receiving =
      shared_lib::errors::events::receive_notification_within<void>(std::move(reply), deadline, std::move(clock));
  co_return co_await std::move(receiving);
}

}  // namespace detail

// Sends `Command` {values..., reply slot} and awaits the manager's reply (a time-out error past
// the context's engine deadline). The values are taken by value, so the task owns everything it
// needs.
template <class Command, class... Values>
boost::asio::awaitable<Result<void>> send_to_media(const StudioCommandContext& context, Values... values) {
  return detail::ask_media<Command>(*context.media_stream_sender, context.engine_deadline, context.clock,
                                    std::move(values)...);
}

// The engine step that hands WebRTC and the media layer the document as it is now: read under a
// hold of its own (so that no push of an older document follows a newer one), the hold let go
// once both have their copy, then the media layer's answer awaited within the deadline.
boost::asio::awaitable<Result<void>> push_document(const StudioCommandContext& context);

// The same as a runner engine step.
template <class Command, class... Values>
EngineStep tell_media(Values... values) {
  return [values...](const StudioCommandContext& context) { return send_to_media<Command>(context, values...); };
}

}  // namespace Quorvinta::commands::studio
