// The capture-source and device-list commands called in-process on a private X server: the
// device manager's channel served from a real device monitor (the X monitors as devices), the
// windows of another process, thumbnails read back, and the failures answered as the UI sees them.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Quorvinta/commands/media_stream.hpp"
#include "jpeg_probe.hpp"
#include "platform/gst/elements.hpp"
#include "platform/json/io.hpp"
#include "platform/json/value.hpp"
#include "platform/log/capture.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/testing/xvfb.hpp"
#include "shared_lib/media_stream/device_discovery.hpp"
#include "shared_lib/system/capture/windows.hpp"

// Last: its macros (None, Status) clash with names in the headers above.
#include <X11/Xlib.h>

namespace {

namespace cmd = Quorvinta::commands::media_stream;
namespace dme = shared_lib::media_stream::events::device_manager_events;
namespace mt = shared_lib::media_types;
namespace sc = shared_lib::system::capture;

std::string self_exe() {
  char path[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

mt::SerializableMediaDevice serializable(const mt::MediaDevice& device) {
  mt::SerializableMediaDevice out;
  auto common = [&out](const auto& d) {
    out.name = d.name;
    out.type = d.device_class;
    out.id = d.id;
    out.dedupe_id = d.dedupe_id;
    out.api = d.api;
  };
  if (const auto* v = device.video()) {
    common(*v);
    out.video_caps.emplace(v->caps.begin(), v->caps.end());
  } else if (const auto* a = device.audio()) {
    common(*a);
    out.audio_caps.emplace(a->caps.begin(), a->caps.end());
    out.is_loopback = a->is_loopback;
  }
  return out;
}

// The device manager's side of the channel: every listing asks a fresh device monitor for the
// screens, adds the extra devices the test gives, and applies the request's class filter.
struct DeviceManager {
  std::mutex mutex;
  std::vector<mt::SerializableMediaDevice> extra;
  std::atomic<int> requests{0};
  std::optional<dme::Sender> sender;

  explicit DeviceManager(platform::runtime::Runtime& runtime) {
    auto [tx, rx] = platform::runtime::unbounded_channel<dme::DeviceManagerCommand>();
    sender.emplace(std::move(tx));
    runtime.spawn(serve(this, std::move(rx)));
  }

  static std::vector<mt::SerializableMediaDevice> monitor_devices() {
    std::vector<mt::SerializableMediaDevice> out;
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Source/Monitor", nullptr);
    gst_device_monitor_start(monitor);
    GList* devices = gst_device_monitor_get_devices(monitor);
    for (GList* item = devices; item; item = item->next) {
      auto record = shared_lib::media_stream::devices::media_device_from_gst(GST_DEVICE(gst_object_ref(item->data)));
      if (record) out.push_back(serializable(*record));
    }
    g_list_free_full(devices, gst_object_unref);
    gst_device_monitor_stop(monitor);
    gst_object_unref(monitor);
    return out;
  }

  static boost::asio::awaitable<void> serve(DeviceManager* self,
                                            platform::runtime::MpscReceiver<dme::DeviceManagerCommand> rx) {
    for (;;) {
      auto received = co_await rx.receive();
      if (!received) co_return;
      auto* request = std::get_if<dme::GetDevices>(&*received);
      if (request == nullptr) continue;
      ++self->requests;
      std::vector<mt::SerializableMediaDevice> answer;
      auto all = monitor_devices();
      {
        std::lock_guard lock(self->mutex);
        all.insert(all.end(), self->extra.begin(), self->extra.end());
      }
      for (auto& d : all)
        if (!request->device_class || d.type == *request->device_class) answer.push_back(std::move(d));
      request->reply.send(std::move(answer));
    }
  }
};

mt::SerializableMediaDevice microphone() {
  mt::SerializableMediaDevice mic;
  mic.name = "Mic";
  mic.type = mt::DeviceType::AudioSource;
  mic.id = "mic-1";
  mic.dedupe_id = "mic-1";
  return mic;
}

// Counts the blocking steps while running the real ones.
struct Watched {
  std::atomic<int> monitor_lists{0}, monitor_pictures{0}, window_pictures{0};
  cmd::CaptureOperations operations(cmd::CaptureOperations real = {}) {
    cmd::CaptureOperations ops = real;
    ops.list_monitors = [this, f = real.list_monitors] {
      ++monitor_lists;
      return f();
    };
    ops.monitor_thumbnail = [this, f = real.monitor_thumbnail](std::size_t r, std::size_t m) {
      ++monitor_pictures;
      return f(r, m);
    };
    ops.window_thumbnail = [this, f = real.window_thumbnail](std::size_t r, std::uint32_t x, const std::string& p,
                                                               const std::string& t, std::uint32_t pid) {
      ++window_pictures;
      return f(r, x, p, t, pid);
    };
    return ops;
  }
};

class Commands : public ::testing::Test {
 protected:
  using Result = shared_lib::Result<std::string>;

  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    // Another program's window, green, titled. Forked before the runtime, GStreamer and the
    // device manager start threads: the child allocates, and a lock another thread held at the
    // fork (the allocator's, say) would never be let go in it.
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      Display* d = XOpenDisplay(nullptr);
      if (d == nullptr) ::_exit(1);
      XSetWindowAttributes a{};
      a.background_pixel = 0x20c040;
      Window w = XCreateWindow(d, DefaultRootWindow(d), 100, 100, 320, 160, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWBackPixel, &a);
      XStoreName(d, w, "Child window");
      unsigned long state[2] = {1, 0};
      Atom wm_state = XInternAtom(d, "WM_STATE", False);
      XChangeProperty(d, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state), 2);
      XMapWindow(d, w);
      XSync(d, False);
      unsigned long id = w;
      (void)!::write(ready[1], &id, sizeof id);
      char c;
      (void)!::read(hold[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    unsigned long id = 0;
    ASSERT_EQ(::read(ready[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
    ::close(ready[0]);
    child_window_ = static_cast<std::uint32_t>(id);

    gst_init(nullptr, nullptr);
    ASSERT_TRUE(platform::gst::register_elements());
    runtime_.start();
    devices_ = std::make_unique<DeviceManager>(runtime_);
    context_.emplace(cmd::MediaStreamCommandContext{&runtime_.blocking_pool(), *devices_->sender,
                                                    watched_.operations()});
  }

  void TearDown() override {
    runtime_.stop();
    if (child_ > 0) {
      ::close(hold_);
      int status = 0;
      ::waitpid(child_, &status, 0);
    }
  }

  Result sources(const char* arguments) {
    auto value = platform::json::Value::parse(arguments);
    EXPECT_TRUE(value) << arguments;
    auto request = platform::json::from_value<cmd::GetScreenCaptureSourcesRequest>(*value);
    EXPECT_TRUE(request) << arguments;
    return runtime_.block_on(cmd::get_screen_capture_sources(*context_, *request));
  }

  // The display's device as both commands write it.
  std::string display_json() const {
    const std::string path = "x11:" + x_.display() + "/screen";
    return R"({"name":"screen","type":"displaySource","id":")" + path + R"(","dedupeId":")" + path +
           R"(","api":"Unknown","videoCaps":[{"mimetype":"Raw","format":"BGRA","width":1280,"height":800,)"
           R"("framerate":{"numerator":2147483647,"denominator":1}}],"isLoopback":false,"isDefault":false})";
  }
  std::string window_json() const {
    const std::string exe = self_exe();
    const std::string stem = exe.substr(exe.rfind('/') + 1);
    const std::string pid = std::to_string(child_);
    return R"({"id":")" + pid + R"(","type":"window","name":"[)" + stem + R"(] Child window","windowInfo":{"pid":)" +
           pid + R"(,"executablePath":")" + exe + R"(","title":"Child window"},"isActive":true})";
  }

  platform::shell::testing::Xvfb x_;
  platform::runtime::Runtime runtime_;
  std::unique_ptr<DeviceManager> devices_;
  Watched watched_;
  std::optional<cmd::MediaStreamCommandContext> context_;
  pid_t child_ = -1;
  int hold_ = -1;
  std::uint32_t child_window_ = 0;
};

TEST_F(Commands, ListsDisplaysThenOtherProgramsWindowsByFilter) {
  const std::string display = R"({"id":"screen","type":"display","name":"screen","displayInfo":)" + display_json() +
                              R"(,"isActive":true})";
  const struct {
    const char* arguments;
    std::string expected;
    int device_requests;
  } cases[] = {
      {R"({"generateThumbnails":false})", "[" + display + "," + window_json() + "]", 1},
      {R"({"filterType":null,"generateThumbnails":false})", "[" + display + "," + window_json() + "]", 1},
      {R"({"filterType":"display","generateThumbnails":false})", "[" + display + "]", 1},
      {R"({"filterType":"window","generateThumbnails":false})", "[" + window_json() + "]", 0},
      {R"({"filterType":"Display","generateThumbnails":false})", "[]", 0},
      {R"({"filterType":"monitor","generateThumbnails":false})", "[]", 0},
  };
  for (const auto& c : cases) {
    const int before = devices_->requests;
    auto reply = sources(c.arguments);
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(*reply, c.expected) << c.arguments;
    EXPECT_EQ(devices_->requests - before, c.device_requests) << c.arguments;
  }
  // Without thumbnails nothing is pictured, and the monitors are not even listed.
  EXPECT_EQ(watched_.monitor_lists, 0);
  EXPECT_EQ(watched_.monitor_pictures, 0);
  EXPECT_EQ(watched_.window_pictures, 0);

  // The lookups the capture side makes once the window was chosen.
  EXPECT_EQ(sc::find_window("Child window", self_exe()), child_window_);
  auto size = sc::window_rect_for_pid(static_cast<std::uint32_t>(child_));
  ASSERT_TRUE(size) << size.error().to_string();
  EXPECT_EQ(*size, (std::pair<std::int32_t, std::int32_t>{320, 160}));
  auto none = sc::window_rect_for_pid(static_cast<std::uint32_t>(::getpid()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().inner().message, "No window found for PID: " + std::to_string(::getpid()));
}

TEST_F(Commands, ThumbnailsAreMadeUnlessRefused) {
  Display* d = XOpenDisplay(x_.display().c_str());
  ASSERT_NE(d, nullptr);
  XSetWindowBackground(d, DefaultRootWindow(d), 0x3080c0);
  XClearWindow(d, DefaultRootWindow(d));
  XSync(d, False);

  for (const char* arguments : {"{}", R"({"generateThumbnails":null})", R"({"generateThumbnails":true})"}) {
    auto reply = sources(arguments);
    ASSERT_TRUE(reply) << reply.error().to_string();
    auto value = platform::json::Value::parse(*reply);
    ASSERT_TRUE(value);
    ASSERT_EQ(value->as_array().size(), 2u) << *reply;
    const auto& screen = value->as_array()[0];
    const auto& window = value->as_array()[1];
    ASSERT_NE(screen.find("thumbnail"), nullptr) << arguments;
    ASSERT_NE(window.find("thumbnail"), nullptr) << arguments;
    auto picture = shared_lib::system::capture::decode(
        shared_lib::system::capture::jpeg_of(std::string(screen.find("thumbnail")->as_string())));
    EXPECT_EQ(picture.width, 200u);
    EXPECT_EQ(picture.height, 125u);
    auto shot = shared_lib::system::capture::decode(
        shared_lib::system::capture::jpeg_of(std::string(window.find("thumbnail")->as_string())));
    ASSERT_EQ(shot.width, 200u);
    ASSERT_EQ(shot.height, 100u);
    EXPECT_NEAR(shot.rgb[3 * (50 * 200 + 100)], 0x20, 8);
    EXPECT_NEAR(shot.rgb[3 * (50 * 200 + 100) + 1], 0xc0, 8);
    EXPECT_NEAR(shot.rgb[3 * (50 * 200 + 100) + 2], 0x40, 8);
  }
  EXPECT_EQ(watched_.monitor_lists, 3);
  EXPECT_EQ(watched_.monitor_pictures, 3);
  EXPECT_EQ(watched_.window_pictures, 3);
  XCloseDisplay(d);
}

TEST_F(Commands, FailuresAnswerTheirErrors) {
  platform::log::ScopedCapture logs;
  // A failed picture task keeps its record, without a thumbnail; a failed monitor list fails all.
  context_->capture.window_thumbnail = [](std::size_t, std::uint32_t, const std::string&, const std::string&,
                                         std::uint32_t) -> sc::ThumbnailAnswer {
    throw std::runtime_error("Failed to create image buffer");
  };
  auto reply = sources(R"({"filterType":"window"})");
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(*reply, "[" + window_json() + "]");
  bool warned = false;
  for (const auto& r : logs.records())
    warned |= r.target == "shared_lib::system::windows" && r.level == spdlog::level::warn &&
              r.message == "Failed to generate window thumbnail: Failed to create image buffer";
  EXPECT_TRUE(warned);

  context_->capture.list_monitors = []() -> std::vector<sc::MonitorEntry> { throw std::runtime_error("gone"); };
  auto failed = sources("{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().inner().message, "Failed to get monitor details: gone");

  // The device list has every class, the displays in the form the capture list gives them.
  {
    std::lock_guard lock(devices_->mutex);
    devices_->extra.push_back(microphone());
  }
  auto all = runtime_.block_on(cmd::get_all_devices(*context_));
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_EQ(*all, "[" + display_json() + "," + platform::json::to_text(microphone()) + "]");
  // The manager is asked for displays only; one answering an audio source anyway is refused.
  auto devices_answer = [&] {
    auto [tx, rx] = platform::runtime::unbounded_channel<dme::DeviceManagerCommand>();
    auto responder = [](platform::runtime::MpscReceiver<dme::DeviceManagerCommand> r) -> boost::asio::awaitable<void> {
      auto received = co_await r.receive();
      if (!received) co_return;
      if (auto* request = std::get_if<dme::GetDevices>(&*received)) request->reply.send(std::vector{microphone()});
    };
    runtime_.spawn(responder(std::move(rx)));
    return dme::Sender(std::move(tx));
  };
  context_->devices = devices_answer();
  auto refused = sources(R"({"generateThumbnails":false})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().inner().message,
            "Cannot convert SerializableMediaDevice to ScreenCaptureInfo: expected Display, found AudioSource");

  // The device manager gone: both commands answer the channel's error.
  {
    auto [tx, rx] = platform::runtime::unbounded_channel<dme::DeviceManagerCommand>();
    auto gone = std::move(rx);
    context_->devices = std::move(tx);
  }
  auto closed = sources(R"({"generateThumbnails":false})");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().inner().message, "Failed to send Device Manager command message");
  auto closed_all = runtime_.block_on(cmd::get_all_devices(*context_));
  ASSERT_FALSE(closed_all);
  EXPECT_EQ(closed_all.error().inner().message, "Failed to send Device Manager command message");
  // Windows alone need no device manager.
  auto windows_only = sources(R"({"filterType":"window","generateThumbnails":false})");
  ASSERT_TRUE(windows_only);
  EXPECT_EQ(*windows_only, "[" + window_json() + "]");
}

// A device manager that takes the requests and never answers: both look-ups answer the
// time-out once the deadline has passed, and windows alone are still listed.
TEST_F(Commands, ASilentDeviceManagerAnswersATimeOut) {
  auto [tx, rx] = platform::runtime::unbounded_channel<dme::DeviceManagerCommand>();
  auto kept = std::make_shared<std::vector<dme::DeviceManagerCommand>>();
  auto keeper = [](platform::runtime::MpscReceiver<dme::DeviceManagerCommand> r,
                   std::shared_ptr<std::vector<dme::DeviceManagerCommand>> into) -> boost::asio::awaitable<void> {
    for (;;) {
      auto received = co_await r.receive();
      if (!received) co_return;
      into->push_back(std::move(*received));
    }
  };
  runtime_.spawn(keeper(std::move(rx), kept));
  context_->devices = std::move(tx);
  context_->deadline.within = std::chrono::milliseconds(200);
  auto all = runtime_.block_on(cmd::get_all_devices(*context_));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().inner().error_code, shared_lib::errors::ErrorCode::Timeout);
  EXPECT_EQ(all.error().inner().message, "Timed out waiting for notification");
  auto displays = sources(R"({"filterType":"display","generateThumbnails":false})");
  ASSERT_FALSE(displays);
  EXPECT_EQ(displays.error().inner().error_code, shared_lib::errors::ErrorCode::Timeout);
  auto windows_only = sources(R"({"filterType":"window","generateThumbnails":false})");
  ASSERT_TRUE(windows_only);
  EXPECT_EQ(*windows_only, "[" + window_json() + "]");
}

TEST_F(Commands, NoDevicesIsAnEmptyList) {
  auto [tx, rx] = platform::runtime::unbounded_channel<dme::DeviceManagerCommand>();
  auto responder = [](platform::runtime::MpscReceiver<dme::DeviceManagerCommand> r) -> boost::asio::awaitable<void> {
    for (;;) {
      auto received = co_await r.receive();
      if (!received) co_return;
      if (auto* request = std::get_if<dme::GetDevices>(&*received)) request->reply.send(std::vector<mt::SerializableMediaDevice>{});
    }
  };
  runtime_.spawn(responder(std::move(rx)));
  context_->devices = std::move(tx);
  auto all = runtime_.block_on(cmd::get_all_devices(*context_));
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "[]");
  auto displays = sources(R"({"filterType":"display"})");
  ASSERT_TRUE(displays);
  EXPECT_EQ(*displays, "[]");
  EXPECT_EQ(watched_.monitor_lists, 1) << "the monitor list is asked for even without display records";
}

}  // namespace
