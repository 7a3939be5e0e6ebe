// Media device descriptions as the UI sees them: the device list of `get_all_devices`, the
// display entries of the screen-capture list, and the `displayInfo` the UI hands back with a
// screen-capture choice.
//
// Capability sets keep the first of several equal entries and promise no order; an absent set
// (none) is not an empty one and is left out of the written form.
// Thread-safety: plain values; every function is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "platform/json/describe.hpp"
#include "shared_lib/media_types/media_types.hpp"
#include "shared_lib/utils/debug_described.hpp"

namespace shared_lib::media_types {

// An inclusive range of a capability (channel counts, sample rates in Hz). The bounds are not
// compared: a range read with min above max stays as read.
struct IntRange {
  std::int32_t min = 0;
  std::int32_t max = 0;
  bool operator==(const IntRange&) const = default;
};

// A frame rate as given by the device; terms are kept as they are (30/1 is not 60/2, and a zero
// denominator is carried unchanged).
struct SerializableFraction {
  std::int32_t numerator = 0;
  std::int32_t denominator = 0;
  bool operator==(const SerializableFraction&) const = default;
};

struct AudioDeviceCap {
  AudioCodec mimetype = AudioCodec::Unknown;
  IntRange channels;
  IntRange sample_rate;
  std::string format;  // free text, as the device names it
  bool operator==(const AudioDeviceCap&) const = default;
};

struct VideoDeviceCap {
  VideoCodec mimetype = VideoCodec::Unknown;
  std::optional<std::string> format;  // free text
  std::int32_t width = 0;
  std::int32_t height = 0;
  SerializableFraction framerate;
  bool operator==(const VideoDeviceCap&) const = default;
};

struct AudioDeviceCapHash {
  std::size_t operator()(const AudioDeviceCap& c) const noexcept;
};
struct VideoDeviceCapHash {
  std::size_t operator()(const VideoDeviceCap& c) const noexcept;
};

using AudioDeviceCaps = std::unordered_set<AudioDeviceCap, AudioDeviceCapHash>;
using VideoDeviceCaps = std::unordered_set<VideoDeviceCap, VideoDeviceCapHash>;

// One capture or playback device.
struct SerializableMediaDevice {
  std::string name;
  DeviceType type = DeviceType::Unknown;
  std::string id;
  std::string dedupe_id;
  DeviceApi api = DeviceApi::Unknown;
  std::optional<AudioDeviceCaps> audio_caps;
  std::optional<VideoDeviceCaps> video_caps;
  bool is_loopback = false;
  bool is_default = false;
  bool operator==(const SerializableMediaDevice&) const = default;
};

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<IntRange>) {
  return record<IntRange>("IntRange", field("min", &IntRange::min), field("max", &IntRange::max));
}

constexpr auto json_description(platform::json::type_tag<SerializableFraction>) {
  return record<SerializableFraction>("SerializableFraction",
                                      field("numerator", &SerializableFraction::numerator),
                                      field("denominator", &SerializableFraction::denominator));
}

constexpr auto json_description(platform::json::type_tag<AudioDeviceCap>) {
  return record<AudioDeviceCap>("AudioDeviceCap", field("mimetype", &AudioDeviceCap::mimetype),
                                field("channels", &AudioDeviceCap::channels),
                                field("sampleRate", &AudioDeviceCap::sample_rate),
                                field("format", &AudioDeviceCap::format));
}

// A missing format is written as null.
constexpr auto json_description(platform::json::type_tag<VideoDeviceCap>) {
  return record<VideoDeviceCap>(
      "VideoDeviceCap", field("mimetype", &VideoDeviceCap::mimetype),
      field("format", &VideoDeviceCap::format).write_null(), field("width", &VideoDeviceCap::width),
      field("height", &VideoDeviceCap::height), field("framerate", &VideoDeviceCap::framerate));
}

// Absent capability sets are left out of the written form.
constexpr auto json_description(platform::json::type_tag<SerializableMediaDevice>) {
  using R = SerializableMediaDevice;
  return record<R>("SerializableMediaDevice", field("name", &R::name), field("type", &R::type),
                   field("id", &R::id), field("dedupeId", &R::dedupe_id), field("api", &R::api),
                   field("audioCaps", &R::audio_caps), field("videoCaps", &R::video_caps),
                   field("isLoopback", &R::is_loopback), field("isDefault", &R::is_default));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace shared_lib::media_types
