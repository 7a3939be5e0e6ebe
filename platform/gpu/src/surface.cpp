// Window surfaces on X11: an EGL window surface per configured window; the current texture is
// an ordinary texture that `present` blits upright (GL's row 0 is the window's bottom).

#include "core.hpp"
#include "x_errors.hpp"

#include <X11/Xlib.h>

namespace platform::gpu {
namespace detail {

SurfaceState::~SurfaceState() { release(); }

// Deletes the EGL and GL objects directly, so it needs the render thread with the core's context
// current. Once the core has stopped, it makes no GL or EGL calls and just forgets the surface.
void SurfaceState::release() {
  if (!core || core->stopped) {
    surface = EGL_NO_SURFACE;
    return;
  }
  if (surface != EGL_NO_SURFACE) {
    // EGL postpones destroying a surface that is still current, so the context is first made
    // current without one. It stays current for the framebuffer deletion below.
    eglMakeCurrent(instance->display, EGL_NO_SURFACE, EGL_NO_SURFACE, core->context);
    eglDestroySurface(instance->display, surface);
    surface = EGL_NO_SURFACE;
    core->counters.surfaces--;
  }
  if (framebuffer != 0) {
    glDeleteFramebuffers(1, &framebuffer);
    core->counters.framebuffers--;
    framebuffer = 0;
  }
  current = Texture();
  configured = false;
}

namespace {

// False when the window is gone (its error is trapped, not fatal).
bool window_size(const SurfaceState& state, uint32_t& width, uint32_t& height) {
  auto* display = static_cast<Display*>(state.instance->x11_display);
  if (!display) return false;
  ::Window root = 0;
  int x = 0, y = 0;
  unsigned int w = 0, h = 0, border = 0, depth = 0;
  // The trap must exist before the request is sent, since it only catches errors from requests
  // made after it.
  XErrorTrap trap(display);
  Status got = XGetGeometry(display, state.window, &root, &x, &y, &w, &h, &border, &depth);
  if (!got || trap.sync() != 0) return false;
  width = w;
  height = h;
  return true;
}

// Picks the EGL config whose native visual equals the window's, because a window surface generally
// needs matching visuals. If none matches, the first suitable config is tried and surface creation
// decides. Null means the window is gone or no config fits.
EGLConfig window_config(const SurfaceState& state) {
  auto* display = static_cast<Display*>(state.instance->x11_display);
  XWindowAttributes attributes{};
  {
    XErrorTrap trap(display);
    if (!XGetWindowAttributes(display, state.window, &attributes) || trap.sync() != 0) return nullptr;
  }
  VisualID visual = XVisualIDFromVisual(attributes.visual);
  const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_RED_SIZE, 8,
                           EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_NONE};
  EGLint count = 0;
  eglChooseConfig(state.instance->display, wanted, nullptr, 0, &count);
  std::vector<EGLConfig> configs(static_cast<size_t>(std::max(count, 0)));
  // The usual two steps: the first call asked for the number of configs, this one fills the array.
  if (count <= 0 || !eglChooseConfig(state.instance->display, wanted, configs.data(), count, &count)) return nullptr;
  for (EGLConfig config : configs) {
    EGLint id = 0;
    eglGetConfigAttrib(state.instance->display, config, EGL_NATIVE_VISUAL_ID, &id);
    if (static_cast<VisualID>(id) == visual) return config;
  }
  return configs.front();
}

}  // namespace
}  // namespace detail

using namespace detail;

Surface Instance::create_surface(unsigned long x11_window) const {
  auto state = std::make_shared<SurfaceState>();
  state->instance = state_;
  state->window = x11_window;
  return Surface(std::move(state));
}

SurfaceCapabilities Surface::get_capabilities(const Adapter&) const {
  return {{TextureFormat::bgra8unorm}, {PresentMode::fifo, PresentMode::immediate}, {CompositeAlphaMode::opaque}};
}

void Surface::configure(const Device& device, const SurfaceConfiguration& configuration) {
  SurfaceState& s = *state_;
  if (!device.is_valid() || !device.is_render_thread()) {
    logger().error("surface: configure needs a valid device, on its render thread");
    return;
  }
  // Must run before s.core is replaced, because release deletes the objects through the old
  // device's core and context.
  if (s.core && s.core != device.core()) s.release();
  s.core = device.core();
  DeviceCore& core = *s.core;
  core.drain();
  if (!s.instance->x11_display || s.instance != core.instance) {
    core.report(ErrorType::validation, "surface", "the device's instance has no X11 display");
    return;
  }
  if (configuration.format != TextureFormat::bgra8unorm || configuration.width == 0 || configuration.height == 0) {
    core.report(ErrorType::validation, "surface", "configure: bgra8unorm and a non-zero size only");
    return;
  }
  // The EGL surface and the framebuffer are made once and kept over later calls. A resize replaces
  // only the texture.
  if (s.surface == EGL_NO_SURFACE) {
    EGLConfig config = window_config(s);
    if (config) {
      XErrorTrap trap(static_cast<Display*>(s.instance->x11_display));
      s.surface = eglCreatePlatformWindowSurfaceEXT(s.instance->display, config, &s.window, nullptr);
      // An X error can arrive after EGL has returned a surface, so the result counts only once
      // sync reports none.
      if (trap.sync() != 0 && s.surface != EGL_NO_SURFACE) {
        eglDestroySurface(s.instance->display, s.surface);
        s.surface = EGL_NO_SURFACE;
      }
    }
    if (s.surface == EGL_NO_SURFACE) {
      core.report(ErrorType::internal, "surface", "no EGL window surface (EGL error " + std::to_string(eglGetError()) + ")");
      return;
    }
    core.counters.surfaces++;
    glCreateFramebuffers(1, &s.framebuffer);
    core.counters.framebuffers++;
  }
  s.configuration = configuration;
  // The extra usages are always added: render_attachment for drawing the frame, copy_src because
  // present reads from the texture.
  s.current = device.create_texture({"surface texture",
                                     {configuration.width, configuration.height, 1},
                                     1,
                                     1,
                                     TextureFormat::bgra8unorm,
                                     configuration.usage | TextureUsage::render_attachment | TextureUsage::copy_src});
  glNamedFramebufferTexture(s.framebuffer, GL_COLOR_ATTACHMENT0, s.current.state()->name, 0);
  s.configured = s.current.is_valid();
}

SurfaceTexture Surface::get_current_texture() {
  SurfaceState& s = *state_;
  if (!s.configured || !s.core || s.core->stopped) return {{}, SurfaceStatus::other};
  s.core->drain();
  uint32_t width = 0, height = 0;
  // Once lost, the surface reports lost again without asking the X server.
  if (s.lost || !window_size(s, width, height)) {
    s.lost = true;
    return {{}, SurfaceStatus::lost};
  }
  // A window resized from 800 x 600 to 1024 x 768 reports outdated until configure is called with
  // the new size.
  if (width != s.configuration.width || height != s.configuration.height) return {{}, SurfaceStatus::outdated};
  return {s.current, SurfaceStatus::success};
}

void Surface::present() {
  SurfaceState& s = *state_;
  if (!s.configured || s.lost || !s.core || s.core->stopped) return;
  DeviceCore& core = *s.core;
  core.drain();
  EGLDisplay display = s.instance->display;
  if (!eglMakeCurrent(display, s.surface, s.surface, core.context)) {
    core.log_limited(spdlog::level::err, "surface", "present: cannot make the window current");
    return;
  }
  // The interval applies to the surface that is current, so it is set after eglMakeCurrent. 1
  // waits for the vertical blank, 0 does not wait.
  eglSwapInterval(display, s.configuration.present_mode == PresentMode::fifo ? 1 : 0);
  GLint w = static_cast<GLint>(s.configuration.width), h = static_cast<GLint>(s.configuration.height);
  // The context was first made current without a surface, so the window's draw buffer starts
  // as GL_NONE: a blit to it would draw nothing.
  glNamedFramebufferDrawBuffer(0, GL_BACK);
  // The scissor test also clips blits, so a rectangle left from the frame would cut the picture.
  glDisable(GL_SCISSOR_TEST);
  // The destination runs from h down to 0, which flips the picture: texture row 0 lands on the
  // window's top row. Both sizes are equal, so nothing is scaled.
  glBlitNamedFramebuffer(s.framebuffer, 0, 0, 0, w, h, 0, h, w, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  eglSwapBuffers(display, s.surface);
  // Between frames the context stays current without the window, so other GL work does not depend
  // on it.
  eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, core.context);
}

}  // namespace platform::gpu
