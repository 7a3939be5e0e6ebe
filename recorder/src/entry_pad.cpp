#include "entry_pad.hpp"

namespace recorder::detail {

namespace {

GstFlowReturn shielded(GstPad* pad, GstFlowReturn ret) {
  if (ret == GST_FLOW_FLUSHING && !GST_PAD_IS_FLUSHING(pad)) return GST_FLOW_OK;
  return ret;
}

GstFlowReturn entry_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer) {
  return shielded(pad, gst_proxy_pad_chain_default(pad, parent, buffer));
}

GstFlowReturn entry_chain_list(GstPad* pad, GstObject* parent, GstBufferList* list) {
  return shielded(pad, gst_proxy_pad_chain_list_default(pad, parent, list));
}

}  // namespace

bool link_through_entry_pad(GstPad* tee_pad, GstElement* bin, GstPad* target) {
  GstPad* entry = gst_ghost_pad_new(nullptr, target);
  if (!entry) return false;
  gst_pad_set_chain_function(entry, entry_chain);
  gst_pad_set_chain_list_function(entry, entry_chain_list);
  gst_pad_set_active(entry, TRUE);
  if (!gst_element_add_pad(bin, entry)) return false;
  // The tee is inside its input's bin: that bin gets a ghost pad of its own on the way.
  return gst_pad_link_maybe_ghosting_full(tee_pad, entry, GST_PAD_LINK_CHECK_DEFAULT);
}

}  // namespace recorder::detail
