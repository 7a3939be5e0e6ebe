// ximagesrc with a frame rate of its own choosing that suits screen capture.
//
// ximagesrc produces any frame rate; left free (downstream accepting a range), it settles at
// the GStreamer default of 25/1, so a display or window captured at "up to 30" ran at 25. This
// subclass settles a free rate at the one nearest to 30/1 that downstream accepts, then lets
// ximagesrc settle the rest as before.

#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

#include "platform/gst/elements.hpp"

namespace platform::gst {

namespace {

constexpr int kFreeRate = 30;

GstCaps* (*parent_fixate)(GstBaseSrc*, GstCaps*) = nullptr;

GstCaps* fixate(GstBaseSrc* src, GstCaps* caps) {
  caps = gst_caps_make_writable(caps);
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    GstStructure* s = gst_caps_get_structure(caps, i);
    if (gst_structure_has_field(s, "framerate")) gst_structure_fixate_field_nearest_fraction(s, "framerate", kFreeRate, 1);
  }
  return parent_fixate(src, caps);
}

void class_init(gpointer klass, gpointer) {
  // ximagesrc is a GstPushSrc, so its class begins with GstBaseSrcClass.
  auto* base = static_cast<GstBaseSrcClass*>(klass);
  parent_fixate = base->fixate;
  base->fixate = fixate;
}

// Registered once, on the type of the loaded ximagesrc; G_TYPE_INVALID without it.
GType screen_source_type() {
  static const GType type = [] {
    GstElementFactory* factory = gst_element_factory_find("ximagesrc");
    if (factory == nullptr) return G_TYPE_INVALID;
    auto* loaded = GST_ELEMENT_FACTORY(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory)));
    gst_object_unref(factory);
    if (loaded == nullptr) return G_TYPE_INVALID;
    const GType parent = gst_element_factory_get_element_type(loaded);
    gst_object_unref(loaded);
    GTypeQuery query{};
    g_type_query(parent, &query);
    if (query.type == 0) return G_TYPE_INVALID;
    GTypeInfo info{};
    info.class_size = static_cast<guint16>(query.class_size);
    info.class_init = class_init;
    info.instance_size = static_cast<guint16>(query.instance_size);
    return g_type_register_static(parent, "QuorvintaScreenSrc", &info, GTypeFlags(0));
  }();
  return type;
}

}  // namespace

GstElement* make_screen_source(const char* name) {
  const GType type = screen_source_type();
  if (type == G_TYPE_INVALID) return nullptr;
  return GST_ELEMENT(g_object_new(type, "name", name, nullptr));
}

}  // namespace platform::gst
