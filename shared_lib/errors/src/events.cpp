#include "shared_lib/errors/events.hpp"

namespace shared_lib::errors::events::detail {

ApplicationError channel_closed() {
  return ApplicationError::generic(ErrorCode::Error, "Failed to receive notification, channel closed");
}

}  // namespace shared_lib::errors::events::detail
