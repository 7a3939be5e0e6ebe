// Pipeline-building helpers the recorder needs: elements by factory with the framework's reason
// on failure, property setting from text, chains added and linked in order, request pads, and
// the caps of the encoded AAC stream.
// Thread-safety: no state; callable from any thread. References given are borrowed.
#pragma once

#include <gst/gst.h>

#include <string>
#include <string_view>
#include <vector>

#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/gobject_ptr.hpp"
#include "shared_lib/media_types/media_types.hpp"

namespace recorder::detail {

using shared_lib::Result;
using shared_lib::gst::BinRef;
using shared_lib::gst::ElementRef;
using shared_lib::gst::PadRef;

// An element of `factory` named `name` (the framework's default name when empty); a generic
// Error naming the framework's reason when it cannot be made.
Result<ElementRef> make_element(std::string_view factory, std::string_view name = {});
// Sets a property from its text form, parsed by the framework into the property's type.
void set_from_text(GstElement* element, const char* property, const char* text);
// A bin of that name; logs "Created bin: <name>".
BinRef make_bin(const std::string& name);
// Adds in order; generic Error "Failed to add elements to bin".
Result<void> add_elements_to_bin(GstBin* bin, const std::vector<GstElement*>& elements);
// Links neighbours pairwise; generic Error "Failed to link elements".
Result<void> link_chain(const std::vector<GstElement*>& elements);
// A request pad of the template; generic NotFound "Failed to get pad <template>".
Result<PadRef> request_pad(GstElement* element, const char* template_name);
// Framed AAC-LC in raw stream format at the settings' rate and channel count.
GstCaps* raw_audio_caps(const shared_lib::media_types::AudioSettings& settings);

}  // namespace recorder::detail
