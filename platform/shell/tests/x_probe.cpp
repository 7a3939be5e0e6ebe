/*
 * Reads pixels and geometry from the X server and sends it made-up input, over a connection opened
 * in the constructor and closed in the destructor. Failed reads come back as an empty optional, so
 * callers can poll. The connection must have opened before anything else is called.
 */
#include "x_probe.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace platform::shell::testing {

namespace {
Display* dpy(void* d) { return static_cast<Display*>(d); }
}  // namespace

XProbe::XProbe(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

XProbe::~XProbe() {
  if (display_ != nullptr) XCloseDisplay(dpy(display_));
}

std::optional<std::uint32_t> XProbe::pixel(std::uint64_t window, int x, int y) {
  XImage* image = XGetImage(dpy(display_), window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  // The mask drops what lies above the 24 colour bits, so results compare directly with 0xRRGGBB.
  auto p = static_cast<std::uint32_t>(XGetPixel(image, 0, 0)) & 0xffffff;
  XDestroyImage(image);
  return p;
}

std::optional<XRect> XProbe::rect_in(std::uint64_t window, std::uint64_t top) {
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(dpy(display_), window, &attrs)) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(dpy(display_), window, top, 0, 0, &x, &y, &child)) return std::nullopt;
  return XRect{x, y, attrs.width, attrs.height};
}

void XProbe::type(std::uint64_t top, const std::vector<std::string>& keys) {
  Display* d = dpy(display_);
  XWindowAttributes attrs{};
  XGetWindowAttributes(d, top, &attrs);
  int x = 0, y = 0;
  Window child = 0;
  // Fake motion takes root coordinates, so the window's middle is translated first: 200,150 in a
  // 400x300 window.
  XTranslateCoordinates(d, top, attrs.root, attrs.width / 2, attrs.height / 2, &x, &y, &child);
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSetInputFocus(d, top, RevertToParent, CurrentTime);
  std::vector<KeyCode> codes;
  for (const auto& k : keys) codes.push_back(XKeysymToKeycode(d, XStringToKeysym(k.c_str())));
  for (KeyCode c : codes) XTestFakeKeyEvent(d, c, True, CurrentTime);
  for (auto c = codes.rbegin(); c != codes.rend(); ++c) XTestFakeKeyEvent(d, *c, False, CurrentTime);
  // Waits until the server has processed the queued requests.
  XSync(d, False);
}

}  // namespace platform::shell::testing
