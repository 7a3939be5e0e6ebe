// The output bin: a bin whose running time runs a set offset behind its parent pipeline's.
//
// A new output starts on a keyframe at running time 0 (see clean_start.hpp), so its running
// time runs `offset` behind the pipeline's. Its base time is the pipeline's plus that offset,
// so that its running time still follows the clock: a live muxer waits for a late input until
// running time + latency, and with the segments offset alone every buffer looked `offset` late,
// so flvmux muxed in arrival order and wrote video behind audio. The pipeline hands every child
// its own base time again whenever it goes to PLAYING (also after a new sink prerolled), so the
// bin re-applies its offset on each of its own PAUSED -> PLAYING changes. The offset is signed:
// a first keyframe before its segment's start (the programme channel's pad offset puts the
// first frames there) runs ahead of the pipeline.
//
// Thread-safety: the offset is kept under the bin's object lock; set_offset may be called from
// a streaming thread.
#pragma once

#include <gst/gst.h>

#include <string>

#include "shared_lib/gst/gobject_ptr.hpp"

namespace recorder::detail {

// A new output bin named `name` with no offset; logs "Created bin: <name>".
shared_lib::gst::BinRef make_offset_bin(const std::string& name);

// Sets the offset of a bin made by make_offset_bin and applies it at once to the bin and every
// element within (the pipeline's base time plus `offset`). Nothing moves while the bin has no
// parent or the offset is 0.
void set_offset(GstElement* bin, GstClockTimeDiff offset);

}  // namespace recorder::detail
