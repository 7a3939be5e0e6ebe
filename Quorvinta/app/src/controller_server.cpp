/*
 * Builds the recorder commands' context from the app state, and starts the controller server with
 * a handler bound to the shell. The two are independent of each other. The server's start runs in
 * order: access data first, then the handler, then the server itself. A failure of either fallible
 * step is logged and goes no further, so the caller sees the task end normally.
 */
#include "Quorvinta/app/controller_server.hpp"

#include <utility>

#include "Quorvinta/app/app_state.hpp"
#include "Quorvinta/commands/controller/actions.hpp"
#include "Quorvinta/commands/controller/server.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/shell.hpp"
#include "shared_lib/errors/events.hpp"

namespace Quorvinta::app {

namespace ctl = commands::controller;

std::shared_ptr<commands::recorder::RecorderCommandContext> make_recorder_command_context(const AppState& state) {
  // Captured by value below, so the graphics parts live as long as the sender does.
  std::shared_ptr<GraphicsParts> graphics = state.graphics;
  commands::recorder::OutputConfigSender update =
      [graphics](commands::recorder::UpdateOutputConfig config) -> boost::asio::awaitable<shared_lib::Result<void>> {
    // Called on the spot: the lock covers handing over the request and is gone before the wait for
    // the reply, which may suspend.
    graphics_engine::ReplyReceiver<void> reply = [&] {
      std::lock_guard lock(*graphics->sender_mutex);
      return graphics->sender->update_output_config(config.width, config.height);
    }();
    auto receiving = shared_lib::errors::events::receive_within(
        std::move(reply), shared_lib::errors::events::EngineDeadline{});
    co_return co_await std::move(receiving);
  };
  return std::make_shared<commands::recorder::RecorderCommandContext>(commands::recorder::RecorderCommandContext{
      state.recorder, std::move(update), *state.media->ephemeral_stream_sender});
}

boost::asio::awaitable<void> controller_server_task(platform::shell::Shell& shell) {
  auto access = ctl::load_controller_access(shell.dirs().data.string());
  if (!access) {
    platform::log::get("Quorvinta").error("Failed to start controller server: {}", access.error());
    co_return;
  }
  platform::shell::Shell* app = &shell;
  ctl::ActionHandler handler = [app](ctl::rec::ControllerRequest request) {
    return ctl::handle_action(*app, std::move(request));
  };
  auto started = ctl::start_server(shell, std::move(handler), std::move(*access));
  if (!started) platform::log::get("Quorvinta").error("Failed to start controller server: {}", started.error());
}

}  // namespace Quorvinta::app
