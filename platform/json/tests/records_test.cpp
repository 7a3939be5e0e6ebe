// The generic record reader and writers on synthetic descriptions.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/testing.hpp"
#include "sample_records.hpp"

namespace pj = platform::json;
using namespace sample;

namespace {

// A valid Tile object with its keys in declaration order; `extra` is inserted after "{".
std::string tile_object(const std::string& extra = "", const std::string& replace_key = "",
                        const std::string& replace_value = "") {
  // Just the fields a Tile cannot do without; `videoUrl`, `size`, `muted` and `duration` are
  // optional or defaulted and left to `extra`. The floats are written as integers, which the float
  // fields accept.
  std::vector<std::pair<std::string, std::string>> entries = {
      {"id", "\"a\""},     {"sortOrder", "1"},     {"alpha", "1"},
      {"volume", "2"},     {"active", "true"},     {"shade", "\"light\""},
      {"tags", "[]"},      {"color", "[1,0.5,0,1]"},
  };
  std::string s = "{" + extra;
  // With `extra` in front, even the first entry needs a comma: `"muted":null` gives
  // `{"muted":null,"id":"a",...`. So `extra` must be a list of entries without a comma at its end.
  bool first = extra.empty();
  for (auto& [k, v] : entries) {
    if (k == replace_key) {
      // A key given without a value is dropped, which is how the missing-field case for `id` is
      // made.
      if (replace_value.empty()) continue;
      v = replace_value;
    }
    if (!first) s += ",";
    first = false;
    s += "\"" + k + "\":" + v;
  }
  return s + "}";
}

using platform::json::testing::text_outcome;
using platform::json::testing::value_outcome;

using UvPair = std::pair<float, float>;

// Leaves `video_url` and `size` unset so that the writer tests show what becomes of each. 0.1f and
// 29.97 have no exact binary form, which makes the chosen number of digits visible, and 1200
// differs from the default duration of 500.
Tile sample_tile() {
  Tile t;
  t.id = "a";
  t.sort_order = 3;
  t.alpha = 0.1f;
  t.volume = 29.97;
  t.active = true;
  t.shade = Shade::Dark;
  t.tags = {"x", "y"};
  t.color = {1.0f, 0.5f, 0.0f, 1.0f};
  t.duration = 1200;
  return t;
}

}  // namespace

TEST(RecordWriter, WritesTextInDeclarationOrder) {
  Tile t = sample_tile();
  // The two unset optionals differ: `size` is written as null, `videoUrl` is left out. The float
  // 0.1f is printed as 0.1, by its own precision and not that of a double, and whole floats keep
  // their `.0`.
  EXPECT_EQ(pj::to_text(t),
            R"({"id":"a","sortOrder":3,"alpha":0.1,"volume":29.97,"active":true,"shade":"dark",)"
            R"("size":null,"tags":["x","y"],"color":[1.0,0.5,0.0,1.0],"muted":false,"duration":1200})");
  t.video_url = "http://v";
  t.size = Size{640, 480};
  t.alpha = std::nanf("");
  EXPECT_EQ(pj::to_text(t),
            R"({"id":"a","videoUrl":"http://v","sortOrder":3,"alpha":null,"volume":29.97,)"
            R"("active":true,"shade":"dark","size":{"width":640,"height":480},"tags":["x","y"],)"
            R"("color":[1.0,0.5,0.0,1.0],"muted":false,"duration":1200})");
}

TEST(RecordWriter, WritesValueWithSortedKeysAndWidenedFloats) {
  Tile t = sample_tile();
  // A value holds the float widened to double, so 0.1f prints as 0.10000000149011612 here and as
  // 0.1 in text. Keys are in byte order, so `active` leads and the order of declaration is lost.
  EXPECT_EQ(pj::to_value(t).dump(),
            R"({"active":true,"alpha":0.10000000149011612,"color":[1.0,0.5,0.0,1.0],)"
            R"("duration":1200,"id":"a","muted":false,"shade":"dark","size":null,"sortOrder":3,)"
            R"("tags":["x","y"],"volume":29.97})");
}

TEST(RecordWriter, ConstantEntryWrittenFirst) {
  // `type` is no member of Banner: the description supplies it. Text puts it before the fields,
  // while a value tree sorts it between `id` and `width`.
  EXPECT_EQ(pj::to_text(Banner{"b", 3}), R"({"type":"banner","id":"b","width":3})");
  EXPECT_EQ(pj::to_value(Banner{"b", 3}).dump(), R"({"id":"b","type":"banner","width":3})");
  // Read back, the constant entry is an unknown key.
  EXPECT_EQ(*pj::from_text<Banner>(R"({"type":"banner","id":"b","width":3})"), (Banner{"b", 3}));
}

TEST(RecordReader, RoundTripsThroughBothForms) {
  Tile t = sample_tile();
  t.size = Size{1, 2};
  t.video_url = "u";
  auto text = pj::from_text<Tile>(pj::to_text(t));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, t);
  // Widening a float to double is exact, so narrowing it back gives the same 0.1f and plain
  // equality holds.
  auto value = pj::from_value<Tile>(pj::to_value(t));
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(*value, t);
}

TEST(RecordReader, ObjectFormRules) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // `invalid type` means the wrong class of JSON value, `invalid value` the right class but
  // outside what the target can hold: -1 is an integer and so a bad value for u32, while 1920.0 is
  // a floating point number and a bad type although it is whole. For f32 the bound is the largest
  // finite float, 3.4028234663852886e38; 1e39 is refused instead of turning into infinity. With
  // `id` and `volume` present the first missing field is `sortOrder`, since the optional
  // `videoUrl` declared before it may be absent.
  const Case cases[] = {
      {tile_object(), "ok"},
      {R"({"color":[1,0.5,0,1],"tags":[],"shade":"light","active":true,"volume":2,"alpha":1,"sortOrder":1,"id":"a"})",
       "ok"},
      // Unknown keys are skipped whatever their value.
      {tile_object(R"("extra":{"deep":[1,{"x":null}]})"), "ok"},
      {tile_object(R"("extra":[1,2])"), "ok"},
      {tile_object(R"("extra":null)"), "ok"},
      // A key differing only in case is unknown; the real one is then missing.
      {tile_object(R"("Id":"a")", "id"), "missing field `id`"},
      // Duplicates: also after null, also for an optional field, also with equal values.
      {tile_object(R"("videoUrl":null,"videoUrl":"x")"), "duplicate field `videoUrl`"},
      {tile_object(R"("id":"a")"), "duplicate field `id`"},
      // Missing fields are reported in declaration order, after every present field was read.
      {R"({"alpha":1})", "missing field `id`"},
      {R"({"id":"a","volume":1})", "missing field `sortOrder`"},
      {R"({"sortOrder":"x"})", "invalid type: string \"x\", expected u32"},
      // u32 bounds and integer classes.
      {tile_object("", "sortOrder", "4294967295"), "ok"},
      {tile_object("", "sortOrder", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {tile_object("", "sortOrder", "-1"), "invalid value: integer `-1`, expected u32"},
      {tile_object("", "sortOrder", "1920.0"), "invalid type: floating point `1920.0`, expected u32"},
      {tile_object("", "sortOrder", "1e3"), "invalid type: floating point `1000.0`, expected u32"},
      {tile_object("", "sortOrder", "-0"), "invalid type: floating point `-0.0`, expected u32"},
      {tile_object("", "sortOrder", "true"), "invalid type: boolean `true`, expected u32"},
      {tile_object("", "sortOrder", "null"), "invalid type: null, expected u32"},
      {tile_object("", "sortOrder", "[]"), "invalid type: sequence, expected u32"},
      // Floats.
      {tile_object("", "alpha", "\"10\""), "invalid type: string \"10\", expected f32"},
      {tile_object("", "alpha", "1e39"), "invalid value: floating point `1e39`, expected f32"},
      {tile_object("", "alpha", "-1e39"), "invalid value: floating point `-1e39`, expected f32"},
      {tile_object("", "alpha", "3.4028234663852886e38"), "ok"},
      {tile_object("", "alpha", "18446744073709551615"), "ok"},
      {tile_object("", "volume", "null"), "invalid type: null, expected f64"},
      {tile_object("", "volume", "1e308"), "ok"},
      // Booleans and text.
      {tile_object("", "active", "1"), "invalid type: integer `1`, expected a boolean"},
      {tile_object("", "active", "\"true\""), "invalid type: string \"true\", expected a boolean"},
      {tile_object("", "id", "null"), "invalid type: null, expected a string"},
      {tile_object("", "id", "\"tab\\there\\\"\""), "ok"},
      // Fixed-length arrays and lists.
      {tile_object("", "color", "[1,0,0]"), "invalid length 3, expected an array of length 4"},
      {tile_object("", "color", "[1,0,0,1,0]"), "invalid length 5, expected 4 elements in sequence"},
      {tile_object("", "color", R"({"r":1})"), "invalid type: map, expected an array of length 4"},
      {tile_object("", "color", R"([1,"x",0,1])"), "invalid type: string \"x\", expected f32"},
      {tile_object("", "tags", R"("x")"), "invalid type: string \"x\", expected a sequence"},
      {tile_object("", "tags", R"([1])"), "invalid type: integer `1`, expected a string"},
      // Unit enumerations.
      {tile_object("", "shade", R"("Dark")"), "unknown variant `Dark`, expected one of `light`, `dark`, `system`"},
      {tile_object("", "shade", "5"), "invalid type: integer `5`, expected string or map"},
      {tile_object("", "shade", "0"), "invalid type: integer `0`, expected string or map"},
      {tile_object("", "shade", R"({"dark":null})"), "ok"},
      {tile_object("", "shade", R"({"dark":{}})"), "ok"},
      {tile_object("", "shade", R"({"dark":1})"), "invalid type: integer `1`, expected unit"},
      {tile_object("", "shade", R"({"dark":{"a":1}})"), "invalid type: map, expected unit"},
      {tile_object("", "shade", R"({"bogus":1})"), "unknown variant `bogus`, expected one of `light`, `dark`, `system`"},
      {tile_object("", "shade", "{}"), "invalid value: map, expected map with a single key"},
      {tile_object("", "shade", R"({"dark":null,"light":null})"), "invalid value: map, expected map with a single key"},
      // Optional and defaulted fields.
      {tile_object(R"("videoUrl":null,"size":null)"), "ok"},
      {tile_object(R"("size":{"width":1})"), "missing field `height`"},
      {tile_object(R"("muted":null)"), "invalid type: null, expected a boolean"},
      // Shape.
      {R"("x")", "invalid type: string \"x\", expected struct Tile"},
      {"5", "invalid type: integer `5`, expected struct Tile"},
      {"null", "invalid type: null, expected struct Tile"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<Tile>(c.text), c.expected) << c.text;
}

TEST(RecordReader, ReadsValues) {
  auto t = pj::from_text<Tile>(tile_object(R"("videoUrl":null,"muted":true)", "alpha", "10"));
  ASSERT_TRUE(t) << t.error().message();
  // A null given for an optional field reads as no value, the same as leaving the key out.
  EXPECT_FALSE(t->video_url);
  EXPECT_TRUE(t->muted);
  EXPECT_EQ(t->duration, 500u);  // defaulted by its function
  EXPECT_EQ(t->alpha, 10.0f);
  // The text said 10, but the float is written with a fraction, so it keeps its number class when
  // read again.
  EXPECT_EQ(pj::to_text(t->alpha), "10.0");
  EXPECT_EQ(t->color, (std::array<float, 4>{1.0f, 0.5f, 0.0f, 1.0f}));
  // The map form with a null payload picks the same enumerator as the string `"system"` would.
  auto shade = pj::from_text<Tile>(tile_object("", "shade", R"({"system":null})"));
  EXPECT_EQ(shade->shade, Shade::System);
}

TEST(RecordReader, ArrayFormRules) {
  // The array form goes by position, so every field down to `duration` has its place, with null
  // for the unset `video_url` and `size`. That makes 12 elements: `last_progress` is described too
  // but takes none.
  const std::string full = R"(["a",null,1,0.5,2,true,"dark",null,["t"],[1,0,0,1],true,7])";
  auto t = pj::from_text<Tile>(full);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->duration, 7u);
  EXPECT_TRUE(t->muted);
  // Defaulted fields at the end may be left off.
  auto short_form = pj::from_text<Tile>(R"(["a",null,1,0.5,2,true,"dark",null,["t"],[1,0,0,1]])");
  ASSERT_TRUE(short_form) << short_form.error().message();
  // Ten elements were given, so the last two fields, `muted` and `duration`, fall back to their
  // defaults.
  EXPECT_EQ(short_form->duration, 500u);

  // The two readers word a surplus element differently and a shortage alike, hence two columns. In
  // `["a","b","x"]` the third element is `sortOrder`, so its wrong type is met before the end of
  // the array and wins over the length.
  struct Case {
    std::string text;
    std::string content;
    std::string value;
  };
  const Case cases[] = {
      {R"(["a",null,1,0.5,2,true,"dark",null,["t"]])", "invalid length 9, expected struct Tile with 12 elements",
       "invalid length 9, expected struct Tile with 12 elements"},
      {R"(["a",null,1,0.5,2,true,"dark",null,["t"],[1,0,0,1],true,7,0])",
       "invalid length 13, expected 12 elements in sequence", "invalid length 13, expected fewer elements in array"},
      // An optional field needs its element, even as null.
      {R"(["a"])", "invalid length 1, expected struct Tile with 12 elements",
       "invalid length 1, expected struct Tile with 12 elements"},
      // An element's error comes before the length error.
      {R"(["a","b","x"])", "invalid type: string \"x\", expected u32",
       "invalid type: string \"x\", expected u32"},
      {R"([1])", "invalid type: integer `1`, expected a string", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome<Tile>(c.text), c.content) << c.text;
    EXPECT_EQ(value_outcome<Tile>(c.text), c.value) << c.text;
  }
  EXPECT_EQ(text_outcome<Single>("[]"), "invalid length 0, expected struct Single with 1 element");
  EXPECT_EQ(text_outcome<Single>(R"(["a","b"])"), "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(value_outcome<Single>(R"(["a","b"])"), "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(text_outcome<Size>(R"([1,2])"), "ok");
  // A pair is read as a tuple of fixed size: no type name in the message, and a length of exactly
  // 2.
  EXPECT_EQ(text_outcome<UvPair>("[1]"), "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(text_outcome<UvPair>("[1,2,3]"), "invalid length 3, expected 2 elements in sequence");
}

TEST(RecordReader, ValueVisitsKeysInByteOrder) {
  // Two wrong fields: the value form reports the one whose key sorts first, content the first
  // in the document.
  const std::string text =
      R"({"id":"a","sortOrder":"x","alpha":"y","volume":2,"active":true,"shade":"light","tags":[],"color":[1,0,0,1]})";
  EXPECT_EQ(text_outcome<Tile>(text), "invalid type: string \"x\", expected u32");
  EXPECT_EQ(value_outcome<Tile>(text), "invalid type: string \"y\", expected f32");
  // A value holds no repeated keys: text that repeats one does not become a value.
  EXPECT_EQ(value_outcome<Tile>(tile_object(R"("id":5)")), "parse: duplicate field `id` at line 1 column 16");
  // Unit enumerations: {"dark":{}} is content only.
  EXPECT_EQ(value_outcome<Tile>(tile_object("", "shade", R"({"dark":{}})")), "invalid type: map, expected unit");
  EXPECT_EQ(value_outcome<Tile>(tile_object("", "shade", R"({"dark":null})")), "ok");
}

TEST(RecordReader, UnknownVariantLists) {
  // The wording follows the number of variants: one is named alone, two are joined by `or`, three
  // are listed after `one of`.
  EXPECT_EQ(text_outcome<Only>(R"("V2")"), "unknown variant `V2`, expected `V1`");
  EXPECT_EQ(text_outcome<Side>(R"("up")"), "unknown variant `up`, expected `left` or `right`");
  EXPECT_EQ(text_outcome<Shade>(R"("")"), "unknown variant ``, expected one of `light`, `dark`, `system`");
  EXPECT_EQ(pj::errors::unknown_variant("x", {}).message(), "unknown variant `x`, there are no variants");
}

TEST(RecordReader, MapsKeyedByIdAndEnumeration) {
  const std::string text =
      R"({"tiles":{"t1":)" + tile_object() + R"(},"crops":{"c1":{"type":"fit"}},)"
      R"("bySide":{"left":1,"right":2},"uv":[0.25,1],"messages":[{"type":"ping"}]})";
  auto d = pj::from_text<Document>(text);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->tiles.at("t1").id, "a");
  EXPECT_EQ(d->by_side.at(Side::Right), 2u);
  EXPECT_EQ(d->uv.first, 0.25f);
  EXPECT_EQ(pj::from_text<Document>(R"({"tiles":[],"crops":{},"bySide":{},"uv":[0,0],"messages":[]})")
                .error()
                .message(),
            "invalid type: sequence, expected a map");
  EXPECT_EQ(pj::from_text<Document>(R"({"tiles":{},"crops":{},"bySide":{"up":1},"uv":[0,0],"messages":[]})")
                .error()
                .message(),
            "unknown variant `up`, expected `left` or `right`");
  // Round trip, empty containers included.
  Document empty;
  EXPECT_EQ(pj::to_text(empty), R"({"tiles":{},"crops":{},"bySide":{},"uv":[0.0,0.0],"messages":[]})");
  EXPECT_EQ(*pj::from_text<Document>(pj::to_text(*d)), *d);
  EXPECT_EQ(*pj::from_value<Document>(pj::to_value(*d)), *d);
}

TEST(RecordReader, SetsCollapseRepeats) {
  auto s = pj::from_text<std::set<std::string>>(R"(["a","a","b"])");
  ASSERT_TRUE(s);
  // Repeated elements are merged silently, unlike repeated object keys, which are refused.
  EXPECT_EQ(s->size(), 2u);
  EXPECT_EQ(pj::to_text(*s), R"(["a","b"])");
}

TEST(RecordReader, IntegerWidths) {
  // The number is first sorted into its 64-bit class and then checked against the target's width:
  // 256 is a proper integer, one past the u8 maximum of 255.
  EXPECT_EQ(text_outcome<std::uint8_t>("256"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(text_outcome<std::int32_t>("-2147483649"), "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(text_outcome<std::int32_t>("-2147483648"), "ok");
  // This is 2^63, one past the largest i64; it still fits U64, so the error calls it an integer.
  EXPECT_EQ(text_outcome<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(text_outcome<std::uint64_t>("18446744073709551615"), "ok");
  // 2^64 fits no integer class and reaches the reader as F64, so the error is about the type and
  // shows the rounded float instead of the digits that were sent.
  EXPECT_EQ(text_outcome<std::uint64_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
  EXPECT_EQ(*pj::from_text<std::int32_t>("-5"), -5);
  EXPECT_EQ(pj::to_text(std::int32_t{-5}), "-5");
  // The conversion goes one way: an integer is accepted for a double, but a floating point number
  // is not accepted for an integer.
  EXPECT_EQ(*pj::from_text<double>("3"), 3.0);
}

TEST(CommandArguments, WrapEveryFailure) {
  auto args = pj::Value::parse(R"({"size":{"width":"x","height":1},"name":"n"})");
  ASSERT_TRUE(args);
  // The wrapper puts the argument and command in front and keeps the inner error whole, so the
  // caller sees both where and why.
  EXPECT_EQ(pj::read_argument<Size>("set_size", "size", *args).error().message(),
            "invalid args `size` for command `set_size`: invalid type: string \"x\", expected u32");
  EXPECT_EQ(pj::read_argument<Size>("set_size", "other", *args).error().message(),
            "invalid args `other` for command `set_size`: command set_size missing required key other");
  EXPECT_EQ(*pj::read_argument<std::string>("set_size", "name", *args), "n");
  EXPECT_EQ(pj::invalid_args_error("c", "k", pj::bytes_payload_error("c", "k")).message(),
            "invalid args `k` for command `c`: command c expected a value for key k but the IPC call "
            "used a bytes payload");
  // Arguments that are not an object have no keys, so the number 5 gives the missing-key error and
  // not a type error.
  EXPECT_EQ(pj::read_argument<Size>("c", "k", pj::Value(5)).error().message(),
            "invalid args `k` for command `c`: command c missing required key k");
}

// Arguments read from the text as it was sent: a key given twice, at the top or in a record, is
// refused where the value tree would have kept its last copy; the rest reads as from a value.
TEST(CommandArguments, FromTheSentTextRefuseAKeyGivenTwice) {
  struct Case {
    const char* text;
    const char* key;
    const char* outcome;  // "ok" or the error text
  };
  // The second `size` is refused although it equals the first: the key alone decides. Arguments in
  // an outer array count as missing, since the root has no keys to look up. The surplus row keeps
  // the wording of the value reader, `expected fewer elements in array`, even though the text is
  // read from content.
  const Case cases[] = {
      {R"({"size":{"width":1,"height":2}})", "size", "ok"},
      {R"({"size":{"width":1,"height":2,"width":3}})", "size",
       "invalid args `size` for command `c`: duplicate field `width`"},
      {R"({"size":{"width":1,"height":2},"size":{"width":1,"height":2}})", "size",
       "invalid args `size` for command `c`: duplicate field `size`"},
      {R"({"name":"n"})", "size", "invalid args `size` for command `c`: command c missing required key size"},
      {R"([{"size":{"width":1,"height":2}}])", "size",
       "invalid args `size` for command `c`: command c missing required key size"},
      // The rules of command arguments still hold: a surplus element is a value tree's text.
      {R"({"size":[1,2,3]})", "size",
       "invalid args `size` for command `c`: invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto content = pj::Content::parse(c.text);
    ASSERT_TRUE(content) << c.text;
    auto read = pj::read_argument<Size>("c", c.key, content->root());
    EXPECT_EQ(read ? std::string("ok") : read.error().message(), c.outcome) << c.text;
  }
  auto content = pj::Content::parse(R"({"size":{"width":1,"height":2}})");
  auto size = pj::read_argument<Size>("c", "size", content->root());
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1u);
  EXPECT_EQ(size->height, 2u);
}

TEST(Description, CarriesNamesForGenericCode) {
  constexpr const auto& d = pj::description_of<Tile>;
  EXPECT_EQ(d.name, "Tile");
  std::vector<std::string> names;
  // `name()` gives the C++ member name, `video_url`, not the JSON key `videoUrl`. Fields without a
  // JSON form are visited too: `last_progress` is listed here but appears in none of the texts
  // expected from the writers.
  pj::for_each_field(d, [&](const auto& f) { names.emplace_back(f.name()); });
  EXPECT_EQ(names, (std::vector<std::string>{"id", "video_url", "sort_order", "alpha", "volume",
                                             "active", "shade", "size", "tags", "color", "muted",
                                             "duration", "last_progress"}));
  // The diagnostic name is `Dark`; the JSON text of the same enumerator is `dark`.
  EXPECT_EQ(pj::enum_entry(Shade::Dark)->name, "Dark");
  Crop c{Crop::Move{1, 2}};
  std::string seen;
  // The visitor gets the description of the held alternative together with its value. The value's
  // type differs by alternative, hence the `auto` parameter; the name is copied out for the check
  // after the call.
  pj::visit_variant(c, [&](const pj::describe::Variant& v, const auto&) { seen = std::string(v.name); });
  EXPECT_EQ(seen, "Move");
}

// A diagnostic name left out is the JSON text in UpperCamelCase; one given stands as written.
TEST(Description, DerivesNamesFromTheJsonText) {
  namespace d = pj::describe;
  enum class E { A };
  // Derivation raises the first letter, drops each hyphen and raises the letter after it:
  // `semi-condensed` becomes `SemiCondensed`. Capitals inside stay, so `singleCam` gives
  // `SingleCam` and `H264` is unchanged. Rows with a second text show it taken as it is, as for
  // `100`, where raising a digit would change nothing.
  const std::pair<d::Name, std::string_view> cases[] = {
      {d::value(E::A, "light").name, "Light"},
      {d::value(E::A, "singleCam").name, "SingleCam"},
      {d::value(E::A, "semi-condensed").name, "SemiCondensed"},
      {d::value(E::A, "H264").name, "H264"},
      {d::value(E::A, "100", "Thin").name, "Thin"},
      {d::value(E::A, "normal", "Regular").name, "Regular"},
      {d::unit("fit").name, "Fit"},
      {d::newtype("userCrop").name, "UserCrop"},
      {d::struct_variant("setNodeAlpha").name, "SetNodeAlpha"},
      {d::struct_variant("V1").name, "V1"},
      {d::newtype("stateChanged", "Changed").name, "Changed"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got.view(), want);
  // Checked by the compiler, because descriptions are constexpr and their names must be derived at
  // compile time too.
  static_assert(d::Name::upper_camel_case_of("extra-expanded") ==
                std::string_view("ExtraExpanded"));
}

namespace derived {

// The same shapes as the samples, with every diagnostic name left to derivation: the error texts
// name the struct variant exactly as an explicit name would.
struct Resize {
  std::uint32_t width = 0;
  bool operator==(const Resize&) const = default;
};
struct Fit {
  bool operator==(const Fit&) const = default;
};
using Op = std::variant<Fit, Resize>;

namespace json_forms {
using namespace pj::describe;

// Lookup goes by the argument: `type_tag<Resize>` brings in namespace `derived`, where the
// using-declaration below makes this overload visible. The describe names stay inside
// `json_forms`.
constexpr auto json_description(pj::type_tag<Resize>) {
  return record<Resize>("SetSize", field("width", &Resize::width));
}

// The entries name no C++ type, so they are matched by position with the alternatives of Op: `fit`
// with Fit, `setSize` with Resize. Reordering one list means reordering the other.
constexpr auto json_description(pj::type_tag<Op>) {
  return internally_tagged<Op>("Op", "type", unit("fit"), struct_variant("setSize"));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace derived

TEST(Description, DerivedNamesReachTheErrorTexts) {
  EXPECT_EQ(value_outcome<derived::Op>(R"({"type":"setSize","width":-1})"),
            "invalid value: integer `-1`, expected u32");
  // In array form the first element is the tag and the rest are the fields. Here nothing follows
  // the tag, so the length is 0 where `width` needs 1, and the derived `SetSize` appears in the
  // message.
  EXPECT_EQ(value_outcome<derived::Op>(R"(["setSize"])"),
            "invalid length 0, expected struct variant Op::SetSize with 1 element");
  EXPECT_EQ(pj::description_of<derived::Op>.variants[0].name, "Fit");
}

namespace skipped {

// A memory-only member whose type has no JSON form at all.
struct Stamp {
  long ticks = 7;
  bool operator==(const Stamp&) const = default;
};
struct Note {
  std::string text;
  Stamp stamp;
  pj::Value extra;  // any JSON, kept as it stands
  bool operator==(const Note&) const = default;
};

namespace json_forms {
using namespace pj::describe;

constexpr auto json_description(pj::type_tag<Note>) {
  // `skip()` keeps `stamp` in the description but out of reading and writing, so Stamp needs no
  // description of its own.
  return record<Note>("Note", field("text", &Note::text), field("stamp", &Note::stamp).skip(),
                      field("extra", &Note::extra));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace skipped

TEST(Description, SkippedMembersNeedNoJsonForm) {
  // `stamp` is 42 here and turns up in neither output. The keys of `extra` come out sorted in
  // both, since the member is itself a value tree.
  skipped::Note n{"hi", {42}, *pj::Value::parse(R"({"b":[1,null],"a":"x"})")};
  EXPECT_EQ(pj::to_text(n), R"({"text":"hi","extra":{"a":"x","b":[1,null]}})");
  EXPECT_EQ(pj::to_value(n).dump(), R"({"extra":{"a":"x","b":[1,null]},"text":"hi"})");
  // Two elements fill three members: the skipped one takes no place in the array.
  auto back = pj::from_text<skipped::Note>(R"(["hi",{"b":[1,null],"a":"x"}])");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->stamp.ticks, 7);  // kept from construction, never read
  EXPECT_EQ(back->extra.dump(), n.extra.dump());
  // `stamp` in the text is an unknown key and passed over, so the complaint is about `extra`,
  // which is required.
  EXPECT_EQ(text_outcome<skipped::Note>(R"({"text":"hi","stamp":1})"), "missing field `extra`");
}

// A free-form value member holds each key once: a key given twice anywhere in it is refused
// rather than kept once, from text and from a part of it alike.
TEST(Description, AFreeFormValueRefusesAKeyGivenTwice) {
  // The same key in two separate objects is fine, as in the last row; the rule holds within one
  // object, at whatever depth.
  const struct {
    const char* text;
    const char* outcome;
  } cases[] = {
      {R"({"text":"hi","extra":{"a":1,"b":{"c":[{"d":1}]}}})", "ok"},
      {R"({"text":"hi","extra":{"a":1,"a":2}})", "duplicate field `a`"},
      {R"({"text":"hi","extra":{"b":{"c":[{"d":1,"d":2}]}}})", "duplicate field `d`"},
      {R"({"text":"hi","extra":[{"a":1},{"a":1}]})", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome<skipped::Note>(c.text), c.outcome) << c.text;
    auto doc = pj::Content::parse(c.text);
    ASSERT_TRUE(doc);
    // Reads from a tree already parsed, so the refusal must come from the reader: `Content::parse`
    // lets the repeat through.
    auto read = pj::from_content<skipped::Note>(doc->root());
    EXPECT_EQ(read ? std::string("ok") : read.error().message(), c.outcome) << c.text;
  }
  auto kept = pj::from_text<skipped::Note>(R"({"text":"hi","extra":{"b":[1,{"c":null}],"a":"x"}})");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->extra.dump(), R"({"a":"x","b":[1,{"c":null}]})");
}

// Every reader of this layer, handed text whose object holds a key twice: none takes either
// copy. What reads a value tree, a record, a map, a free-form member or a command's arguments
// refuses the text, whichever tree it reads and however deep the repeat stands.
TEST(Readers, EveryReaderRefusesAKeyGivenTwice) {
  using Read = std::function<std::string(std::string_view)>;
  // Needs only a truth test and `error()`, so one lambda serves results of every type in the
  // table.
  auto text_of = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  // Turns a reader of content into a reader of text. `read` is captured by value because the
  // returned lambda outlives this call, and the `parse: ` prefix keeps a text that does not parse
  // from passing as a reader's refusal.
  auto content_then = [](auto read) {
    return [read](std::string_view text) -> std::string {
      auto doc = pj::Content::parse(text);
      if (!doc) return "parse: " + doc.error().message();
      return read(doc->root());
    };
  };
  // `Value::parse` meets the repeat while parsing and can say where: the position is the first
  // token of the repeated key's value, column 17 for the `2` in `{"a":{"b":1,"b":2}}`. Readers of
  // content find it after parsing and give no position. The argument readers add a prefix with the
  // top-level argument, and the repeated key follows in the inner message.
  const struct {
    const char* reader;
    Read read;
    const char* once;    // each key given once
    const char* twice;   // a key given twice
    const char* refusal;
  } cases[] = {
      {"Value::parse", [&](std::string_view t) { return text_of(pj::Value::parse(t)); }, R"({"a":{"b":1}})",
       R"({"a":{"b":1,"b":2}})", "duplicate field `b` at line 1 column 17"},
      {"Value::parse, in an array", [&](std::string_view t) { return text_of(pj::Value::parse(t)); },
       R"([{"b":[]},{"b":[]}])", R"([{"b":[],"b":{}}])", "duplicate field `b` at line 1 column 14"},
      {"ContentRef::to_value", content_then([&](pj::ContentRef r) { return text_of(r.to_value()); }),
       R"({"a":[{"b":1}]})", R"({"a":[{"b":1,"b":1}]})", "duplicate field `b`"},
      {"from_text, a record", [&](std::string_view t) { return text_of(pj::from_text<Size>(t)); },
       R"({"width":1,"height":2})", R"({"width":1,"height":2,"width":3})", "duplicate field `width`"},
      {"from_value, a record", [&](std::string_view t) { return value_outcome<Size>(t); },
       R"({"width":1,"height":2})", R"({"width":1,"height":2,"width":3})",
       "parse: duplicate field `width` at line 1 column 31"},
      {"from_text, a map", [&](std::string_view t) { return text_of(pj::from_text<std::map<std::string, int>>(t)); },
       R"({"a":1,"b":2})", R"({"a":1,"b":2,"a":3})", "duplicate field `a`"},
      {"from_content, a map in a record",
       content_then([&](pj::ContentRef r) { return text_of(pj::from_content<Document>(r)); }),
       R"({"tiles":{},"crops":{},"bySide":{"left":1,"right":2},"uv":[0,0],"messages":[]})",
       R"({"tiles":{},"crops":{},"bySide":{"left":1,"left":2},"uv":[0,0],"messages":[]})",
       "duplicate field `left`"},
      {"from_text, a free-form member", [&](std::string_view t) { return text_of(pj::from_text<skipped::Note>(t)); },
       R"({"text":"hi","extra":{"a":1}})", R"({"text":"hi","extra":{"a":1,"a":2}})", "duplicate field `a`"},
      {"from_text, a tagged union", [&](std::string_view t) { return text_of(pj::from_text<Crop>(t)); },
       R"({"type":"move","x":1,"y":2})", R"({"type":"move","x":1,"y":2,"y":3})", "duplicate field `y`"},
      {"arguments_value", content_then([&](pj::ContentRef r) { return text_of(pj::arguments_value("c", r)); }),
       R"({"payload":{"a":1},"values":[{"a":1}]})", R"({"payload":{"a":1},"values":[{"a":1,"a":2}]})",
       "invalid args `values` for command `c`: duplicate field `a`"},
      {"arguments_value, at the top",
       content_then([&](pj::ContentRef r) { return text_of(pj::arguments_value("c", r)); }),
       R"({"value":1,"key":"k"})", R"({"value":1,"key":"k","value":2})",
       "invalid args `value` for command `c`: duplicate field `value`"},
      {"read_argument from the sent text",
       content_then([&](pj::ContentRef r) { return text_of(pj::read_argument<Size>("c", "size", r)); }),
       R"({"size":{"width":1,"height":2}})", R"({"size":{"width":1,"height":2,"height":2}})",
       "invalid args `size` for command `c`: duplicate field `height`"},
  };
  for (const auto& c : cases) {
    // The text without a repeat comes first: it shows that the refusal below is due to the second
    // copy and not to some other mistake in the row.
    EXPECT_EQ(c.read(c.once), "ok") << c.reader << ": " << c.once;
    EXPECT_EQ(c.read(c.twice), c.refusal) << c.reader << ": " << c.twice;
  }
}
