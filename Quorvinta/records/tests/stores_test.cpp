// Stored settings: the tagged and bare forms, the theme mode in both flavours, and the rule
// that a record of an unknown version is never read as V1.
#include <gtest/gtest.h>

#include <string>

#include "Quorvinta/records/stores.hpp"
#include "platform/json/json.hpp"
#include "platform/json/testing.hpp"
#include "shared_lib/utils/debug.hpp"

namespace pj = platform::json;
namespace rec = Quorvinta::records;
using rec::StoredForm;
using rec::StoreReadFailure;

namespace {

template <class V1>
auto stored(std::string_view text) {
  auto v = pj::Value::parse(text);
  EXPECT_TRUE(v) << text;
  return rec::read_stored<V1>(*v);
}

// "tagged", "bare", "unknown version: <error>" or "unreadable: <error>".
template <class V1>
std::string stored_outcome(std::string_view text) {
  auto r = stored<V1>(text);
  if (r) return r->form == StoredForm::Tagged ? "tagged" : "bare";
  return std::string(r.error().kind == StoreReadFailure::UnknownVersion ? "unknown version: "
                                                                          : "unreadable: ") +
         r.error().error.message();
}

}  // namespace

TEST(VersionedStores, TaggedUnionsReadLikeAnyInternallyTaggedEnum) {
  using platform::json::testing::value_outcome;
  struct Case {
    std::string json;
    std::string expected;
  };
  const Case app[] = {
      {R"({"version":"V1","themeMode":"dark"})", "ok"},
      {R"({"themeMode":"dark","version":"V1"})", "ok"},
      {R"(["V1","light"])", "ok"},
      {R"({"version":"V2","themeMode":"dark"})", "unknown variant `V2`, expected `V1`"},
      {R"({"version":1,"themeMode":"dark"})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"themeMode":"dark"})", "missing field `version`"},
      {R"({"version":"V1"})", "missing field `themeMode`"},
      {R"([])", "missing field `version`"},
      {R"(["V1"])", "invalid length 0, expected struct AppSettingsV1 with 1 element"},
      {R"(["V1","dark","x"])", "invalid length 2, expected 1 element in sequence"},
      {"42", "invalid type: integer `42`, expected internally tagged enum VersionedAppSettings"},
      {R"({"version":"V1","themeMode":"blue"})",
       "unknown variant `blue`, expected one of `light`, `dark`, `system`"},
      // Inside the tagged form the record is buffered content: an empty object counts as unit.
      {R"({"version":"V1","themeMode":{"dark":{}}})", "ok"},
      {R"({"version":"V1","themeMode":{"dark":null}})", "ok"},
      // There a theme may also be its variant's index.
      {R"({"version":"V1","themeMode":0})", "ok"},
      {R"({"version":"V1","themeMode":2})", "ok"},
      {R"({"version":"V1","themeMode":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
  };
  for (const auto& c : app) EXPECT_EQ(value_outcome<rec::VersionedAppSettings>(c.json), c.expected) << c.json;

  const Case audio[] = {
      {R"({"version":"V1"})", "missing field `monitoredSourceIds`"},
      {R"({"version":"V1","monitoredSourceIds":"a"})",
       "invalid type: string \"a\", expected a sequence"},
      {R"({"version":"V1","monitoredSourceIds":["a",1]})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : audio)
    EXPECT_EQ(value_outcome<rec::VersionedAudioEngineSettings>(c.json), c.expected) << c.json;

  auto ids = platform::json::testing::read_value<rec::VersionedAudioEngineSettings>(
      R"(["V1",["a","a","b"]])");
  ASSERT_TRUE(ids);
  EXPECT_EQ(std::get<0>(*ids).monitored_source_ids, (std::unordered_set<std::string>{"a", "b"}));

  // The bare record is read as a value: there an empty object is not unit.
  EXPECT_EQ(value_outcome<rec::AppSettingsV1>(R"({"themeMode":{"dark":{}}})"),
            "invalid type: map, expected unit");
  EXPECT_EQ(value_outcome<rec::AppSettingsV1>(R"({"themeMode":{"dark":null}})"), "ok");
  // Nor is an index a theme there.
  EXPECT_EQ(value_outcome<rec::AppSettingsV1>(R"({"themeMode":0})"),
            "invalid type: integer `0`, expected string or map");
}

TEST(VersionedStores, UnknownVersionIsReportedAndNeverReadAsV1) {
  const std::pair<std::string, std::string> app[] = {
      {R"({"version":"V1","themeMode":"light"})", "tagged"},
      {R"({"themeMode":"light"})", "bare"},
      {R"(["light"])", "bare"},
      {R"(["V1","light"])", "tagged"},
      {R"({"version":"V2","themeMode":"system"})",
       "unknown version: unknown variant `V2`, expected `V1`"},
      {R"({"version":2,"themeMode":"system"})",
       "unknown version: invalid type: integer `2`, expected variant identifier"},
      {R"(["V2","system"])", "unknown version: unknown variant `V2`, expected `V1`"},
      {R"({"version":"V1","themeMode":"blue"})",
       "unreadable: unknown variant `blue`, expected one of `light`, `dark`, `system`"},
      {R"({"themeMode":"blue"})",
       "unreadable: unknown variant `blue`, expected one of `light`, `dark`, `system`"},
      {"42", "unreadable: invalid type: integer `42`, expected internally tagged enum "
             "VersionedAppSettings"},
  };
  for (const auto& [json, expected] : app) EXPECT_EQ(stored_outcome<rec::AppSettingsV1>(json), expected) << json;

  // A session of a newer layout keeps its secrets out of the V1 fields.
  EXPECT_EQ(stored_outcome<rec::SessionV1>(R"(["V2","k",null])"),
            "unknown version: unknown variant `V2`, expected `V1`");
  EXPECT_EQ(stored_outcome<rec::SessionV1>(R"(["k",null])"), "bare");

  auto bare = stored<rec::AppSettingsV1>(R"({"themeMode":"light"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->record.theme_mode, rec::ThemeMode::Light);
  ASSERT_TRUE(bare->tagged_error);
  EXPECT_EQ(bare->tagged_error->message(), "missing field `version`");

  auto signed_out = stored<rec::SessionV1>(R"({"version":"V1","clientIdPrivateKey":"k","authToken":null})");
  ASSERT_TRUE(signed_out);
  EXPECT_EQ(signed_out->record.auth_token, std::nullopt);
}

TEST(VersionedStores, WrittenFormsSortTheirKeys) {
  EXPECT_EQ(rec::to_stored_value(rec::AppSettingsV1{}).dump(), R"({"themeMode":"dark","version":"V1"})");
  EXPECT_EQ(rec::to_stored_value(rec::AudioEngineSettingsV1{}).dump(),
            R"({"monitoredSourceIds":[],"version":"V1"})");
  EXPECT_EQ(rec::to_stored_value(rec::SessionV1{"k", std::nullopt}).dump(),
            R"({"clientIdPrivateKey":"k","version":"V1"})");
  EXPECT_EQ(rec::to_stored_value(rec::SessionV1{"k", std::string("t")}).dump(),
            R"({"authToken":"t","clientIdPrivateKey":"k","version":"V1"})");
  // What is written reads back through the tagged road.
  auto back = rec::read_stored<rec::SessionV1>(rec::to_stored_value(rec::SessionV1{"k", "t"}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->form, StoredForm::Tagged);
  EXPECT_EQ(back->record, (rec::SessionV1{"k", "t"}));
}

TEST(VersionedStores, ThemeModeNamesAndSecretsInDiagnostics) {
  using platform::json::testing::value_outcome;
  EXPECT_EQ(value_outcome<rec::ThemeMode>(R"("system")"), "ok");
  EXPECT_EQ(value_outcome<rec::ThemeMode>(R"("Dark")"),
            "unknown variant `Dark`, expected one of `light`, `dark`, `system`");
  EXPECT_EQ(value_outcome<rec::ThemeMode>(R"("")"),
            "unknown variant ``, expected one of `light`, `dark`, `system`");
  EXPECT_EQ(pj::to_text(rec::ThemeMode::Light), R"("light")");

  const std::string text =
      shared_lib::utils::debug::to_debug(rec::SessionV1{"private-key", std::string("token")});
  EXPECT_EQ(text.find("private-key"), std::string::npos);
  EXPECT_EQ(text.find("token\""), std::string::npos);
  EXPECT_EQ(text, "SessionV1 { client_id_private_key: <redacted>, auth_token: Some(<redacted>) }");
}
