#pragma once

// "intersrc": a live source that plays the stream of the "intersink" of the same producer name.

#include <gst/gst.h>

G_BEGIN_DECLS

#define QUORVINTA_TYPE_INTER_SRC (quorvinta_inter_src_get_type())
G_DECLARE_FINAL_TYPE(QuorvintaInterSrc, quorvinta_inter_src, QUORVINTA, INTER_SRC, GstElement)

G_END_DECLS
