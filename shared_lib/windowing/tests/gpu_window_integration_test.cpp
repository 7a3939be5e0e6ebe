// GPU output windows under a private X server: a real producer's video reaches the window, the
// page's events move, size, hide and close it, and a GPU surface is presented on it first.
#include "platform/shell/testing/test_context.hpp"
#include "platform/shell/testing/xvfb.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/windowing/gpu_window.hpp"
#include "shared_lib/windowing/window.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <mutex>

namespace shared_lib::windowing {
namespace {

using platform::shell::testing::RunningShell;
using platform::shell::testing::wait_until;

std::string rect(int x, int y, int w, int h) {
  return "{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + ",\"width\":" + std::to_string(w) +
         ",\"height\":" + std::to_string(h) + ",\"top\":0,\"right\":0,\"bottom\":0,\"left\":0}";
}

std::string gpu_event(int index, bool visible, int x, int y, int w, int h) {
  return R"({"type":"gpu","resourceId":"r1","index":)" + std::to_string(index) +
         ",\"visible\":" + (visible ? "true" : "false") + ",\"transform\":" + rect(x, y, w, h) + "}";
}

class GpuWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    shell_ = std::make_unique<RunningShell>(true, nullptr, "", [this](platform::shell::Shell& shell) {
      shell.listen("gpu-outbound-event", [this](const platform::shell::Event& e) {
        std::lock_guard lock(mutex_);
        ready_.push_back(*e.payload);
      });
      shell.on_setup([](platform::shell::Shell& s) { s.create_window(s.config().windows[0]); });
    });
    ASSERT_TRUE(shared_lib::gst::init_media_framework((shell_->root() / "media").string()));
    ASSERT_TRUE(wait_until([&] { return shell().window_labels().size() == 1; }));
    probe_ = XOpenDisplay(x_.display().c_str());
    ASSERT_NE(probe_, nullptr);
    gpu_display_ = XOpenDisplay(x_.display().c_str());
    ASSERT_NE(gpu_display_, nullptr);
    gpu_.instance = std::make_shared<platform::gpu::Instance>(platform::gpu::InstanceDescriptor{gpu_display_});
    auto adapter = gpu_.instance->request_adapter();
    ASSERT_TRUE(adapter) << "no EGL/GL adapter on the X display";
    gpu_.adapter = *adapter;
    gpu_.device = adapter->request_device({"gpu window test"});
    ASSERT_TRUE(gpu_.device.is_valid());

    // The producer: a solid green picture published as "r1".
    producer_ = gst_parse_launch(
        "videotestsrc pattern=solid-color foreground-color=0xff00ff00 is-live=true ! "
        "video/x-raw,width=320,height=240,framerate=30/1 ! intersink producer-name=r1",
        nullptr);
    ASSERT_NE(producer_, nullptr);
    ASSERT_NE(gst_element_set_state(producer_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    auto made = window::create_managed_window(shell(), std::nullopt, {"g", "child.html", false, false, false},
                                              platform::shell::Theme::Dark, gpu_);
    ASSERT_TRUE(made) << made.error().to_string();
    managed_ = std::move(*made);
    ASSERT_TRUE(shell().emit_from("main", managed_.id, R"({"type":"ready","index":1,"transform":)" + rect(0, 0, 600, 400) + "}"));
  }

  void TearDown() override {
    // The listeners keep the table until the shell goes: release its windows while it runs.
    if (managed_.gpu_windows) {
      std::lock_guard lock(managed_.gpu_windows->lock);
      managed_.gpu_windows->windows.clear();
    }
    managed_ = ManagedWindow{};
    if (producer_) {
      gst_element_set_state(producer_, GST_STATE_NULL);
      gst_object_unref(producer_);
    }
    shell_.reset();
    gpu_ = GpuContext{};
    if (probe_) XCloseDisplay(probe_);
    if (gpu_display_) XCloseDisplay(gpu_display_);
  }

  platform::shell::Shell& shell() { return shell_->shell(); }
  void from_wodal(const std::string& payload) {
    ASSERT_TRUE(shell().emit_from("wodal-g", "wodal-inbound-event", payload));
  }
  std::size_t ready_count() {
    std::lock_guard lock(mutex_);
    return ready_.size();
  }
  std::size_t table_size() {
    std::lock_guard lock(managed_.gpu_windows->lock);
    return managed_.gpu_windows->windows.size();
  }
  // The window's rectangle in the main window, and whether it is viewable.
  struct XState {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
    bool operator==(const XState&) const = default;
  };
  std::optional<XState> x_state(unsigned long xid) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(probe_, xid, &a)) return std::nullopt;
    auto main = shell().xid_blocking("main");
    if (!main) return std::nullopt;
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(probe_, xid, *main, 0, 0, &x, &y, &child);
    return XState{x, y, a.width, a.height, a.map_state == IsViewable};
  }
  static std::string describe(const std::optional<XState>& s) {
    if (!s) return "no window";
    return std::to_string(s->x) + "," + std::to_string(s->y) + " " + std::to_string(s->width) + "x" +
           std::to_string(s->height) + (s->viewable ? " viewable" : " not viewable");
  }
  std::optional<unsigned long> pixel(unsigned long xid, int x, int y) {
    XSync(probe_, False);
    XImage* image = XGetImage(probe_, xid, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    unsigned long v = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return v;
  }

  platform::shell::testing::Xvfb x_;
  std::unique_ptr<RunningShell> shell_;
  Display* probe_ = nullptr;
  Display* gpu_display_ = nullptr;
  GpuContext gpu_;
  GstElement* producer_ = nullptr;
  ManagedWindow managed_;
  std::mutex mutex_;
  std::vector<std::string> ready_;
};

TEST_F(GpuWindows, VideoReachesTheWindowWhichFollowsThePage) {
  // Two events in quick succession make one window; the first one's visible:false is not applied.
  from_wodal(gpu_event(1, false, 20, 30, 200, 100));
  from_wodal(gpu_event(2, false, 20, 30, 200, 100));
  ASSERT_TRUE(wait_until([&] { return ready_count() == 2; }, std::chrono::seconds(30)));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(ready_[0], R"({"type":"gpuReady","resourceId":"r1"})");
    EXPECT_EQ(ready_[1], R"({"type":"gpuReady","resourceId":"r1"})");
  }
  ASSERT_EQ(table_size(), 1u);
  auto xid = shell().xid_blocking("window-gpu_window-r1");
  ASSERT_TRUE(xid) << xid.error().message();
  // The second event hid it.
  EXPECT_TRUE(wait_until([&] { auto s = x_state(*xid); return s && !s->viewable; }));

  from_wodal(gpu_event(3, true, 20, 30, 200, 100));
  ASSERT_TRUE(wait_until([&] { return x_state(*xid) == XState{20, 30, 200, 100, true}; }))
      << "shown: " << describe(x_state(*xid));
  ASSERT_TRUE(wait_until([&] { return pixel(*xid, 100, 50) == 0x00FF00ul; }, std::chrono::seconds(30)))
      << "the producer's green reaches the window";
  from_wodal(gpu_event(4, true, 40, 50, 160, 120));
  ASSERT_TRUE(wait_until([&] { return x_state(*xid) == XState{40, 50, 160, 120, true}; }))
      << "moved and resized: " << describe(x_state(*xid));
  EXPECT_TRUE(wait_until([&] { return pixel(*xid, 150, 110) == 0x00FF00ul; }, std::chrono::seconds(30)))
      << "the picture follows the new size";

  from_wodal(gpu_event(5, false, 40, 50, 160, 120));
  EXPECT_TRUE(wait_until([&] { auto s = x_state(*xid); return s && !s->viewable; }));

  // gpuDestroy stops the pipeline and closes the window.
  std::optional<gst::pipeline::WeakGstreamerPipeline> weak;
  {
    std::lock_guard lock(managed_.gpu_windows->lock);
    weak = managed_.gpu_windows->windows.at("r1")->pipeline()->downgrade();
  }
  from_wodal(R"({"type":"gpuDestroy","resourceId":"r1"})");
  ASSERT_TRUE(wait_until([&] { return table_size() == 0; }));
  EXPECT_TRUE(wait_until([&] { return !shell().child_placement_blocking("window-gpu_window-r1"); }));
  EXPECT_TRUE(wait_until([&] { return !weak->try_upgrade(); })) << "the pipeline was released";
  EXPECT_TRUE(wait_until([&] { return !x_state(*xid); })) << "the X window is gone";
}

}  // namespace
}  // namespace shared_lib::windowing
