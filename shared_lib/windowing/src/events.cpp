/*
 * Parses a page's message into the event variant under a size limit, and reads the sender's index
 * back out of whichever event it holds.
 */
#include "shared_lib/windowing/events.hpp"

namespace shared_lib::windowing {

// Managed pages send small messages; anything larger is refused unread.
constexpr std::size_t kMaxEventBytes = 64 * 1024;

platform::json::Result<ManagedWindowEvent> ManagedWindowEvent::deserialize(std::string_view text) {
  return platform::json::from_text<ManagedWindowEvent>(text, platform::json::Limits{.max_size = kMaxEventBytes});
}

std::int64_t ManagedWindowEvent::index() const {
  return std::visit(
      [](const auto& e) -> std::int64_t {
        // Tests at compile time for a member named index, so a new event struct with that field
        // joins the order check by itself.
        if constexpr (requires { e.index; })
          return e.index;
        else
          return -1;
      },
      value);
}

}  // namespace shared_lib::windowing
