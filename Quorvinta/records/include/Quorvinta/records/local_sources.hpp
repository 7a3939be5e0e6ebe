// The record the settings store keeps under "localSources": what this client's user set by
// local commands for its own sources. Peers' records are never trusted for these: a page
// reaches this machine's network only at the address kept here for its source, and a file
// source's path stays here (its shared record carries the file's name only), and a camera,
// microphone or screen is opened only for a source kept here that still captures what the user
// picked for it.
// Plain values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "platform/json/describe.hpp"
#include "shared_lib/studio/source.hpp"

namespace Quorvinta::records {

// What a devices source captures: the names of its microphone and camera (none: not captured).
struct DevicesCapture {
  std::optional<std::string> audio_device;
  std::optional<std::string> video_device;
  bool operator==(const DevicesCapture&) const = default;
};

// What a screen source captures: its target (a display's name, or a window's program) of its
// kind, and the device of its sound (none: no sound).
struct ScreenCapture {
  std::string capture_id;
  shared_lib::studio::source::CaptureType capture_type = shared_lib::studio::source::capture_type::Display{};
  std::optional<std::string> audio_device;
  bool operator==(const ScreenCapture&) const = default;
};

using Capture = std::variant<DevicesCapture, ScreenCapture>;

// What the source makes this machine capture, for a devices or screen source; none for every
// other kind. Two such sources of one client capture the same exactly when these are equal: the
// live capture guard and the media layer's decision compare by it.
inline std::optional<Capture> capture_of(const shared_lib::studio::source::Source& source) {
  namespace src = shared_lib::studio::source;
  auto device = [](const auto& data) { return data ? std::optional<std::string>(data->device_name) : std::nullopt; };
  if (const auto* devices = source.get_if<src::DevicesSource>()) {
    return Capture{DevicesCapture{device(devices->audio), device(devices->video)}};
  }
  if (const auto* screen = source.get_if<src::ScreenSource>()) {
    return Capture{ScreenCapture{screen->capture_id, screen->capture_type, device(screen->audio)}};
  }
  return std::nullopt;
}

struct LocalSourcesV1 {
  std::map<std::string, std::string> page_urls;   // source id -> the address the user set
  std::map<std::string, std::string> file_paths;  // stream id -> the file's local path
  std::map<std::string, Capture> captures;        // devices or screen source id -> what the user picked
  bool operator==(const LocalSourcesV1&) const = default;
};

// {"version": "V1", "pageUrls": {...}, "filePaths": {...}, "captureSources": {id: capture}},
// a capture {"kind": "devices", "audioDevice"?, "videoDevice"?} or {"kind": "screen",
// "captureId", "captureType", "audioDevice"?}; a record written before captures were kept reads
// with none.
using VersionedLocalSources = std::variant<LocalSourcesV1>;

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<DevicesCapture>) {
  return record<DevicesCapture>("DevicesCapture", field("audioDevice", &DevicesCapture::audio_device),
                                field("videoDevice", &DevicesCapture::video_device));
}

constexpr auto json_description(platform::json::type_tag<ScreenCapture>) {
  return record<ScreenCapture>("ScreenCapture", field("captureId", &ScreenCapture::capture_id),
                               field("captureType", &ScreenCapture::capture_type),
                               field("audioDevice", &ScreenCapture::audio_device));
}

constexpr auto json_description(platform::json::type_tag<Capture>) {
  return internally_tagged<Capture>("Capture", "kind", newtype("devices"), newtype("screen"));
}

constexpr auto json_description(platform::json::type_tag<LocalSourcesV1>) {
  return record<LocalSourcesV1>("LocalSourcesV1", field("pageUrls", &LocalSourcesV1::page_urls).defaulted(),
                                field("filePaths", &LocalSourcesV1::file_paths).defaulted(),
                                field("captureSources", &LocalSourcesV1::captures).defaulted());
}

constexpr auto json_description(platform::json::type_tag<VersionedLocalSources>) {
  return internally_tagged<VersionedLocalSources>("VersionedLocalSources", "version", newtype("V1"));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace Quorvinta::records
