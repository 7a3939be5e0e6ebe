// Starting the controller server with the program: spawned by the set-up beside the application
// state, not awaited. A failed start is logged and the program runs on without it.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace platform::shell {
class Shell;
}

namespace Quorvinta::app {

// Reads controller.json from the app data directory, then starts the server on 127.0.0.1:9737
// answering with the controller actions. Logs "Failed to start controller server: " and why.
boost::asio::awaitable<void> controller_server_task(platform::shell::Shell& shell);

}  // namespace Quorvinta::app
