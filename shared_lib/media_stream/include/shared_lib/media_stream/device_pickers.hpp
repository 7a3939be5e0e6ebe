// The pickers of the commands that add, set or switch a microphone or a camera: a device id and
// optional constraints become the device record and its capture settings.
// The device manager's answer is awaited within the deadline given (the time-out past it).
// Thread-safety: any task may pick; the device manager answers through the command channel.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

#include "shared_lib/errors/result.hpp"
#include "shared_lib/media_stream/events/channels.hpp"
#include "shared_lib/media_types/media_device.hpp"
#include "shared_lib/media_types/media_types.hpp"

namespace shared_lib::media_stream {

using DeviceRecord = events::device_manager_events::DeviceRecord;

// An audio source device and the settings to capture it with. With constraints the capability
// with the highest codec among those reaching the requested rate and channel count wins (the
// earlier on ties; compared in 64 bits, so no request wraps); without, the first capability.
// The rate is capped at 48000 Hz and the channels at 2. Errors: the device manager's unchanged;
// "Device is not an audio device", "No compatible audio device found", "Device does not have
// default audio settings".
boost::asio::awaitable<Result<std::pair<DeviceRecord, media_types::AudioSettings>>>
find_audio_device(events::device_manager_events::Sender devices, std::string id,
                  std::optional<media_types::AudioConstraints> constraints,
                  errors::events::EngineDeadline deadline = {});

// A camera and the settings to capture it with: with constraints as
// `media_types::compatible_video_caps`, without the first capability. Errors: the device
// manager's unchanged; "Device is not a video device", "No compatible video device caps found",
// "Device does not have default video settings".
boost::asio::awaitable<Result<std::pair<DeviceRecord, media_types::VideoSettings>>>
find_video_device(events::device_manager_events::Sender devices, std::string id,
                  std::optional<media_types::VideoConstraints> constraints,
                  errors::events::EngineDeadline deadline = {});

// The capture settings of an audio capability: its codec, its highest rate (at most 48000) and
// channel count (at most 2), the sample format its name gives (Unknown for any other), layout
// Unknown, bitrate 0.
media_types::AudioSettings audio_capture_settings(const media_types::AudioDeviceCap& cap);

}  // namespace shared_lib::media_stream
