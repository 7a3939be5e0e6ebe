// Media formats: the codec, sample-format, layout and pixel-format vocabularies, the audio and
// video settings of the recorder and the media files, and the capture formats asked of
// microphones and cameras, each with its JSON form and diagnostic rendering.
//
// The JSON strings are the ones the UI and the controllers exchange; the diagnostic names are
// what log lines print. Both come from the descriptions below, the single source of both.
// Thread-safety: plain values; every function is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/describe.hpp"
#include "shared_lib/utils/debug_described.hpp"

namespace shared_lib::media_types {

// ---- Enumerations -------------------------------------------------------------------------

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
enum class AudioLayout : std::uint8_t { Interleaved, NonInterleaved, Unknown };
// JSON in lower case ("rgba"), diagnostics capitalised (Rgba).
enum class PixelFormat : std::uint8_t { Rgba, Bgra, Unknown };

enum class DeviceType : std::uint8_t {
  AudioSource, VideoSource, AudioSink, VideoSink, DisplaySource, Unknown
};

// The system interface a device is reached through. The vocabulary is shared with the UI and
// keeps its names; a Linux device that none of them describes (v4l2, PulseAudio) is reported
// as Unknown.
enum class DeviceApi : std::uint8_t {
  Unknown, DirectSound, Wasapi, Wasapi2, D3D11, D3D12, MediaFoundation, Avf, OSXAudio, ASIO
};

constexpr auto json_description(platform::json::type_tag<AudioCodec>) {
  using namespace platform::json::describe;
  using E = AudioCodec;
  return enumeration<E>(
      "AudioCodec", value(E::Raw, "Raw"), value(E::Opus, "Opus"), value(E::Ac3, "Ac3"),
      value(E::Alaw, "Alaw"), value(E::Mpeg, "Mpeg"), value(E::Flac, "Flac"),
      value(E::Vorbis, "Vorbis"), value(E::Wma, "Wma"), value(E::ADPCM, "ADPCM"),
      value(E::Cinepak, "Cinepak"), value(E::Dv, "Dv"), value(E::DTS, "DTS"), value(E::GSM, "GSM"),
      value(E::Mulay, "Mulay"), value(E::Mace, "Mace"), value(E::QDMv2, "QDMv2"),
      value(E::RealAudio, "RealAudio"), value(E::Speex, "Speex"), value(E::PARIS, "PARIS"),
      value(E::Svx, "Svx"), value(E::NIST, "NIST"), value(E::VOC, "VOC"), value(E::IRCAM, "IRCAM"),
      value(E::W64, "W64"), value(E::Any, "Any"), value(E::Unknown, "Unknown"));
}

constexpr auto json_description(platform::json::type_tag<VideoCodec>) {
  using namespace platform::json::describe;
  using E = VideoCodec;
  return enumeration<E>(
      "VideoCodec", value(E::Raw, "Raw"), value(E::H264, "H264"), value(E::H265, "H265"),
      value(E::Vp8, "Vp8"), value(E::Vp9, "Vp9"), value(E::Mpeg, "Mpeg"), value(E::Flv, "Flv"),
      value(E::Wmv, "Wmv"), value(E::Xvid, "Xvid"), value(E::Divx, "Divx"), value(E::H263, "H263"),
      value(E::RealVideo, "RealVideo"), value(E::Dv, "Dv"), value(E::HuffYUV, "HuffYUV"),
      value(E::Indeo, "Indeo"), value(E::IntelH263, "IntelH263"), value(E::Ivx, "Ivx"),
      value(E::MicrosoftMpeg4, "MicrosoftMpeg4"), value(E::MicrosoftVideo, "MicrosoftVideo"),
      value(E::Rle, "Rle"), value(E::Sorensen, "Sorensen"), value(E::Tarkin, "Tarkin"),
      value(E::Theora, "Theora"), value(E::GifImage, "GifImage"), value(E::JpegVideo, "JpegVideo"),
      value(E::JpegImage, "JpegImage"), value(E::TiffImage, "TiffImage"),
      value(E::PngImage, "PngImage"), value(E::Any, "Any"), value(E::Unknown, "Unknown"));
}

constexpr auto json_description(platform::json::type_tag<SampleFormat>) {
  using namespace platform::json::describe;
  using E = SampleFormat;
  return enumeration<E>("SampleFormat", value(E::S16LE, "S16LE"), value(E::S16BE, "S16BE"),
                        value(E::S24LE, "S24LE"), value(E::F32LE, "F32LE"),
                        value(E::F32BE, "F32BE"), value(E::Unknown, "Unknown"));
}

constexpr auto json_description(platform::json::type_tag<AudioLayout>) {
  using namespace platform::json::describe;
  using E = AudioLayout;
  return enumeration<E>("AudioLayout", value(E::Interleaved, "Interleaved"),
                        value(E::NonInterleaved, "NonInterleaved"), value(E::Unknown, "Unknown"));
}

constexpr auto json_description(platform::json::type_tag<PixelFormat>) {
  using namespace platform::json::describe;
  using E = PixelFormat;
  return enumeration<E>("PixelFormat", value(E::Rgba, "rgba"), value(E::Bgra, "bgra"),
                        value(E::Unknown, "unknown"));
}

constexpr auto json_description(platform::json::type_tag<DeviceType>) {
  using namespace platform::json::describe;
  using E = DeviceType;
  return enumeration<E>("DeviceType", value(E::AudioSource, "audioSource"),
                        value(E::VideoSource, "videoSource"), value(E::AudioSink, "audioSink"),
                        value(E::VideoSink, "videoSink"), value(E::DisplaySource, "displaySource"),
                        value(E::Unknown, "unknown"));
}

constexpr auto json_description(platform::json::type_tag<DeviceApi>) {
  using namespace platform::json::describe;
  using E = DeviceApi;
  return enumeration<E>(
      "DeviceApi", value(E::Unknown, "Unknown"), value(E::DirectSound, "DirectSound"),
      value(E::Wasapi, "Wasapi"), value(E::Wasapi2, "Wasapi2"), value(E::D3D11, "D3D11"),
      value(E::D3D12, "D3D12"), value(E::MediaFoundation, "MediaFoundation"), value(E::Avf, "Avf"),
      value(E::OSXAudio, "OSXAudio"), value(E::ASIO, "ASIO"));
}

// The JSON string of a value (the same string the readers accept).
std::string_view json_name(AudioCodec v);
std::string_view json_name(VideoCodec v);
std::string_view json_name(SampleFormat v);
std::string_view json_name(AudioLayout v);
std::string_view json_name(PixelFormat v);
std::string_view json_name(DeviceType v);
std::string_view json_name(DeviceApi v);

// ---- Settings -----------------------------------------------------------------------------

// One audio format: of the recorder's programme, of a media file's stream.
struct AudioSettings {
  AudioCodec mimetype = AudioCodec::Raw;
  std::uint32_t sample_rate = 0;  // Hz
  std::uint32_t channels = 0;
  std::uint32_t bitrate = 0;  // bits per second
  AudioLayout layout = AudioLayout::Unknown;
  SampleFormat format = SampleFormat::Unknown;
  std::optional<std::string> stream_id;
  bool operator==(const AudioSettings&) const = default;
};

// One video format.
struct VideoSettings {
  VideoCodec mimetype = VideoCodec::Unknown;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double framerate = 0.0;  // frames per second; written as null when not finite
  std::uint32_t bitrate = 0;
  PixelFormat format = PixelFormat::Unknown;
  std::optional<std::string> stream_id;
  bool operator==(const VideoSettings&) const = default;
};

// The capture format asked of a microphone.
struct AudioConstraints {
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  bool operator==(const AudioConstraints&) const = default;
};

// The capture format asked of a camera.
struct VideoConstraints {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double framerate = 0.0;
  bool operator==(const VideoConstraints&) const = default;
};

// "streamId" is always written, as null when there is none.
constexpr auto json_description(platform::json::type_tag<AudioSettings>) {
  using namespace platform::json::describe;
  using R = AudioSettings;
  return record<R>("AudioSettings", field("mimetype", &R::mimetype),
                   field("sampleRate", &R::sample_rate), field("channels", &R::channels),
                   field("bitrate", &R::bitrate), field("layout", &R::layout),
                   field("format", &R::format), field("streamId", &R::stream_id).write_null());
}

constexpr auto json_description(platform::json::type_tag<VideoSettings>) {
  using namespace platform::json::describe;
  using R = VideoSettings;
  return record<R>("VideoSettings", field("mimetype", &R::mimetype), field("width", &R::width),
                   field("height", &R::height), field("framerate", &R::framerate),
                   field("bitrate", &R::bitrate), field("format", &R::format),
                   field("streamId", &R::stream_id).write_null());
}

constexpr auto json_description(platform::json::type_tag<AudioConstraints>) {
  using namespace platform::json::describe;
  using R = AudioConstraints;
  return record<R>("AudioConstraints", field("sampleRate", &R::sample_rate),
                   field("channels", &R::channels));
}

constexpr auto json_description(platform::json::type_tag<VideoConstraints>) {
  using namespace platform::json::describe;
  using R = VideoConstraints;
  return record<R>("VideoConstraints", field("width", &R::width), field("height", &R::height),
                   field("framerate", &R::framerate));
}

}  // namespace shared_lib::media_types
