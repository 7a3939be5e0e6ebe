/*
 * Holds the log messages and error values of the one-shot and event channels as plain functions. A
 * failed lock or send is only logged here, while a taken receiver, a timeout and a closed channel
 * become ApplicationError values for the caller.
 */
#include "shared_lib/utils/events.hpp"
#include "shared_lib/utils/one_shot.hpp"

#include "platform/log/log.hpp"

namespace shared_lib::utils {

namespace one_shot::detail {

namespace {
spdlog::logger& logger() { return platform::log::get("shared_lib::utils::one_shot"); }
}  // namespace

void log_lock_failed() { logger().error("Failed to lock oneshot sender mutex"); }
void log_send_failed() { logger().error("Failed to send value on oneshot channel"); }

errors::ApplicationError receiver_taken() {
  return errors::ApplicationError::generic(errors::ErrorCode::Error, "Failed to get receiver from oneshot channel",
                                           "OneShotWaiter");
}

// The only error here with ErrorCode::Timeout, so its code alone tells it from the others.
errors::ApplicationError timed_out() {
  return errors::ApplicationError::generic(errors::ErrorCode::Timeout, "Timeout waiting for oneshot channel",
                                           "OneShotWaiter");
}

}  // namespace one_shot::detail

namespace events::detail {

errors::ApplicationError channel_closed() {
  return errors::ApplicationError::generic(errors::ErrorCode::Error, "Failed to receive notification, channel closed");
}

}  // namespace events::detail

}  // namespace shared_lib::utils
