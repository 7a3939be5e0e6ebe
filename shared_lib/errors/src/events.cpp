/*
 * Makes the two errors that end a wait for a notification without a reply: a closed channel gives
 * Error, a lapsed time-out gives Timeout.
 */
#include "shared_lib/errors/events.hpp"

namespace shared_lib::errors::events::detail {

ApplicationError channel_closed() {
  return ApplicationError::generic(ErrorCode::Error, "Failed to receive notification, channel closed");
}

ApplicationError timed_out() {
  return ApplicationError::generic(ErrorCode::Timeout, "Timed out waiting for notification");
}

}  // namespace shared_lib::errors::events::detail
