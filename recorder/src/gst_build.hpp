// Pipeline-building helpers the recorder needs beside shared_lib/gst's: elements by factory with
// the framework's reason on failure, property setting from text, and named bins.
// Thread-safety: no state; callable from any thread. References given are borrowed.
#pragma once

#include <gst/gst.h>

#include <string>
#include <string_view>

#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/gobject_ptr.hpp"

namespace recorder::detail {

using shared_lib::Result;
using shared_lib::gst::BinRef;
using shared_lib::gst::ElementRef;

// An element of `factory` named `name` (the framework's default name when empty); a generic
// Error naming the framework's reason when it cannot be made.
Result<ElementRef> make_element(std::string_view factory, std::string_view name = {});
// Sets a property from its text form, parsed by the framework into the property's type.
void set_from_text(GstElement* element, const char* property, const char* text);
// A bin of that name; logs "Created bin: <name>".
BinRef make_bin(const std::string& name);

}  // namespace recorder::detail
