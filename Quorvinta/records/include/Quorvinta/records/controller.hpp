// What outside controllers send over the local websocket, and what the server broadcasts to them.
// Plain values; every function is pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/describe.hpp"
#include "platform/json/parser.hpp"
#include "platform/json/value.hpp"

namespace Quorvinta::records {

// One request of a controller: {"action": ..., "params": ...} or [action, params]. Absent and
// null params both read as none.
struct ControllerRequest {
  std::string action;
  std::optional<platform::json::Value> params;
  bool operator==(const ControllerRequest&) const = default;
};

// One broadcast: {"type_": ..., "data": ...}, both required ("data" may be null). `data` is a
// value, so its objects print with sorted keys.
struct StateUpdateMessage {
  std::string type_;
  platform::json::Value data;
  bool operator==(const StateUpdateMessage&) const = default;
};

// The compact JSON text sent as one websocket text message.
std::string serialize(const StateUpdateMessage& message);

// The bounds a controller's text is read within: 64 KiB, nested 16 deep.
inline constexpr platform::json::Limits kControllerTextLimits{.max_size = std::size_t{64} << 10,
                                                              .max_depth = 16};

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<ControllerRequest>) {
  return record<ControllerRequest>("ControllerRequest", field("action", &ControllerRequest::action),
                                   field("params", &ControllerRequest::params));
}

constexpr auto json_description(platform::json::type_tag<StateUpdateMessage>) {
  return record<StateUpdateMessage>("StateUpdateMessage",
                                    field("type_", &StateUpdateMessage::type_).named("type_"),
                                    field("data", &StateUpdateMessage::data));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace Quorvinta::records
