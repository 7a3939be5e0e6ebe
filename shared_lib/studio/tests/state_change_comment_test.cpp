// Comment fragments travel inside the comment sources of edit records and of the studio
// document: read by the same rules as the operations.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shared_lib/studio/source.hpp"

namespace shared_lib::studio {
namespace {

namespace pj = platform::json;
using Fragments = std::vector<CommentFragment>;
using source::comment_fragment::Emote;
using source::comment_fragment::Sticker;
using source::comment_fragment::Text;

struct Case {
  std::string json;
  // Being set or not decides what the case expects. An empty list is still a set value: the last
  // row, "[]", must succeed with no fragments.
  std::optional<Fragments> fragments;
  std::string error;
};

Case ok(std::string json, Fragments f) { return {std::move(json), std::move(f), {}}; }
// Leaves the fragments unset, which sends the case to the error branch.
Case fails(std::string json, std::string error) { return {std::move(json), {}, std::move(error)}; }

TEST(CommentFragmentRead, Table) {
  // A fragment may be a map with "type" anywhere in it, or a sequence led by the variant's name or
  // index (0 is text, 2 is sticker). In a map, "animated" may be missing or null and unknown
  // fields are skipped; in a sequence its place must be filled, if only with null. Lengths in
  // messages leave out the tag, so ["sticker","u","a"] counts as 2. One bad element fails the
  // whole list.
  const std::vector<Case> cases = {
      ok(R"([{"type":"emote","url":"u","alt":"a"}])", {Emote{"u", "a", std::nullopt}}),
      ok(R"([{"type":"emote","url":"u","alt":"a","animated":null}])",
         {Emote{"u", "a", std::nullopt}}),
      ok(R"([{"type":"emote","url":"u","alt":"a","animated":false,"id":7}])",
         {Emote{"u", "a", false}}),
      ok(R"([{"url":"u","alt":"a","type":"sticker"},{"url":"u","alt":"a","type":"emote"}])",
         {Sticker{"u", "a", std::nullopt}, Emote{"u", "a", std::nullopt}}),
      fails(R"([{"type":"sticker","url":"u"}])", "missing field `alt`"),
      fails(R"([{"type":"sticker","url":"u","alt":null}])",
            "invalid type: null, expected a string"),
      fails(R"([{"type":"emote"}])", "missing field `url`"),
      fails(R"([["sticker","u","a"]])",
            "invalid length 2, expected struct variant CommentFragment::Sticker with 3 elements"),
      ok(R"([["sticker","u","a",true]])", {Sticker{"u", "a", true}}),
      ok(R"([["emote","u","a",null]])", {Emote{"u", "a", std::nullopt}}),
      fails(R"([["sticker","u","a",true,1]])", "invalid length 4, expected 3 elements in sequence"),
      fails(R"([{"type":"emote","url":"u","alt":"a","animated":null,"animated":true}])",
            "duplicate field `animated`"),
      fails(R"([{"type":"emote","url":"u","alt":"a","animated":1}])",
            "invalid type: integer `1`, expected a boolean"),
      ok(R"([{"type":"text","text":""},[0,"x"],[2,"u","a",null]])",
         {Text{""}, Text{"x"}, Sticker{"u", "a", std::nullopt}}),
      fails(R"([{"type":"text"}])", "missing field `text`"),
      fails(R"([["text"]])",
            "invalid length 0, expected struct variant CommentFragment::Text with 1 element"),
      fails(R"([{"type":"gif"}])",
            "unknown variant `gif`, expected one of `text`, `emote`, `sticker`"),
      fails(R"([{"text":"x"}])", "missing field `type`"),
      fails(R"([{"type":"text","text":"x"},5])",
            "invalid type: integer `5`, expected internally tagged enum CommentFragment"),
      fails(R"({"type":"text","text":"x"})", "invalid type: map, expected a sequence"),
      ok(R"([])", {}),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto content = pj::Content::parse(c.json);
    // Every row is well-formed JSON, so the expected errors come from reading the fragments and
    // not from parsing the text.
    ASSERT_TRUE(content);
    auto r = pj::from_content<Fragments>(content->root());
    if (c.fragments) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.fragments);
    } else {
      ASSERT_FALSE(r);
      // The full message is compared, so a change in wording breaks the row.
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// The argument of the command that sets the active comment is a value tree: the same rules.
TEST(CommentFragmentRead, FromAValue) {
  auto v = pj::Value::parse(R"([{"type":"emote","url":"u","alt":"a"},{"type":"text","text":"t"}])");
  ASSERT_TRUE(v);
  auto r = pj::from_value<Fragments>(*v);
  ASSERT_TRUE(r) << r.error().message();
  // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
  // inside the braces.
  EXPECT_EQ(*r, (Fragments{Emote{"u", "a", std::nullopt}, Text{"t"}}));
  // The same input as a failing row in the table, and it must give the same message through the
  // value tree.
  auto bad = pj::Value::parse(R"([{"type":"sticker","url":"u"}])");
  ASSERT_TRUE(bad);
  auto e = pj::from_value<Fragments>(*bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "missing field `alt`");
}

}  // namespace
}  // namespace shared_lib::studio
