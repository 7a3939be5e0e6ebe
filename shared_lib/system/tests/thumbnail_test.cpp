// Thumbnails: sizes by the pre-shrink classes, a baseline JPEG at quality 70, the colour kept,
// and the Base64 text.
#include "shared_lib/system/capture/thumbnail.hpp"
#include "shared_lib/system/capture/thumbnails.hpp"

#include <gtest/gtest.h>

#include "jpeg_probe.hpp"

#include <jpeglib.h>

#include <cstdio>

namespace shared_lib::system::capture {
namespace {

RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = r;
    image.pixels[i + 1] = g;
    image.pixels[i + 2] = b;
    image.pixels[i + 3] = 7;  // alpha is dropped, not blended
  }
  return image;
}

TEST(Thumbnails, SizesFollowThePreShrinkClasses) {
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  };
  const Case cases[] = {{1920, 1080, 200, 113}, {2560, 1440, 200, 113}, {3840, 2160, 200, 113},
                        {1080, 1920, 200, 356}, {100, 50, 200, 100},    {1921, 100, 200, 10}};
  for (const auto& c : cases) {
    auto url = generate_thumbnail(solid(c.w, c.h, 10, 20, 30));
    ASSERT_TRUE(url) << c.w << "x" << c.h;
    Decoded d = decode(jpeg_of(*url));
    EXPECT_EQ(d.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(d.height, c.want_h) << c.w << "x" << c.h;
  }
  // The pre-shrink sizes themselves.
  EXPECT_EQ(fit_size(2560, 1440, 600, 4294967295u), (std::pair<std::uint32_t, std::uint32_t>{600, 338}));
  EXPECT_EQ(fit_size(3840, 2160, 400, 4294967295u), (std::pair<std::uint32_t, std::uint32_t>{400, 225}));
  EXPECT_EQ(fit_size(1080, 1920, 400, 4294967295u), (std::pair<std::uint32_t, std::uint32_t>{400, 711}));
  EXPECT_EQ(fit_size(1, 4294967295u, 4294967295u, 4294967295u),
            (std::pair<std::uint32_t, std::uint32_t>{1, 4294967295u}));
}

TEST(Thumbnails, BaselineJpegAtQuality70KeepsTheColour) {
  auto url = generate_thumbnail(solid(640, 480, 200, 60, 30));
  ASSERT_TRUE(url);
  auto jpeg = jpeg_of(*url);
  ASSERT_GT(jpeg.size(), 4u);
  // SOF0 (baseline), never SOF2; the first quantisation table is the standard one at 60 %.
  bool sof0 = false, sof2 = false;
  std::vector<std::uint8_t> first_table;
  for (std::size_t i = 2; i + 4 < jpeg.size();) {
    if (jpeg[i] != 0xFF) break;
    std::uint8_t marker = jpeg[i + 1];
    std::size_t length = (jpeg[i + 2] << 8) | jpeg[i + 3];
    if (marker == 0xC0) sof0 = true;
    if (marker == 0xC2) sof2 = true;
    if (marker == 0xDB && first_table.empty()) first_table.assign(jpeg.begin() + i + 5, jpeg.begin() + i + 5 + 64);
    if (marker == 0xDA) break;
    i += 2 + length;
  }
  EXPECT_TRUE(sof0);
  EXPECT_FALSE(sof2);
  ASSERT_EQ(first_table.size(), 64u);
  // Luminance 16, 11, 12 (zig-zag order) scaled by 60 % and rounded.
  EXPECT_EQ(first_table[0], 10);
  EXPECT_EQ(first_table[1], 7);
  EXPECT_EQ(first_table[2], 7);
  Decoded d = decode(jpeg);
  for (std::size_t i = 0; i < d.rgb.size(); i += 3) {
    ASSERT_NEAR(d.rgb[i], 200, 8);
    ASSERT_NEAR(d.rgb[i + 1], 60, 8);
    ASSERT_NEAR(d.rgb[i + 2], 30, 8);
  }
}

TEST(Thumbnails, TriangleResizeAveragesAndNearestPicks) {
  // Two columns, black and white: shrunk to one column they average; nearest picks one.
  RgbaImage two{2, 1, {0, 0, 0, 255, 255, 255, 255, 255}};
  auto one = resize_triangle(two, 1, 1);
  EXPECT_NEAR(one.pixels[0], 128, 1);
  auto pick = resize_nearest(two, 1, 1);
  EXPECT_TRUE(pick.pixels[0] == 0 || pick.pixels[0] == 255);
  EXPECT_FALSE(generate_thumbnail(RgbaImage{0, 0, {}}));
  EXPECT_FALSE(generate_thumbnail(RgbaImage{4, 4, std::vector<std::uint8_t>(8)}));
}

TEST(Thumbnails, Base64PadsToFour) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& [in, want] : cases) EXPECT_EQ(base64(std::vector<std::uint8_t>(in.begin(), in.end())), want) << in;
}


TEST(Thumbnails, DisplayRecordsTakeMonitorsByNameThenByOrder) {
  using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
  const std::vector<MonitorEntry> monitors = {{0, "screen"}, {1, "Left"}, {2, "ÉCRAN"}};
  const struct {
    std::vector<std::string> names;
    Pairs expected;
  } cases[] = {
      // By name, whatever the case (full Unicode lower-casing), then the rest in list order.
      {{"x", "left", "écran"}, {{1, 1}, {2, 2}, {0, 0}}},
      // Names matching no monitor: the first and second monitors, in record order.
      {{"a", "b"}, {{0, 0}, {1, 1}}},
      // A name whose monitor an earlier record took: the first monitor still free.
      {{"LEFT", "left"}, {{0, 1}, {1, 0}}},
      // More records than monitors: the last ones get none.
      {{"a", "b", "c", "d", "SCREEN"}, {{4, 0}, {0, 1}, {1, 2}}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(assign_monitors(c.names, monitors), c.expected) << ::testing::PrintToString(c.names);
  EXPECT_EQ(assign_monitors({"a"}, {}), Pairs{});
  // The pairs carry the library's monitor index, not the position in the list given.
  EXPECT_EQ(assign_monitors({"b"}, {{4, "a"}, {7, "b"}}), (Pairs{{0, 7}}));
}

}  // namespace
}  // namespace shared_lib::system::capture
