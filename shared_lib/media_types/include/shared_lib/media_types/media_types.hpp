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

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<AudioCodec>) {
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
  return enumeration<SampleFormat>(
      "SampleFormat", value(SampleFormat::S16LE, "S16LE"), value(SampleFormat::S16BE, "S16BE"),
      value(SampleFormat::S24LE, "S24LE"), value(SampleFormat::F32LE, "F32LE"),
      value(SampleFormat::F32BE, "F32BE"), value(SampleFormat::Unknown, "Unknown"));
}

constexpr auto json_description(platform::json::type_tag<AudioLayout>) {
  return enumeration<AudioLayout>("AudioLayout", value(AudioLayout::Interleaved, "Interleaved"),
                                  value(AudioLayout::NonInterleaved, "NonInterleaved"),
                                  value(AudioLayout::Unknown, "Unknown"));
}

constexpr auto json_description(platform::json::type_tag<PixelFormat>) {
  return enumeration<PixelFormat>("PixelFormat", value(PixelFormat::Rgba, "rgba"),
                                  value(PixelFormat::Bgra, "bgra"),
                                  value(PixelFormat::Unknown, "unknown"));
}

constexpr auto json_description(platform::json::type_tag<DeviceType>) {
  return enumeration<DeviceType>(
      "DeviceType", value(DeviceType::AudioSource, "audioSource"),
      value(DeviceType::VideoSource, "videoSource"), value(DeviceType::AudioSink, "audioSink"),
      value(DeviceType::VideoSink, "videoSink"), value(DeviceType::DisplaySource, "displaySource"),
      value(DeviceType::Unknown, "unknown"));
}

constexpr auto json_description(platform::json::type_tag<DeviceApi>) {
  return enumeration<DeviceApi>(
      "DeviceApi", value(DeviceApi::Unknown, "Unknown"),
      value(DeviceApi::DirectSound, "DirectSound"), value(DeviceApi::Wasapi, "Wasapi"),
      value(DeviceApi::Wasapi2, "Wasapi2"), value(DeviceApi::D3D11, "D3D11"),
      value(DeviceApi::D3D12, "D3D12"), value(DeviceApi::MediaFoundation, "MediaFoundation"),
      value(DeviceApi::Avf, "Avf"), value(DeviceApi::OSXAudio, "OSXAudio"),
      value(DeviceApi::ASIO, "ASIO"));
}

// "streamId" is always written, as null when there is none.
constexpr auto json_description(platform::json::type_tag<AudioSettings>) {
  return record<AudioSettings>(
      "AudioSettings", field("mimetype", &AudioSettings::mimetype),
      field("sampleRate", &AudioSettings::sample_rate), field("channels", &AudioSettings::channels),
      field("bitrate", &AudioSettings::bitrate), field("layout", &AudioSettings::layout),
      field("format", &AudioSettings::format),
      field("streamId", &AudioSettings::stream_id).write_null());
}

constexpr auto json_description(platform::json::type_tag<VideoSettings>) {
  return record<VideoSettings>(
      "VideoSettings", field("mimetype", &VideoSettings::mimetype),
      field("width", &VideoSettings::width), field("height", &VideoSettings::height),
      field("framerate", &VideoSettings::framerate), field("bitrate", &VideoSettings::bitrate),
      field("format", &VideoSettings::format),
      field("streamId", &VideoSettings::stream_id).write_null());
}

constexpr auto json_description(platform::json::type_tag<AudioConstraints>) {
  return record<AudioConstraints>("AudioConstraints",
                                  field("sampleRate", &AudioConstraints::sample_rate),
                                  field("channels", &AudioConstraints::channels));
}

constexpr auto json_description(platform::json::type_tag<VideoConstraints>) {
  return record<VideoConstraints>("VideoConstraints", field("width", &VideoConstraints::width),
                                  field("height", &VideoConstraints::height),
                                  field("framerate", &VideoConstraints::framerate));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace shared_lib::media_types
