// Window surfaces on a private X server: what is presented shows upright in the window, and a
// resized window is outdated until configured again.

#include "platform/gpu/gpu.hpp"
#include "platform/gpu/testing.hpp"
#include "platform/log/capture.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace platform::gpu {
namespace {

// A quad over clip space from y0 to y1 (y up) in one colour.
constexpr const char* kQuadShader = R"(
layout(std140, binding = 0) uniform Quad { vec4 rect; vec4 color; } quad;
#ifdef STAGE_VERTEX
void vs_main() {
  vec2 lo = quad.rect.xy, hi = quad.rect.zw;
  vec2 p[6] = vec2[](lo, vec2(hi.x, lo.y), hi, lo, hi, vec2(lo.x, hi.y));
  gl_Position = vec4(p[gl_VertexID], 0.5, 1.0);
}
#endif
#ifdef STAGE_FRAGMENT
layout(location = 0) out vec4 out_color;
void fs_main() { out_color = quad.color; }
#endif
)";

struct QuadUniform {
  float rect[4];
  float color[4];
};

// A private X server for the test: Xvfb on a free display number it reports when ready.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 2);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // A server that dies closes the pipe without writing.
    std::string number;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(20);

class GpuSurface : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::log::add_sink(log_);
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    display_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(display_, nullptr);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, kWidth, kHeight, 0, 0, 0);
    XSelectInput(display_, window_, StructureNotifyMask);
    XMapWindow(display_, window_);
    ASSERT_TRUE(wait_for_map()) << "window never mapped";

    instance_.emplace(InstanceDescriptor{display_});
    auto adapter = instance_->request_adapter();
    ASSERT_TRUE(adapter.has_value()) << "no EGL/GL 4.5 adapter on the X display";
    adapter_ = *adapter;
    // The surface lives on the render thread: make it this one.
    device_ = adapter->request_device({"surface device", Feature::none, RenderThread::current});
    ASSERT_TRUE(device_.is_valid());
    device_.set_error_callback([this](ErrorType, const std::string& message) { reports_.push_back(message); });
    surface_ = instance_->create_surface(window_);
    ASSERT_TRUE(surface_);
  }

  void TearDown() override {
    surface_ = Surface();
    device_ = Device();
    platform::log::remove_sink(log_);
    // GL errors and failed EGL calls are logged, never thrown: none may have happened.
    for (const auto& record : log_->records()) {
      EXPECT_LT(record.level, spdlog::level::warn) << record.target << ": " << record.message;
    }
    adapter_.reset();
    instance_.reset();
    if (display_) {
      if (window_ != 0) XDestroyWindow(display_, window_);
      XCloseDisplay(display_);
    }
  }

  bool wait_for_map() {
    auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      XEvent event;
      if (XCheckTypedWindowEvent(display_, window_, MapNotify, &event)) return true;
      XFlush(display_);
    }
    return false;
  }

  SurfaceConfiguration configuration(uint32_t width, uint32_t height) const {
    SurfaceConfiguration c;
    c.width = width;
    c.height = height;
    return c;
  }

  // Clears the surface's texture to red and draws green over its top half.
  void draw_top_green(const Texture& texture) {
    ShaderModule module = device_.create_shader_module({"quad", kQuadShader});
    RenderPipelineDescriptor d;
    d.label = "quad pipeline";
    d.vertex = {module, "vs_main", {}, {}};
    d.fragment = FragmentState{module, "fs_main", {}, {{TextureFormat::bgra8unorm, std::nullopt}}};
    RenderPipeline pipeline = device_.create_render_pipeline(d);
    QuadUniform value{{-1, 0, 1, 1}, {0, 1, 0, 1}};
    Buffer buffer = device_.create_buffer_init({"quad uniform", as_bytes_of(value), BufferUsage::uniform});
    BindGroup group = device_.create_bind_group({"quad group", pipeline.get_bind_group_layout(0), {{0, BufferBinding{buffer}}}});
    CommandEncoder encoder = device_.create_command_encoder();
    {
      RenderPassEncoder pass = encoder.begin_render_pass(
          {"frame", {{texture.create_view(), LoadOp::clear, StoreOp::store, {1, 0, 0, 1}}}, std::nullopt, std::nullopt});
      pass.set_pipeline(pipeline);
      pass.set_bind_group(0, group);
      pass.draw(6);
    }
    device_.queue().submit(encoder.finish());
  }

  // The window's pixel as 0xRRGGBB, read through the X server.
  std::optional<unsigned long> pixel(int x, int y) {
    XSync(display_, False);
    XImage* image = XGetImage(display_, window_, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return value;
  }

  static constexpr uint32_t kWidth = 64, kHeight = 48;
  std::shared_ptr<platform::log::CaptureSink> log_ = std::make_shared<platform::log::CaptureSink>();
  Xvfb xvfb_;
  Display* display_ = nullptr;
  ::Window window_ = 0;
  std::optional<Instance> instance_;
  std::optional<Adapter> adapter_;
  Device device_;
  Surface surface_;
  std::vector<std::string> reports_;
};

TEST_F(GpuSurface, OffersOneFormatTwoModesOpaque) {
  SurfaceCapabilities caps = surface_.get_capabilities(*adapter_);
  EXPECT_EQ(caps.formats, std::vector<TextureFormat>{TextureFormat::bgra8unorm});
  EXPECT_EQ(caps.present_modes, (std::vector<PresentMode>{PresentMode::fifo, PresentMode::immediate}));
  EXPECT_EQ(caps.alpha_modes, std::vector<CompositeAlphaMode>{CompositeAlphaMode::opaque});
}

TEST_F(GpuSurface, PresentedFrameShowsUpright) {
  surface_.configure(device_, configuration(kWidth, kHeight));
  SurfaceTexture current = surface_.get_current_texture();
  ASSERT_EQ(current.status, SurfaceStatus::success);
  ASSERT_TRUE(current.texture.is_valid());
  EXPECT_EQ(current.texture.width(), kWidth);
  EXPECT_EQ(current.texture.height(), kHeight);
  draw_top_green(current.texture);
  surface_.present();

  // Rows near the top and bottom, columns at both edges.
  struct Probe {
    int x, y;
    unsigned long want;
  };
  const Probe probes[] = {{0, 0, 0x00FF00}, {kWidth - 1, 1, 0x00FF00}, {kWidth / 2, kHeight / 2 - 1, 0x00FF00},
                          {0, kHeight - 1, 0xFF0000}, {kWidth - 1, kHeight - 2, 0xFF0000},
                          {kWidth / 2, kHeight / 2, 0xFF0000}};
  auto deadline = Clock::now() + kWait;
  bool shown = false;
  while (!shown && Clock::now() < deadline) {
    shown = true;
    for (const Probe& p : probes) shown = shown && pixel(p.x, p.y) == p.want;
    if (!shown) device_.poll(false);
  }
  for (const Probe& p : probes) {
    auto value = pixel(p.x, p.y);
    ASSERT_TRUE(value.has_value()) << "x " << p.x << " y " << p.y;
    EXPECT_EQ(*value, p.want) << "x " << p.x << " y " << p.y;
  }
  EXPECT_TRUE(reports_.empty()) << reports_.front();
}

TEST_F(GpuSurface, ResizedWindowIsOutdatedUntilReconfigured) {
  surface_.configure(device_, configuration(kWidth, kHeight));
  ASSERT_EQ(surface_.get_current_texture().status, SurfaceStatus::success);

  const uint32_t width = kWidth + 30, height = kHeight + 20;
  XResizeWindow(display_, window_, width, height);
  XSync(display_, False);
  SurfaceStatus status = SurfaceStatus::success;
  auto deadline = Clock::now() + kWait;
  while (status == SurfaceStatus::success && Clock::now() < deadline) {
    status = surface_.get_current_texture().status;
  }
  ASSERT_EQ(status, SurfaceStatus::outdated);
  EXPECT_EQ(surface_.get_current_texture().status, SurfaceStatus::outdated) << "stays outdated";

  surface_.configure(device_, configuration(width, height));
  SurfaceTexture current = surface_.get_current_texture();
  ASSERT_EQ(current.status, SurfaceStatus::success);
  EXPECT_EQ(current.texture.width(), width);
  EXPECT_EQ(current.texture.height(), height);
  // The reconfigured surface still presents upright at its new size.
  draw_top_green(current.texture);
  surface_.present();
  auto shown_deadline = Clock::now() + kWait;
  while (pixel(0, height - 1) != 0xFF0000ul && Clock::now() < shown_deadline) device_.poll(false);
  EXPECT_EQ(pixel(0, 0), 0x00FF00ul);
  EXPECT_EQ(pixel(width - 1, height - 1), 0xFF0000ul);
  EXPECT_TRUE(reports_.empty()) << reports_.front();
}

// The window's owner destroys it under the surface: the X errors that follow neither end the
// process nor reach the log as failures of the layer; the surface is lost for good.
TEST_F(GpuSurface, DestroyedWindowIsLostNotFatal) {
  surface_.configure(device_, configuration(kWidth, kHeight));
  ASSERT_EQ(surface_.get_current_texture().status, SurfaceStatus::success);
  surface_.present();

  // Another client owns the window's end: its own connection destroys it.
  Display* owner = XOpenDisplay(xvfb_.display().c_str());
  ASSERT_NE(owner, nullptr);
  XDestroyWindow(owner, window_);
  XSync(owner, False);
  XCloseDisplay(owner);
  window_ = 0;

  SurfaceTexture current = surface_.get_current_texture();
  EXPECT_EQ(current.status, SurfaceStatus::lost);
  EXPECT_FALSE(current.texture) << "no texture for a lost window";
  surface_.present();  // draws nothing into the missing window
  EXPECT_EQ(surface_.get_current_texture().status, SurfaceStatus::lost) << "stays lost";
  // Configuring again cannot bring the window back; it reports and the surface stays lost.
  surface_.configure(device_, configuration(kWidth, kHeight));
  EXPECT_EQ(surface_.get_current_texture().status, SurfaceStatus::lost);
  device_.poll(true);
  // Dropping the surface frees its EGL surface on a window that no longer exists.
  surface_ = Surface();
  device_.poll(true);
  // Late errors of requests already sent for the window may be logged as warnings; nothing worse.
  for (const auto& record : log_->records())
    EXPECT_LT(record.level, spdlog::level::err) << record.target << ": " << record.message;
  log_->clear();
  EXPECT_TRUE(reports_.empty()) << reports_.front();
}

// A surface made on a window id that never existed is refused at configure, without an X error
// ending the process.
TEST_F(GpuSurface, UnknownWindowIsNeverConfigured) {
  Surface stray = instance_->create_surface(window_ + 0x100000);
  stray.configure(device_, configuration(kWidth, kHeight));
  EXPECT_EQ(stray.get_current_texture().status, SurfaceStatus::other) << "never configured";
  EXPECT_FALSE(reports_.empty()) << "configure reports the missing window";
  reports_.clear();
  log_->clear();
}

}  // namespace
}  // namespace platform::gpu
