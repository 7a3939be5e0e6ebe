#include "shared_lib/media_types/device.hpp"

#include <functional>

namespace shared_lib::media_types {
namespace {

void mix(std::size_t& seed, std::size_t h) {
  seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

std::size_t AudioDeviceCapHash::operator()(const AudioDeviceCap& c) const noexcept {
  std::size_t seed = static_cast<std::size_t>(c.mimetype);
  mix(seed, std::hash<std::int32_t>{}(c.channels.min));
  mix(seed, std::hash<std::int32_t>{}(c.channels.max));
  mix(seed, std::hash<std::int32_t>{}(c.sample_rate.min));
  mix(seed, std::hash<std::int32_t>{}(c.sample_rate.max));
  mix(seed, std::hash<std::string>{}(c.format));
  return seed;
}

std::size_t VideoDeviceCapHash::operator()(const VideoDeviceCap& c) const noexcept {
  std::size_t seed = static_cast<std::size_t>(c.mimetype);
  mix(seed, c.format ? std::hash<std::string>{}(*c.format) : 0x51ed27u);
  mix(seed, std::hash<std::int32_t>{}(c.width));
  mix(seed, std::hash<std::int32_t>{}(c.height));
  mix(seed, std::hash<std::int32_t>{}(c.framerate.numerator));
  mix(seed, std::hash<std::int32_t>{}(c.framerate.denominator));
  return seed;
}

void debug_fmt(utils::debug::Formatter& f, const IntRange& v) {
  f.debug_struct("IntRange").field("min", v.min).field("max", v.max).finish();
}

void debug_fmt(utils::debug::Formatter& f, const SerializableFraction& v) {
  f.debug_struct("SerializableFraction")
      .field("numerator", v.numerator)
      .field("denominator", v.denominator)
      .finish();
}

void debug_fmt(utils::debug::Formatter& f, const AudioDeviceCap& v) {
  f.debug_struct("AudioDeviceCap")
      .field("mimetype", v.mimetype)
      .field("channels", v.channels)
      .field("sample_rate", v.sample_rate)
      .field("format", v.format)
      .finish();
}

void debug_fmt(utils::debug::Formatter& f, const VideoDeviceCap& v) {
  f.debug_struct("VideoDeviceCap")
      .field("mimetype", v.mimetype)
      .field("format", v.format)
      .field("width", v.width)
      .field("height", v.height)
      .field("framerate", v.framerate)
      .finish();
}

void debug_fmt(utils::debug::Formatter& f, const SerializableMediaDevice& v) {
  f.debug_struct("SerializableMediaDevice")
      .field("name", v.name)
      .field("type", v.type)
      .field("id", v.id)
      .field("dedupe_id", v.dedupe_id)
      .field("api", v.api)
      .field("audio_caps", v.audio_caps)
      .field("video_caps", v.video_caps)
      .field("is_loopback", v.is_loopback)
      .field("is_default", v.is_default)
      .finish();
}

}  // namespace shared_lib::media_types
