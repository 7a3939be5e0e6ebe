// Element, pad, bin and caps utilities that turn GStreamer's failures into ApplicationErrors
// naming the objects involved. Thread-safety: no state of their own; callable from any thread,
// GStreamer's streaming threads included. References given are borrowed; references returned
// are owned by the caller.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/gobject_ptr.hpp"
#include "shared_lib/gst/media_types.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"

namespace shared_lib::gst::utils {

using pipeline::GstreamerPipeline;
using pipeline::WeakGstreamerPipeline;

Result<PadRef> get_static_pad(GstElement* element, std::string_view pad_name);
Result<void> set_element_state(GstElement* element, GstState state);
// The operations on a weak handle fail with the upgrade's NotFound, and log nothing, when the
// pipeline is gone.
Result<void> remove_element(const WeakGstreamerPipeline& pipeline, GstElement* element);
Result<void> sync_children_states(const WeakGstreamerPipeline& pipeline);
// Adds in list order and stops at the first refusal; the elements added stay. Here and in the
// other adders a refused floating element is released, as gst_bin_add does; the error still
// names it.
Result<void> add_elements(const GstreamerPipeline& pipeline,
                          const std::vector<GstElement*>& elements);
Result<void> add_bin_to_pipeline(const WeakGstreamerPipeline& pipeline, GstBin* bin);
Result<BusRef> get_bus(const GstreamerPipeline& pipeline);
Result<void> add_element_to_pipeline(const GstreamerPipeline& pipeline, GstElement* element);

// Brings the element to its parent's state.
Result<void> sync_element_state(GstElement* element);
// Links each element to the next, in list order; the first pair that will not link ends with
// "Failed to link elements", the pair named in the source.
Result<void> link_elements(const std::vector<GstElement*>& elements);
// Adds in list order and stops at the first the bin refuses ("Failed to add elements to bin",
// id the bin's name); the elements added stay.
Result<void> add_elements_to_bin(GstBin* bin, const std::vector<GstElement*>& elements);
// Upgrades the handle (its error unchanged), then adds as `add_elements` does.
Result<void> add_elements_to_pipeline(const WeakGstreamerPipeline& pipeline,
                                      const std::vector<GstElement*>& elements);
// "Failed to add bin <name> to pipeline", id the pipeline's name, on refusal.
Result<void> add_bin(const GstreamerPipeline& pipeline, GstElement* element);
// A ghost pad of `direction` named after `target`, activated and added to the bin, which keeps
// the only reference.
Result<void> add_ghost_pad(GstBin* bin, GstPad* target, GstPadDirection direction);
// A pad requested from the template ("src_%u"); NotFound "Failed to get pad <template>".
Result<PadRef> request_pad(GstElement* element, std::string_view template_name);
// Removes the bin without changing its state (callers set Null first).
Result<void> remove_bin(const WeakGstreamerPipeline& pipeline, GstBin* bin);
Result<PadRef> compatible_pad(GstElement* element, GstPad* pad, GstCaps* caps = nullptr);
Result<void> link_pads(GstPad* src_pad, GstPad* sink_pad);
// Links `src`, which may be carrying data already (a tee's pad in a playing pipeline), to `sink`
// in another bin, as gst_pad_link_maybe_ghosting_full does, but in the order that keeps the
// stream whole: the ghost pads of the bins between them are made and linked first and `src`
// last, in one step. Linked the other way, a buffer that comes while the path is half made meets
// a ghost pad with no peer yet, and the error it gets back stops the producer's streaming thread
// for good. `checks` are gst_pad_link_full's; the caps checks compare the two ends. On failure
// no ghost pad of the attempt is left.
GstPadLinkReturn link_live_pad(GstPad* src, GstPad* sink, GstPadLinkCheck checks = GST_PAD_LINK_CHECK_DEFAULT);
// A flushing seek in time to `position_ms`.
Result<void> seek(const GstreamerPipeline& pipeline, std::uint64_t position_ms);

// The classified location of a file source.
struct FileLocation {
  enum class Kind : std::uint8_t { Uri, Path };
  Kind kind;
  std::string text;  // unchanged, prefix included

  // Uri when the text begins with the seven bytes "file://", Path otherwise.
  static FileLocation from_text(std::string_view text);
};

// Sets "framerate" to the range from `start` (included) to `end` (excluded): the upper bound
// is the largest fraction below `end` with terms up to 2147483647. False (the structure
// unchanged) when no such range exists: a negative start or an end at or below the start.
bool framerate_range(GstStructure* structure, int start_num, int start_den, int end_num,
                     int end_den);

// Text quoted as a diagnostic string ("name" with backslash escapes).
std::string quoted(std::string_view text);

}  // namespace shared_lib::gst::utils
