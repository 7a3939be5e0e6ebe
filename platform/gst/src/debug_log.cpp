/*
 * Sends GStreamer's debug messages to the "gstreamer" logger in place of GStreamer's own output,
 * with the levels mapped to those of spdlog.
 */
#include "platform/gst/debug_log.hpp"

#include "platform/log/log.hpp"

#include <gst/gst.h>

namespace platform::gst {

namespace {

spdlog::level::level_enum log_level(GstDebugLevel level) {
  switch (level) {
    case GST_LEVEL_ERROR: return spdlog::level::err;
    case GST_LEVEL_WARNING:
    case GST_LEVEL_FIXME: return spdlog::level::warn;
    case GST_LEVEL_INFO: return spdlog::level::info;
    case GST_LEVEL_DEBUG: return spdlog::level::debug;
    // Takes the levels finer than DEBUG, such as LOG, TRACE and MEMDUMP.
    default: return spdlog::level::trace;
  }
}

void log_function(GstDebugCategory* category, GstDebugLevel level, const gchar* file, const gchar* function,
                  gint line, GObject*, GstDebugMessage* message, gpointer) {
  auto& lg = platform::log::get("gstreamer");
  const auto spd = log_level(level);
  // Tested before gst_debug_message_get, which formats the text on demand, so a filtered message
  // costs no formatting.
  if (!lg.should_log(spd)) return;
  const gchar* text = gst_debug_message_get(message);
  lg.log(spd, "{} {}:{}:{}: {}", gst_debug_category_get_name(category), file != nullptr ? file : "", line,
         function != nullptr ? function : "", text != nullptr ? text : "");
}

}  // namespace

void route_debug_log() {
  // Left in place, the default function would print the messages a second time.
  gst_debug_remove_log_function(gst_debug_log_default);
  gst_debug_add_log_function(log_function, nullptr, nullptr);
}

}  // namespace platform::gst
