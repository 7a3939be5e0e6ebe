#include "shared_lib/system/capture/window_capture.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/gst/elements.hpp"

namespace shared_lib::system::capture {

namespace {

using errors::ApplicationError;
using errors::ErrorCode;

// One captured window, from its element's creation to the element's end.
struct Watch {
  explicit Watch(std::uint32_t window) : xid(window) {}
  const std::uint32_t xid;
  std::atomic<bool> gone{false};
  std::atomic<bool> reported{false};
  // The capture's own connection, learnt from the first error about the window: once the
  // window has gone, every request of that connection about it (damage, cursor, shared
  // memory) may fail. Guarded by the registry's mutex.
  Display* display = nullptr;
  // The connection that keeps the window's picture off screen while it is captured (see
  // create_window_capture_element); its errors say nothing about the window. Closed by forget.
  Display* redirect = nullptr;
};

struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<Watch>> watches;
  XErrorHandler previous = nullptr;
  // The DAMAGE extension's opcode on this server (0: none). A window's damage object goes with
  // the window, so a capture stopped after its window went fails to destroy it.
  int damage_opcode = 0;
};

// X_DamageDestroy of the DAMAGE extension.
constexpr int kDamageDestroy = 2;

Registry& registry() {
  static auto* instance = new Registry;  // reached from the error handler until the process ends
  return *instance;
}

int on_x_error(Display* display, XErrorEvent* event) {
  Registry& r = registry();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(r.mutex);
    if (!r.watches.empty() && r.damage_opcode != 0 && event->request_code == r.damage_opcode &&
        event->minor_code == kDamageDestroy) {
      return 0;
    }
    if (std::any_of(r.watches.begin(), r.watches.end(), [display](const auto& w) { return w->redirect == display; })) {
      return 0;
    }
    // Newest first: window ids are reused (by a later window, or by a new server on the same
    // display), and a capture whose element has not ended yet may still name the same id; the
    // capture that streams now is the latest one made for it.
    for (auto it = r.watches.rbegin(); it != r.watches.rend(); ++it) {
      Watch& watch = **it;
      if (event->resourceid == watch.xid || (watch.display != nullptr && watch.display == display)) {
        watch.display = display;
        watch.gone = true;
        return 0;
      }
    }
    previous = r.previous;
  }
  return previous ? previous(display, event) : 0;
}

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (Display* display = XOpenDisplay(nullptr)) {
      int first_event = 0, first_error = 0;
      if (!XQueryExtension(display, "DAMAGE", &r.damage_opcode, &first_event, &first_error)) r.damage_opcode = 0;
      XCloseDisplay(display);
    }
    r.previous = XSetErrorHandler(&on_x_error);
  });
}

void forget(gpointer data, GObject*) {
  auto* watch = static_cast<Watch*>(data);
  Registry& r = registry();
  Display* redirect = nullptr;
  {
    std::lock_guard lock(r.mutex);
    redirect = watch->redirect;
  }
  // Its end ends the redirection; the watch stays known meanwhile, so that an error the
  // connection still reads on closing is taken as its own.
  if (redirect != nullptr) XCloseDisplay(redirect);
  std::lock_guard lock(r.mutex);
  std::erase_if(r.watches, [watch](const auto& w) { return w.get() == watch; });
}

// The window's picture kept off screen for the capture: without it, the parts of the window
// that other windows cover (the studio's own, say) are captured black. The server keeps the
// redirection while the connection is open. The connection is known to the error handler
// before its request is sent: a window already gone answers it with an error of its own.
void redirect_offscreen(Watch& watch) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  int event_base = 0, error_base = 0, major = 0, minor = 2;
  if (!XCompositeQueryExtension(display, &event_base, &error_base) ||
      !XCompositeQueryVersion(display, &major, &minor) || (major == 0 && minor < 2)) {
    XCloseDisplay(display);
    return;
  }
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    watch.redirect = display;
  }
  XCompositeRedirectWindow(display, watch.xid, CompositeRedirectAutomatic);
  XSync(display, False);
}

// Once the window has gone: one error message on the bus, and the frames of the failed
// requests are dropped with a flushing return, which pauses the source's task quietly.
GstPadProbeReturn on_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  const auto& watch = *static_cast<std::shared_ptr<Watch>*>(data);
  if (!watch->gone) return GST_PAD_PROBE_OK;
  if (!watch->reported.exchange(true)) {
    if (GstElement* element = gst_pad_get_parent_element(pad)) {
      GError* error = g_error_new(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "Captured window %#x is gone",
                                  static_cast<unsigned>(watch->xid));
      gst_element_post_message(element, gst_message_new_error(GST_OBJECT(element), error, nullptr));
      g_error_free(error);
      gst_object_unref(element);
    }
  }
  gst_buffer_unref(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_DATA(info) = nullptr;
  GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_FLUSHING;
  return GST_PAD_PROBE_HANDLED;
}

}  // namespace

Result<gst::ElementRef> create_window_capture_element(std::uint32_t xid, bool show_cursor) {
  GstElement* element = platform::gst::make_screen_source(nullptr);
  if (element == nullptr) return ApplicationError::generic(ErrorCode::Error, "Failed to create element ximagesrc");
  gst::ElementRef ref = gst::ElementRef::share(element);
  g_object_set(element, "xid", static_cast<guint64>(xid), "use-damage", FALSE, "show-pointer",
               static_cast<gboolean>(show_cursor), nullptr);

  install_handler();
  auto watch = std::make_shared<Watch>(xid);
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.watches.push_back(watch);
  }
  redirect_offscreen(*watch);
  g_object_weak_ref(G_OBJECT(element), &forget, watch.get());
  GstPad* pad = gst_element_get_static_pad(element, "src");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &on_buffer, new std::shared_ptr<Watch>(watch),
                    [](gpointer data) { delete static_cast<std::shared_ptr<Watch>*>(data); });
  gst_object_unref(pad);
  return ref;
}

}  // namespace shared_lib::system::capture
