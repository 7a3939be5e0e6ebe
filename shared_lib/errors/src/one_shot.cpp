#include "shared_lib/errors/one_shot.hpp"

#include "platform/log/log.hpp"

namespace shared_lib::errors::one_shot::detail {

namespace {
// The channel's log target keeps the name operators filter on, from before it moved here.
spdlog::logger& logger() { return platform::log::get("shared_lib::utils::one_shot"); }
}  // namespace

void log_lock_failed() { logger().error("Failed to lock oneshot sender mutex"); }
void log_send_failed() { logger().error("Failed to send value on oneshot channel"); }

ApplicationError receiver_taken() {
  return ApplicationError::generic(ErrorCode::Error, "Failed to get receiver from oneshot channel", "OneShotWaiter");
}

ApplicationError timed_out() {
  return ApplicationError::generic(ErrorCode::Timeout, "Timeout waiting for oneshot channel", "OneShotWaiter");
}

}  // namespace shared_lib::errors::one_shot::detail
