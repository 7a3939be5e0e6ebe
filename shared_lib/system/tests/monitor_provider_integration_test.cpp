// The X display's monitors as devices, on a private X server: listed with their names and paths,
// probed again on each listing, and their elements capturing exactly their monitor's pixels as
// opaque BGRA frames.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/gst/elements.hpp"
#include "platform/shell/testing/xvfb.hpp"

namespace {

// Checks monitor devices against a real X server: the fixture paints coloured windows through its
// own Xlib connection, lists the devices through a GstDeviceMonitor, and runs each device's
// element in a short pipeline that ends in an appsink. list() fills listed_ and holds the device
// references, find() points into it, and the capture helpers take the device from there, so a
// listing has to come before a capture. The helpers return zero sizes or too few frames when
// nothing suitable arrives, and the tests compare these with the geometry given to xrandr.
struct Listed {
  std::string name, device_class, path, format;
  bool has_api = false;
  int width = 0, height = 0;
  // Copying a Listed copies the bare pointer and takes no new reference. The one reference belongs
  // to the entry in listed_, so a copy returned by list() is good until the next list() or
  // TearDown.
  GstDevice* device = nullptr;  // owned
};

class MonitorDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    gst_init(nullptr, nullptr);
    // Registration follows gst_init, because GStreamer has to be initialised before elements can
    // be added to its registry.
    ASSERT_TRUE(platform::gst::register_elements());
    d_ = XOpenDisplay(x_.display().c_str());
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    for (auto& l : listed_) gst_object_unref(l.device);
    // GoogleTest runs TearDown after a fatal failure in SetUp as well, so the display may never
    // have been opened.
    if (d_) XCloseDisplay(d_);
  }

  // One listing, as the device manager makes it: a monitor started, read and stopped.
  std::vector<Listed> list() {
    // Releases the previous listing first. Device pointers and find() results from before this
    // call must not be used after it.
    for (auto& l : listed_) gst_object_unref(l.device);
    listed_.clear();
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    // The class filter keeps other kinds of device, such as cameras or sound cards, out of the
    // counts the tests check.
    gst_device_monitor_add_filter(monitor, "Source/Monitor", nullptr);
    EXPECT_TRUE(gst_device_monitor_start(monitor));
    GList* devices = gst_device_monitor_get_devices(monitor);
    for (GList* item = devices; item; item = item->next) {
      auto* device = GST_DEVICE(item->data);
      Listed l;
      gchar* text = gst_device_get_display_name(device);
      l.name = text;
      g_free(text);
      text = gst_device_get_device_class(device);
      l.device_class = text;
      g_free(text);
      // The structure is a copy owned here, and the path string lives inside it, so the text is
      // copied into the Listed before the structure is freed.
      if (GstStructure* props = gst_device_get_properties(device)) {
        if (const gchar* path = gst_structure_get_string(props, "device.path")) l.path = path;
        l.has_api = gst_structure_has_field(props, "device.api");
        gst_structure_free(props);
      }
      if (GstCaps* caps = gst_device_get_caps(device)) {
        // Reads the first caps structure; a field that is missing or not a plain integer leaves
        // the zero in place, which the size checks then catch.
        gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &l.width);
        gst_structure_get_int(gst_caps_get_structure(caps, 0), "height", &l.height);
        if (const char* format = gst_structure_get_string(gst_caps_get_structure(caps, 0), "format")) l.format = format;
        gst_caps_unref(caps);
      }
      // The extra reference keeps the device alive once the list below gives up its own references
      // and the monitor is gone.
      l.device = GST_DEVICE(gst_object_ref(device));
      listed_.push_back(l);
    }
    g_list_free_full(devices, gst_object_unref);
    gst_device_monitor_stop(monitor);
    gst_object_unref(monitor);
    return listed_;
  }

  // The pointer leads into listed_ and is valid until the next list(); null when no monitor has
  // that name.
  const Listed* find(const std::string& name) {
    for (const auto& l : listed_)
      if (l.name == name) return &l;
    return nullptr;
  }

  // A window of one colour over the rectangle, above everything.
  void paint(int x, int y, int w, int h, unsigned long rgb) {
    XSetWindowAttributes a{};
    // The server fills the window with this pixel by itself, so no drawing code or event loop is
    // needed.
    a.background_pixel = rgb;
    // Keeps a window manager from moving, resizing or framing the window, so it covers exactly the
    // rectangle asked for.
    a.override_redirect = True;
    Window win = XCreateWindow(d_, DefaultRootWindow(d_), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWBackPixel | CWOverrideRedirect, &a);
    XMapRaised(d_, win);
    // Waits until the server has handled the requests, so a capture started next finds the window
    // mapped. The window stays until the connection closes, and a later paint goes on top of it.
    XSync(d_, False);
  }

  // Frames of the device's element until one is entirely `rgb`; its size, or 0x0 by the deadline.
  std::pair<int, int> capture_solid(GstDevice* device, unsigned long rgb) {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* src = gst_device_create_element(device, nullptr);
    EXPECT_NE(src, nullptr);
    if (src == nullptr) return {0, 0};
    g_object_set(src, "show-pointer", FALSE, nullptr);  // the pointer sits mid-screen
    GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    // RGBx puts red in the first byte, so the comparison below builds the colour from p[0], p[1],
    // p[2] in that order. videoconvert gets there from whatever format the element gives.
    GstCaps* caps = gst_caps_from_string("video/x-raw,format=RGBx");
    // With "drop" on, old frames give way to new ones, so frames from before the paint do not hold
    // up the search; "sync" off hands frames over without waiting for the clock.
    g_object_set(sink, "caps", caps, "sync", FALSE, "max-buffers", 2, "drop", TRUE, nullptr);
    gst_caps_unref(caps);
    gst_bin_add_many(GST_BIN(pipeline), src, convert, sink, nullptr);
    EXPECT_TRUE(gst_element_link_many(src, convert, sink, nullptr));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::pair<int, int> size{0, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (size.first == 0 && std::chrono::steady_clock::now() < deadline) {
      // The short wait brings the loop back to its deadline check even when no frame arrives at
      // all.
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 200 * GST_MSECOND);
      if (sample == nullptr) continue;
      GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
      int w = 0, h = 0;
      gst_structure_get_int(s, "width", &w);
      gst_structure_get_int(s, "height", &h);
      GstMapInfo map;
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        // Checked before any pixel is read: a buffer too small for its caps is rejected and the
        // loop goes on to the next frame.
        bool solid = map.size >= static_cast<gsize>(w) * h * 4;
        const int stride = (w * 4 + 3) / 4 * 4;
        // Looks at a grid, every seventh row and every fifth column, and not at each pixel: a
        // 640x400 frame costs 58 x 128 = 7424 reads. A stray colour between grid points would go
        // unnoticed here; bgra_frames reads them all.
        for (int row = 0; solid && row < h; row += 7) {
          for (int col = 0; solid && col < w; col += 5) {
            const guint8* p = map.data + static_cast<gsize>(row) * stride + col * 4;
            solid = ((static_cast<unsigned long>(p[0]) << 16) | (p[1] << 8) | p[2]) == rgb;
          }
        }
        // A width other than zero ends the loop, so the size doubles as the sign of success.
        if (solid) size = {w, h};
        gst_buffer_unmap(buffer, &map);
      }
      gst_sample_unref(sample);
    }
    // The pipeline has to reach NULL, which stops its streaming threads, before its last reference
    // is dropped.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return size;
  }

  // The device's element straight into an appsink that takes only BGRA: the first `count`
  // frames once one shows `rgb` (each frame's caps, whether every pixel is `rgb` with alpha 0xff,
  // and its timestamps); fewer frames when none came by the deadline.
  struct Frame {
    std::string format;
    int width = 0, height = 0;
    bool opaque_rgb = false;
    GstClockTime pts = GST_CLOCK_TIME_NONE, duration = GST_CLOCK_TIME_NONE;
  };
  std::vector<Frame> bgra_frames(GstDevice* device, unsigned long rgb, std::size_t count) {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* src = gst_device_create_element(device, nullptr);
    EXPECT_NE(src, nullptr);
    if (src == nullptr) return {};
    g_object_set(src, "show-pointer", FALSE, nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    GstCaps* caps = gst_caps_from_string("video/x-raw,format=BGRA");
    // No converter stands between the two, so the link works only if the element itself can give
    // BGRA. With "drop" off a full queue holds the source back instead of losing queued frames.
    g_object_set(sink, "caps", caps, "sync", FALSE, "max-buffers", 4, "drop", FALSE, nullptr);
    gst_caps_unref(caps);
    gst_bin_add_many(GST_BIN(pipeline), src, sink, nullptr);
    EXPECT_TRUE(gst_element_link(src, sink));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::vector<Frame> frames;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (frames.size() < count && std::chrono::steady_clock::now() < deadline) {
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 200 * GST_MSECOND);
      if (sample == nullptr) continue;
      Frame f;
      const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
      if (const char* format = gst_structure_get_string(s, "format")) f.format = format;
      gst_structure_get_int(s, "width", &f.width);
      gst_structure_get_int(s, "height", &f.height);
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      f.pts = GST_BUFFER_PTS(buffer);
      f.duration = GST_BUFFER_DURATION(buffer);
      GstMapInfo map;
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        f.opaque_rgb = map.size >= static_cast<gsize>(f.width) * f.height * 4;
        for (gsize i = 0; f.opaque_rgb && i < static_cast<gsize>(f.width) * f.height; ++i) {
          const guint8* p = map.data + 4 * i;
          // BGRA stores blue first: 0x20c040 lies in memory as 40 c0 20 ff.
          f.opaque_rgb = p[3] == 0xff && ((static_cast<unsigned long>(p[2]) << 16) | (p[1] << 8) | p[0]) == rgb;
        }
        gst_buffer_unmap(buffer, &map);
      }
      gst_sample_unref(sample);
      // Frames before the first match are skipped, since they may show the screen before the
      // paint. After it each frame is kept, matching or not, so a later one that loses its colour
      // or alpha reaches the test.
      if (f.opaque_rgb || !frames.empty()) frames.push_back(f);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return frames;
  }

  // The frame rate the device's element settles at when its downstream accepts `range`.
  std::pair<int, int> negotiated_rate(GstDevice* device, const char* range) {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* src = gst_device_create_element(device, nullptr);
    EXPECT_NE(src, nullptr);
    if (src == nullptr) return {0, 0};
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    // Restricts nothing but the rate, so the value in the negotiated caps is the element's own
    // choice within the range.
    GstCaps* caps = gst_caps_from_string((std::string("video/x-raw,framerate=") + range).c_str());
    g_object_set(sink, "caps", caps, "sync", FALSE, "max-buffers", 1, "drop", TRUE, nullptr);
    gst_caps_unref(caps);
    gst_bin_add_many(GST_BIN(pipeline), src, sink, nullptr);
    EXPECT_TRUE(gst_element_link(src, sink));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::pair<int, int> rate{0, 0};
    // One sample is enough, as its caps carry the settled rate. Without one in ten seconds the
    // result stays 0/0, which matches no expected rate.
    if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
      gst_structure_get_fraction(gst_caps_get_structure(gst_sample_get_caps(sample), 0), "framerate", &rate.first,
                                 &rate.second);
      gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return rate;
  }

  // Being a member, the server outlives TearDown, so d_ is closed while the server still runs.
  platform::shell::testing::Xvfb x_;
  Display* d_ = nullptr;
  std::vector<Listed> listed_;
};

TEST_F(MonitorDevices, TheScreenIsOneMonitorDevice) {
  auto devices = list();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "screen");
  EXPECT_EQ(devices[0].device_class, "Source/Monitor");
  EXPECT_EQ(devices[0].path, "x11:" + x_.display() + "/screen");
  EXPECT_FALSE(devices[0].has_api) << "no API name: nothing to report as unknown";
  EXPECT_EQ(devices[0].width, 1280);
  EXPECT_EQ(devices[0].height, 800);

  paint(0, 0, 1280, 800, 0x3080c0);
  EXPECT_EQ(capture_solid(devices[0].device, 0x3080c0), (std::pair<int, int>{1280, 800}));
}

TEST_F(MonitorDevices, MonitorsAddedLaterAppearOnTheNextListingAndCaptureTheirArea) {
  ASSERT_EQ(list().size(), 1u);
  // The geometry reads width/mm x height/mm + x + y: 640x400 pixels at (640, 400), the lower right
  // quarter of the 1280x800 screen. "none" ties the monitor to no output. The listing before it
  // shows that the new monitor comes from a fresh probe.
  ASSERT_EQ(std::system("xrandr --setmonitor right 640/100x400/100+640+400 none"), 0);
  auto devices = list();
  ASSERT_EQ(devices.size(), 2u);
  const Listed* right = find("right");
  ASSERT_NE(right, nullptr);
  EXPECT_EQ(right->path, "x11:" + x_.display() + "/right");
  EXPECT_EQ(right->width, 640);
  EXPECT_EQ(right->height, 400);
  ASSERT_NE(find("screen"), nullptr);

  // Red everywhere but the monitor's quarter, which is green: its element sees only green.
  paint(0, 0, 1280, 800, 0xc02020);
  // Painted second so that it lies on top of the red; in the other order the quarter would be red
  // too.
  paint(640, 400, 640, 400, 0x20c040);
  EXPECT_EQ(capture_solid(right->device, 0x20c040), (std::pair<int, int>{640, 400}));
}

// The screen's padding byte comes out as opaque alpha: the element offers BGRA (as its device
// says), so a BGRA consumer needs no converter, and each frame keeps the monitor's size, its
// picture and ximagesrc's timestamps.
TEST_F(MonitorDevices, TheScreensFramesAreOpaqueBgraAtTheMonitorsSizeWithTheirTimestamps) {
  ASSERT_EQ(std::system("xrandr --setmonitor right 640/100x400/100+640+400 none"), 0);
  ASSERT_EQ(list().size(), 2u);
  paint(0, 0, 1280, 800, 0xc02020);
  paint(640, 400, 640, 400, 0x20c040);
  struct Case {
    const char* monitor;
    unsigned long rgb;
    int width, height;
  };
  // The monitor first; then the whole screen, painted over in one colour.
  for (const auto& c : {Case{"right", 0x20c040, 640, 400}, Case{"screen", 0xc02020, 1280, 800}}) {
    const Listed* device = find(c.monitor);
    ASSERT_NE(device, nullptr) << c.monitor;
    EXPECT_EQ(device->format, "BGRA") << c.monitor;
    if (std::string(c.monitor) == "screen") paint(0, 0, 1280, 800, c.rgb);  // the whole screen of one colour
    const auto frames = bgra_frames(device->device, c.rgb, 3);
    ASSERT_EQ(frames.size(), 3u) << c.monitor;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].format, "BGRA") << c.monitor;
      EXPECT_EQ(std::pair(frames[i].width, frames[i].height), std::pair(c.width, c.height)) << c.monitor;
      EXPECT_TRUE(frames[i].opaque_rgb) << c.monitor << " frame " << i << ": every pixel the colour, alpha 0xff";
      EXPECT_TRUE(GST_CLOCK_TIME_IS_VALID(frames[i].pts)) << c.monitor;
      EXPECT_TRUE(GST_CLOCK_TIME_IS_VALID(frames[i].duration)) << c.monitor;
      // Strictly later, so a frame delivered twice with the same timestamp fails.
      if (i > 0) EXPECT_GT(frames[i].pts, frames[i - 1].pts) << c.monitor;
    }
  }
}

// Left free, a screen is read at 30 frames a second, or at the nearest rate downstream takes
// (ximagesrc alone settles at 25).
TEST_F(MonitorDevices, AFreeFrameRateSettlesNearestThirty) {
  auto devices = list();
  ASSERT_EQ(devices.size(), 1u);
  struct Case {
    const char* range;
    std::pair<int, int> rate;
  };
  // 71582788 x 30 is 2147483640, one more than the second range's numerator, so its upper end lies
  // a hair below 30 and is itself the nearest rate. Its terms also sit close to the 32-bit limit.
  // The first range contains 30/1, and the third ends at 20.
  for (const auto& c : {Case{"[1/1,60/1]", {30, 1}}, Case{"[1/1,2147483639/71582788]", {2147483639, 71582788}},
                        Case{"[1/1,20/1]", {20, 1}}}) {
    EXPECT_EQ(negotiated_rate(devices[0].device, c.range), c.rate) << c.range;
  }
}

}  // namespace
