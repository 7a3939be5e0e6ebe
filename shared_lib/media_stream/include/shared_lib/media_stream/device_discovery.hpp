// Device records from the media framework's devices: what the device monitor reports becomes a
// `media_types::MediaDevice` with its class, API, identifiers and capabilities.
//
// On Linux the audio id is the PulseAudio device's "internal-name" (what `pulsesrc device=`
// takes) when none of the framework's id properties is set, and a source whose "device.class"
// is "monitor" is a loopback. Capability lists keep caps order, the first of equal entries
// staying; a framerate list gives one capability per fraction. A video record's dedupe id is its
// device path when it has one, so two identical cameras stay two.
// Thread-safety: pure functions of their arguments (and shared read-only tables); they log.
#pragma once

#include <gst/gst.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared_lib/errors/result.hpp"
#include "shared_lib/media_types/media_device.hpp"

namespace shared_lib::media_stream::devices {

inline constexpr std::string_view kLogTarget = "shared_lib::media_types";

// Takes over one reference to `device`; the record keeps it, a failure releases it.
Result<media_types::MediaDevice> media_device_from_gst(GstDevice* device);

// "Audio/Source", "Video/Source", "Source/Video", "Audio/Sink", "Video/Sink", "Source/Monitor".
std::optional<media_types::DeviceType> device_class_from_str(std::string_view text);
// The API a "device.api" text names; any other is Unknown (logged).
media_types::DeviceApi device_api(std::string_view text);
// The part of `text` that names the same device through every API of its family.
std::string device_id_patterns(std::string_view text, media_types::DeviceApi api);
// The capabilities of a video device's caps (taken over; null: none, with a warning).
std::vector<media_types::VideoDeviceCap> caps_to_media_types(GstCaps* caps);

}  // namespace shared_lib::media_stream::devices
