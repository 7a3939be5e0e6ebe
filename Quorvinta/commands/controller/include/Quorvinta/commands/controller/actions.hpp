// What a controller may ask: select a scene, show or hide a node, read the studio and recorder
// state, and announce a recorder status ("live" or "ended") to the user interface.
//
// Threads: any task of the runtime. No lock of the server is held; the studio document's lock
// is taken only inside the operations called.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Quorvinta/records/controller.hpp"
#include "Quorvinta/records/replies.hpp"
#include "shared_lib/errors/result.hpp"

namespace platform::shell {
class Shell;
}

namespace Quorvinta::commands::controller {

namespace rec = Quorvinta::records;

// Milliseconds since 1970-01-01 00:00:00 UTC.
using WallClock = std::function<std::int64_t()>;
std::int64_t system_wall_clock_ms();

// The longest id a controller may name (bytes).
inline constexpr std::size_t kMaxIdLength = 256;

// One string member of the request's params: "Missing required parameter: <name>" without
// params, "Parameter '<name>' must be a string" when it is absent or not a string, and
// "Parameter '<name>' is too long" past kMaxIdLength bytes. These errors are not logged: they
// are the peer's, and its frames never reach the log.
shared_lib::Result<std::string> get_string_param(const rec::ControllerRequest& request, std::string_view name);

// Answers one request; never fails: every failure is an error response. Before the application
// state is managed, every action but the unknown ones answers "Application state is not ready".
boost::asio::awaitable<rec::ControllerResponse> handle_action(platform::shell::Shell& shell,
                                                              rec::ControllerRequest request,
                                                              WallClock wall_clock = system_wall_clock_ms);

}  // namespace Quorvinta::commands::controller
