// The rule for event names, shared by every emitter and listener of the program: 1 to 128 bytes
// of ASCII letters, digits, '-', '/', ':' and '_'.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::shell {

inline constexpr std::size_t kMaxEventNameBytes = 128;

constexpr bool is_valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxEventNameBytes) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace platform::shell
