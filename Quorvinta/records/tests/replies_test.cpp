// Reply bodies, the controller reply and the client keys.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "Quorvinta/records/replies.hpp"
#include "platform/json/json.hpp"
#include "shared_lib/utils/debug.hpp"

namespace pj = platform::json;
namespace rec = quorvinta::records;

TEST(ControllerReply, AllThreeKeysAlwaysPresent) {
  EXPECT_EQ(rec::serialize(rec::ControllerResponse{"success", std::string("Scene selected"),
                                                   std::nullopt}),
            R"({"status":"success","message":"Scene selected","data":null})");
  EXPECT_EQ(rec::serialize(rec::ControllerResponse{"error", std::nullopt, std::nullopt}),
            R"({"status":"error","message":null,"data":null})");
  auto data = pj::Value::parse(R"({"z":1,"a":{"y":[1.5,"x"],"b":null}})");
  ASSERT_TRUE(data);
  EXPECT_EQ(rec::serialize(rec::ControllerResponse{"success", std::nullopt, *data}),
            R"({"status":"success","message":null,"data":{"a":{"b":null,"y":[1.5,"x"]},"z":1}})");
}

TEST(CommandReplies, EmptyTextAndClientKeys) {
  EXPECT_EQ(rec::empty_reply(), "null");
  EXPECT_EQ(rec::text_reply("say \"hi\"\nbye\\"), R"("say \"hi\"\nbye\\")");
  EXPECT_EQ(rec::client_keys_reply({"id", "session", "key", "salt"}),
            R"({"clientId":"id","clientSessionId":"session","clientIdPrivateKey":"key",)"
            R"("clientSessionIdSalt":"salt"})");
}

TEST(ClientKeys, DigestInBase62) {
  EXPECT_EQ(rec::sha256_base62("abc"), "SnEufWLToa0iU7u41iNaKM6L");
  EXPECT_EQ(rec::sha256_base62("").size(), 24u);

  auto keys = rec::ClientKeys::derive("abc", "");
  EXPECT_EQ(keys.client_id, "SnEufWLToa0iU7u41iNaKM6L");
  EXPECT_EQ(keys.client_session_id, keys.client_id);  // empty salt: the same text

  // The client id follows the private key; the session id follows the salt too.
  auto a = rec::ClientKeys::derive("k", "s1");
  auto b = rec::ClientKeys::derive("k", "s2");
  EXPECT_EQ(a.client_id, b.client_id);
  EXPECT_NE(a.client_session_id, b.client_session_id);
  EXPECT_EQ(a.client_session_id, rec::sha256_base62("ks1"));
}

TEST(ClientKeys, FreshKeysAreAlphanumericAndNeverRendered) {
  const std::string key = rec::make_client_id_private_key();
  const std::string salt = rec::make_client_session_id_salt();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(salt.size(), 16u);
  for (char c : key + salt) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_NE(key, rec::make_client_id_private_key());

  auto keys = rec::ClientKeys::derive(key, salt);
  const std::string text = shared_lib::utils::debug::to_debug(keys);
  EXPECT_EQ(text.find(key), std::string::npos);
  EXPECT_NE(text.find("<redacted>"), std::string::npos);
}
