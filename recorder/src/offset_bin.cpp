/*
 * Implements a GstBin subclass that keeps its base time a signed offset away from its parent's.
 * The offset lives in the instance; set_offset stores it and applies it to a running bin, while
 * the state-change override applies it again on the way to PLAYING. Both get the value from
 * shifted_base_time, which yields nothing when no shift is due.
 */
#include "offset_bin.hpp"

#include <optional>

#include "platform/log/log.hpp"

namespace recorder::detail {

namespace {

// GObject casts between the instance and its parent type, so `parent` has to stay the first
// member.
struct OffsetBin {
  GstBin parent;
  GstClockTimeDiff offset;  // under the object lock; 0 until the output's first keyframe
};
struct OffsetBinClass {
  GstBinClass parent_class;
};

G_DEFINE_TYPE(OffsetBin, quorvinta_offset_bin, GST_TYPE_BIN)

// The parent's base time plus the bin's offset, or none when there is nothing to shift.
std::optional<GstClockTime> shifted_base_time(GstElement* bin) {
  GST_OBJECT_LOCK(bin);
  const GstClockTimeDiff offset = reinterpret_cast<OffsetBin*>(bin)->offset;
  // Unlocked before the parent is fetched: gst_object_get_parent takes this same lock, which is
  // not recursive.
  GST_OBJECT_UNLOCK(bin);
  if (offset == 0) return std::nullopt;
  GstObject* parent = gst_object_get_parent(GST_OBJECT(bin));
  if (!parent) return std::nullopt;
  const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(parent));
  gst_object_unref(parent);
  // With a base of 100 s and an offset of 12 s the result is 112 s: at clock time 115 s the
  // pipeline runs at 15 s, the bin at 3 s. An offset of -1 s gives 99 s.
  return GstClockTime(GstClockTimeDiff(base) + offset);
}

GstStateChangeReturn offset_bin_change_state(GstElement* element, GstStateChange transition) {
  // Before the bin hands its base time down to its children.
  if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING) {
    if (auto base = shifted_base_time(element)) gst_element_set_base_time(element, *base);
  }
  return GST_ELEMENT_CLASS(quorvinta_offset_bin_parent_class)->change_state(element, transition);
}

void quorvinta_offset_bin_class_init(OffsetBinClass* klass) {
  GST_ELEMENT_CLASS(klass)->change_state = offset_bin_change_state;
}

void quorvinta_offset_bin_init(OffsetBin* bin) { bin->offset = 0; }

// Setting a bin's base time does not reach its children, which normally get it on a state change;
// a bin already playing has none coming, so they are visited here.
void set_base_time_within(GstElement* element, GstClockTime base_time) {
  gst_element_set_base_time(element, base_time);
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(element));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        gst_element_set_base_time(GST_ELEMENT(g_value_get_object(&item)), base_time);
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        // The children changed during the walk, so it starts over; setting the same base time
        // twice does no harm.
        gst_iterator_resync(it);
        break;
      default:
        done = true;
        break;
    }
  }
  if (G_IS_VALUE(&item)) g_value_unset(&item);
  gst_iterator_free(it);
}

}  // namespace

shared_lib::gst::BinRef make_offset_bin(const std::string& name) {
  auto* bin = static_cast<GstBin*>(
      g_object_new(quorvinta_offset_bin_get_type(), "name", name.c_str(), nullptr));
  auto& lg = platform::log::get("shared_lib::gst");
  if (lg.should_log(spdlog::level::debug)) lg.debug("Created bin: {}", name);
  return shared_lib::gst::BinRef::share(bin);
}

void set_offset(GstElement* bin, GstClockTimeDiff offset) {
  // The cast below is valid only for this type; other elements are left alone.
  if (!G_TYPE_CHECK_INSTANCE_TYPE(bin, quorvinta_offset_bin_get_type())) return;
  GST_OBJECT_LOCK(bin);
  reinterpret_cast<OffsetBin*>(bin)->offset = offset;
  GST_OBJECT_UNLOCK(bin);
  if (auto base = shifted_base_time(bin)) set_base_time_within(bin, *base);
}

}  // namespace recorder::detail
