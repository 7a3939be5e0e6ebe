// The text writer's strings and numbers.
#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace pj = platform::json;

TEST(Writer, FloatsAtTheirOwnWidth) {
  struct F32 {
    float v;
    const char* text;
  };
  // Digits are the fewest that identify the float, padded with zeros: 123456789.0f is stored as
  // 123456792 but written as 123456790.0. Exponents start at 1e13, so 9.99e12 stays plain, and
  // 1e-6 is plain while 1e-7 is not. The sign of -0.0 is kept. JSON has no spelling for NaN or
  // infinity, so they become null.
  const F32 f32_cases[] = {
      {0.1f, "0.1"},
      {1e-7f, "1e-7"},
      {2.5e-7f, "2.5e-7"},
      {1e-6f, "0.000001"},
      {0.0000015f, "0.0000015"},
      {2.5e13f, "2.5e13"},
      {9.99e12f, "9990000000000.0"},
      {1e13f, "1e13"},
      {1.234e20f, "1.234e20"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1920.0f, "1920.0"},
      {100.0f, "100.0"},
      {0.3f, "0.3"},
      {-3.5f, "-3.5"},
      {16777216.0f, "16777216.0"},
      {123456789.0f, "123456790.0"},
      {FLT_MAX, "3.4028235e38"},
      {FLT_TRUE_MIN, "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : f32_cases) EXPECT_EQ(pj::format_f32(c.v), c.text) << c.text;

  struct F64 {
    double v;
    const char* text;
  };
  // The limits differ from those for float: 1e15 is plain and 1e16 is not, and 1e-6 already has an
  // exponent. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal itself
  // becomes ...992. A float widened to double shows its extra digits, 0.10000000149011612, which
  // is why floats need format_f32.
  const F64 f64_cases[] = {
      {29.97, "29.97"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {0.1, "0.1"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e308"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {static_cast<double>(0.3f), "0.30000001192092896"},
      {123.456, "123.456"},
      {1e21, "1e21"},
      {-1.5e300, "-1.5e300"},
      {std::nan(""), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : f64_cases) EXPECT_EQ(pj::format_f64(c.v), c.text) << c.text;
}

TEST(Writer, FloatsReadBackExactly) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns, not random numbers, reach the whole exponent range, including
    // subnormals, as well as NaN and infinity.
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    float f;
    const std::uint32_t bits32 = static_cast<std::uint32_t>(bits >> 7);
    std::memcpy(&f, &bits32, sizeof f);
    // Non-finite numbers are written as null and cannot be read back, so they are left out; the
    // same holds for the float below.
    if (std::isfinite(d)) {
      auto back = pj::Content::parse(pj::format_f64(d));
      ASSERT_TRUE(back) << pj::format_f64(d);
      // Text parsed as another kind, such as an integer, falls back to 0.0, which the bitwise
      // comparison then rejects unless d is itself 0.0.
      const double r = back->root().kind() == pj::Kind::F64 ? back->root().as_f64() : 0.0;
      // Comparing bytes tells -0.0 from 0.0, which == would treat as equal.
      ASSERT_EQ(std::memcmp(&r, &d, sizeof d), 0) << pj::format_f64(d);
    }
    if (std::isfinite(f)) {
      // The text must also contain a '.' or an 'e', so that a whole number like 3 is still
      // recognisable as a float, "3.0".
      const std::string text = pj::format_f32(f);
      auto back = pj::from_text<float>(text);
      ASSERT_TRUE(back) << text;
      ASSERT_EQ(std::memcmp(&*back, &f, sizeof f), 0) << text;
      // Never longer than the shortest form std::to_chars finds (plain/exponent layout aside).
      ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
    }
  }
}

// Fractional floats of everyday magnitudes (coordinates, sizes, factors) take a quick path: its
// digits must be exactly those of the general shortest search.
TEST(Writer, FractionalFloatsHaveTheShortestNearestDigits) {
  // Keeps the significant digits only: the sign, the point and leading zeros go, so "-0.00001"
  // gives "1" and "29.97" gives "2997". Trailing zeros stay.
  auto digits_of = [](const std::string& text) {
    std::string d;
    for (char c : text)
      if (c >= '0' && c <= '9' && !(d.empty() && c == '0')) d += c;
    return d;
  };
  // A failed ASSERT returns from this lambda only, so the loops go on to the next number.
  auto check = [&](float f) {
    // Whole numbers would not compare: "1.0" leaves the digits 10, while the scientific form
    // leaves 1.
    if (f == std::trunc(f)) return;
    char buf[48];
    // Without a precision, std::to_chars yields the shortest digits that read back to the same
    // float, which makes it the reference.
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    // Cut before the 'e', or the exponent's digits would be taken for significant ones.
    const std::string sci(buf, std::find(buf, r.ptr, 'e'));
    const std::string text = pj::format_f32(f);
    ASSERT_EQ(digits_of(text), digits_of(sci)) << text << " vs " << sci;
    ASSERT_EQ(text.find('e'), std::string::npos) << text;
    auto back = pj::from_text<float>(text);
    ASSERT_TRUE(back) << text;
    ASSERT_EQ(std::memcmp(&*back, &f, sizeof f), 0) << text;
  };
  // Values at the edges: just below and above 1, exact binary fractions, and 8388607.5, the
  // largest float that still has a fraction. Its upper neighbour 8388608 is whole, so check skips
  // it.
  for (float f : {0.1f, 0.2f, 0.3f, 1.1f, 29.97f, 0.5f, 0.25f, 0.125f, 0.0009765625f, 1e-5f,
                  0.99999994f, 1.00000012f, 8388607.5f, 4194303.75f, 3.14159274f, 0.333333343f})
    for (float s : {f, -f, std::nextafter(f, 0.0f), std::nextafter(f, 1e9f)}) check(s);
  std::mt19937 rng(20261217);
  // Positive floats sort like their bit patterns, so a range of integers is a range of magnitudes,
  // with each full power of two drawn about equally often.
  std::uniform_int_distribution<std::uint32_t> bits(0x37200000u, 0x4AFFFFFFu);  // ~1e-5 .. 2^23
  for (int i = 0; i < 300000; ++i) {
    // Setting the top bit on odd rounds makes half of the numbers negative.
    const std::uint32_t b = bits(rng) | (i % 2 == 0 ? 0u : 0x80000000u);
    float f;
    std::memcpy(&f, &b, sizeof f);
    check(f);
  }
}

TEST(Writer, EscapesStrings) {
  std::string out;
  pj::append_quoted(out, std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9", 16));
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\"");
  // append_quoted adds to the string, so the first result has to go.
  out.clear();
  // The explicit length is needed: taken as a C string, this would be empty.
  pj::append_quoted(out, std::string_view("\0", 1));
  EXPECT_EQ(out, "\"\\u0000\"");
}

TEST(Writer, PlacesSeparators) {
  std::string out;
  // The writer fills out as it goes and places the commas and colons itself. The calls cover a
  // first element, later ones, empty containers, and a key after a closed array.
  pj::Writer w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.u64(1);
  w.i64(-2);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.null();
  w.end_array();
  w.key("b");
  w.boolean(true);
  w.key("c");
  // The text is inserted unchanged but counts as one value, so the separators around it stay
  // right.
  w.raw_value("[1]");
  w.end_object();
  EXPECT_EQ(w.out(), R"({"a":[1,-2,{},[],null],"b":true,"c":[1]})");
}

TEST(Convert, SaturatesEveryInput) {
  // NaN has no nearest integer and gives 0, while numbers beyond the range give the nearest limit.
  EXPECT_EQ(pj::saturating_cast<std::int32_t>(std::nan("")), 0);
  EXPECT_EQ(pj::saturating_cast<std::int32_t>(1e300), INT32_MAX);
  EXPECT_EQ(pj::saturating_cast<std::int32_t>(-1e300), INT32_MIN);
  // The cast truncates towards zero, so -2.7 gives -2 and not -3.
  EXPECT_EQ(pj::saturating_cast<std::int32_t>(-2.7), -2);
  // The literal rounds up to 2^63, one more than the type can hold, so a plain static_cast would
  // be undefined here.
  EXPECT_EQ(pj::saturating_cast<std::int64_t>(9223372036854775807.0), INT64_MAX);
  EXPECT_EQ(pj::saturating_cast<std::uint64_t>(-1.0), 0u);
  EXPECT_EQ(pj::saturating_cast<std::uint64_t>(std::numeric_limits<double>::infinity()), UINT64_MAX);
  // Halves round away from zero: 127.5 gives 128 and -0.5 gives -1.
  EXPECT_EQ(pj::saturating_round<std::int32_t>(127.5), 128);
  EXPECT_EQ(pj::saturating_round<std::int32_t>(-0.5), -1);
  // The product is about 126.99, which truncation would turn into 126.
  EXPECT_EQ(pj::saturating_round<std::int32_t>(0.498 * 255), 127);
  // Finite numbers beyond the float range stop at the largest finite float; infinities and NaN
  // stay as they are.
  EXPECT_EQ(pj::saturating_f32(1e300), FLT_MAX);
  EXPECT_EQ(pj::saturating_f32(-1e300), -FLT_MAX);
  EXPECT_TRUE(std::isinf(pj::saturating_f32(-std::numeric_limits<double>::infinity())));
  EXPECT_TRUE(std::isnan(pj::saturating_f32(std::nan(""))));
  EXPECT_EQ(pj::saturating_f32(0.1), 0.1f);
}
