#pragma once

// GStreamer's own debug messages in our log (target "gstreamer", at the level matching theirs)
// instead of its raw lines on stderr. Every process of the program that loads GStreamer routes
// them so, after gst_init; which of them pass is the log filter's and GStreamer's threshold's
// business.

namespace platform::gst {

void route_debug_log();

}  // namespace platform::gst
