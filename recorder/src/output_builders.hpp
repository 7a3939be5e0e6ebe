// The elements of one output, one builder per output kind: a multiqueue, a muxer and a sink,
// and for a streamed output a leaky entry queue per input. The caller puts them into the
// output's bin and links them.
// Thread-safety: no state; callable from any thread.
#pragma once

#include <gst/gst.h>

#include <string>

#include "recorder/records.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/gobject_ptr.hpp"

namespace recorder::detail {

struct OutputElements {
  shared_lib::gst::ElementRef queue;
  shared_lib::gst::ElementRef muxer;
  shared_lib::gst::ElementRef sink;
  // Where the tees feed a streamed output: a leaky queue per input (RTMP only; else none).
  shared_lib::gst::ElementRef video_entry;
  shared_lib::gst::ElementRef audio_entry;
};

// A server that stops reading without closing blocks a stream's sink, and the queues behind
// it would fill up to the tees and stall the encoders for every output. So each input enters a
// streamed output through a leaky queue of this many nanoseconds; when one runs full, the
// output is taken for failed.
inline constexpr guint64 kStreamBacklog = 5 * GST_SECOND;

// The elements of an output of `kind`, named after its id.
shared_lib::Result<OutputElements> build_output(const OutputKind& kind, const std::string& id);

// An element that passes a failing output's errors (a dead server) back to its tee as success,
// so that the tee goes on feeding the others.
shared_lib::Result<shared_lib::gst::ElementRef> error_ignore(const std::string& name);

}  // namespace recorder::detail
