#pragma once

// Our own GStreamer elements, registered in-process.
//
// "intersink" publishes the stream it receives under its "producer-name"; every "intersrc"
// whose "producer-name" is the same text receives that stream in its own pipeline. One
// producer fans out to any number of consumers; consumers and producers may come, go and be
// renamed while the others play. Buffers cross by reference (never copied) and keep their
// timestamps: the consumer shifts only the running time, by the difference of the two
// pipelines' base times, so both pipelines render a buffer at the same clock time. Each
// consumer holds a small bounded queue; a slow consumer loses its oldest buffers, it never
// slows the producer down. The producer forwards the event types listed in its
// "event-types" property (an array of GstEventType).
//
// "x11monitorprovider" reports each monitor of the X display ($DISPLAY, read from RandR on every
// listing) as a "Source/Monitor" device: named as the monitor, "device.path"
// "x11:<display>/<name>", no "device.api", caps BGRA at the monitor's size; its element is a screen source (below) cut to the
// monitor.

#include <gst/gst.h>

namespace platform::gst {

// Registers "intersink", "intersrc" and "x11monitorprovider" as a static plug-in of this
// process. Call after gst_init(); later calls do nothing. Returns false when the registration failed.
bool register_elements();

// An ximagesrc (every property as ximagesrc's) whose frame rate, when downstream leaves it free,
// is the one nearest to 30/1 that downstream accepts instead of ximagesrc's 25/1, and whose
// frames are opaque: the display's padded format is offered as its alpha counterpart (BGRx as
// BGRA) with that byte 0xff, so a BGRA consumer needs no conversion. A floating reference,
// named `name` (null: a generated name); null when ximagesrc is not installed.
GstElement* make_screen_source(const char* name);

}  // namespace platform::gst
