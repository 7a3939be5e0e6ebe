/*
 * Turns the recorder's records into JSON and masks RTMP URLs for the log. A URL first goes through
 * the shared redaction; for rtmp and rtmps the last path segment, the query values and the
 * fragment are then replaced by ***, while other schemes keep the shared result as it is.
 */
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

// Lowercases the text alone, so the prefix has to be given in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// Every query value (a bare parameter as a whole) and a non-empty fragment as ***.
std::string masked_query_and_fragment(std::string_view rest) {
  std::string out;
  std::string_view query = rest;
  std::string_view fragment;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    query = rest.substr(0, hash);
    fragment = rest.substr(hash + 1);
  }
  if (!query.empty()) {  // starts with '?'
    out.push_back('?');
    query.remove_prefix(1);
    // "?a=1&tok" becomes "?a=***&***": a name before '=' stays readable, a bare parameter does
    // not.
    for (bool first = true; !query.empty() || first; first = false) {
      const std::size_t amp = query.find('&');
      const std::string_view param = query.substr(0, amp);
      if (!first) out.push_back('&');
      if (const std::size_t eq = param.find('='); eq != std::string_view::npos) {
        out.append(param.substr(0, eq + 1));
        out.append("***");
      } else if (!param.empty()) {
        out.append("***");
      }
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
      // A trailing '&' leaves nothing for another round, so it is written here: "?a=1&" gives
      // "?a=***&".
      if (amp != std::string_view::npos && query.empty()) out.push_back('&');
    }
  }
  // Searched again because an empty fragment looks the same as none.
  if (rest.find('#') != std::string_view::npos) {
    out.push_back('#');
    if (!fragment.empty()) out.append("***");
  }
  return out;
}

}  // namespace

std::string output_kind::loggable_rtmp_url(const std::string& url) {
  std::string out = platform::log::redact_url(url);
  std::string_view text = out;
  if (!starts_with_ci(text, "rtmp://") && !starts_with_ci(text, "rtmps://")) return out;
  const std::size_t authority = text.find("://") + 3;
  // Without '?' or '#' the search gives npos, which min turns into the text's length.
  const std::size_t end = std::min(text.find_first_of("?#", authority), text.size());
  std::string masked(text.substr(0, end));
  const std::size_t path = masked.find('/', authority);
  if (path != std::string::npos) {
    const std::size_t last = masked.rfind('/') + 1;
    // A path that ends with '/' has an empty last segment: no key.
    if (last < masked.size()) masked.replace(last, masked.size() - last, "***");
  }
  return masked + masked_query_and_fragment(text.substr(end));
}

}  // namespace recorder
