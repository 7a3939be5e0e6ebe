/*
 * Checks that the JSON form carries the private key in full while the diagnostic rendering of the
 * same value leaves it out.
 */
#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "shared_lib/utils/client_keys.hpp"

namespace shared_lib::utils {
namespace {

TEST(ClientKeys, JsonFormAndRedactedRendering) {
  const ClientKeys keys{"id", "session", "secret-key", "salt"};
  EXPECT_EQ(platform::json::to_text(keys),
            R"({"clientId":"id","clientSessionId":"session","clientIdPrivateKey":"secret-key",)"
            R"("clientSessionIdSalt":"salt"})");
  const std::string text = debug::to_debug(keys);
  EXPECT_EQ(text,
            "ClientKeys { client_id: \"id\", client_session_id: \"session\", "
            "client_id_private_key: <redacted>, client_session_id_salt: \"salt\" }");
  // Separate from the exact comparison above, so the secret's absence is still checked if that
  // expected text is changed.
  EXPECT_EQ(text.find("secret-key"), std::string::npos);
}

}  // namespace
}  // namespace shared_lib::utils
