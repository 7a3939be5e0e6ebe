#include "shared_lib/system/capture/window_capture.hpp"

#include <X11/Xlib.h>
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
    for (const auto& watch : r.watches) {
      if (event->resourceid == watch->xid || (watch->display != nullptr && watch->display == display)) {
        watch->display = display;
        watch->gone = true;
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
  std::lock_guard lock(r.mutex);
  std::erase_if(r.watches, [watch](const auto& w) { return w.get() == watch; });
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
  g_object_weak_ref(G_OBJECT(element), &forget, watch.get());
  GstPad* pad = gst_element_get_static_pad(element, "src");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &on_buffer, new std::shared_ptr<Watch>(watch),
                    [](gpointer data) { delete static_cast<std::shared_ptr<Watch>*>(data); });
  gst_object_unref(pad);
  return ref;
}

}  // namespace shared_lib::system::capture
