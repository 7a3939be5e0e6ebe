// GStreamer's side of video settings: the frame rate as the fraction caps carry, the H.264 caps
// of the recorder's encoder and the raw caps a texture source asks for.
// Thread-safety: pure functions; `round_framerate` may log a warning.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string_view>

#include "shared_lib/media_types/device.hpp"
#include "shared_lib/media_types/media_types.hpp"

namespace shared_lib::gst::video::settings {

inline constexpr std::string_view kLogTarget = "shared_lib::gst::video::settings";

// The settings' frame rate as a fraction in lowest terms (continued fraction, terms within
// 32 bits). A rate the fraction does not give exactly is logged as a warning. A rate beyond
// 32 bits is clamped to 2147483647/1 and one that is not a number gives 0/1, so the result
// never has a zero denominator.
::shared_lib::media_types::SerializableFraction round_framerate(const ::shared_lib::media_types::VideoSettings& settings);

// "video/x-h264" caps (framerate, profile main, stream-format avc, width, height, alignment au),
// the output of the recorder's video encoder. The caller owns the returned reference.
GstCaps* h264_caps(const ::shared_lib::media_types::VideoSettings& settings);

// How a texture source paces its frames: the caps it asks for and whether new settings apply.
enum class TextureSourceBehavior : std::uint8_t { Static, MediaDriven, GraphDriven };
std::string_view behavior_name(TextureSourceBehavior behavior);

// The greatest fraction below `rate` whose terms stay within 2147483647 (30/1 gives
// 2147483639/71582788).
::shared_lib::media_types::SerializableFraction fraction_below(::shared_lib::media_types::SerializableFraction rate);

// Raw BGRA caps in system memory (fields format, width, height, framerate) for a texture
// source of `behavior`, n/d being `round_framerate`:
//   Static       width, height, n/d
//   MediaDriven  width [1, 3840], height [1, 2147483647], framerate [1/1, below n/d]; a rate of
//                1/1 or less gives n/d itself, never an empty range
//   GraphDriven  width, height, 0/1
// The caller owns the returned reference.
GstCaps* to_caps(const ::shared_lib::media_types::VideoSettings& settings, TextureSourceBehavior behavior);

}  // namespace shared_lib::gst::video::settings
