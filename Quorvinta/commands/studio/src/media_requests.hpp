// Requests to the media stream manager as the studio commands make them: one message around a
// fresh reply slot, awaited.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <utility>

#include "Quorvinta/commands/studio/runner.hpp"
#include "shared_lib/media_stream/events/channels.hpp"

namespace Quorvinta::commands::studio {

// Sends `Command` {values..., reply slot} and awaits the manager's reply. The values are taken
// by value, so the task owns everything it needs.
template <class Command, class... Values>
boost::asio::awaitable<Result<void>> send_to_media(shared_lib::media_stream::events::media_state_events::Sender sender,
                                                   Values... values) {
  namespace mse = shared_lib::media_stream::events::media_state_events;
  auto [slot, reply] = shared_lib::media_stream::events::reply_slot<void>();
  mse::MediaStreamCommand command = Command{std::move(values)..., std::move(slot)};
  auto sending = mse::send_media_stream_command(std::move(sender), std::move(command), std::move(reply));
  co_return co_await std::move(sending);
}

// The same as a runner engine step.
template <class Command, class... Values>
EngineStep tell_media(Values... values) {
  return [values...](const StudioCommandContext& context) {
    return send_to_media<Command>(*context.media_stream_sender, values...);
  };
}

}  // namespace Quorvinta::commands::studio
