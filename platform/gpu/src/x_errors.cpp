/*
 * Routes Xlib errors, which go to one handler for the whole process, to the code that caused them.
 * Each thread keeps a chain of nested traps, and an error goes to the innermost one with the same
 * display and an early enough start. Errors no trap takes are logged if the display is registered,
 * and otherwise passed to the handler that was installed before. The registry and that earlier
 * handler are shared by all threads under one mutex.
 */
#include "x_errors.hpp"

#include "platform/log/log.hpp"

#include <X11/Xlib.h>

#include <chrono>
#include <map>
#include <mutex>

namespace platform::gpu::detail {

namespace {

spdlog::logger& xlog() { return platform::log::get("platform::gpu::x11"); }

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::map<Display*, int>& registry() {
  static std::map<Display*, int> displays;
  return displays;
}
XErrorHandler& previous_handler() {
  static XErrorHandler previous = nullptr;
  return previous;
}
// Head of this thread's trap chain. A trap sees only errors delivered on its own thread.
thread_local XErrorTrap* innermost = nullptr;

bool is_registered(Display* display) {
  std::lock_guard lock(registry_mutex());
  return registry().count(display) > 0;
}

int on_x_error(Display* display, XErrorEvent* event);

// Puts our handler in front. Another library (GDK at its start-up) may have replaced it since,
// so this runs before every trap; what it replaced becomes the handler for foreign displays.
void ensure_handler() {
  std::lock_guard lock(registry_mutex());
  XErrorHandler before = XSetErrorHandler(&on_x_error);
  // Storing our own handler as the previous one would make foreign errors call it forever.
  if (before != &on_x_error) previous_handler() = before;
}

// For a start of 10, serial 12 gives 2 and counts, serial 9 gives -1 and does not.
bool serial_at_or_after(unsigned long serial, unsigned long start) {
  // Serials wrap; a request within half the range after the start counts as after it.
  return static_cast<long>(serial - start) >= 0;
}

}  // namespace

int handle_x_error(Display* display, void* raw) {
  auto* event = static_cast<XErrorEvent*>(raw);
  for (XErrorTrap* trap = innermost; trap != nullptr; trap = trap->outer_) {
    if (trap->display_ == display && serial_at_or_after(event->serial, trap->first_serial_)) {
      // Keeps the first error, as later ones often just follow from it.
      if (trap->error_ == 0) trap->error_ = event->error_code;
      return 0;
    }
  }
  if (is_registered(display)) {
    static std::mutex rate_mutex;
    static std::chrono::steady_clock::time_point last{};
    static unsigned long suppressed = 0;
    std::lock_guard lock(rate_mutex);
    auto now = std::chrono::steady_clock::now();
    if (now - last >= std::chrono::seconds(1)) {
      char text[128] = {};
      XGetErrorText(display, event->error_code, text, sizeof text - 1);
      xlog().warn("X error on a surface's display: {} (request {}, resource {:#x}); {} more not logged", text,
                  static_cast<int>(event->request_code), event->resourceid, suppressed);
      last = now;
      suppressed = 0;
    } else {
      suppressed++;
    }
    return 0;
  }
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(registry_mutex());
    // Copied under the lock but called after it is released, so a foreign handler never runs with
    // the registry locked.
    previous = previous_handler();
  }
  return previous != nullptr ? previous(display, event) : 0;
}

namespace {
int on_x_error(Display* display, XErrorEvent* event) { return handle_x_error(display, event); }
}  // namespace

void register_x_display(Display* display) {
  if (display == nullptr) return;
  {
    std::lock_guard lock(registry_mutex());
    // Counts registrations, so a display used twice stays known until both are undone.
    registry()[display]++;
  }
  ensure_handler();
}

void unregister_x_display(Display* display) {
  if (display == nullptr) return;
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(display);
  if (it != registry().end() && --it->second == 0) registry().erase(it);
}

XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(innermost) {
  ensure_handler();
  // The serial of the next request marks the start: errors of earlier requests are not this
  // trap's.
  first_serial_ = display != nullptr ? NextRequest(display) : 0;
  innermost = this;
}

XErrorTrap::~XErrorTrap() {
  // Waits for outstanding errors while the trap is still in the chain. Traps must end in reverse
  // order of their creation, on the same thread.
  if (display_ != nullptr) XSync(display_, False);
  innermost = outer_;
}

// Errors arrive asynchronously, so the round trip is needed before the result means anything. The
// stored code is not cleared.
int XErrorTrap::sync() {
  if (display_ != nullptr) XSync(display_, False);
  return error_;
}

}  // namespace platform::gpu::detail
