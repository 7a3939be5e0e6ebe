// The X display's monitors as GStreamer devices, read from RandR on each probe.

#include "monitor_provider.hpp"

#include "platform/gst/elements.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// Turns each listing request into a fresh list of capture devices. The probe reads $DISPLAY, opens
// a short-lived X connection to collect the monitors' names and rectangles, and wraps each one in
// a device. The connection is closed before any device exists, so a device holds only a copy of
// its rectangle. That rectangle is used later, when an application asks the device for an element,
// and it is not refreshed if the layout changes in between.
GST_DEBUG_CATEGORY_STATIC(monitor_provider_debug);
#define GST_CAT_DEFAULT monitor_provider_debug

namespace {

struct MonitorArea {
  std::string name;
  gint x = 0, y = 0;
  guint width = 0, height = 0;
};

// xcb allocates replies with malloc and leaves freeing to the caller. A failed request gives null,
// for which the deleter does not run.
template <class T>
std::unique_ptr<T, decltype(&std::free)> owned(T* reply) {
  return {reply, &std::free};
}

// RandR's active monitors; empty when there is no display or no RandR 1.5.
std::vector<MonitorArea> read_monitors(const char* display) {
  std::vector<MonitorArea> out;
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(display, &screen_number);
  // xcb_connect returns a connection object even on failure, and that object must be released too.
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return out;
  }
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(conn));
  // The screen number comes from the display string: ":0.1" gives 1, so the iterator moves one
  // step. If it runs out, rem is 0 and the check below skips the query.
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  auto version = owned(xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr));
  // The monitors request exists from RandR 1.5 on: a server answering 1.4 yields an empty list.
  if (screens.rem && version && (version->major_version > 1 || version->minor_version >= 5)) {
    auto list = owned(
        xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, screens.data->root, 1), nullptr));
    // A null reply gets an empty iterator, and the loop condition ends it at once. The entries
    // point into the reply, so it must outlive the loop.
    for (auto it = list ? xcb_randr_get_monitors_monitors_iterator(list.get()) : xcb_randr_monitor_info_iterator_t{};
         list && it.rem; xcb_randr_monitor_info_next(&it)) {
      MonitorArea area{"Unknown", it.data->x, it.data->y, it.data->width, it.data->height};
      auto name = owned(xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, it.data->name), nullptr));
      // The atom's name is not null-terminated, hence the explicit length. If the lookup fails,
      // "Unknown" stays.
      if (name) area.name.assign(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()));
      // An empty rectangle would put the inclusive end coordinate before the start.
      if (area.width > 0 && area.height > 0) out.push_back(std::move(area));
    }
  }
  xcb_disconnect(conn);
  return out;
}

}  // namespace

struct _QuorvintaMonitorDevice {
  GstDevice parent;
  gint x, y;
  guint width, height;
};

G_DEFINE_TYPE(QuorvintaMonitorDevice, quorvinta_monitor_device, GST_TYPE_DEVICE)

namespace {

GstElement* monitor_create_element(GstDevice* device, const gchar* name) {
  auto* self = QUORVINTA_MONITOR_DEVICE(device);
  GstElement* src = platform::gst::make_screen_source(name);
  if (src == nullptr) {
    GST_WARNING_OBJECT(self, "no ximagesrc");
    return nullptr;
  }
  // The end coordinates are inclusive. The display stays ximagesrc's default, $DISPLAY, which is
  // where the monitor was read (the element never frees a display name it was given).
  g_object_set(src, "startx", static_cast<guint>(self->x), "starty",
               static_cast<guint>(self->y), "endx", static_cast<guint>(self->x + self->width - 1), "endy",
               static_cast<guint>(self->y + self->height - 1), "use-damage", FALSE, nullptr);
  return src;
}

GstDevice* make_device(const std::string& display, const MonitorArea& area) {
  // BGRA is what the screen source offers for a BGRx display. The open frame rate leaves the
  // choice to negotiation.
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT,
                                      static_cast<gint>(area.width), "height", G_TYPE_INT,
                                      static_cast<gint>(area.height), "framerate", GST_TYPE_FRACTION_RANGE, 0, 1,
                                      G_MAXINT, 1, nullptr);
  const std::string path = "x11:" + display + "/" + area.name;
  GstStructure* props = gst_structure_new("monitor-device-properties", "device.path", G_TYPE_STRING, path.c_str(),
                                          nullptr);
  // The device takes its own reference to the caps and its own copy of the properties, so both are
  // released here.
  auto* device = static_cast<QuorvintaMonitorDevice*>(g_object_new(QUORVINTA_TYPE_MONITOR_DEVICE, "display-name",
                                                                   area.name.c_str(), "device-class", "Source/Monitor",
                                                                   "caps", caps, "properties", props, nullptr));
  gst_caps_unref(caps);
  gst_structure_free(props);
  // Plain fields, not GObject properties, so they are filled in after construction, before the
  // probe hands the device out.
  device->x = area.x;
  device->y = area.y;
  device->width = area.width;
  device->height = area.height;
  return GST_DEVICE(device);
}

}  // namespace

static void quorvinta_monitor_device_class_init(QuorvintaMonitorDeviceClass* klass) {
  GST_DEVICE_CLASS(klass)->create_element = monitor_create_element;
}

static void quorvinta_monitor_device_init(QuorvintaMonitorDevice*) {}

struct _QuorvintaMonitorProvider {
  GstDeviceProvider parent;
};

G_DEFINE_TYPE(QuorvintaMonitorProvider, quorvinta_monitor_provider, GST_TYPE_DEVICE_PROVIDER)

namespace {

// Without a start function of its own the provider is probed when it starts and whenever it is
// asked while stopped: every listing sees the monitors as they are then.
GList* monitor_probe(GstDeviceProvider* provider) {
  const char* display = g_getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    GST_DEBUG_OBJECT(provider, "no display");
    return nullptr;
  }
  GList* devices = nullptr;
  for (const auto& area : read_monitors(display)) {
    devices = g_list_append(devices, make_device(display, area));  // floating, as probe hands them over
  }
  return devices;
}

}  // namespace

static void quorvinta_monitor_provider_class_init(QuorvintaMonitorProviderClass* klass) {
  // Runs before the first provider instance exists, so the category is ready when a probe logs.
  GST_DEBUG_CATEGORY_INIT(monitor_provider_debug, "quorvintamonitors", 0, "X11 monitors as devices");
  GST_DEVICE_PROVIDER_CLASS(klass)->probe = monitor_probe;
  gst_device_provider_class_set_static_metadata(GST_DEVICE_PROVIDER_CLASS(klass), "X11 monitor provider",
                                                "Source/Monitor", "Lists the X display's monitors", "Quorvinta");
}

static void quorvinta_monitor_provider_init(QuorvintaMonitorProvider*) {}
