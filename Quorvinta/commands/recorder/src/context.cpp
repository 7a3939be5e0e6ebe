/*
 * Wraps the compositor's message call in an awaitable function, so that a command can ask for a
 * new output size without handling the sender or its mutex.
 */
#include "Quorvinta/commands/recorder.hpp"

#include <utility>

#include "shared_lib/errors/events.hpp"

namespace Quorvinta::commands::recorder {

std::shared_ptr<RecorderCommandContext> make_recorder_command_context(
    std::shared_ptr<RecorderSlot> recorder, std::shared_ptr<graphics_engine::GraphicsSender> compositor,
    std::shared_ptr<std::mutex> sender_mutex,
    shared_lib::media_stream::events::ephemeral_stream_events::Sender ephemeral_streams) {
  OutputConfigSender update = [compositor = std::move(compositor), sender_mutex = std::move(sender_mutex)](
                                  UpdateOutputConfig config) -> boost::asio::awaitable<Result<void>> {
    // The inner lambda ends the lock's scope once the message is handed over. The mutex is
    // therefore free again before the coroutine suspends to wait for the reply.
    graphics_engine::ReplyReceiver<void> reply = [&] {
      std::lock_guard lock(*sender_mutex);
      return compositor->update_output_config(config.width, config.height);
    }();
    auto receiving =
        shared_lib::errors::events::receive_within(std::move(reply), shared_lib::errors::events::EngineDeadline{});
    co_return co_await std::move(receiving);
  };
  return std::make_shared<RecorderCommandContext>(
      RecorderCommandContext{std::move(recorder), std::move(update), std::move(ephemeral_streams)});
}

}  // namespace Quorvinta::commands::recorder
