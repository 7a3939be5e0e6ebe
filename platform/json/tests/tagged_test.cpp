// Tagged unions: internal, adjacent and external tagging, and tags read straight from text.
#include <string>

#include <gtest/gtest.h>

#include "platform/json/testing.hpp"
#include "sample_records.hpp"

namespace pj = platform::json;
using namespace sample;

using platform::json::testing::content_outcome;
using platform::json::testing::text_outcome;
using platform::json::testing::value_outcome;

TEST(InternallyTagged, Writes) {
  // A unit variant is written as an object holding nothing but the tag.
  EXPECT_EQ(pj::to_text(Crop{Crop::Fit{}}), R"({"type":"fit"})");
  EXPECT_EQ(pj::to_text(Crop{Size{1, 2}}), R"({"type":"size","width":1,"height":2})");
  // Whole floats keep a fraction, so x is written as 1.0 and not as 1.
  EXPECT_EQ(pj::to_text(Crop{Crop::Move{1, 0.5f}}), R"({"type":"move","x":1.0,"y":0.5})");
  // The payload's own "type" entry merges with the tag.
  EXPECT_EQ(pj::to_text(Crop{Banner{"b", 3}}), R"({"type":"banner","id":"b","width":3})");
  // The text writer puts the tag first and then the fields in described order. A dumped value has
  // its keys sorted, so "type" lands between "height" and "width" here.
  EXPECT_EQ(pj::to_value(Crop{Size{1, 2}}).dump(), R"({"height":2,"type":"size","width":1})");
  EXPECT_EQ(pj::to_value(Crop{Crop::Fit{}}).dump(), R"({"type":"fit"})");
}

TEST(InternallyTagged, Reads) {
  // The tag comes last, so the reader has to hold x and y back until it knows which variant they
  // belong to.
  auto move = pj::from_text<Crop>(R"({"x":1,"y":2,"type":"move"})");
  ASSERT_TRUE(move) << move.error().message();
  EXPECT_EQ(*move, (Crop{Crop::Move{1, 2}}));
  // In the array form the tag is the first element and the fields follow in described order.
  EXPECT_EQ(*pj::from_text<Crop>(R"(["move",1,2])"), (Crop{Crop::Move{1, 2}}));
  EXPECT_EQ(*pj::from_text<Crop>(R"({"type":"size","height":2,"width":1})"), (Crop{Size{1, 2}}));
  EXPECT_EQ(*pj::from_text<Crop>(R"(["size",1,2])"), (Crop{Size{1, 2}}));
  EXPECT_EQ(*pj::from_text<Crop>(R"({"type":"banner","id":"b","width":3})"), (Crop{Banner{"b", 3}}));

  struct Case {
    std::string text;
    std::string content;
  };
  // The names appear in the order of Crop's description, so adding or moving a variant changes
  // this text.
  const std::string all = "expected one of `fit`, `size`, `move`, `banner`, `inset`";
  // A unit variant ignores extra object entries but not extra array elements. Lengths count what
  // follows the tag: ["move",1] has length 1, and ["move",1,2,3] has length 3 against 2 expected.
  // An integer tag is an index, so 5 is out of range for five variants, whereas -1 is rejected as
  // the wrong type. A second tag is a duplicate even when both agree.
  const Case cases[] = {
      {R"({"type":"fit","junk":[1,{"a":2}]})", "ok"},
      {R"(["fit"])", "ok"},
      {R"(["fit",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"move","x":1,"y":2,"type":"move"})", "duplicate field `type`"},
      {R"({"x":1,"y":2})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":"Move","x":1,"y":2})", "unknown variant `Move`, " + all},
      {R"({"type":0})", "ok"},
      {R"({"type":2,"x":1,"y":2})", "ok"},
      {R"([2,1,2])", "ok"},
      {R"({"type":5})", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":0.0})", "invalid type: floating point `0.0`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"type":["fit"]})", "invalid type: sequence, expected variant identifier"},
      {R"(["move",1])", "invalid length 1, expected struct variant Crop::Move with 2 elements"},
      {R"(["move",1,2,3])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["size",1])", "invalid length 1, expected struct Size with 2 elements"},
      {R"({"type":"move","x":1})", "missing field `y`"},
      {R"({"type":"move","x":1,"x":2,"y":1})", "duplicate field `x`"},
      {R"({"type":"move","x":"1","y":1})", "invalid type: string \"1\", expected f32"},
      {R"({"type":"size","width":1})", "missing field `height`"},
      {R"({"type":"banner","type":"banner","id":"b","width":3})", "duplicate field `type`"},
      {R"("fit")", "invalid type: string \"fit\", expected internally tagged enum Crop"},
      {"7", "invalid type: integer `7`, expected internally tagged enum Crop"},
  };
  // The input is streamed into the message because the loop shares one line of code, which alone
  // would not tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(content_outcome<Crop>(c.text), c.content) << c.text;
  // From a value the tag must be a string.
  EXPECT_EQ(value_outcome<Crop>(R"({"type":0})"), "invalid type: integer `0`, expected variant identifier");
  // The array form follows the same rule as the object form: an index that content accepts is
  // refused here.
  EXPECT_EQ(value_outcome<Crop>(R"([0])"), "invalid type: integer `0`, expected variant identifier");
  // Key order does not matter for a value either; the tag sits between the two fields.
  EXPECT_EQ(value_outcome<Crop>(R"({"y":2,"type":"move","x":1})"), "ok");
  // ... and the rest is read as content.
  EXPECT_EQ(value_outcome<Crop>(R"(["move",1,2,3])"), "invalid length 3, expected 2 elements in sequence");
}

// Reading straight from text differs from reading content in two ways: errors met while looking
// for the tag carry a line and column, and the tag must be a string. So {"type":5} is an invalid
// type here, but an invalid index in the test above.
TEST(InternallyTagged, TagReadFromTextCarriesPosition) {
  const std::string all = "expected one of `fit`, `size`, `move`, `banner`, `inset`";
  struct Case {
    std::string text;
    std::string expected;
  };
  // The column is that of the last character consumed. In {"type":"bogus"} the tag fills columns 9
  // to 15, so an unknown variant is reported at 15, its closing quote. A sequence is refused
  // before its bracket is consumed, hence column 8, the colon. Columns restart after a newline.
  // Syntax errors inside entries that precede the tag are still reported with their position, as
  // in {"a":[1,], ...}, where column 9 is the closing bracket.
  const Case cases[] = {
      {R"({"type":"bogus"})", "unknown variant `bogus`, " + all + " at line 1 column 15"},
      {R"({"x":1})", "missing field `type` at line 1 column 7"},
      {R"({"type":"fit","type":"fit"})", "duplicate field `type` at line 1 column 20"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Crop at line 1 column 1"},
      {" \"s\" ", "invalid type: string \"s\", expected internally tagged enum Crop at line 1 column 4"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"type":[1]})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {"{\n\"type\": 5}", "invalid type: integer `5`, expected variant identifier at line 2 column 9"},
      // The rest is read from the held-back content: no position.
      {R"({"type":"move","x":1})", "missing field `y`"},
      {R"(["move",1])", "invalid length 1, expected struct variant Crop::Move with 2 elements"},
      {R"({"type":"fit"} x)", "trailing characters at line 1 column 16"},
      {"{\"type\":\"fit\"} \n", "ok"},
      {R"({"type":"fit")", "EOF while parsing an object at line 1 column 13"},
      {R"({"a":[1,}, "type":"fit"})", "expected value at line 1 column 9"},
      {R"({"a":[1,], "type":"fit"})", "trailing comma at line 1 column 9"},
      {R"({"y":2,"x":1,"type":"move"})", "ok"},
  };
  // Each expected text includes the position where there is one, so a change in how far the reader
  // consumes input shows up here.
  for (const auto& c : cases) EXPECT_EQ(text_outcome<Crop>(c.text), c.expected) << c.text;
}

TEST(AdjacentlyTagged, WritesAndReads) {
  EXPECT_EQ(pj::to_text(Message{Size{1, 2}}), R"({"type":"size","data":{"width":1,"height":2}})");
  // No "data" key is written for a unit, not even a null one.
  EXPECT_EQ(pj::to_text(Message{Message::Ping{}}), R"({"type":"ping"})");
  // Sorted keys put "data" before "type" in the dumped value, so a reader has to cope with a
  // payload that arrives before its tag.
  EXPECT_EQ(pj::to_value(Message{Single{"n"}}).dump(), R"({"data":{"name":"n"},"type":"single"})");

  const std::string all = "expected one of `size`, `single`, `ping`";
  struct Case {
    std::string text;
    std::string expected;
  };
  // Unknown keys are ignored and "data" may come first. Duplicates are reported before the payload
  // is interpreted: with "data" given twice, the 1 is not rejected for failing to be a Size. Array
  // lengths count the tag here, unlike internal tagging: ["size"] has length 1 and a third element
  // makes 3 against 2 expected.
  const Case cases[] = {
      {R"({"type":"size","data":{"width":1,"height":2}})", "ok"},
      {R"({"data":{"width":1,"height":2},"type":"size"})", "ok"},
      {R"({"x":1,"data":{"width":1,"height":2},"y":[],"type":"size","z":null})", "ok"},
      {R"({"type":1,"data":{"name":"n"}})", "ok"},
      {R"({"type":"ping"})", "ok"},
      {R"(["size",{"width":1,"height":2}])", "ok"},
      {R"({"type":"size"})", "missing field `data`"},
      {R"({"data":{"width":1,"height":2}})", "missing field `type`"},
      {"{}", "missing field `type`"},
      {R"({"type":"size","data":{"width":1,"height":2},"type":"size"})", "duplicate field `type`"},
      {R"({"type":"size","data":{"width":1,"height":2},"data":1})", "duplicate field `data`"},
      {R"({"data":1,"data":2,"type":"size"})", "duplicate field `data`"},
      {R"({"type":"pong","data":1})", "unknown variant `pong`, " + all},
      {R"({"type":3,"data":1})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"type":"size","data":{"width":1}})", "missing field `height`"},
      {R"({"data":{"width":1},"type":"size"})", "missing field `height`"},
      {"[]", "invalid length 0, expected adjacently tagged enum Message"},
      {R"(["size"])", "invalid length 1, expected adjacently tagged enum Message"},
      {R"(["size",{"width":1,"height":2},3])", "invalid length 3, expected 2 elements in sequence"},
      {"5", "invalid type: integer `5`, expected adjacently tagged enum Message"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_outcome<Message>(c.text), c.expected) << c.text;
  // The table checks only that reading succeeds; this also checks that a payload held back until
  // the tag arrives ends up in the right alternative.
  auto m = pj::from_text<Message>(R"({"data":{"name":"n"},"type":"single"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Message{Single{"n"}}));
  // The same input is accepted as content, where 1 is an index; a value needs the tag's name.
  EXPECT_EQ(value_outcome<Message>(R"({"type":1,"data":{"name":"n"}})"),
            "invalid type: integer `1`, expected variant identifier");
  // The length is the same as for content, but the wording after the comma differs, so this row
  // cannot share the table.
  EXPECT_EQ(value_outcome<Message>(R"(["size",{"width":1,"height":2},3])"),
            "invalid length 3, expected fewer elements in array");
}

TEST(ExternallyTagged, WritesAndReads) {
  // A unit is just its name; no object is built around it.
  EXPECT_EQ(pj::to_text(Capture{Capture::Screen{}}), R"("screen")");
  EXPECT_EQ(pj::to_text(Capture{std::string("x")}), R"({"unknown":"x"})");
  EXPECT_EQ(pj::to_value(Capture{Size{1, 2}}).dump(), R"({"sized":{"height":2,"width":1}})");
  // Two expected results per input, because content and value can differ. In this table they do so
  // in one row: {"screen":{}} is accepted as content but refused as a value, where a unit's
  // payload must be null.
  struct Case {
    std::string text;
    std::string content;
    std::string value;
  };
  // A bare string stands for a variant without payload, so "unknown" names a real variant and
  // still fails, while "bogus" fails as an unknown name. An object needs a single key, which {}
  // lacks. The struct variant takes its fields as an object or as an array in described order, so
  // [1,2] is width 1 and height 2.
  const Case cases[] = {
      {R"("screen")", "ok", "ok"},
      {R"({"screen":null})", "ok", "ok"},
      {R"({"screen":{}})", "ok", "invalid type: map, expected unit"},
      {R"({"unknown":"x"})", "ok", "ok"},
      {R"("unknown")", "invalid type: unit variant, expected newtype variant",
       "invalid type: unit variant, expected newtype variant"},
      {R"({"sized":{"width":1,"height":2}})", "ok", "ok"},
      {R"({"sized":[1,2]})", "ok", "ok"},
      {R"({"sized":5})", "invalid type: integer `5`, expected struct variant",
       "invalid type: integer `5`, expected struct variant"},
      {R"({"sized":[1]})", "invalid length 1, expected struct variant Capture::Sized with 2 elements",
       "invalid length 1, expected struct variant Capture::Sized with 2 elements"},
      {"{}", "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map", "invalid type: integer `5`, expected string or map"},
      {R"("bogus")", "unknown variant `bogus`, expected one of `screen`, `unknown`, `sized`",
       "unknown variant `bogus`, expected one of `screen`, `unknown`, `sized`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_outcome<Capture>(c.text), c.content) << c.text;
    EXPECT_EQ(value_outcome<Capture>(c.text), c.value) << c.text;
  }
}

TEST(VersionTagged, BareVariantUnion) {
  // The ids key is left out and the tag comes last; both are allowed.
  auto v = pj::from_text<Versioned>(R"({"shade":"dark","version":"V1"})");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(std::get<SettingsV1>(*v).shade, Shade::Dark);
  // With one variant the message says "expected `V1`" without "one of". The tag's closing quote is
  // at column 15.
  EXPECT_EQ(text_outcome<Versioned>(R"({"version":"V2","shade":"dark"})"),
            "unknown variant `V2`, expected `V1` at line 1 column 15");
  EXPECT_EQ(value_outcome<Versioned>(R"({"version":"V2","shade":"dark"})"), "unknown variant `V2`, expected `V1`");
  // The tag alone is not enough: shade has no default.
  EXPECT_EQ(value_outcome<Versioned>(R"({"version":"V1"})"), "missing field `shade`");
  // Array form of the whole union: the tag, then shade, then ids, as described for SettingsV1.
  auto ids = pj::from_value<Versioned>(*pj::Value::parse(R"(["V1","light",["a","a","b"]])"));
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(std::get<SettingsV1>(*ids).ids, (std::set<std::string>{"a", "b"}));
  // The tag is not counted: three elements follow it, but the record has two fields.
  EXPECT_EQ(value_outcome<Versioned>(R"(["V1","light",[],1])"), "invalid length 3, expected 2 elements in sequence");
  // The message names the union as its description does, not as the std::variant it is.
  EXPECT_EQ(value_outcome<Versioned>("5"), "invalid type: integer `5`, expected internally tagged enum Versioned");
}
