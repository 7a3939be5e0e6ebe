// Reply bodies, the controller reply and the client keys.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "Quorvinta/records/replies.hpp"
#include "shared_lib/studio/graph.hpp"
#include "shared_lib/studio/studio_state.hpp"
#include "platform/json/json.hpp"
#include "shared_lib/utils/debug.hpp"

namespace pj = platform::json;
namespace rec = Quorvinta::records;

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

  auto keys = rec::derive_client_keys("abc", "");
  EXPECT_EQ(keys.client_id, "SnEufWLToa0iU7u41iNaKM6L");
  EXPECT_EQ(keys.client_session_id, keys.client_id);  // empty salt: the same text

  // The client id follows the private key; the session id follows the salt too.
  auto a = rec::derive_client_keys("k", "s1");
  auto b = rec::derive_client_keys("k", "s2");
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

  auto keys = rec::derive_client_keys(key, salt);
  const std::string text = shared_lib::utils::debug::to_debug(keys);
  EXPECT_EQ(text.find(key), std::string::npos);
  EXPECT_NE(text.find("<redacted>"), std::string::npos);
}

// The scene map holds every scene source, static and derived, under its id, and nothing else;
// the settings reply is the settings' own text.
TEST(StudioReplies, SceneMapAndSettings) {
  using namespace shared_lib::studio;
  StudioState studio = StudioState::new_default();
  const std::string& scene_id = studio.settings.active_scene_id;
  const Source* scene = studio.graph.get_source(scene_id);
  ASSERT_NE(scene, nullptr);
  Source derived = *scene;
  derived.set_name("Derived");
  studio.graph.dynamic_sources.insert_or_assign(std::string(scene_id), derived);

  auto map = pj::Value::parse(rec::scene_map_reply(studio.graph));
  ASSERT_TRUE(map) << map.error().message();
  std::size_t scenes = 0;
  for (const auto* sources : {&studio.graph.sources, &studio.graph.dynamic_sources}) {
    for (const auto& [id, source] : *sources) scenes += source.is<SceneSource>() ? 1 : 0;
  }
  EXPECT_EQ(map->dump(), pj::Value::parse("{\"" + scene_id + "\":" + pj::to_text(derived) + "}")->dump());
  EXPECT_EQ(scenes, 2u);  // one id, two maps: the derived one wins

  EXPECT_EQ(rec::studio_settings_reply(studio.settings), pj::to_text(studio.settings));
  EXPECT_TRUE(rec::studio_settings_reply(studio.settings).starts_with("{\"activeSceneId\":"));
}
