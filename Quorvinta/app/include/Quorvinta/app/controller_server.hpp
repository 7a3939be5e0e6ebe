// Starting the controller server with the program: spawned by the set-up beside the application
// state, not awaited. A failed start is logged and the program runs on without it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "Quorvinta/commands/recorder.hpp"

namespace platform::shell {
class Shell;
}

namespace Quorvinta::app {

struct AppState;

// What the recorder's readers use of the state; managed with it, so the controller finds it.
std::shared_ptr<commands::recorder::RecorderCommandContext> make_recorder_command_context(const AppState& state);

// Reads controller.json from the app data directory, then starts the server on 127.0.0.1:9737
// answering with the controller actions. Logs "Failed to start controller server: " and why.
boost::asio::awaitable<void> controller_server_task(platform::shell::Shell& shell);

}  // namespace Quorvinta::app
