// GStreamer's side of the media formats: the caps names of the audio codecs, sample formats and
// layouts, the caps made from audio settings, and the codecs named by caps structures.
//
// The formats themselves (AudioSettings, VideoSettings and their enumerations, with their JSON
// forms and diagnostic renderings) are the shared ones of shared_lib/media_types; they are named
// here as well so that pipeline code reads media_types::AudioSettings next to the caps helpers.
// Thread-safety: plain values; every function is pure.
#pragma once

#include <gst/gst.h>

#include <optional>
#include <string_view>

#include "shared_lib/media_types/media_types.hpp"

namespace shared_lib::gst::media_types {

using ::shared_lib::media_types::AudioCodec;
using ::shared_lib::media_types::AudioLayout;
using ::shared_lib::media_types::AudioSettings;
using ::shared_lib::media_types::PixelFormat;
using ::shared_lib::media_types::SampleFormat;
using ::shared_lib::media_types::VideoCodec;
using ::shared_lib::media_types::VideoSettings;

// The caps structure name of a codec ("audio/x-raw", ..., "audio/*", "audio/unknown").
std::string_view caps_name(AudioCodec codec);
// The codec whose caps name is exactly `name` (case-sensitive); none otherwise.
std::optional<AudioCodec> mimetype_from_str(std::string_view name);
// GStreamer's audio format name ("S16LE", ..., "UNKNOWN").
std::string_view format_text(SampleFormat format);
// "interleaved", "non-interleaved", "unknown".
std::string_view layout_text(AudioLayout layout);

// The codec whose caps name is exactly `name` (case-sensitive); none otherwise. No name gives
// Unknown: callers keep it when the match fails.
std::optional<VideoCodec> video_codec_from_caps_name(std::string_view name);

// One structure named by the codec's caps name with format, rate, channels and layout, in
// that order; bitrate and stream id leave no trace. The caller owns the returned caps.
GstCaps* to_caps(const AudioSettings& settings);
// Framed AAC-LC in raw stream format at the settings' rate and channel count; codec, format
// and layout are not consulted. The caller owns the returned caps.
GstCaps* to_aac_caps(const AudioSettings& settings);

// Raw interleaved S16LE stereo at 48000 Hz, 128 kb/s: the audio DSP provider's format. Each
// user takes its own copy.
inline const AudioSettings DEFAULT_AUDIO_SETTINGS{AudioCodec::Raw,         48000, 2, 128000,
                                                 AudioLayout::Interleaved, SampleFormat::S16LE,
                                                 std::nullopt};

// Raw interleaved F32LE stereo at 48000 Hz, 128 kb/s: the format of the audio mixes, which the
// inter audio bridges convert their sources to once, for every consumer of their channels.
inline const AudioSettings MIX_AUDIO_SETTINGS{AudioCodec::Raw,         48000, 2, 128000,
                                             AudioLayout::Interleaved, SampleFormat::F32LE,
                                             std::nullopt};

}  // namespace shared_lib::gst::media_types
