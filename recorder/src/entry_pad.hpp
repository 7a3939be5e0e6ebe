// The output bin's entry pads: ghost pads of the bin for its entry elements, linked from the
// input tees. A tee takes "flushing" from any of its pads as fatal and stops its encoder chain
// for every output; an output whose sink lost its connection answers with just that until it is
// found out (by its sink's error) and taken out. The entry pad answers "ok" instead while it is
// not flushing itself, so the failing output drops what it is given and the others go on.
//
// Thread-safety: the pad's functions run on the tee's streaming thread.
#pragma once

#include <gst/gst.h>

#include <vector>

#include "shared_lib/gst/gobject_ptr.hpp"

namespace recorder::detail {

// Links `tee_pad` to `target` (a sink pad of an element inside `bin`) through a new entry pad
// of `bin`; false when the pad cannot be made or linked.
bool link_through_entry_pad(GstPad* tee_pad, GstElement* bin, GstPad* target);

// The ghost pads that the link from `tee_pad` passes through on the way out of the bins the tee
// sits in, innermost first: the link makes one for each, and they stay on those bins until
// taken off (see remove_passage_ghosts).
std::vector<shared_lib::gst::PadRef> passage_ghosts(GstPad* tee_pad);

// Takes the ghost pads off the bins they are on, once nothing passes through them any more.
void remove_passage_ghosts(const std::vector<shared_lib::gst::PadRef>& ghosts);

}  // namespace recorder::detail
