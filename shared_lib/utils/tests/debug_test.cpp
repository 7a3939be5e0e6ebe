/*
 * Pins the exact text to_debug gives for records, containers, floats, strings, durations and clock
 * instants. A second argument of true asks for the multi-line form. Whole strings are compared, so
 * even a changed space or comma fails a test. Two tests also go beneath to_debug, one calling
 * escape_into directly and one driving a Formatter over its own string.
 */
#include "shared_lib/utils/debug.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <chrono>
#include <limits>

namespace shared_lib::utils::debug {
namespace {

struct Point {
  double x;
  std::optional<std::string> label;
  std::vector<int> tags;
};
// The order of the field calls is the order of the fields in the output.
void debug_fmt(Formatter& f, const Point& p) {
  f.debug_struct("Point").field("x", p.x).field("label", p.label).field("tags", p.tags).finish();
}

TEST(Debug, CompactAndPrettyRecords) {
  Point p{1.5, "a\tb", {1, 2}};
  EXPECT_EQ(to_debug(p), "Point { x: 1.5, label: Some(\"a\\tb\"), tags: [1, 2] }");
  // In pretty form Some and the list each open a level four spaces deeper, and every entry ends in
  // a comma, the last one too.
  EXPECT_EQ(to_debug(p, true),
            "Point {\n    x: 1.5,\n    label: Some(\n        \"a\\tb\",\n    ),\n    tags: [\n"
            "        1,\n        2,\n    ],\n}");
  // None and an empty list stay on one line even in pretty form.
  Point empty{0.0, std::nullopt, {}};
  EXPECT_EQ(to_debug(empty, true), "Point {\n    x: 0.0,\n    label: None,\n    tags: [],\n}");
  std::map<std::string, std::set<int>> m{{"k", {3}}, {"z", {}}};
  EXPECT_EQ(to_debug(m), "{\"k\": {3}, \"z\": {}}");
  EXPECT_EQ(to_debug(std::pair{1, true}), "(1, true)");
}

// Magnitude picks the notation: 1e15 and 0.0001 are written out, 1e16 and 1e-5 take an exponent.
// Whole values keep ".0" and negative zero keeps its sign.
TEST(Debug, Floats) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1e16, "1e16"},   {1e-5, "1e-5"},   {1.5e-7, "1.5e-7"},
               {1e15, "1000000000000000.0"},     {0.0001, "0.0001"},
               {-0.0, "-0.0"},   {3.0, "3.0"},     {29.97, "29.97"},
               {std::nan(""), "NaN"},            {-INFINITY, "-inf"}};
  for (const auto& c : cases) EXPECT_EQ(to_debug(c.v), c.text) << c.text;
  EXPECT_EQ(to_debug(0.1f), "0.1");
  EXPECT_EQ(to_debug(1e-7f), "1e-7");
}

TEST(Debug, StringEscapes) {
  // The length is explicit because the text holds a NUL, which would otherwise end the view after
  // 5 bytes; the accented letter takes two of the 11.
  EXPECT_EQ(to_debug(std::string_view("q\"\\\n\r\0\x01\x7f\u00e9'", 11)),
            "\"q\\\"\\\\\\n\\r\\0\\u{1}\\u{7f}\u00e9'\"");
  EXPECT_EQ(to_debug(std::string("")), "\"\"");
}

// 123456789.0f is stored as 123456792 yet prints as 123456790.0: the digits 12345679 already
// identify the float, and a zero fills the last place.
TEST(Debug, FloatsTakeShortestDigitsAtTheirOwnWidth) {
  struct Case {
    float v;
    const char* text;
  } cases[] = {{1920.0f, "1920.0"},    {0.25f, "0.25"},          {0.1f, "0.1"},
               {1e16f, "1e16"},        {1e-5f, "1e-5"},          {1.5e-5f, "1.5e-5"},
               {2.5e20f, "2.5e20"},    {-0.0f, "-0.0"},          {-3.5f, "-3.5"},
               // Positional digits are the shortest ones, not those of the binary value.
               {3e10f, "30000000000.0"}, {123456789.0f, "123456790.0"},
               {1e15f, "1000000000000000.0"},  {0.0001f, "0.0001"},
               {std::numeric_limits<float>::max(), "3.4028235e38"},
               {std::numeric_limits<float>::infinity(), "inf"}};
  for (const auto& c : cases) EXPECT_EQ(to_debug(c.v), c.text) << c.text;
  EXPECT_EQ(to_debug(1.0), "1.0");
  EXPECT_EQ(to_debug(0.1), "0.1");
  // Widening keeps the float's value, which needs far more digits to be told apart from
  // neighbouring doubles.
  EXPECT_EQ(to_debug(double(0.1f)), "0.10000000149011612");
  // The largest double below 1e16 is still written out.
  EXPECT_EQ(to_debug(9999999999999998.0), "9999999999999998.0");
  EXPECT_EQ(to_debug(5e-324), "5e-324");
  EXPECT_EQ(to_debug(-std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(to_debug(std::vector<double>{1e16, 1e-5}, true), "[\n    1e16,\n    1e-5,\n]");
}

TEST(Debug, UnicodeEscapes) {
  // In the last case the stray byte and the cut-off sequence each become one U+FFFD. Its literal
  // is split because b would otherwise be read as another hex digit.
  struct Case {
    const char* text;
    const char* rendered;
  } cases[] = {
      {"caf\u00e9 'x' \U0001F600", "\"caf\u00e9 'x' \U0001F600\""},  // printable as they are
      {"e\u0301", "\"e\\u{301}\""},                // combining mark
      {"a\u200db", "\"a\\u{200d}b\""},             // format character
      {"\u00a0|\u2028|\u2029", "\"\\u{a0}|\\u{2028}|\\u{2029}\""},  // separators but the space
      {"\ue000\U0010fffd", "\"\\u{e000}\\u{10fffd}\""},             // private use
      {"\u0378", "\"\\u{378}\""},                  // unassigned
      {"\x1b[0m\xc2\x85", "\"\\u{1b}[0m\\u{85}\""},    // controls, C1 in its UTF-8 form
      {"a\xff" "b\xe2\x82", "\"a\\u{fffd}b\\u{fffd}\""},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(to_debug(std::string(c.text)), c.rendered) << c.rendered;
  std::string escaped;
  escape_into(escaped, "tab\there");
  EXPECT_EQ(escaped, "tab\\there");
}

TEST(Debug, PrettyIndentsEveryLineACustomRenderingWrites) {
  std::string out;
  Formatter f(out, true);
  // The callback indents its inner line by four spaces and the output shows eight, since the
  // formatter adds the field's own depth.
  f.debug_struct("Outer")
      .field_with("inner", [](Formatter& g) { g.write("Inner {\n    a: 1,\n}"); })
      .field("list", std::vector<std::vector<int>>{{}, {1}})
      .finish();
  EXPECT_EQ(out,
            "Outer {\n    inner: Inner {\n        a: 1,\n    },\n    list: [\n        [],\n"
            "        [\n            1,\n        ],\n    ],\n}");
  // No line of a pretty rendering ends in spaces.
  EXPECT_EQ(out.find(" \n"), std::string::npos);
  EXPECT_EQ(to_debug(std::optional<std::uint32_t>(5), true), "Some(\n    5,\n)");
  EXPECT_EQ(to_debug(std::optional<std::uint32_t>(), true), "None");
  EXPECT_EQ(to_debug(std::map<std::string, int>{}, true), "{}");
  EXPECT_EQ(to_debug(std::set<int>{}, true), "{}");
}

// The unit is the largest in which the value reaches one, and trailing zeros are dropped: 12'500
// microseconds give 12.5ms. Zero falls through to 0ns.
TEST(Debug, DurationsAndInstants) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {{seconds(2), "2s"},          {milliseconds(1500), "1.5s"},
               {nanoseconds(1'000'000'001), "1.000000001s"},
               {microseconds(12'500), "12.5ms"}, {microseconds(3), "3\u00b5s"},
               {nanoseconds(40), "40ns"},        {nanoseconds(0), "0ns"}};
  for (const auto& c : cases) EXPECT_EQ(to_debug(c.d), c.text) << c.text;
  steady_clock::time_point t{milliseconds(1250)};
  EXPECT_EQ(to_debug(t), "Instant { t: 1.25s }");
}

}  // namespace
}  // namespace shared_lib::utils::debug
