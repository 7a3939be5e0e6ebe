// The keys of this installation (client id, from the stored private key) and of this run
// (client session id, from the key and a fresh salt), with their JSON form.
// A plain value. The private key is a secret: it is sent only in token requests and never
// logged, so the diagnostic rendering shows it as <redacted>.
#pragma once

#include <string>

#include "platform/json/describe.hpp"
#include "shared_lib/utils/debug.hpp"

namespace shared_lib::utils {

struct ClientKeys {
  std::string client_id;
  std::string client_session_id;
  std::string client_id_private_key;
  std::string client_session_id_salt;
  bool operator==(const ClientKeys&) const = default;
};

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<ClientKeys>) {
  return record<ClientKeys>("ClientKeys", field("clientId", &ClientKeys::client_id),
                            field("clientSessionId", &ClientKeys::client_session_id),
                            field("clientIdPrivateKey", &ClientKeys::client_id_private_key),
                            field("clientSessionIdSalt", &ClientKeys::client_session_id_salt));
}
}  // namespace json_forms
using json_forms::json_description;

// Redacted: renders the identifiers; the private key is shown as <redacted>.
void debug_fmt(debug::Formatter& f, const ClientKeys& v);

}  // namespace shared_lib::utils
