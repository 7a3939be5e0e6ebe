// What the server's parts share: the settings, the handler, the broadcaster and the limited log.
// It lives as long as the process (the shell manages it); the accept loop, the sessions and the
// shell's listeners hold it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Quorvinta/commands/controller/server.hpp"
#include "broadcaster.hpp"
#include "connection_log.hpp"
#include "platform/runtime/runtime.hpp"

namespace Quorvinta::commands::controller {

class ControllerServerState {
 public:
  ControllerServerState(platform::runtime::Executor executor, ControllerAccess access, ActionHandler handler,
                        ControllerLimits limits)
      : executor(executor),
        access(std::move(access)),
        handler(std::move(handler)),
        limits(limits),
        log(std::make_shared<LimitedLog>(std::chrono::seconds(1))),
        broadcaster(std::make_shared<Broadcaster>(
            executor,
            Broadcaster::Bounds{limits.max_waiting_studio_events, limits.max_waiting_ui_updates,
                                limits.queue_max_bytes},
            log)) {}

  const platform::runtime::Executor executor;
  const ControllerAccess access;
  const ActionHandler handler;
  const ControllerLimits limits;
  const std::shared_ptr<LimitedLog> log;  // every per-connection line
  const std::shared_ptr<Broadcaster> broadcaster;
  std::uint16_t port = 0;
  std::atomic<std::size_t> connections{0};  // open or handshaking
};

}  // namespace Quorvinta::commands::controller
