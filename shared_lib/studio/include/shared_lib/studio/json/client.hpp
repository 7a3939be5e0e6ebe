// JSON form of a studio participant.
#pragma once

#include "platform/json/json.hpp"
#include "shared_lib/studio/client.hpp"

namespace shared_lib::studio {

constexpr auto json_description(platform::json::type_tag<ClientRole>) {
  using namespace platform::json::describe;
  return enumeration<ClientRole>("ClientRole", value(ClientRole::Owner, "owner", "Owner"),
                                 value(ClientRole::Guest, "guest", "Guest"));
}

// Declared in alphabetical order of the keys, so the array form begins with the avatar.
constexpr auto json_description(platform::json::type_tag<Client>) {
  using namespace platform::json::describe;
  return record<Client>("Client", field("avatarUrl", &Client::avatar_url),
                        field("displayName", &Client::display_name),
                        field("displayNameHeadline", &Client::display_name_headline),
                        field("id", &Client::id), field("key", &Client::key),
                        field("role", &Client::role), field("userId", &Client::user_id));
}

}  // namespace shared_lib::studio
