// The controller's request, its broadcast and its hand-written settings file.
#include <gtest/gtest.h>

#include <string>

#include "Quorvinta/records/controller.hpp"
#include "Quorvinta/records/stores.hpp"
#include "platform/json/json.hpp"
#include "platform/json/testing.hpp"
#include "shared_lib/utils/debug.hpp"

namespace pj = platform::json;
namespace rec = Quorvinta::records;

namespace {
struct Case {
  std::string json;
  std::string expected;  // "ok" or the error's beginning
};

// T cannot be deduced from the cases, so callers name it. Matching is by prefix: a row need not
// spell out the rest of an error, but an empty expectation would accept anything.
template <class T>
void check_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const std::string got = pj::testing::text_outcome<T>(c.json);
    EXPECT_TRUE(got.starts_with(c.expected)) << c.json << " -> " << got;
  }
}
}  // namespace

TEST(ControllerRequest, ReadsObjectsAndPairsWithOptionalParams) {
  // Params may be left out of an object but not out of the array form, where ["get_app_state"] is
  // one element short. A second object after the first is refused, so one text carries one
  // request.
  check_table<rec::ControllerRequest>({
      {R"({"action":"select_scene","params":{"scene_id":"s1"}})", "ok"},
      {R"({"action":"get_app_state","extra":1})", "ok"},
      {R"(["toggle_node",{"node_id":"n"}])", "ok"},
      {R"(["get_app_state"])", "invalid length 1"},
      {R"({})", "missing field `action`"},
      {R"({"action":1})", "invalid type: integer `1`"},
      {R"({"action":"a","action":"b"})", "duplicate field `action`"},
      {R"({"action":"a"} {"action":"b"})", "trailing characters"},
  });
  // An absent params key and an explicit null both leave params empty, so code handling the
  // request cannot tell them apart.
  auto absent = pj::from_text<rec::ControllerRequest>(R"({"action":"x"})");
  auto null = pj::from_text<rec::ControllerRequest>(R"({"action":"x","params":null})");
  ASSERT_TRUE(absent);
  ASSERT_TRUE(null);
  EXPECT_FALSE(absent->params);
  EXPECT_FALSE(null->params);
}

TEST(ControllerRequest, DeepNestingIsRefusedWithinTheControllerLimits) {
  // The 10000 opening brackets are matched by as many closing ones, so the text is well formed and
  // its depth is what stands out.
  std::string deep = R"({"action":"x","params":)" + std::string(10000, '[') +
                     std::string(10000, ']') + "}";
  auto read = pj::from_text<rec::ControllerRequest>(deep, rec::kControllerTextLimits);
  ASSERT_FALSE(read);
  std::string big(rec::kControllerTextLimits.max_size + 1, ' ');
  EXPECT_FALSE(pj::from_text<rec::ControllerRequest>(big, rec::kControllerTextLimits));
}

TEST(StateUpdateMessage, BothKeysRequiredAndDataWrittenWithSortedKeys) {
  // Here null counts as data given, and only a missing key is an error, unlike the optional params
  // of a request.
  check_table<rec::StateUpdateMessage>({
      {R"({"type_":"scene","data":null})", "ok"},
      {R"(["scene",{"a":1}])", "ok"},
      {R"({"type_":"scene"})", "missing field `data`"},
      {R"({"type_":1,"data":null})", "invalid type: integer `1`"},
      {R"({"type_":"a","data":1,"data":2})", "duplicate field `data`"},
      {R"({"type_":"a","data":1} x)", "trailing characters"},
  });
  // Keys are out of order at both levels, z before a and y before b, so the expected text shows
  // that sorting reaches nested objects while arrays keep their order.
  auto data = pj::Value::parse(R"({"z":{"y":1,"b":2},"a":[3]})");
  ASSERT_TRUE(data);
  EXPECT_EQ(rec::serialize(rec::StateUpdateMessage{"frontend_state_update", *data}),
            R"({"type_":"frontend_state_update","data":{"a":[3],"z":{"b":2,"y":1}}})");
}

TEST(ControllerSettings, ReadsTheStoreLayoutAndHidesTheToken) {
  // Follows the path of a settings file: the text becomes a value tree first, and read_stored then
  // makes the record from the tree.
  auto read = [](std::string_view text) {
    auto v = pj::Value::parse(text);
    EXPECT_TRUE(v) << text;
    return rec::read_stored<rec::ControllerSettingsV1>(*v);
  };
  auto tagged = read(R"({"version":"V1","token":"t","allowedOrigins":["http://a"]})");
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->record.token, "t");
  EXPECT_EQ(tagged->record.allowed_origins, std::vector<std::string>{"http://a"});
  // A file without a version key is still read as this record, and a token left out stays empty.
  auto bare = read(R"({"allowedOrigins":[]})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->record.token);
  EXPECT_FALSE(read(R"({"version":"V2"})"));
  EXPECT_FALSE(read(R"({"token":5})"));
  // The token must not appear, while the origin must. The second check matters because an empty
  // rendering would pass the first.
  const std::string shown =
      shared_lib::utils::debug::to_debug(rec::ControllerSettingsV1{"canary-token", {"http://a"}});
  EXPECT_EQ(shown.find("canary-token"), std::string::npos) << shown;
  EXPECT_NE(shown.find("http://a"), std::string::npos) << shown;
}
