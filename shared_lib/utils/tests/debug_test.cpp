#include "shared_lib/utils/debug.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace shared_lib::utils::debug {
namespace {

struct Point {
  double x;
  std::optional<std::string> label;
  std::vector<int> tags;
};
void debug_fmt(Formatter& f, const Point& p) {
  f.debug_struct("Point").field("x", p.x).field("label", p.label).field("tags", p.tags).finish();
}

TEST(Debug, CompactAndPrettyRecords) {
  Point p{1.5, "a\tb", {1, 2}};
  EXPECT_EQ(to_debug(p), "Point { x: 1.5, label: Some(\"a\\tb\"), tags: [1, 2] }");
  EXPECT_EQ(to_debug(p, true),
            "Point {\n    x: 1.5,\n    label: Some(\n        \"a\\tb\",\n    ),\n    tags: [\n"
            "        1,\n        2,\n    ],\n}");
  Point empty{0.0, std::nullopt, {}};
  EXPECT_EQ(to_debug(empty, true), "Point {\n    x: 0.0,\n    label: None,\n    tags: [],\n}");
  std::map<std::string, std::set<int>> m{{"k", {3}}, {"z", {}}};
  EXPECT_EQ(to_debug(m), "{\"k\": {3}, \"z\": {}}");
  EXPECT_EQ(to_debug(std::pair{1, true}), "(1, true)");
}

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
  EXPECT_EQ(to_debug(std::string_view("q\"\\\n\r\0\x01\x7f\u00e9'", 11)),
            "\"q\\\"\\\\\\n\\r\\0\\u{1}\\u{7f}\u00e9'\"");
  EXPECT_EQ(to_debug(std::string("")), "\"\"");
}

}  // namespace
}  // namespace shared_lib::utils::debug
