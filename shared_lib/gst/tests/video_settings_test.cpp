/*
 * Checks how a frame rate given as a double becomes a fraction, and how that fraction ends up in
 * the H.264 and texture source caps. Rounding is tested first, with its warnings, because the caps
 * tests build on its results. The caps are compared as text, which fixes the order of the fields
 * as well as their values. The last test covers fraction_below, whose results match the upper ends
 * of the frame rate ranges in the media-driven caps.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/capture.hpp"
#include "shared_lib/gst/video/settings.hpp"

namespace shared_lib::gst::video::settings {
namespace {

using ::shared_lib::media_types::PixelFormat;
using ::shared_lib::media_types::SerializableFraction;
using ::shared_lib::media_types::VideoCodec;
using ::shared_lib::media_types::VideoSettings;

// Only the rate varies between cases, so the 1920, 1080 and BGRA in the expected caps come from
// here.
VideoSettings at_rate(double framerate) {
  return VideoSettings{VideoCodec::Raw, 1920, 1080, framerate, 8000, PixelFormat::Bgra, {}};
}

// Keeps only the records under the settings' own log target, so lines logged elsewhere do not
// disturb the counts.
std::vector<std::string> warnings(platform::log::ScopedCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& r : capture.records())
    if (r.target == kLogTarget) lines.push_back(r.message);
  return lines;
}

struct RateCase {
  double rate;
  SerializableFraction fraction;
  std::string warning;  // empty: none
};

TEST(RoundFramerate, GivesTheFractionAndWarnsOnlyWhenItIsNotExact) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Decimal rates are taken as written and reduced: 59.94 is 5994/100, or 2997/50, and 23.976 is
  // 23976/1000, or 2997/125. So 29.97 stays 2997/100 and is not turned into 30000/1001, which
  // comes only from the quotient itself.
  const std::vector<RateCase> cases = {
      {30, {30, 1}, ""},
      {29.97, {2997, 100}, ""},
      {59.94, {2997, 50}, ""},
      {23.976, {2997, 125}, ""},
      {7.5, {15, 2}, ""},
      {30000.0 / 1001.0, {30000, 1001}, ""},
      {0.5, {1, 2}, ""},
      {0, {0, 1}, ""},
      {-29.97, {-2997, 100}, ""},
      {30.000000001, {30, 1},
       "The requested framerate 30.000000001 not fully supported, rounding to 30 fps"},
      // Beyond 32 bits or not a number: never a zero denominator.
      {4294967296.0, {2147483647, 1},
       "The requested framerate 4294967296 not fully supported, rounding to 2147483647 fps"},
      {inf, {2147483647, 1},
       "The requested framerate inf not fully supported, rounding to 2147483647 fps"},
      {-inf, {-2147483647, 1},
       "The requested framerate -inf not fully supported, rounding to -2147483647 fps"},
      {nan, {0, 1}, "The requested framerate nan not fully supported, rounding to 0 fps"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a warning is counted against the rate that caused it.
    platform::log::ScopedCapture capture;
    EXPECT_EQ(round_framerate(at_rate(c.rate)), c.fraction) << c.rate;
    auto lines = warnings(capture);
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty()) << c.rate;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.rate;
      EXPECT_EQ(lines[0], c.warning);
    }
  }
}

TEST(H264Caps, HoldOneStructureWithTheEncoderFieldsInOrder) {
  // Tests that build caps initialize GStreamer themselves, so each can run alone; repeated calls
  // do nothing.
  gst_init(nullptr, nullptr);
  GstCaps* caps = h264_caps(at_rate(30));
  ASSERT_NE(caps, nullptr);
  ASSERT_EQ(gst_caps_get_size(caps), 1u);
  gchar* text = gst_caps_to_string(caps);
  EXPECT_STREQ(text,
               "video/x-h264, framerate=(fraction)30/1, profile=(string)main, "
               "stream-format=(string)avc, width=(int)1920, height=(int)1080, "
               "alignment=(string)au");
  g_free(text);
  gst_caps_unref(caps);

  // The rate goes through the same rounding.
  caps = h264_caps(at_rate(29.97));
  // The structure belongs to the caps, so it is read before they are released.
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  gint n = 0, d = 0;
  ASSERT_TRUE(gst_structure_get_fraction(s, "framerate", &n, &d));
  EXPECT_EQ(n, 2997);
  EXPECT_EQ(d, 100);
  gst_caps_unref(caps);
}

struct CapsCase {
  TextureSourceBehavior behavior;
  double rate;
  std::string caps;
};

TEST(TextureSourceCaps, PerBehaviour) {
  gst_init(nullptr, nullptr);
  const std::string head = "video/x-raw, format=(string)BGRA, ";
  const std::string media = "width=(int)[ 1, 3840 ], height=(int)[ 1, 2147483647 ], ";
  // Static caps pin the size and rate. Media-driven caps leave both open within limits and keep
  // the requested rate as an exclusive upper bound. Graph-driven caps pin the size but say 0/1,
  // GStreamer's notation for a variable rate, although 30 was asked for.
  const CapsCase cases[] = {
      {TextureSourceBehavior::Static, 30, "width=(int)1920, height=(int)1080, framerate=(fraction)30/1"},
      {TextureSourceBehavior::Static, 29.97, "width=(int)1920, height=(int)1080, framerate=(fraction)2997/100"},
      {TextureSourceBehavior::MediaDriven, 30, media + "framerate=(fraction)[ 1/1, 2147483639/71582788 ]"},
      {TextureSourceBehavior::MediaDriven, 60, media + "framerate=(fraction)[ 1/1, 2147483639/35791394 ]"},
      // At or below one frame a second the range would be empty: the rate itself.
      {TextureSourceBehavior::MediaDriven, 1, media + "framerate=(fraction)1/1"},
      {TextureSourceBehavior::MediaDriven, 0.5, media + "framerate=(fraction)1/2"},
      {TextureSourceBehavior::GraphDriven, 30, "width=(int)1920, height=(int)1080, framerate=(fraction)0/1"},
  };
  for (const auto& c : cases) {
    GstCaps* caps = to_caps(at_rate(c.rate), c.behavior);
    ASSERT_EQ(gst_caps_get_size(caps), 1u);
    EXPECT_TRUE(gst_caps_features_is_equal(gst_caps_get_features(caps, 0), GST_CAPS_FEATURES_MEMORY_SYSTEM_MEMORY));
    gchar* text = gst_caps_to_string(caps);
    EXPECT_EQ(text, head + c.caps) << behavior_name(c.behavior) << " " << c.rate;
    g_free(text);
    gst_caps_unref(caps);
  }
  // 4K UHD fits the media-driven width as it is.
  GstCaps* caps = to_caps(at_rate(30), TextureSourceBehavior::MediaDriven);
  GstCaps* uhd = gst_caps_from_string("video/x-raw,format=BGRA,width=3840,height=2160,framerate=30/1");
  GstCaps* beyond = gst_caps_from_string("video/x-raw,format=BGRA,width=3841,height=2160,framerate=25/1");
  EXPECT_FALSE(gst_caps_can_intersect(caps, uhd));  // 30/1 itself is above the range
  gst_caps_unref(uhd);
  // The same size at 25/1, inside the range, shows that the refusal above came from the rate
  // alone.
  uhd = gst_caps_from_string("video/x-raw,format=BGRA,width=3840,height=2160,framerate=25/1");
  EXPECT_TRUE(gst_caps_can_intersect(caps, uhd));
  // Its rate of 25/1 is in range, so the single pixel of width beyond 3840 is what rules it out.
  EXPECT_FALSE(gst_caps_can_intersect(caps, beyond));
  gst_caps_unref(beyond);
  gst_caps_unref(uhd);
  gst_caps_unref(caps);
}

TEST(TextureSourceCaps, FractionBelowIsTheClosestSmallerOne) {
  // For 2/1, 2 * 1073741824 is 2147483648, and one less is exactly the largest 32-bit value.
  const std::pair<SerializableFraction, SerializableFraction> cases[] = {
      {{30, 1}, {2147483639, 71582788}},
      {{60, 1}, {2147483639, 35791394}},
      {{2, 1}, {2147483647, 1073741824}},
  };
  for (const auto& [rate, below] : cases) EXPECT_EQ(fraction_below(rate), below) << rate.numerator;
  // For these rates the result is checked by its properties instead of by listed values. The
  // products are formed in 64 bits because they exceed 32. For 2/1 the first check would read 2 *
  // 1073741824 - 1 * 2147483647 = 1. Any fraction between two such neighbours has at least the sum
  // of their numerators over the sum of their denominators, so once either sum passes the limit,
  // no closer candidate can be represented.
  for (SerializableFraction rate : {SerializableFraction{2997, 100}, SerializableFraction{30000, 1001}}) {
    auto below = fraction_below(rate);
    // p*b - q*a == 1: adjacent, so nothing lies between them.
    EXPECT_EQ(std::int64_t(rate.numerator) * below.denominator - std::int64_t(rate.denominator) * below.numerator, 1);
    // Their mediant, the next candidate between them, no longer fits.
    EXPECT_TRUE(std::int64_t(below.numerator) + rate.numerator > 2147483647 ||
                std::int64_t(below.denominator) + rate.denominator > 2147483647);
  }
}

}  // namespace
}  // namespace shared_lib::gst::video::settings
