// Pull parser, content tree and value tree.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "platform/json/utf8.hpp"

namespace pj = platform::json;

namespace {

// Returns "ok" for a text that parses, so accepted and refused texts can share one table of
// expected strings.
std::string parse_error(std::string_view text, pj::Limits limits = {}) {
  auto r = pj::Content::parse(text, limits);
  return r ? std::string("ok") : r.error().message();
}

pj::ContentRef only(const pj::Content& c) { return c.root(); }

}  // namespace

// The spelling picks the class. A whole number without a sign is U64, a negative one I64, and
// either becomes F64 once it leaves its 64-bit range. A fraction or exponent gives F64 even for a
// whole value, as with 3.0 and 1e2.
TEST(Parser, KeepsNumberClassesApart) {
  struct Case {
    const char* text;
    pj::Kind kind;
    // A double cannot hold 18446744073709551615: it rounds to 18446744073709551616, the same
    // number as the next case. Only the kind tells these two apart here, so the exact integers are
    // checked after the loop.
    double as_double;
  };
  const Case cases[] = {
      {"0", pj::Kind::U64, 0},
      {"18446744073709551615", pj::Kind::U64, 18446744073709551615.0},
      {"18446744073709551616", pj::Kind::F64, 18446744073709551616.0},
      {"-1", pj::Kind::I64, -1},
      {"-9223372036854775808", pj::Kind::I64, -9223372036854775808.0},
      {"-9223372036854775809", pj::Kind::F64, -9223372036854775809.0},
      {"3.0", pj::Kind::F64, 3.0},
      {"1e2", pj::Kind::F64, 100.0},
      {"1E+2", pj::Kind::F64, 100.0},
      {"-2.5e-3", pj::Kind::F64, -0.0025},
      {"1e-400", pj::Kind::F64, 0.0},
  };
  for (const auto& c : cases) {
    auto doc = pj::Content::parse(c.text);
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().message();
    auto v = only(*doc);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    double d = v.kind() == pj::Kind::U64   ? static_cast<double>(v.as_u64())
               : v.kind() == pj::Kind::I64 ? static_cast<double>(v.as_i64())
                                           : v.as_f64();
    EXPECT_EQ(d, c.as_double) << c.text;
  }
  EXPECT_EQ(only(*pj::Content::parse("18446744073709551615")).as_u64(), 18446744073709551615u);
  EXPECT_EQ(only(*pj::Content::parse("-9223372036854775808")).as_i64(), INT64_MIN);
  // "-0" is the float negative zero, not an integer.
  auto neg_zero = pj::Content::parse("-0");
  EXPECT_EQ(only(*neg_zero).kind(), pj::Kind::F64);
  EXPECT_TRUE(std::signbit(only(*neg_zero).as_f64()));
}

TEST(Parser, RoundsFloatsCorrectly) {
  struct Case {
    const char* text;
    double expected;
  };
  // Halfway cases go to the even neighbour. 9007199254740993 is 2^53 + 1, midway between two
  // doubles, and ends at 9007199254740992. The long decimal ending in 3125 is exactly 1 + 2^-53
  // and falls to 1.0, while a last digit of 6 lifts it past the middle and gives the next double.
  // Other rows sit at the edges: 5e-324 is the smallest positive double and 1.7976931348623157e308
  // the largest.
  const Case cases[] = {
      {"0.1", 0.1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"9007199254740993.0", 9007199254740992.0},
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
      {"5e-324", 5e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"29.97", 29.97},
  };
  for (const auto& c : cases) {
    auto doc = pj::Content::parse(c.text);
    ASSERT_TRUE(doc) << c.text;
    EXPECT_EQ(only(*doc).as_f64(), c.expected) << c.text;
  }
}

TEST(Parser, DecodesStrings) {
  struct Case {
    const char* text;
    std::string expected;
  };
  // The surrogate pair joins into one code point: 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600,
  // written as the four bytes F0 9F 98 80. Decoding each half alone would give bytes that are not
  // valid UTF-8.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20ac")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    auto doc = pj::Content::parse(c.text);
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().message();
    EXPECT_EQ(only(*doc).as_string(), c.expected) << c.text;
    // The value tree decodes the same way (through the parser's own buffer).
    auto value = pj::Value::parse(c.text);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->as_string(), c.expected);
  }
}

// The check the parser makes of its strings, on a text of its own.
TEST(Parser, ChecksUtf8AsItChecksStrings) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // 2, 3 and 4 bytes
      {"\xf4\x8f\xbf\xbf", true},                        // U+10FFFF
      {"\xc0\x80", false},                                // overlong
      {"\xe0\x80\xaf", false},                            // overlong, 3 bytes
      {"\xed\xa0\x80", false},                            // surrogate
      {"\xf4\x90\x80\x80", false},                        // beyond U+10FFFF
      {"\xe2\x82", false},                                // cut short
      {"a\x80", false},                                    // a lone continuation byte
      {"info,\xff\xfe", false},
  };
  for (const auto& c : cases) {
    // The rows hold no quote, backslash or control byte, so inside the quotes added below the
    // UTF-8 check alone decides the outcome.
    EXPECT_EQ(pj::is_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    // The parser agrees on the same bytes inside a string.
    EXPECT_EQ(pj::Content::parse("\"" + c.text + "\"").has_value(), c.valid) << testing::PrintToString(c.text);
  }
}

TEST(Parser, SyntaxErrorsCarryLineAndColumn) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"{\n  \"a\": trux}", "expected ident at line 2 column 11"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.expected) << c.text;
    auto v = pj::Value::parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message(), c.expected) << c.text;
  }
}

TEST(Parser, ErrorCategories) {
  // Eof means the text ended too early and more input might have completed it; Syntax means a byte
  // that no further input can mend.
  EXPECT_EQ(pj::Content::parse("[1").error().category(), pj::ErrorCategory::Eof);
  EXPECT_EQ(pj::Content::parse("[1}").error().category(), pj::ErrorCategory::Syntax);
  EXPECT_EQ(pj::Content::parse("[1} ").error().line(), 1u);
  // Column 3 is the wrong brace itself; the space after it does not move the position.
  EXPECT_EQ(pj::Content::parse("[1} ").error().column(), 3u);
}

TEST(Parser, LimitsDepthTo127Levels) {
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(parse_error(nest(127)), "ok");
  EXPECT_EQ(parse_error(nest(128)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each opening is 5 bytes, so the 128th brace stands at 127 * 5 + 1 = 636, the column expected
  // below.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
  // A deep document does not overflow anything: it fails cleanly.
  EXPECT_NE(parse_error(std::string(100000, '[')), "ok");
}

TEST(Parser, LimitsSize) {
  pj::Limits small;
  small.max_size = 8;
  EXPECT_EQ(parse_error("[1,2,3]", small), "ok");
  // The message has no line or column because it concerns the length of the whole text.
  EXPECT_EQ(parse_error("[1,2,3,4]", small), "JSON text of 9 bytes exceeds the limit of 8 bytes");
}

// Peers' bounds: members per container (array elements, object keys), decoded string and key
// bytes (escapes count as what they decode to); nothing is bounded unless asked.
TEST(Parser, LimitsMembersStringsAndKeys) {
  pj::Limits peer;
  peer.max_members = 3;
  peer.max_string = 4;
  peer.max_key = 2;
  // The third comma of the array, byte 7, already promises a fourth element and is refused there.
  // An object is refused only once its fourth key has been read, at that key's closing quote in
  // column 22. Counts start afresh in each container, so nine numbers in three arrays pass.
  const struct {
    std::string text, expected;
  } cases[] = {
      {"[1,2,3]", "ok"},
      {"[1,2,3,4]", "too many members in one container at line 1 column 7"},
      {"[[1,2,3],[1,2,3],[1,2,3]]", "ok"},
      {R"({"a":1,"b":2,"c":3})", "ok"},
      {R"({"a":1,"b":2,"c":3,"d":4})", "too many members in one container at line 1 column 22"},
      {R"(["abcd"])", "ok"},
      {R"(["abcde"])", "string too long at line 1 column 8"},
      {R"(["abcd"])", "ok"},
      {R"({"ab":"x"})", "ok"},
      {R"({"abc":"x"})", "key too long at line 1 column 6"},
      {R"({"a":{"ab":1},"b":[]})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text, peer), c.expected) << c.text;
  std::string many = "[";
  for (int i = 0; i < 20000; ++i) many += i ? ",0" : "0";
  EXPECT_EQ(parse_error(many + "]"), "ok");
}

TEST(Parser, PullTokens) {
  pj::Parser p(R"( {"a": [1, -2, 2.5, "s", true, false, null], "b": {}} )");
  std::vector<pj::Token> tokens;
  pj::Token t;
  while (p.next(t)) tokens.push_back(t);
  using T = pj::Token;
  // `next` returns true for End as well and false on the call after it, so End is the last token
  // collected. Commas and colons give no token.
  const std::vector<T> expected = {T::BeginObject, T::Key,   T::BeginArray, T::U64,    T::I64,
                                   T::F64,         T::String, T::True,      T::False,  T::Null,
                                   T::EndArray,    T::Key,   T::BeginObject, T::EndObject,
                                   T::EndObject,   T::End};
  EXPECT_EQ(tokens, expected);
}

TEST(Parser, SkipsNestedValues) {
  pj::Parser p(R"({"skip": {"x": [1, {"y": 2}]}, "keep": 7})");
  pj::Token t;
  ASSERT_TRUE(p.next(t));  // {
  ASSERT_TRUE(p.next(t));  // "skip"
  ASSERT_TRUE(p.next(t));  // {
  // `t` must still be the BeginObject just read: the call uses up everything to the matching
  // brace, including the array and the object inside it, so the next token is the following key.
  ASSERT_TRUE(p.skip_rest_of(t));
  ASSERT_TRUE(p.next(t));
  EXPECT_EQ(t, pj::Token::Key);
  EXPECT_EQ(p.string(), "keep");
}

TEST(Content, KeepsOrderAndRepeatedKeys) {
  auto doc = pj::Content::parse(R"({"b": 1, "a": 2, "b": 3})");
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (auto e : doc->root().entries()) keys.emplace_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b"}));
  // `find` gives the first copy, 1 and not 3.
  EXPECT_EQ(doc->root().find("b")->as_u64(), 1u);
  // A value tree holds each key once: neither copy of a repeated key is taken.
  EXPECT_EQ(doc->root().repeated_key(), std::optional<std::string_view>("b"));
  EXPECT_EQ(doc->root().to_value().error().message(), "duplicate field `b`");
}

TEST(Content, CopiesOutlivetheirSource) {
  pj::Content copy;
  {
    auto doc = pj::Content::parse(R"({"data": {"k": ["x\n", 1.5]}})");
    ASSERT_TRUE(doc);
    // The document ends with this block, so the copy must own all it needs, here only the part
    // under `data`.
    copy = pj::Content::copy_of(*doc->root().find("data"));
  }
  EXPECT_EQ(copy.root().to_value()->dump(), R"({"k":["x\n",1.5]})");
  auto from_value = pj::Content::from_value(*pj::Value::parse(R"({"z":[true,null],"a":-3})"));
  EXPECT_EQ(from_value.root().to_value()->dump(), R"({"a":-3,"z":[true,null]})");
}

TEST(Value, BuildsAndPrintsInKeyOrder) {
  pj::Value v;
  // Indexing turns the null value into an object, and a key that is not there yet is added.
  v["zeta"] = 1;
  v["alpha"] = "x";
  v["Beta"] = pj::Value::array();
  v["Beta"].push_back(0.1f);  // widened exactly
  v["Beta"].push_back(std::nan(""));
  v["é"] = -5;
  // Keys sort by their bytes: `B` is 0x42, `a` 0x61, `z` 0x7A and `é` starts with 0xC3. JSON has
  // no NaN, so it is printed as null.
  EXPECT_EQ(v.dump(), "{\"Beta\":[0.10000000149011612,null],\"alpha\":\"x\",\"zeta\":1,\"\xC3\xA9\":-5}");
  EXPECT_EQ(pj::Value::parse(v.dump())->dump(), v.dump());
}
