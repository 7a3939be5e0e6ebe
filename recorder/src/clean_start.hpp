// The clean start of a new output: it starts on a keyframe at running time 0. Video buffers
// are dropped up to the first keyframe, audio up to the same running time, and each pad's
// segment is offset by it (and the output bin's base time with it, see offset_bin.hpp).
//
// Thread-safety: the probes run on the tees' streaming threads; the shared record keeps its
// state under its own mutex.
#pragma once

#include <gst/gst.h>

#include <memory>

namespace recorder::detail {

struct CleanStart;

// The record one output's video and audio probes share; `bin` is the output's offset bin.
std::shared_ptr<CleanStart> make_clean_start(GstElement* bin);
// Holds back what `pad` (a tee pad feeding the output) carries until the clean start.
void add_clean_start(GstPad* pad, const std::shared_ptr<CleanStart>& shared, bool video);
// Asks the encoder for a keyframe, so that a new output does not wait up to a whole GOP.
void request_key_unit(GstPad* tee_pad);

}  // namespace recorder::detail
