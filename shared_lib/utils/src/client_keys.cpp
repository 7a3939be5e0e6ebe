/*
 * Writes the fields in declaration order through one struct builder. The private key's place is
 * filled by a callable that writes fixed text and captures nothing.
 */
#include "shared_lib/utils/client_keys.hpp"

namespace shared_lib::utils {

void debug_fmt(debug::Formatter& f, const ClientKeys& v) {
  f.debug_struct("ClientKeys")
      .field("client_id", v.client_id)
      .field("client_session_id", v.client_session_id)
      .field_with("client_id_private_key", [](debug::Formatter& g) { g.write("<redacted>"); })
      .field("client_session_id_salt", v.client_session_id_salt)
      .finish();
}

}  // namespace shared_lib::utils
