#include "Quorvinta/app/controller_server.hpp"

#include <utility>

#include "Quorvinta/commands/controller/actions.hpp"
#include "Quorvinta/commands/controller/server.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/shell.hpp"

namespace Quorvinta::app {

namespace ctl = commands::controller;

namespace {

spdlog::logger& logger() { return platform::log::get("Quorvinta::app::controller_server"); }

}  // namespace

boost::asio::awaitable<void> controller_server_task(platform::shell::Shell& shell) {
  auto access = ctl::load_controller_access(shell.dirs().data.string());
  if (!access) {
    logger().error("Failed to start controller server: {}", access.error());
    co_return;
  }
  platform::shell::Shell* app = &shell;
  ctl::ActionHandler handler = [app](ctl::rec::ControllerRequest request) {
    return ctl::handle_action(*app, std::move(request));
  };
  auto started = ctl::start_server(shell, std::move(handler), std::move(*access));
  if (!started) logger().error("Failed to start controller server: {}", started.error());
}

}  // namespace Quorvinta::app
