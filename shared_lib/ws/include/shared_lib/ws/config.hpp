// The configuration of one websocket client, its connection status, the service endpoint and the
// token exchange records.
// Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "shared_lib/utils/debug_described.hpp"

namespace shared_lib::ws {

// Where the service lives: "https://host[:port]". The websocket addresses derive from it; an
// extra CA only adds a trust anchor (tests).
struct ServiceEndpoint {
  std::string base;
  std::optional<std::string> extra_ca_file;

  // "host[:port]": the base without its scheme and trailing "/" (every service address is
  // built on it, with the scheme of its protocol).
  std::string host() const;
  // "wss://host[:port]" + path.
  std::string websocket_url(std::string_view path) const;
  // base + "/api/ws_token".
  std::string token_url() const;
};

// Durations in milliseconds.
struct WsConfig {
  std::string name;  // the link's name in every log line
  std::string url;   // "wss://host/ws/sfu"
  std::uint32_t ping_interval = 10000;
  std::uint32_t heartbeat_timeout = 25000;
  std::uint32_t ack_timeout = 10000;
  std::uint32_t reconnect_base = 500;
  std::uint32_t reconnect_max = 30000;
  bool operator==(const WsConfig&) const = default;
};

// The SFU link's configuration.
WsConfig sfu_config(const ServiceEndpoint& endpoint);

enum class WsStatus : std::uint8_t { Disconnected = 0, Connected = 1, Connecting = 2 };
std::string_view name(WsStatus status);

// The body of the token request, written in this order.
struct WsTokenRequest {
  std::string client_id_private_key;
  std::string client_session_id_salt;
  std::string resource_id;
  std::string resource_type = "studio";
  bool operator==(const WsTokenRequest&) const = default;
};

struct GetWebSocketTokenResponse {
  std::string token;
  std::string client_id;
  bool operator==(const GetWebSocketTokenResponse&) const = default;
};

// The socket address: base url, "/", the studio id and "?token=" with the token, both
// percent-encoded.
std::string socket_url(std::string_view base_url, std::string_view studio_id, std::string_view token);

// Credentials never reach a rendering.
std::string masked(const std::string& secret);

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<WsTokenRequest>) {
  using R = WsTokenRequest;
  return record<R>("WsTokenRequest",
                   field("clientIdPrivateKey", &R::client_id_private_key).diagnostic_as(&masked),
                   field("clientSessionIdSalt", &R::client_session_id_salt),
                   field("resourceId", &R::resource_id), field("resourceType", &R::resource_type));
}
constexpr auto json_description(platform::json::type_tag<GetWebSocketTokenResponse>) {
  using R = GetWebSocketTokenResponse;
  return record<R>("GetWebSocketTokenResponse", field("token", &R::token).diagnostic_as(&masked),
                   field("clientId", &R::client_id).named("client_id"));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace shared_lib::ws
