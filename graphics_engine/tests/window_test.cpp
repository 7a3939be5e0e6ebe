// The main window's rules that need no display: the inner size of other windows, the stored
// theme, and which window events become ResizeSurface.

#include "graphics_engine/graphics_engine_state/messages.hpp"
#include "graphics_engine/window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace graphics_engine::testing {
namespace {

// Each row gives a description, a monitor size and a scale, and expects the inner size in physical
// pixels. Without a given size, the result starts from three quarters of the monitor, is raised to
// the minimum and is then capped at the monitor. A 600x400 monitor gives 450x300, raised to
// 800x600 and capped to 600x400, so the cap outranks the minimum. At scale 2, 3840x2160 gives
// 2880x1620, halved to 1440x810.
TEST(MainWindowRules, InnerSizeOfOtherWindows) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    // nullopt selects the share of the monitor; a given size is multiplied by the scale instead,
    // so 500x400 at scale 2 becomes 1000x800.
    std::optional<std::pair<double, double>> size;
    std::pair<double, double> min_size;
    std::pair<double, double> monitor;
    double scale;
    std::pair<double, double> expected;
  };
  const std::vector<Case> cases{
      {"three quarters of a 1080p monitor", std::nullopt, {800, 600}, {1920, 1080}, 1, {1440, 810}},
      {"raised to the minimum", std::nullopt, {800, 600}, {1000, 700}, 1, {800, 600}},
      {"never beyond the monitor", std::nullopt, {800, 600}, {600, 400}, 1, {600, 400}},
      {"halves away from zero", std::nullopt, {0, 0}, {1001, 1001}, 1, {751, 751}},
      {"divided by the scale", std::nullopt, {800, 600}, {3840, 2160}, 2, {1440, 810}},
      {"a given size times the scale", std::pair{500.0, 400.0}, {800, 600}, {3840, 2160}, 2, {1000, 800}},
      {"a minimum that is not a number is passed over", std::nullopt, {nan, nan}, {1920, 1080}, 1, {1440, 810}},
  };
  for (const auto& c : cases) {
    window::WindowDescription description;
    description.label = "other";
    description.size = c.size;
    description.min_size = c.min_size;
    // The doubles are compared exactly, so results must already be whole pixels: 1001 * 0.75 =
    // 750.75 has to come back as 751.
    EXPECT_EQ(window::inner_size(description, c.monitor, c.scale), c.expected) << c.name;
  }
}

// An empty optional means no forced theme, which differs from the default description: that one
// asks for Dark.
TEST(MainWindowRules, StoredThemeAndDefaults) {
  EXPECT_EQ(window::theme_from_mode("light"), platform::shell::Theme::Light);
  EXPECT_EQ(window::theme_from_mode("dark"), platform::shell::Theme::Dark);
  EXPECT_EQ(window::theme_from_mode("system"), std::nullopt) << "follows the system";
  const window::WindowDescription defaults;
  EXPECT_EQ(defaults.label, "main");
  EXPECT_EQ(defaults.title, "Quorvinta");
  EXPECT_EQ(defaults.min_size, (std::pair<double, double>{800, 600}));
  EXPECT_EQ(defaults.theme, platform::shell::Theme::Dark);
}

TEST(MainWindowRules, OnlyTheMainWindowsResizesReachTheCompositor) {
  auto [sender, receiver] = graphics_channel();
  using Kind = platform::shell::WindowEvent::Kind;
  // Of these three events only the first meets both conditions: the second has another window's
  // label, the third is not a resize.
  window::handle_window_event(sender, "main", {Kind::Resized, 1280, 720});
  window::handle_window_event(sender, "panel-side", {Kind::Resized, 300, 200});
  window::handle_window_event(sender, "main", {Kind::Focused, 0, 0, true});
  // Nothing waits between the calls and this read, so the handler must have queued its message
  // before it returned.
  auto first = receiver->try_receive();
  ASSERT_TRUE(first);
  const auto* resize = std::get_if<message::ResizeSurface>(&first->value);
  // get_if gives null when the variant holds another message type; the fatal assertion stops the
  // test before the pointer is read.
  ASSERT_NE(resize, nullptr);
  EXPECT_EQ(resize->width, 1280u);
  EXPECT_EQ(resize->height, 720u);
  EXPECT_FALSE(receiver->try_receive()) << "one message";
}

}  // namespace
}  // namespace graphics_engine::testing
