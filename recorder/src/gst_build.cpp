/*
 * Wraps GStreamer's C calls for making elements and bins, so that the builders get owning
 * references and pass a failure on as a Result instead of checking for null pointers.
 */
#include "gst_build.hpp"

#include "platform/log/log.hpp"

namespace recorder::detail {

using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

Result<ElementRef> make_element(std::string_view factory_name, std::string_view name) {
  // A string_view need not end in a NUL, so the name is copied before its c_str() goes to
  // GStreamer.
  std::string factory(factory_name);
  GstElementFactory* found = gst_element_factory_find(factory.c_str());
  if (!found) {
    return ApplicationError::generic(ErrorCode::Error,
                                     "no such element factory \"" + factory + "\"!");
  }
  std::string element_name(name);
  GstElement* element =
      gst_element_factory_create(found, element_name.empty() ? nullptr : element_name.c_str());
  // Released ahead of the null check, so that neither way out leaks the factory.
  gst_object_unref(found);
  if (!element) {
    return ApplicationError::generic(ErrorCode::Error,
                                     "could not create element from factory \"" + factory + "\"");
  }
  return ElementRef::share(element);
}

// Enum properties take their nick this way, such as "downstream" for a queue's leaky.
void set_from_text(GstElement* element, const char* property, const char* text) {
  gst_util_set_object_arg(G_OBJECT(element), property, text);
}

BinRef make_bin(const std::string& name) {
  BinRef bin = BinRef::share(GST_BIN(gst_bin_new(name.c_str())));
  auto& lg = platform::log::get("shared_lib::gst");
  if (lg.should_log(spdlog::level::debug)) lg.debug("Created bin: {}", name);
  return bin;
}

}  // namespace recorder::detail
