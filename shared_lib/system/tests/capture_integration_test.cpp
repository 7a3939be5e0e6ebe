// Pictures of monitors and windows on a private X server with known pixels: RandR monitors (one
// by default, more added with `xrandr --setmonitor`), the monitor picture given to
// each display record, and window pictures found by X id before title and program.
#include "jpeg_probe.hpp"
#include "platform/runtime/testing/wait.hpp"
#include "platform/shell/testing/xvfb.hpp"
#include "shared_lib/system/capture/screen.hpp"
#include "shared_lib/system/capture/thumbnails.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

namespace shared_lib::system::capture {
namespace {

using platform::runtime::testing::wait_until;

struct Rgb {
  int r, g, b;
};
constexpr Rgb kRed{220, 30, 40}, kBlue{30, 50, 210}, kGreen{40, 200, 60}, kGrey{128, 128, 128};

unsigned long pixel(Rgb c) { return (static_cast<unsigned long>(c.r) << 16) | (c.g << 8) | c.b; }

// Every pixel of the decoded thumbnail within 8 of the colour in each channel.
::testing::AssertionResult solid_thumbnail(const std::optional<std::string>& url, std::uint32_t width,
                                           std::uint32_t height, Rgb colour) {
  if (!url) return ::testing::AssertionFailure() << "no thumbnail";
  Decoded d = decode(jpeg_of(*url));
  if (d.width != width || d.height != height)
    return ::testing::AssertionFailure() << "size " << d.width << "x" << d.height;
  for (std::size_t i = 0; i < d.rgb.size(); i += 3) {
    if (std::abs(d.rgb[i] - colour.r) > 8 || std::abs(d.rgb[i + 1] - colour.g) > 8 || std::abs(d.rgb[i + 2] - colour.b) > 8)
      return ::testing::AssertionFailure() << "pixel " << i / 3 << " is " << int(d.rgb[i]) << "," << int(d.rgb[i + 1])
                                           << "," << int(d.rgb[i + 2]);
  }
  return ::testing::AssertionSuccess();
}

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    d_ = XOpenDisplay(x_.display().c_str());
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
  }

  // A top-level window of one colour with WM_STATE (as a window manager would set it), mapped.
  Window window(int x, int y, int w, int h, Rgb colour, const char* title = nullptr, const char* app = nullptr,
                bool override_redirect = false) {
    XSetWindowAttributes a{};
    a.background_pixel = pixel(colour);
    a.override_redirect = override_redirect;
    Window win = XCreateWindow(d_, DefaultRootWindow(d_), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWBackPixel | CWOverrideRedirect, &a);
    if (title) XStoreName(d_, win, title);
    if (app) {
      XClassHint hint{const_cast<char*>("instance"), const_cast<char*>(app)};
      XSetClassHint(d_, win, &hint);
    }
    unsigned long state[2] = {1, 0};
    Atom wm_state = XInternAtom(d_, "WM_STATE", False);
    XChangeProperty(d_, win, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state), 2);
    XMapWindow(d_, win);
    XSync(d_, False);
    return win;
  }

  // The screen shows `colour` at (x, y).
  bool shows(int x, int y, Rgb colour) {
    auto image = screen::capture_area(x, y, 1, 1);
    return image && image->pixels[0] == colour.r && image->pixels[1] == colour.g && image->pixels[2] == colour.b;
  }

  // Adds a monitor as a user would.
  static bool add_monitor(const std::string& name, const std::string& geometry) {
    std::string command = "xrandr --setmonitor " + name + " " + geometry + " none";
    return std::system(command.c_str()) == 0;
  }

  platform::shell::testing::Xvfb x_;
  Display* d_ = nullptr;
};

TEST_F(Capture, MonitorPicturesShowTheDesktop) {
  auto monitors = screen::monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].name, "screen");
  EXPECT_EQ((*monitors)[0].width, 1280u);
  EXPECT_EQ((*monitors)[0].height, 800u);
  EXPECT_EQ(list_monitors(), (std::vector<MonitorEntry>{{0, "screen"}}));

  XSetWindowBackground(d_, DefaultRootWindow(d_), pixel(kGrey));
  XClearWindow(d_, DefaultRootWindow(d_));
  XSync(d_, False);
  ASSERT_TRUE(wait_until([&] { return shows(640, 400, kGrey); }));
  auto answer = monitor_thumbnail(3, 0);
  EXPECT_EQ(answer.first, 3u);
  EXPECT_TRUE(solid_thumbnail(answer.second, 200, 125, kGrey));
  EXPECT_EQ(monitor_thumbnail(1, 1), (ThumbnailAnswer{1, std::nullopt})) << "a monitor index beyond the list";

  // Areas outside a 16-bit request are refused, not wrapped.
  EXPECT_FALSE(screen::capture_area(0, 0, 70000, 10));
}

TEST_F(Capture, DisplayRecordsGetTheirMonitorsPicture) {
  ASSERT_TRUE(add_monitor("left", "640/100x800/100+0+0"));
  ASSERT_TRUE(add_monitor("right", "640/100x800/100+640+0"));
  window(0, 0, 640, 800, kRed, nullptr, nullptr, true);
  window(640, 0, 640, 800, kBlue, nullptr, nullptr, true);
  ASSERT_TRUE(wait_until([&] { return shows(10, 10, kRed) && shows(1200, 700, kBlue); }));

  auto monitors = list_monitors();
  std::map<std::string, std::size_t> by_name;
  for (const auto& m : monitors) by_name[m.name] = m.index;
  ASSERT_EQ(by_name.size(), 3u) << "screen, left and right";
  ASSERT_TRUE(by_name.count("left") && by_name.count("right") && by_name.count("screen"));

  // "RIGHT" takes its monitor by name; the others take the free ones in list order; the fourth
  // record finds none.
  auto pairs = assign_monitors({"Display 1", "RIGHT", "Display 3", "Display 4"}, monitors);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (std::pair<std::size_t, std::size_t>{1, by_name["right"]}));
  std::map<std::size_t, ThumbnailAnswer> answers;
  for (auto [record, monitor] : pairs) answers.emplace(record, monitor_thumbnail(record, monitor));
  EXPECT_EQ(answers.count(3), 0u);
  EXPECT_TRUE(solid_thumbnail(answers.at(1).second, 200, 250, kBlue));
  for (std::size_t record : {0, 2}) {
    std::size_t monitor = 0;
    for (auto [r, m] : pairs)
      if (r == record) monitor = m;
    if (monitor == by_name["left"]) {
      EXPECT_TRUE(solid_thumbnail(answers.at(record).second, 200, 250, kRed)) << record;
    } else {
      ASSERT_EQ(monitor, by_name["screen"]);
      ASSERT_TRUE(answers.at(record).second);
      EXPECT_EQ(decode(jpeg_of(*answers.at(record).second)).width, 200u);
      EXPECT_EQ(decode(jpeg_of(*answers.at(record).second)).height, 125u);
    }
  }
}

TEST_F(Capture, WindowPicturesComeFromTheListedWindow) {
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  // Two windows with one title: the record's X id picks the second.
  Window first = window(10, 10, 100, 50, kRed, "Twin", "twinapp");
  Window second = window(200, 10, 100, 50, kGreen, "Twin", "twinapp");
  Window renamed = window(400, 10, 300, 150, kBlue, "Before", "bluetool");
  ASSERT_TRUE(wait_until([&] { return shows(20, 20, kRed) && shows(210, 20, kGreen) && shows(410, 20, kBlue); }));

  auto answer = window_thumbnail(4, static_cast<std::uint32_t>(second), "/usr/bin/twinapp", "Twin", pid);
  EXPECT_EQ(answer.first, 4u);
  EXPECT_TRUE(solid_thumbnail(answer.second, 200, 100, kGreen)) << "the window listed, not the first of its title";
  EXPECT_TRUE(solid_thumbnail(window_thumbnail(0, static_cast<std::uint32_t>(first), "", "Twin", pid).second, 200, 100,
                              kRed));

  // Renamed since the listing: found again by its program (its application name in the path).
  XStoreName(d_, renamed, "After");
  XSync(d_, False);
  ASSERT_TRUE(wait_until([&] {
    auto listed = screen::windows();
    if (!listed) return false;
    for (const auto& w : *listed)
      if (w.xid == renamed) return w.title == "After" && w.app_name == "bluetool";
    return false;
  }));
  EXPECT_TRUE(solid_thumbnail(
      window_thumbnail(1, static_cast<std::uint32_t>(renamed), "/opt/bluetool/bin/run", "Before", pid).second, 200,
      100, kBlue));

  // Closed, and nothing else matches: no picture, no error.
  XDestroyWindow(d_, renamed);
  XSync(d_, False);
  EXPECT_EQ(window_thumbnail(2, static_cast<std::uint32_t>(renamed), "/opt/bluetool/bin/run", "Before", pid),
            (ThumbnailAnswer{2, std::nullopt}));

  // A window off the screen's edge gives the part that is on it.
  Window edge = window(1230, 700, 100, 200, kGreen, "Edge", "edgeapp");
  ASSERT_TRUE(wait_until([&] { return shows(1270, 790, kGreen); }));
  auto part = screen::capture_window(static_cast<std::uint32_t>(edge));
  ASSERT_TRUE(part) << part.error();
  EXPECT_EQ(part->width, 50u);
  EXPECT_EQ(part->height, 100u);
  XUnmapWindow(d_, edge);
  XSync(d_, False);
  auto hidden = screen::capture_window(static_cast<std::uint32_t>(edge));
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "the window is not viewable");
}

}  // namespace
}  // namespace shared_lib::system::capture
