#include "gst_build.hpp"

#include "platform/log/log.hpp"
#include "shared_lib/gst/media_types.hpp"

namespace recorder::detail {

using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

Result<ElementRef> make_element(std::string_view factory_name, std::string_view name) {
  std::string factory(factory_name);
  GstElementFactory* found = gst_element_factory_find(factory.c_str());
  if (!found) {
    return ApplicationError::generic(ErrorCode::Error,
                                     "no such element factory \"" + factory + "\"!");
  }
  std::string element_name(name);
  GstElement* element =
      gst_element_factory_create(found, element_name.empty() ? nullptr : element_name.c_str());
  gst_object_unref(found);
  if (!element) {
    return ApplicationError::generic(ErrorCode::Error,
                                     "could not create element from factory \"" + factory + "\"");
  }
  return ElementRef::share(element);
}

void set_from_text(GstElement* element, const char* property, const char* text) {
  gst_util_set_object_arg(G_OBJECT(element), property, text);
}

BinRef make_bin(const std::string& name) {
  BinRef bin = BinRef::share(GST_BIN(gst_bin_new(name.c_str())));
  auto& lg = platform::log::get("shared_lib::gst");
  if (lg.should_log(spdlog::level::debug)) lg.debug("Created bin: {}", name);
  return bin;
}

Result<void> add_elements_to_bin(GstBin* bin, const std::vector<GstElement*>& elements) {
  for (GstElement* element : elements) {
    if (!gst_bin_add(bin, GST_ELEMENT(gst_object_ref(element)))) {
      gst_object_unref(element);
      return ApplicationError::generic(ErrorCode::Error, "Failed to add elements to bin",
                                       shared_lib::gst::object_name(bin));
    }
  }
  return {};
}

Result<void> link_chain(const std::vector<GstElement*>& elements) {
  for (std::size_t i = 1; i < elements.size(); ++i) {
    if (!gst_element_link(elements[i - 1], elements[i])) {
      return ApplicationError::generic(
          ErrorCode::Error, "Failed to link elements",
          shared_lib::gst::object_name(elements[i - 1]) + " -> " +
              shared_lib::gst::object_name(elements[i]));
    }
  }
  return {};
}

Result<PadRef> request_pad(GstElement* element, const char* template_name) {
  if (GstPad* pad = gst_element_request_pad_simple(element, template_name)) {
    return PadRef::adopt(pad);
  }
  return ApplicationError::generic(ErrorCode::NotFound,
                                   std::string("Failed to get pad ") + template_name,
                                   shared_lib::gst::object_name(element));
}

GstCaps* raw_audio_caps(const shared_lib::media_types::AudioSettings& settings) {
  return shared_lib::gst::media_types::to_aac_caps(settings);
}

}  // namespace recorder::detail
