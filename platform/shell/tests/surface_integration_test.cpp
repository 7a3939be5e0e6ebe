// Windows as the compositor sees them: sizes in physical pixels, the monitor, children with X
// windows of their own, and the surface under a transparent page.
#include "page_session.hpp"

#include <cstring>
#include <thread>

namespace platform::shell {
namespace {

using testing::PageSession;
using testing::wait_until;

// The parameter is the scale factor handed to the session. At 1 logical and physical pixels are
// the same number, so a mix-up of the two shows only in the run at 2.
class ScaledWindow : public ::testing::TestWithParam<int> {};

TEST_P(ScaledWindow, ResizesAndMonitorAreInPhysicalPixels) {
  const int scale = GetParam();
  // The mutex and the list are declared before the session, so they are destroyed after it: the
  // handler below holds references to both and may still be called while the session shuts down.
  std::mutex m;
  std::vector<WindowEvent> events;
  PageSession page({.before_run = [&](Shell& shell) {
                      shell.on_window_event([&](Shell&, std::string_view label, const WindowEvent& e) {
                        std::lock_guard lock(m);
                        if (label == "main" && e.kind == WindowEvent::Kind::Resized) events.push_back(e);
                      });
                    },
                    .scale = scale});
  ASSERT_TRUE(page.ok()) << page.error();
  // Looks through all sizes reported so far, not just the latest, so an event that arrives between
  // two polls is not missed. At scale 2 the first call below waits for 1280x960.
  auto resized_to = [&](std::uint32_t w, std::uint32_t h) {
    return wait_until([&] {
      std::lock_guard lock(m);
      for (const auto& e : events)
        if (e.width == w && e.height == h) return true;
      return false;
    });
  };
  // The text after << is built only when the check fails. It takes the lock again, which is
  // possible because each poll has released it by then.
  EXPECT_TRUE(resized_to(640 * scale, 480 * scale)) << [&] {
    std::lock_guard lock(m);
    std::string seen;
    for (const auto& e : events) seen += std::to_string(e.width) + "x" + std::to_string(e.height) + " ";
    return seen;
  }();
  // The request is in logical pixels and the event in physical ones: at scale 2, asking for
  // 400x300 must report 800x600.
  page.shell().set_size("main", 400, 300);
  EXPECT_TRUE(resized_to(400 * scale, 300 * scale));

  auto monitor = page.running().runtime().block_on(page.shell().monitor_at_origin());
  ASSERT_TRUE(monitor) << monitor.error().message();
  EXPECT_EQ(monitor->scale, scale);
  // Unlike the window sizes, the monitor's geometry is not multiplied here: 1280x800 is expected
  // at both scales, with the factor reported beside it.
  EXPECT_EQ(monitor->geometry, (Geometry{0, 0, 1280, 800}));

  // The X window has the physical size the event reported.
  std::uint64_t main = page.xid("main");
  // The window is measured against itself, so its position is 0,0 by definition and just the size
  // is worth checking.
  auto rect = page.x().rect_in(main, main);
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->width, 400 * scale);
  EXPECT_EQ(rect->height, 300 * scale);
}

INSTANTIATE_TEST_SUITE_P(GdkScale, ScaledWindow, ::testing::Values(1, 2));

TEST(Children, HaveTheirOwnXWindowsWhereTheyWerePut) {
  PageSession page({.before_run = [](Shell& shell) {
                      shell.on_setup([](Shell& s) {
                        // With create_main off, the setup handler makes the main window itself,
                        // ahead of the children that are placed in it.
                        s.create_window(s.config().windows[0]);
                        s.create_child({.kind = ChildConfig::Kind::Container, .label = "box", .x = 40, .y = 30,
                                        .width = 300, .height = 200});
                        // The position is relative to the parent: 10,20 inside a box at 40,30
                        // gives 50,50 in the window, the place expected below.
                        s.create_child({.kind = ChildConfig::Kind::Surface, .label = "video", .parent = "box", .x = 10,
                                        .y = 20, .width = 160, .height = 90});
                        s.create_child({.kind = ChildConfig::Kind::WebView, .label = "panel-side", .x = 400, .y = 50,
                                        .width = 200, .height = 150, .url = "child.html"});
                      });
                    },
                    .create_main = false});
  ASSERT_TRUE(page.ok()) << page.error();
  // An error gives a default Geometry instead of ending the test, so a poll made before the child
  // exists just tries again.
  auto geometry = [&](const std::string& label) {
    auto g = page.running().runtime().block_on(page.shell().geometry(label));
    return g ? *g : Geometry{};
  };
  ASSERT_TRUE(wait_until([&] { return geometry("video") == Geometry{50, 50, 160, 90}; }))
      << geometry("video").x << "," << geometry("video").y << " " << geometry("video").width;
  EXPECT_TRUE(wait_until([&] { return geometry("box") == Geometry{40, 30, 300, 200}; }));
  EXPECT_TRUE(wait_until([&] { return geometry("panel-side") == Geometry{400, 50, 200, 150}; }));

  std::uint64_t main = page.xid("main");
  std::uint64_t video = page.xid("video");
  std::uint64_t side = page.xid("panel-side");
  ASSERT_NE(main, 0u);
  ASSERT_NE(video, 0u);
  ASSERT_NE(side, 0u);
  EXPECT_NE(video, main);
  EXPECT_NE(video, side);
  // The X server agrees: where each child sits in the top-level window and how large it is.
  for (auto [xid, expected] : {std::pair{video, Geometry{50, 50, 160, 90}}, std::pair{side, Geometry{400, 50, 200, 150}}}) {
    auto rect = page.x().rect_in(xid, main);
    ASSERT_TRUE(rect);
    EXPECT_EQ((Geometry{rect->x, rect->y, rect->width, rect->height}), expected);
  }

  // Bounds are relative to the box as well: 0,0 there is 40,30 in the window.
  page.shell().set_child_bounds("video", 0, 0, 80, 45);
  EXPECT_TRUE(wait_until([&] { return geometry("video") == Geometry{40, 30, 80, 45}; }));
  // The box takes its child with it: the label "video" must become unknown although it was never
  // removed by name. The poll asks the shell directly because the helper above would hide the
  // error text.
  page.shell().remove_child("box");
  EXPECT_TRUE(wait_until([&] {
    auto g = page.running().runtime().block_on(page.shell().geometry("video"));
    return !g && g.error().message() == "unknown window video";
  }));
}

// A child sized or moved while hidden comes back at its new place and size, on the X server too
// (the layout used to keep the old allocation, and the X window its old size).
TEST(Children, SizedWhileHiddenShowAtTheNewSize) {
  PageSession page({.before_run = [](Shell& shell) {
                      shell.on_setup([](Shell& s) {
                        s.create_window(s.config().windows[0]);
                        s.create_child({.kind = ChildConfig::Kind::Surface, .label = "video", .x = 10, .y = 20,
                                        .width = 160, .height = 90});
                      });
                    },
                    .create_main = false});
  ASSERT_TRUE(page.ok()) << page.error();
  // The shell's own view of the child. x_geometry below asks the X server for the same rectangle,
  // and the two can differ while a change is on its way.
  auto gtk_geometry = [&] {
    auto g = page.running().runtime().block_on(page.shell().geometry("video"));
    return g ? *g : Geometry{};
  };
  ASSERT_TRUE(wait_until([&] { return gtk_geometry() == Geometry{10, 20, 160, 90}; }));
  std::uint64_t main = page.xid("main");
  std::uint64_t video = page.xid("video");
  ASSERT_NE(main, 0u);
  ASSERT_NE(video, 0u);
  auto x_geometry = [&] {
    auto rect = page.x().rect_in(video, main);
    return rect ? Geometry{rect->x, rect->y, rect->width, rect->height} : Geometry{};
  };
  auto text = [](const Geometry& g) {
    return std::to_string(g.x) + "," + std::to_string(g.y) + " " + std::to_string(g.width) + "x" +
           std::to_string(g.height);
  };
  ASSERT_TRUE(wait_until([&] { return x_geometry() == Geometry{10, 20, 160, 90}; })) << text(x_geometry());
  // Seen from the 100x100 start, these cover growing and shrinking, each in place and with a move,
  // so neither direction passes by luck.
  const Geometry asked[] = {{10, 20, 320, 180}, {10, 20, 80, 45}, {30, 40, 80, 45}, {30, 40, 400, 300},
                            {5, 5, 200, 120},   {5, 5, 50, 50}};
  for (const auto& g : asked) {
    // Each rectangle is asked for in two ways, as separate position and size calls and as one
    // bounds call, which makes twelve rounds.
    for (bool bounds : {false, true}) {
      // Start from another size so that each step is a change.
      page.shell().set_child_bounds("video", 0, 0, 100, 100);
      // The X server must have the starting size before the child is hidden; otherwise the final
      // check could not tell a stale size from a late one.
      ASSERT_TRUE(wait_until([&] { return x_geometry() == Geometry{0, 0, 100, 100}; })) << text(x_geometry());
      page.shell().hide("video");
      if (bounds) {
        page.shell().set_child_bounds("video", g.x, g.y, g.width, g.height);
      } else {
        page.shell().set_position("video", g.x, g.y);
        page.shell().set_size("video", g.width, g.height);
      }
      page.shell().show("video");
      // Both views must match in the same poll, so agreement that holds on one side alone does not
      // pass.
      EXPECT_TRUE(wait_until([&] { return x_geometry() == g && gtk_geometry() == g; }))
          << (bounds ? "bounds " : "size and position ") << text(g) << ": X has " << text(x_geometry())
          << ", GTK has " << text(gtk_geometry());
    }
  }
}

// A frame of one colour (0xRRGGBB).
SurfaceFrame solid(std::uint32_t rgb) {
  // Four by four pixels of four bytes make 64 bytes, and a row is 16, the stride passed below.
  // Each pixel is copied as a native 32-bit integer with full alpha, so on a little-endian machine
  // red lies in memory as 00 00 ff ff.
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(4 * 4 * 4);
  for (std::size_t i = 0; i < pixels->size(); i += 4) {
    std::uint32_t argb = 0xff000000u | rgb;
    std::memcpy(pixels->data() + i, &argb, 4);
  }
  return SurfaceFrame{4, 4, 16, pixels};
}

TEST(Surface, ShowsThroughThePageOneRedrawPerTick) {
  PageSession page({.app_js = "window.__QUORVINTA__.emit('ready', null);", .events = {"ready"}});
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_TRUE(page.wait_for("ready"));
  EXPECT_FALSE(page.shell().set_surface_frame("nowhere", solid(0xff0000)));
  // A row of four pixels needs 16 bytes, so a stride of 8 must be refused.
  EXPECT_FALSE(page.shell().set_surface_frame("main", SurfaceFrame{4, 4, 8, solid(0).pixels}));
  ASSERT_TRUE(page.shell().set_surface_frame("main", solid(0xff0000)));
  std::uint64_t main = page.xid("main");
  // The page is transparent: its text at the top, the red surface everywhere else.
  ASSERT_TRUE(wait_until([&] { return page.x().pixel(main, 320, 300) == 0xff0000u; }))
      << std::hex << page.x().pixel(main, 320, 300).value_or(0);

  // A burst from another thread: the last frame shows, with fewer redraws than frames.
  std::uint64_t before = page.shell().surface_redraws("main");
  constexpr int kFrames = 300;
  std::thread producer([&] {
    // Frames 0 to 298 are green and the last one is blue. Blue on the screen therefore proves that
    // the final frame was not lost when frames were merged.
    for (int i = 0; i < kFrames; ++i) (void)page.shell().set_surface_frame("main", solid(i + 1 == kFrames ? 0x0000ff : 0x00ff00));
  });
  producer.join();
  ASSERT_TRUE(wait_until([&] { return page.x().pixel(main, 320, 300) == 0x0000ffu; }));
  std::uint64_t redraws = page.shell().surface_redraws("main") - before;
  EXPECT_GE(redraws, 1u);
  EXPECT_LT(redraws, static_cast<std::uint64_t>(kFrames));
}

}  // namespace
}  // namespace platform::shell
