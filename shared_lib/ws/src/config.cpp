#include "shared_lib/ws/config.hpp"

namespace shared_lib::ws {

namespace {
std::string_view without_scheme(std::string_view base) {
  if (auto p = base.find("://"); p != std::string_view::npos) base.remove_prefix(p + 3);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}
bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(static_cast<char>(c))) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}
}  // namespace

std::string socket_url(std::string_view base_url, std::string_view studio_id, std::string_view token) {
  std::string out(base_url);
  out += '/';
  out += percent_encode(studio_id);
  out += "?token=";
  out += percent_encode(token);
  return out;
}

std::string ServiceEndpoint::host() const { return std::string(without_scheme(base)); }

std::string ServiceEndpoint::websocket_url(std::string_view path) const { return "wss://" + host() + std::string(path); }

std::string ServiceEndpoint::token_url() const { return "https://" + host() + "/api/ws_token"; }

WsConfig sfu_config(const ServiceEndpoint& endpoint) {
  WsConfig c;
  c.name = "SFU";
  c.url = endpoint.websocket_url("/ws/sfu");
  return c;
}

std::string_view name(WsStatus status) {
  switch (status) {
    case WsStatus::Disconnected: return "Disconnected";
    case WsStatus::Connected: return "Connected";
    case WsStatus::Connecting: return "Connecting";
  }
  return "Disconnected";
}

std::string masked(const std::string&) { return "***"; }

}  // namespace shared_lib::ws
