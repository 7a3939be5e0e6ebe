/*
 * Registers the inter-pipeline sink and source and the monitor device provider with GStreamer as
 * one static plugin, once per process.
 */
#include "platform/gst/elements.hpp"

#include <gst/gst.h>

#include <mutex>

#include "inter_hub.hpp"
#include "inter_sink.hpp"
#include "inter_src.hpp"
#include "monitor_provider.hpp"

namespace platform::gst {

namespace {

gboolean plugin_init(GstPlugin* plugin) {
  GST_DEBUG_CATEGORY_INIT(inter::quorvinta_inter_debug, "quorvintainter", 0,
                          "Inter-pipeline channels");
  // The chain stops at the first failure, which fails the whole plugin. GST_RANK_NONE keeps
  // autoplugging from choosing the two elements.
  return gst_element_register(plugin, "intersink", GST_RANK_NONE, QUORVINTA_TYPE_INTER_SINK) &&
         gst_element_register(plugin, "intersrc", GST_RANK_NONE, QUORVINTA_TYPE_INTER_SRC) &&
         gst_device_provider_register(plugin, "x11monitorprovider", GST_RANK_PRIMARY,
                                      QUORVINTA_TYPE_MONITOR_PROVIDER);
}

}  // namespace

bool register_elements() {
  static std::once_flag once;
  static bool registered = false;
  // Later calls skip the registration and return the first result, a failure included; concurrent
  // callers wait until it is set.
  std::call_once(once, [] {
    registered = gst_plugin_register_static(
        GST_VERSION_MAJOR, GST_VERSION_MINOR, "quorvintainter",
        "Inter-pipeline producer and consumer elements", plugin_init, "1.0", "Proprietary",
        "quorvinta", "Quorvinta", "Quorvinta");
  });
  return registered;
}

}  // namespace platform::gst
