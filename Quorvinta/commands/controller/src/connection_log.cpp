/*
 * Fetches the controller server's logger by its fixed name.
 */
#include "connection_log.hpp"

namespace Quorvinta::commands::controller {

spdlog::logger& logger() { return platform::log::get("Quorvinta::commands::controller"); }

}  // namespace Quorvinta::commands::controller
