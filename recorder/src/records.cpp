#include "recorder/records.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"

namespace recorder {

namespace pj = platform::json;

std::string serialize_reply(const RecorderOutput& output) { return pj::to_text(output); }

std::string serialize(const RecorderStateUpdatedPayload& payload) { return pj::to_text(payload); }

pj::Value serialize_message(const RecorderStateUpdatedPayload& payload) {
  return pj::to_value(payload);
}

namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

std::string output_kind::loggable_rtmp_url(const std::string& url) {
  std::string out = platform::log::redact_url(url);
  std::string_view text = out;
  if (!starts_with_ci(text, "rtmp://") && !starts_with_ci(text, "rtmps://")) return out;
  const std::size_t authority = text.find("://") + 3;
  const std::size_t end = std::min(text.find_first_of("?#", authority), text.size());
  const std::size_t path = text.find('/', authority);
  if (path == std::string_view::npos || path >= end) return out;  // no path: no key
  const std::size_t last = text.rfind('/', end - 1) + 1;
  if (last == end) return out;  // ends with '/': an empty last segment
  out.replace(last, end - last, "***");
  return out;
}

}  // namespace recorder
