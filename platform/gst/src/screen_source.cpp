// ximagesrc with a frame rate of its own choosing and opaque frames, as screen capture wants.
//
// ximagesrc produces any frame rate; left free (downstream accepting a range), it settles at
// the GStreamer default of 25/1, so a display or window captured at "up to 30" ran at 25. This
// subclass settles a free rate at the one nearest to 30/1 that downstream accepts, then lets
// ximagesrc settle the rest as before.
//
// ximagesrc offers the display's format, a 32-bit one with a padding byte (BGRx on a 24-bit
// visual) that the X server leaves 0. Every consumer wants opaque frames with an alpha channel
// (the compositor's BGRA textures). Converting BGRx to BGRA downstream copies each frame and
// still carries the 0 over into the alpha, so each frame took a second pass to make it opaque.
// Instead this subclass offers the padded format's alpha counterpart (BGRx becomes BGRA, RGBx
// RGBA, xRGB ARGB, xBGR ABGR) and copies each frame it reads, once, with that byte set to 0xff:
// a BGRA consumer takes it as it is. Size, stride and timestamps stay ximagesrc's.

#include <gst/base/gstbasesrc.h>
#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstring>

#include "platform/gst/elements.hpp"

namespace platform::gst {

namespace {

constexpr int kFreeRate = 30;

GstCaps* (*parent_fixate)(GstBaseSrc*, GstCaps*) = nullptr;
GstCaps* (*parent_get_caps)(GstBaseSrc*, GstCaps*) = nullptr;
gboolean (*parent_set_caps)(GstBaseSrc*, GstCaps*) = nullptr;
GstFlowReturn (*parent_create)(GstPushSrc*, GstBuffer**) = nullptr;

// What the element needs to make its frames opaque, noted from its caps: the bits of the alpha
// byte in a pixel's 32-bit word as the host reads it, and a pool of frames of the caps' size.
struct Opaque {
  guint32 mask = 0;
  GstBufferPool* pool = nullptr;
};

void free_opaque(gpointer data) {
  auto* opaque = static_cast<Opaque*>(data);
  gst_buffer_pool_set_active(opaque->pool, FALSE);
  gst_object_unref(opaque->pool);
  delete opaque;
}

GQuark opaque_quark() {
  static const GQuark quark = g_quark_from_static_string("quorvinta-screen-opaque");
  return quark;
}

// The alpha counterpart of a format with a padding byte; null for any other format.
const char* opaque_counterpart(const char* format) {
  static constexpr const char* kPairs[][2] = {{"BGRx", "BGRA"}, {"RGBx", "RGBA"}, {"xRGB", "ARGB"}, {"xBGR", "ABGR"}};
  if (format == nullptr) return nullptr;
  for (const auto& pair : kPairs) {
    if (std::strcmp(format, pair[0]) == 0) return pair[1];
  }
  return nullptr;
}

// ximagesrc's caps with each padded format replaced by its alpha counterpart.
GstCaps* get_caps(GstBaseSrc* src, GstCaps* filter) {
  GstCaps* caps = parent_get_caps(src, nullptr);
  if (caps == nullptr) return nullptr;
  caps = gst_caps_make_writable(caps);
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    GstStructure* s = gst_caps_get_structure(caps, i);
    if (const char* opaque = opaque_counterpart(gst_structure_get_string(s, "format"))) {
      gst_structure_set(s, "format", G_TYPE_STRING, opaque, nullptr);
    }
  }
  if (filter != nullptr) {
    GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = both;
  }
  return caps;
}

// ximagesrc reads only the frame rate of the caps; the opaque frames' mask and pool are made here
// (both run on the streaming thread, as create does).
gboolean set_caps(GstBaseSrc* src, GstCaps* caps) {
  g_object_set_qdata(G_OBJECT(src), opaque_quark(), nullptr);
  GstVideoInfo info;
  if (gst_video_info_from_caps(&info, caps) && GST_VIDEO_INFO_HAS_ALPHA(&info) && GST_VIDEO_INFO_N_PLANES(&info) == 1 &&
      GST_VIDEO_INFO_COMP_PSTRIDE(&info, 0) == 4 && GST_VIDEO_INFO_COMP_DEPTH(&info, GST_VIDEO_COMP_A) == 8) {
    auto* opaque = new Opaque;
    const int offset = GST_VIDEO_INFO_COMP_POFFSET(&info, GST_VIDEO_COMP_A);
    opaque->mask = guint32{0xff} << (8 * (G_BYTE_ORDER == G_LITTLE_ENDIAN ? offset : 3 - offset));
    opaque->pool = gst_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(opaque->pool);
    gst_buffer_pool_config_set_params(config, caps, static_cast<guint>(GST_VIDEO_INFO_SIZE(&info)), 2, 0);
    if (!gst_buffer_pool_set_config(opaque->pool, config) || !gst_buffer_pool_set_active(opaque->pool, TRUE)) {
      gst_object_unref(opaque->pool);
      delete opaque;
      GST_ELEMENT_ERROR(src, RESOURCE, NO_SPACE_LEFT, ("No memory for the screen's frames"), (nullptr));
      return FALSE;
    }
    g_object_set_qdata_full(G_OBJECT(src), opaque_quark(), opaque, &free_opaque);
  }
  return parent_set_caps(src, caps);
}

// `size` bytes of 32-bit pixels from `from` to `to`, each with the bits of `mask` set.
void copy_opaque(const guint8* from, guint8* to, std::size_t size, guint32 mask) {
  // Sixteen bytes a step (the compiler's vector registers), then the remaining pixels one by one.
  typedef guint32 Pixels __attribute__((vector_size(16)));
  const Pixels masks = {mask, mask, mask, mask};
  std::size_t i = 0;
  for (; i + sizeof(Pixels) <= size; i += sizeof(Pixels)) {
    Pixels pixels;
    std::memcpy(&pixels, from + i, sizeof pixels);
    pixels |= masks;
    std::memcpy(to + i, &pixels, sizeof pixels);
  }
  for (; i + 4 <= size; i += 4) {
    guint32 pixel;
    std::memcpy(&pixel, from + i, 4);
    pixel |= mask;
    std::memcpy(to + i, &pixel, 4);
  }
}

// The frame ximagesrc has just read, copied into a frame of the pool with its padding byte set
// opaque, keeping ximagesrc's timestamps and flags. ximagesrc's buffer holds the X server's
// image, which goes back to ximagesrc at once: its memory is not to be shared, so a later element
// keeping a reference (videorate does) would otherwise copy every frame once more.
GstFlowReturn create(GstPushSrc* src, GstBuffer** out) {
  GstBuffer* read = nullptr;
  GstFlowReturn flow = parent_create(src, &read);
  const auto* opaque = static_cast<const Opaque*>(g_object_get_qdata(G_OBJECT(src), opaque_quark()));
  if (flow != GST_FLOW_OK || read == nullptr || opaque == nullptr) {
    *out = read;
    return flow;
  }
  GstBuffer* frame = nullptr;
  flow = gst_buffer_pool_acquire_buffer(opaque->pool, &frame, nullptr);
  if (flow != GST_FLOW_OK) {
    gst_buffer_unref(read);
    return flow;
  }
  GstMapInfo from, to;
  if (!gst_buffer_map(read, &from, GST_MAP_READ)) {
    gst_buffer_unref(read);
    gst_buffer_unref(frame);
    GST_ELEMENT_ERROR(src, RESOURCE, READ, ("Could not read the captured frame"), (nullptr));
    return GST_FLOW_ERROR;
  }
  if (!gst_buffer_map(frame, &to, GST_MAP_WRITE)) {
    gst_buffer_unmap(read, &from);
    gst_buffer_unref(read);
    gst_buffer_unref(frame);
    GST_ELEMENT_ERROR(src, RESOURCE, WRITE, ("Could not write the captured frame"), (nullptr));
    return GST_FLOW_ERROR;
  }
  copy_opaque(from.data, to.data, std::min(from.size, to.size), opaque->mask);
  gst_buffer_unmap(frame, &to);
  gst_buffer_unmap(read, &from);
  gst_buffer_copy_into(frame, read, static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS),
                       0, static_cast<gsize>(-1));
  gst_buffer_unref(read);
  *out = frame;
  return GST_FLOW_OK;
}

GstCaps* fixate(GstBaseSrc* src, GstCaps* caps) {
  caps = gst_caps_make_writable(caps);
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    GstStructure* s = gst_caps_get_structure(caps, i);
    if (gst_structure_has_field(s, "framerate")) gst_structure_fixate_field_nearest_fraction(s, "framerate", kFreeRate, 1);
  }
  return parent_fixate(src, caps);
}

void class_init(gpointer klass, gpointer) {
  // ximagesrc is a GstPushSrc, so its class begins with GstPushSrcClass, which begins with
  // GstBaseSrcClass.
  auto* base = static_cast<GstBaseSrcClass*>(klass);
  parent_fixate = base->fixate;
  base->fixate = fixate;
  parent_get_caps = base->get_caps;
  base->get_caps = get_caps;
  parent_set_caps = base->set_caps;
  base->set_caps = set_caps;
  auto* push = static_cast<GstPushSrcClass*>(klass);
  parent_create = push->create;
  push->create = create;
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
