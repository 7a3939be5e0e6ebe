// The pure rules of managed and GPU output windows: conversions, placements, sizes, names.
#include "shared_lib/windowing/gpu_window.hpp"
#include "shared_lib/windowing/window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <set>

namespace shared_lib::windowing {
namespace {

// Conversion and clamping are two separate steps: to_pixel first brings a double into the 32-bit
// range, then clamp_position or clamp_size narrows that integer.
TEST(WindowRules, PageFloatsBecomeSaturatedPixels) {
  // The pair -20.7 and -20 pins truncation toward zero, since rounding down would give -21. NaN
  // has no order to saturate by and becomes 0.
  const std::pair<double, std::int32_t> cases[] = {
      {-20.7, -20}, {20.7, 20}, {1e12, 2147483647}, {-1e12, -2147483648}, {NAN, 0}, {INFINITY, 2147483647}};
  for (auto [in, want] : cases) EXPECT_EQ(window::to_pixel(in), want) << in;
  // 1e12 saturates to 2147483647 first, and the position limit then brings it down to 32767.
  EXPECT_EQ(window::clamp_position(window::to_pixel(1e12)), 32767);
  EXPECT_EQ(window::clamp_size(window::to_pixel(-1e12)), 1);
  EXPECT_EQ(window::clamp_size(0), 1);
}

TEST(WindowRules, DeferredPlacementKeepsItsArithmetic) {
  // The window has a null first member, so the expected rectangles come from the position, size
  // and flag alone.
  ShellWindow w{nullptr, "x"};
  using window::Rect;
  EXPECT_EQ(window::deferred_rect({w, std::nullopt, std::nullopt, true}), (Rect{-2, -2, 3, 3}));
  // The origin moves by -2 on both axes, 10 to 8 and 20 to 18, while each side grows by 3, 100 to
  // 103 and 50 to 53.
  EXPECT_EQ(window::deferred_rect({w, std::pair{10, 20}, std::pair{100, 50}, false}), (Rect{8, 18, 103, 53}));
  // A given size is raised to 1 before the 3 is added, hence 4 by 4; the absent size in the first
  // case gives 3 by 3.
  EXPECT_EQ(window::deferred_rect({w, std::nullopt, std::pair{0, -5}, false}), (Rect{-2, -2, 4, 4}));
  // Fitting takes 4 from the width and 3 from the height; the two cases below show the result
  // stopping at 0 instead of going negative.
  EXPECT_EQ(window::fitted_size(100, 50), (std::pair<std::int32_t, std::int32_t>{96, 47}));
  EXPECT_EQ(window::fitted_size(4, 3), (std::pair<std::int32_t, std::int32_t>{0, 0}));
  EXPECT_EQ(window::fitted_size(2, 1), (std::pair<std::int32_t, std::int32_t>{0, 0}));
}

TEST(WindowRules, SurfaceIsAtLeast640By360) {
  EXPECT_EQ(gpu_window::surface_size(200, 100), (std::pair<std::uint32_t, std::uint32_t>{640, 360}));
  // Each side has its own minimum: the width stays at 1920 while the height alone is raised from
  // 100 to 360.
  EXPECT_EQ(gpu_window::surface_size(1920, 100), (std::pair<std::uint32_t, std::uint32_t>{1920, 360}));
  EXPECT_EQ(gpu_window::surface_size(800, 600), (std::pair<std::uint32_t, std::uint32_t>{800, 600}));
  // The caps keep the requested 200 by 100; the 640 by 360 minimum applies to the surface only.
  EXPECT_EQ(gpu_window::sink_caps(200, 100),
            "video/x-raw,framerate=(fraction)[1/1,30/1],width=(int)200,height=(int)100,pixel-aspect-ratio=(fraction)1/1");
}

TEST(WindowRules, UrlsResourceIdsAndLabels) {
  // Two dots inside a longer segment, as in "a..b", are accepted; a segment that is exactly ".."
  // is refused below, even in "a/..", which does not climb above its start.
  for (const char* ok : {"wodal.html", "pages/settings.html?tab=1#x", "a..b/c.html"})
    EXPECT_TRUE(window::is_asset_path(ok)) << ok;
  for (const char* bad : {"", "/index.html", "https://example.invalid/", "javascript:alert(1)", "../secret",
                          "a/../../b", "a/..", "a\\b", "file:///etc/passwd"})
    EXPECT_FALSE(window::is_asset_path(bad)) << bad;
  EXPECT_TRUE(gpu_window::is_valid_resource_id("cam:1/a.b-c_d"));
  // 128 characters is the longest accepted id, and 129 is refused below.
  EXPECT_TRUE(gpu_window::is_valid_resource_id(std::string(128, 'a')));
  for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("a b"), std::string("a\"")})
    EXPECT_FALSE(gpu_window::is_valid_resource_id(bad)) << bad;
  EXPECT_EQ(gpu_window::window_label("r1"), "window-gpu_window-r1");
}

TEST(WindowRules, WodalPayloadAndUuids) {
  // The quote inside the id has to come out escaped, or the payload would stop being valid JSON.
  EXPECT_EQ(window::wodal_visibility_json(std::string("w\"1"), true), R"({"wodalId":"w\"1","visible":true})");
  // Without an id the member is left out, not written as null.
  EXPECT_EQ(window::wodal_visibility_json(std::nullopt, false), R"({"visible":false})");
  // The fixed 4 is the UUID version and [89ab] the variant bits; regex_match needs the whole
  // string to fit, so upper case or extra characters fail.
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = window::new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // The set collapses repeats, so a size of 100 means that no two of the generated ids were equal.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace shared_lib::windowing
