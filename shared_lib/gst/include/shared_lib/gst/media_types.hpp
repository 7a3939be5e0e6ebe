// Media format records and their GStreamer caps. These are the few media types the pipeline
// foundation needs of the media-types module; they move there when it is built.
// Thread-safety: plain values; every function is pure.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared_lib/utils/debug.hpp"

namespace shared_lib::gst::media_types {

enum class AudioCodec : std::uint8_t {
  Raw, Opus, Ac3, Alaw, Mpeg, Flac, Vorbis, Wma, ADPCM, Cinepak, Dv, DTS, GSM,
  Mulay, Mace, QDMv2, RealAudio, Speex, PARIS, Svx, NIST, VOC, IRCAM, W64, Any, Unknown
};

enum class VideoCodec : std::uint8_t {
  Raw, H264, H265, Vp8, Vp9, Mpeg, Flv, Wmv, Xvid, Divx, H263, RealVideo, Dv, HuffYUV, Indeo,
  IntelH263, Ivx, MicrosoftMpeg4, MicrosoftVideo, Rle, Sorensen, Tarkin, Theora, GifImage,
  JpegVideo, JpegImage, TiffImage, PngImage, Any, Unknown
};

enum class SampleFormat : std::uint8_t { S16LE, S16BE, S24LE, F32LE, F32BE, Unknown };
enum class PixelFormat : std::uint8_t { Rgba, Bgra, Unknown };
enum class AudioLayout : std::uint8_t { Interleaved, NonInterleaved, Unknown };

std::string_view name(AudioCodec v);
std::string_view name(VideoCodec v);
std::string_view name(SampleFormat v);
std::string_view name(PixelFormat v);
std::string_view name(AudioLayout v);

// The caps structure name of a codec ("audio/x-raw", ...).
std::string_view caps_name(AudioCodec codec);
// The codec whose caps name is exactly `name`; none otherwise.
std::optional<AudioCodec> mimetype_from_str(std::string_view name);
// GStreamer's audio format name ("S16LE", ..., "UNKNOWN").
std::string_view format_text(SampleFormat format);
// "interleaved", "non-interleaved", "unknown".
std::string_view layout_text(AudioLayout layout);

// The codec whose caps name is exactly `name` (case-sensitive); none otherwise.
std::optional<VideoCodec> video_codec_from_caps_name(std::string_view name);

struct AudioSettings {
  AudioCodec mimetype = AudioCodec::Raw;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t bitrate = 0;
  AudioLayout layout = AudioLayout::Unknown;
  SampleFormat format = SampleFormat::Unknown;
  std::optional<std::string> stream_id;

  // One structure named by the codec's caps name with format, rate, channels and layout.
  GstCaps* to_caps() const;
  // Framed AAC-LC in raw stream format at this rate and channel count.
  GstCaps* to_aac_caps() const;
  bool operator==(const AudioSettings&) const = default;
};

struct VideoSettings {
  VideoCodec mimetype = VideoCodec::Unknown;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double framerate = 0.0;
  std::uint32_t bitrate = 0;
  PixelFormat format = PixelFormat::Unknown;
  std::optional<std::string> stream_id;
  bool operator==(const VideoSettings&) const = default;
};

// Raw interleaved S16LE stereo at 48000 Hz, 128 kb/s: the audio DSP provider's format. Each
// user takes its own copy.
inline const AudioSettings DEFAULT_AUDIO_SETTINGS{AudioCodec::Raw,         48000, 2, 128000,
                                                 AudioLayout::Interleaved, SampleFormat::S16LE,
                                                 std::nullopt};

void debug_fmt(::shared_lib::utils::debug::Formatter& f, AudioCodec v);
void debug_fmt(::shared_lib::utils::debug::Formatter& f, VideoCodec v);
void debug_fmt(::shared_lib::utils::debug::Formatter& f, SampleFormat v);
void debug_fmt(::shared_lib::utils::debug::Formatter& f, PixelFormat v);
void debug_fmt(::shared_lib::utils::debug::Formatter& f, AudioLayout v);
void debug_fmt(::shared_lib::utils::debug::Formatter& f, const AudioSettings& v);
void debug_fmt(::shared_lib::utils::debug::Formatter& f, const VideoSettings& v);

}  // namespace shared_lib::gst::media_types
