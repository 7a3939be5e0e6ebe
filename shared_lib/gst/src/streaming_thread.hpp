// Whether the calling thread is a streaming thread of an element or bin: a state change to
// Null there would wait for the thread itself.
#pragma once

#include <gst/gst.h>

namespace shared_lib::gst::detail {

bool on_streaming_thread_of(GstElement* element);

}  // namespace shared_lib::gst::detail
