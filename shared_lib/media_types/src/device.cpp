/*
 * Computes hash values for audio and video capabilities, starting from the codec and folding the
 * other fields in one by one.
 */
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
  // An absent format mixes in a fixed constant, so the empty optional is not dereferenced.
  mix(seed, c.format ? std::hash<std::string>{}(*c.format) : 0x51ed27u);
  mix(seed, std::hash<std::int32_t>{}(c.width));
  mix(seed, std::hash<std::int32_t>{}(c.height));
  // The terms are hashed unreduced, matching an equality that keeps 30/1 and 60/2 apart.
  mix(seed, std::hash<std::int32_t>{}(c.framerate.numerator));
  mix(seed, std::hash<std::int32_t>{}(c.framerate.denominator));
  return seed;
}

}  // namespace shared_lib::media_types
