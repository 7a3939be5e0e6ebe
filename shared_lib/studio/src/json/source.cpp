/*
 * Maps capture kind texts to typed values and masks URLs through the logging library.
 */
#include "shared_lib/studio/source.hpp"

#include "platform/log/log.hpp"

#include <utility>

namespace shared_lib::studio::source {

std::string redacted_url(const std::string& url) { return platform::log::redact_url(url); }

CaptureType capture_type_from_str(std::string text) {
  if (text == "app") return capture_type::App{};
  if (text == "display") return capture_type::Display{};
  if (text == "window") return capture_type::Window{};
  // Text outside the three exact spellings, such as "Window", is kept as given.
  return capture_type::Unknown{std::move(text)};
}

}  // namespace shared_lib::studio::source
