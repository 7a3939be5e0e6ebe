/*
 * Turns video settings into GStreamer caps. A floating-point framerate first becomes a 32-bit
 * fraction through continued fractions, with a warning if the fraction does not read back as the
 * same double. h264_caps uses that fraction directly, while to_caps picks fixed values, ranges or
 * a variable rate by behavior. For a range it relies on fraction_below to leave out the requested
 * rate itself. Both caps functions return caps that the caller owns.
 */
#include "shared_lib/gst/video/settings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <utility>

#include "platform/log/log.hpp"

namespace shared_lib::gst::video::settings {

using ::shared_lib::media_types::SerializableFraction;
using ::shared_lib::media_types::VideoSettings;

namespace {

constexpr std::int64_t kMax = 2147483647;

// Shortest text that reads back to the same double ("30", "29.97").
std::string shortest(double v) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  return ec == std::errc{} ? std::string(buffer, end) : std::string("?");
}

// Builds convergents p/q of |r| and restores the sign at the end; 29.97 passes 29/1, 30/1 and
// 989/33 before 2997/100. The result has a positive denominator, with NaN mapped to 0/1 and
// out-of-range values clamped.
SerializableFraction continued_fraction(double r) {
  const double target = std::fabs(r);
  if (std::isnan(target)) return {0, 1};
  // Beyond 32 bits the expansion makes no term: clamp rather than hand out n/0.
  if (target >= 2147483648.0) return {static_cast<std::int32_t>(r < 0 ? -kMax : kMax), 1};

  std::int64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  double x = target;
  for (int i = 0; i < 30; ++i) {
    if (!(x < 2147483648.0)) break;
    const auto a = static_cast<std::int64_t>(x);
    // Stops before a term would pass 32 bits and keeps the previous convergent. A zero term, as
    // the first one of 0.5, cannot overflow and skips the test.
    if (a != 0 && (a * p1 > kMax || a * q1 > kMax || a * p1 + p0 > kMax || a * q1 + q0 > kMax))
      break;
    const std::int64_t p = a * p1 + p0;
    const std::int64_t q = a * q1 + q0;
    const std::int64_t g = std::gcd(p, q);
    p0 = p1;
    q0 = q1;
    p1 = g ? p / g : p;
    q1 = g ? q / g : q;
    if (std::fabs(static_cast<double>(p) / static_cast<double>(q) - target) < 1e-19) break;
    // A remainder this small would give a next term beyond 32 bits, and a zero one would divide by
    // zero.
    if (x - static_cast<double>(a) < 1.0 / 2147483647.0) break;
    x = 1.0 / (x - static_cast<double>(a));
  }
  // Never hand out n/0.
  if (q1 == 0) return {static_cast<std::int32_t>(r < 0 ? -kMax : kMax), 1};
  const std::int64_t g = std::gcd(p1, q1);
  if (g > 1) {
    p1 /= g;
    q1 /= g;
  }
  return {static_cast<std::int32_t>(r < 0 ? -p1 : p1), static_cast<std::int32_t>(q1)};
}

}  // namespace

SerializableFraction round_framerate(const VideoSettings& settings) {
  const double r = settings.framerate;
  const auto f = continued_fraction(r);
  const double used = static_cast<double>(f.numerator) / static_cast<double>(f.denominator);
  // Compared as exact doubles: 29.97 becomes 2997/100, which divides back to the same double and
  // logs nothing.
  if (used != r) {
    platform::log::get(kLogTarget)
        .warn("The requested framerate {} not fully supported, rounding to {} fps", shortest(r),
              shortest(used));
  }
  return f;
}

GstCaps* h264_caps(const VideoSettings& settings) {
  const auto rate = round_framerate(settings);
  return gst_caps_new_simple("video/x-h264", "framerate", GST_TYPE_FRACTION, rate.numerator,
                             rate.denominator, "profile", G_TYPE_STRING, "main", "stream-format",
                             G_TYPE_STRING, "avc", "width", G_TYPE_INT,
                             static_cast<gint>(settings.width), "height", G_TYPE_INT,
                             static_cast<gint>(settings.height), "alignment", G_TYPE_STRING, "au",
                             nullptr);
}

std::string_view behavior_name(TextureSourceBehavior behavior) {
  switch (behavior) {
    case TextureSourceBehavior::Static: return "Static";
    case TextureSourceBehavior::MediaDriven: return "MediaDriven";
    case TextureSourceBehavior::GraphDriven: return "GraphDriven";
  }
  return "Static";
}

// The largest fraction below `rate` whose terms fit 32 bits. `rate` must be in lowest terms, or
// the inverse below does not exist. A rate that is not positive comes back unchanged.
SerializableFraction fraction_below(SerializableFraction rate) {
  // The left neighbour a/b of p/q among fractions with terms up to N satisfies p*b - q*a = 1;
  // the largest such b within the bounds gives the closest one.
  const std::int64_t p = rate.numerator, q = rate.denominator;
  if (p <= 0 || q <= 0) return rate;
  // b = p^-1 mod q by the extended Euclidean algorithm.
  std::int64_t old_r = p % q, r = q, old_s = 1, s = 0;
  while (r != 0) {
    const std::int64_t quotient = old_r / r;
    old_r = std::exchange(r, old_r - quotient * r);
    old_s = std::exchange(s, old_s - quotient * s);
  }
  // Brings the inverse into 0..q-1, as the algorithm can leave it negative. For 5/2 it is 1, since
  // 5 * 1 leaves 1 modulo 2.
  std::int64_t b0 = q == 1 ? 0 : ((old_s % q) + q) % q;
  // The second bound keeps a = (p * b - 1) / q within 32 bits as well.
  const std::int64_t limit = std::min<std::int64_t>(kMax, (kMax * q + 1) / p);
  if (limit < b0 || limit <= 0) return rate;
  // Steps b up by multiples of q, which keeps p * b at 1 modulo q. For 30/1 this gives b =
  // 71582788 and a = 2147483639.
  std::int64_t b = b0 + (limit - b0) / q * q;
  if (b == 0) b = q;
  const std::int64_t a = (p * b - 1) / q;
  return {static_cast<std::int32_t>(a), static_cast<std::int32_t>(b)};
}

GstCaps* to_caps(const VideoSettings& settings, TextureSourceBehavior behavior) {
  const auto rate = round_framerate(settings);
  GstStructure* s = gst_structure_new("video/x-raw", "format", G_TYPE_STRING, "BGRA", nullptr);
  // Shared by the setters below. Each one unsets it after use, because g_value_init needs a
  // cleared value.
  GValue value = G_VALUE_INIT;
  auto set_int = [&](const char* name, std::uint32_t v) {
    g_value_init(&value, G_TYPE_INT);
    g_value_set_int(&value, static_cast<gint>(v));
    gst_structure_set_value(s, name, &value);
    g_value_unset(&value);
  };
  auto set_int_range = [&](const char* name, gint high) {
    g_value_init(&value, GST_TYPE_INT_RANGE);
    gst_value_set_int_range(&value, 1, high);
    gst_structure_set_value(s, name, &value);
    g_value_unset(&value);
  };
  auto set_fraction = [&](SerializableFraction f) {
    g_value_init(&value, GST_TYPE_FRACTION);
    gst_value_set_fraction(&value, f.numerator, f.denominator);
    gst_structure_set_value(s, "framerate", &value);
    g_value_unset(&value);
  };
  switch (behavior) {
    case TextureSourceBehavior::Static:
      set_int("width", settings.width);
      set_int("height", settings.height);
      set_fraction(rate);
      break;
    case TextureSourceBehavior::MediaDriven: {
      set_int_range("width", 3840);
      set_int_range("height", static_cast<gint>(kMax));
      // Only a rate above 1/1 leaves room for a range up to just below it.
      if (std::int64_t(rate.numerator) > std::int64_t(rate.denominator) && rate.denominator > 0) {
        // At 30 fps the range runs from 1/1 to 2147483639/71582788, so 30/1 itself does not match.
        const auto below = fraction_below(rate);
        g_value_init(&value, GST_TYPE_FRACTION_RANGE);
        gst_value_set_fraction_range_full(&value, 1, 1, below.numerator, below.denominator);
        gst_structure_set_value(s, "framerate", &value);
        g_value_unset(&value);
      } else {
        set_fraction(rate);
      }
      break;
    }
    case TextureSourceBehavior::GraphDriven:
      set_int("width", settings.width);
      set_int("height", settings.height);
      // A framerate of 0/1 is how GStreamer caps express a variable rate.
      set_fraction({0, 1});
      break;
  }
  GstCaps* caps = gst_caps_new_empty();
  // The caps take ownership of the structure, so it is not freed here.
  gst_caps_append_structure(caps, s);
  return caps;
}

}  // namespace shared_lib::gst::video::settings
