// The rule for event names, shared by every emitter and listener of the program: 1 to 128 bytes
// of valid UTF-8 holding letters and digits of any script, '-', '/', ':' and '_'.
#pragma once

#include <glib.h>

#include <cstddef>
#include <string_view>

namespace platform::shell {

inline constexpr std::size_t kMaxEventNameBytes = 128;

inline bool is_valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxEventNameBytes) return false;
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return false;
  for (const char* p = name.data(); p < name.data() + name.size(); p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (!(g_unichar_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

}  // namespace platform::shell
