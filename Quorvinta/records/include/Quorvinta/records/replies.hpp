// Reply bodies: what commands answer the UI with, the controller server's reply, and the
// client keys that identify this installation and this run to the service.
// Plain values; every function is pure except the key makers, which draw from the CSPRNG.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/codec.hpp"
#include "platform/json/describe.hpp"
#include "platform/json/value.hpp"
#include "shared_lib/studio/graph.hpp"
#include "shared_lib/studio/studio_state.hpp"
#include "shared_lib/utils/client_keys.hpp"
#include "shared_lib/utils/debug_described.hpp"

namespace Quorvinta::records {

// The controller server's answer to every request: {"status","message","data"}, all three keys
// always present (null when none). `data` is a value, so its objects print with sorted keys.
struct ControllerResponse {
  std::string status;  // "success" or "error"
  std::optional<std::string> message;
  std::optional<platform::json::Value> data;
  bool operator==(const ControllerResponse&) const = default;
};

// The compact JSON text the controller sends as one websocket text message.
std::string serialize(const ControllerResponse& response);

// The client keys are the media layer's as well: they live with the utilities.
using shared_lib::utils::ClientKeys;

// Derives the two identifiers from the private key and the salt.
ClientKeys derive_client_keys(std::string private_key, std::string salt);

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<ControllerResponse>) {
  return record<ControllerResponse>("ControllerResponse",
                                    field("status", &ControllerResponse::status),
                                    field("message", &ControllerResponse::message).write_null(),
                                    field("data", &ControllerResponse::data).write_null());
}
}  // namespace json_forms
using json_forms::json_description;

// A new private key: 32 letters and digits from the operating system's CSPRNG.
std::string make_client_id_private_key();
// A new salt for this run: 16 letters and digits from the CSPRNG.
std::string make_client_session_id_salt();

// The first 24 base-62 digits of the SHA-256 digest of `text`, most significant digit first,
// one digit 0 ('a') per leading zero byte of the digest.
std::string sha256_base62(std::string_view text);

// The reply of `get_client_keys`: the four keys in declaration order.
std::string client_keys_reply(const ClientKeys& keys);
// The reply of a command without result: exactly `null`.
std::string empty_reply();
// The reply of a command whose result is a text: one JSON string.
std::string text_reply(std::string_view text);
// The reply of the scene sort-order commands: every scene source of the graph under its id
// (static sources, then derived ones, which win on a shared id), in hash-map order.
std::string scene_map_reply(const shared_lib::studio::SourceGraph& graph);
// The reply of the display-name and theme commands: the studio settings.
std::string studio_settings_reply(const shared_lib::studio::StudioSettings& settings);

// Custom form: `data`, a JSON value without a diagnostic rendering, shows as its compact text.
void debug_fmt(shared_lib::utils::debug::Formatter& f, const ControllerResponse& v);

}  // namespace Quorvinta::records
