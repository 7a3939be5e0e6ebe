// A participant of the studio. Plain value; no thread affinity.
#pragma once

#include "shared_lib/studio/id_map.hpp"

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
