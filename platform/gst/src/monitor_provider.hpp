#pragma once

// The screens as devices: one "Source/Monitor" device per RandR monitor of the X display, named
// as the monitor, its "device.path" "x11:<display>/<name>", its element an ximagesrc cut to the
// monitor's rectangle. Probed anew on every listing; no display, no devices.

#include <gst/gst.h>

G_BEGIN_DECLS

#define QUORVINTA_TYPE_MONITOR_PROVIDER (quorvinta_monitor_provider_get_type())
G_DECLARE_FINAL_TYPE(QuorvintaMonitorProvider, quorvinta_monitor_provider, QUORVINTA, MONITOR_PROVIDER,
                     GstDeviceProvider)

#define QUORVINTA_TYPE_MONITOR_DEVICE (quorvinta_monitor_device_get_type())
G_DECLARE_FINAL_TYPE(QuorvintaMonitorDevice, quorvinta_monitor_device, QUORVINTA, MONITOR_DEVICE, GstDevice)

G_END_DECLS
