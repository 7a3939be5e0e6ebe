// A participant of the studio. Plain value; no thread affinity.
#pragma once

#include "platform/json/json.hpp"
#include "shared_lib/studio/id_map.hpp"
#include "shared_lib/utils/debug_described.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace shared_lib::studio {

enum class ClientRole : std::uint8_t { Owner, Guest };

struct Client {
  std::optional<std::string> avatar_url;
  std::string display_name;
  std::optional<std::string> display_name_headline;
  std::string id;
  std::string key;
  ClientRole role = ClientRole::Guest;
  std::optional<std::string> user_id;
  bool operator==(const Client&) const = default;
};

using Clients = IdMap<Client>;

}  // namespace shared_lib::studio

// ---- JSON forms ----------------------------------------------------------------------------------
// JSON form of a studio participant.

namespace shared_lib::studio {

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<ClientRole>) {
  return enumeration<ClientRole>("ClientRole", value(ClientRole::Owner, "owner"),
                                 value(ClientRole::Guest, "guest"));
}

// Declared in alphabetical order of the keys, so the array form begins with the avatar.
constexpr auto json_description(platform::json::type_tag<Client>) {
  return record<Client>("Client", field("avatarUrl", &Client::avatar_url),
                        field("displayName", &Client::display_name),
                        field("displayNameHeadline", &Client::display_name_headline),
                        field("id", &Client::id), field("key", &Client::key),
                        field("role", &Client::role), field("userId", &Client::user_id));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace shared_lib::studio
