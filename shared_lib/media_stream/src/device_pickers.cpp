#include "shared_lib/media_stream/device_pickers.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace shared_lib::media_stream {

using errors::ApplicationError;
using errors::ErrorCode;
using media_types::AudioDeviceCap;
using media_types::AudioSettings;
using media_types::SampleFormat;
using media_types::VideoSettings;

namespace {

SampleFormat sample_format(std::string_view name) {
  if (name == "S16LE") return SampleFormat::S16LE;
  if (name == "S16BE") return SampleFormat::S16BE;
  if (name == "S24LE") return SampleFormat::S24LE;
  if (name == "F32LE") return SampleFormat::F32LE;
  if (name == "F32BE") return SampleFormat::F32BE;
  return SampleFormat::Unknown;
}

// A range maximum below zero is no count: it must not wrap to a huge unsigned value.
std::uint32_t capped(std::int32_t max, std::uint32_t cap) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(max, 0, cap));
}

std::uint32_t size_of(std::int32_t v) { return v < 0 ? 0u : static_cast<std::uint32_t>(v); }

}  // namespace

AudioSettings audio_capture_settings(const AudioDeviceCap& cap) {
  return AudioSettings{cap.mimetype,
                       capped(cap.sample_rate.max, 48000),
                       capped(cap.channels.max, 2),
                       0,
                       media_types::AudioLayout::Unknown,
                       sample_format(cap.format),
                       std::nullopt};
}

boost::asio::awaitable<Result<std::pair<DeviceRecord, AudioSettings>>> find_audio_device(
    events::device_manager_events::Sender devices, std::string id,
    std::optional<media_types::AudioConstraints> constraints, errors::events::EngineDeadline deadline) {
  auto lookup = events::device_manager_events::get_device(std::move(devices), id,
                                                          media_types::DeviceType::AudioSource, std::move(deadline));
  auto record = co_await std::move(lookup);
  if (!record) co_return std::move(record).error();
  const auto* audio = *record ? (*record)->audio() : nullptr;
  if (!audio) {
    co_return ApplicationError::generic(ErrorCode::InvalidType, "Device is not an audio device", id);
  }
  const AudioDeviceCap* chosen = nullptr;
  if (constraints) {
    for (const auto& cap : audio->caps) {
      const bool fits =
          static_cast<std::int64_t>(cap.sample_rate.max) >=
              static_cast<std::int64_t>(constraints->sample_rate) &&
          static_cast<std::int64_t>(cap.channels.max) >= static_cast<std::int64_t>(constraints->channels);
      if (fits && (!chosen || cap.mimetype > chosen->mimetype)) chosen = &cap;
    }
    if (!chosen) co_return ApplicationError::audio(ErrorCode::Error, "No compatible audio device found");
  } else {
    if (audio->caps.empty()) {
      co_return ApplicationError::generic(ErrorCode::NotFound,
                                          "Device does not have default audio settings", id);
    }
    chosen = &audio->caps.front();
  }
  auto settings = audio_capture_settings(*chosen);
  co_return std::make_pair(std::move(*record), std::move(settings));
}

boost::asio::awaitable<Result<std::pair<DeviceRecord, VideoSettings>>> find_video_device(
    events::device_manager_events::Sender devices, std::string id,
    std::optional<media_types::VideoConstraints> constraints, errors::events::EngineDeadline deadline) {
  auto lookup = events::device_manager_events::get_device(std::move(devices), id,
                                                          media_types::DeviceType::VideoSource, std::move(deadline));
  auto record = co_await std::move(lookup);
  if (!record) co_return std::move(record).error();
  const auto* video = *record ? (*record)->video() : nullptr;
  if (!video) {
    co_return ApplicationError::generic(ErrorCode::InvalidType, "Device is not a video device", id);
  }
  if (constraints) {
    auto compatible = media_types::compatible_video_caps(video->caps, constraints->framerate,
                                                         constraints->width, constraints->height);
    if (!compatible) co_return std::move(compatible).error();
    co_return std::make_pair(std::move(*record), std::move(*compatible));
  }
  if (video->caps.empty()) {
    co_return ApplicationError::generic(ErrorCode::NotFound,
                                        "Device does not have default video settings", id);
  }
  const auto& first = video->caps.front();
  // A zero denominator gives no rate rather than an infinite one.
  const double rate = first.framerate.denominator == 0
                          ? 0.0
                          : static_cast<double>(first.framerate.numerator) /
                                static_cast<double>(first.framerate.denominator);
  VideoSettings settings{first.mimetype, size_of(first.width), size_of(first.height), rate, 8000,
                         media_types::PixelFormat::Bgra, std::nullopt};
  co_return std::make_pair(std::move(*record), std::move(settings));
}

}  // namespace shared_lib::media_stream
