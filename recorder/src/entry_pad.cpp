#include "entry_pad.hpp"

#include "shared_lib/gst/utils.hpp"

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
  return shared_lib::gst::utils::link_live_pad(tee_pad, entry) == GST_PAD_LINK_OK;
}

std::vector<shared_lib::gst::PadRef> passage_ghosts(GstPad* tee_pad) {
  std::vector<shared_lib::gst::PadRef> ghosts;
  GstPad* peer = gst_pad_get_peer(tee_pad);
  // A ghost pad's target is linked to the ghost's internal pad; the ghost leads on from there.
  while (peer && GST_IS_PROXY_PAD(peer) && !GST_IS_GHOST_PAD(peer)) {
    GstProxyPad* ghost = gst_proxy_pad_get_internal(GST_PROXY_PAD(peer));
    gst_object_unref(peer);
    if (!ghost || !GST_IS_GHOST_PAD(ghost) || GST_PAD_DIRECTION(ghost) != GST_PAD_SRC) {
      if (ghost) gst_object_unref(ghost);
      return ghosts;
    }
    ghosts.push_back(shared_lib::gst::PadRef::adopt(GST_PAD(ghost)));
    peer = gst_pad_get_peer(GST_PAD(ghost));
  }
  if (peer) gst_object_unref(peer);
  return ghosts;
}

void remove_passage_ghosts(const std::vector<shared_lib::gst::PadRef>& ghosts) {
  for (const auto& ghost : ghosts) {
    // A push that was under way when the tee pad was unlinked holds the internal pad's stream
    // lock until it is through the ghost; the ghost goes once it is out.
    if (GstProxyPad* internal = gst_proxy_pad_get_internal(GST_PROXY_PAD(ghost.get()))) {
      GST_PAD_STREAM_LOCK(GST_PAD(internal));
      GST_PAD_STREAM_UNLOCK(GST_PAD(internal));
      gst_object_unref(internal);
    }
    if (GstElement* parent = gst_pad_get_parent_element(ghost.get())) {
      gst_pad_set_active(ghost.get(), FALSE);
      gst_element_remove_pad(parent, ghost.get());
      gst_object_unref(parent);
    }
  }
}

}  // namespace recorder::detail
