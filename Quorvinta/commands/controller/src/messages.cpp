/*
 * Turns the shell's update payloads into texts for the controllers. `program_studio_text` puts
 * fixed pieces around the payload without reading it, whereas `page_text` parses the payload,
 * masks stream addresses in the two kinds of UI update and serializes the message anew. A payload
 * that does not parse yields no text and a limited log line.
 */
#include "messages.hpp"

#include <cctype>
#include <string_view>

#include "Quorvinta/records/controller.hpp"
#include "platform/json/json.hpp"
#include "recorder/records.hpp"

namespace Quorvinta::commands::controller {

namespace rec = Quorvinta::records;
namespace pj = platform::json;

namespace {

// The envelope as the message record writes it, around a text already written.
constexpr std::string_view kStudioHead = R"({"type_":"studio_event","data":)";
constexpr std::string_view kStudioTail = "}";

bool is_rtmp_url(std::string_view text) {
  auto starts = [&](std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
  };
  return starts("rtmp://") || starts("rtmps://");
}

// Walks the value in place, down through arrays and objects, and replaces the strings that begin
// as an RTMP address with their loggable form. Object keys, numbers and other strings stay as they
// are.
void mask_stream_urls(pj::Value& value) {
  if (value.is_string()) {
    if (is_rtmp_url(value.as_string()))
      value = pj::Value(::recorder::output_kind::loggable_rtmp_url(value.as_string()));
  } else if (value.is_array()) {
    for (auto& item : value.as_array()) mask_stream_urls(item);
  } else if (value.is_object()) {
    for (auto& [key, item] : value.as_object()) mask_stream_urls(item);
  }
}

}  // namespace

// Nothing is parsed, so the payload must already be one complete JSON value. For example, {"a":1}
// is sent as {"type_":"studio_event","data":{"a":1}}. The payload is shared, not copied.
Text program_studio_text(std::shared_ptr<const std::string> payload) {
  return Text{kStudioHead, std::move(payload), kStudioTail};
}

std::optional<Text> page_text(PageUpdate update, const std::string& payload, LimitedLog& log) {
  rec::StateUpdateMessage message;
  if (update == PageUpdate::ControllerState) {
    // This payload is a whole message that brings its own type, so it is read as the record; the
    // other two kinds bring just the data and get their type below.
    auto read = pj::from_text<rec::StateUpdateMessage>(payload);
    if (!read) {
      log.write(spdlog::level::err, "unreadable controller state", [&](std::size_t n) {
        logger().error("Failed to parse controller state update: {}{}", read.error().message(), left_out_note(n));
      });
      return std::nullopt;
    }
    message = std::move(*read);
  } else {
    auto read = pj::Value::parse(payload);
    const bool studio = update == PageUpdate::Studio;
    if (!read) {
      const auto kind = studio ? "unreadable studio event" : "unreadable frontend state";
      log.write(spdlog::level::err, kind, [&](std::size_t n) {
        logger().error("Failed to parse {}: {}{}", studio ? "studio event payload" : "frontend state update",
                       read.error().message(), left_out_note(n));
      });
      return std::nullopt;
    }
    message = {studio ? "studio_event" : "frontend_state_update", std::move(*read)};
  }
  // Stream keys never leave in the UI's own updates.
  if (update != PageUpdate::Studio) mask_stream_urls(message.data);
  // Serialized after the masking, so the text holds the masked addresses.
  return plain_text(rec::serialize(message));
}

}  // namespace Quorvinta::commands::controller
