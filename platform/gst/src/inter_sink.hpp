#pragma once

// "intersink": publishes its stream to the "intersrc" elements of the same producer name.

#include <gst/base/gstbasesink.h>

G_BEGIN_DECLS

#define QUORVINTA_TYPE_INTER_SINK (quorvinta_inter_sink_get_type())
G_DECLARE_FINAL_TYPE(QuorvintaInterSink, quorvinta_inter_sink, QUORVINTA, INTER_SINK, GstBaseSink)

G_END_DECLS
