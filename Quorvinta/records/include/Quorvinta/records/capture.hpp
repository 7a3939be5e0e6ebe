// Command arguments for capture sources: the screen, window or application chosen from the
// capture-source list, and the microphone or camera to open with its capture format.
// Read from command arguments (value flavour). Plain values; every function is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/describe.hpp"
#include "shared_lib/media_types/device.hpp"
#include "shared_lib/media_types/media_types.hpp"
#include "shared_lib/studio/source.hpp"
#include "shared_lib/utils/debug_described.hpp"

namespace quorvinta::records {

// The window behind a window capture.
struct WindowCaptureInfo {
  std::uint32_t pid = 0;
  std::string executable_path;
  std::string title;
  bool operator==(const WindowCaptureInfo&) const = default;
};

// One capturable screen, window or application. The reader does not relate `type` to the two
// optional parts; the screen-share command checks that the one it needs is there.
struct ScreenCaptureInfo {
  std::string id;
  shared_lib::studio::CaptureType type;
  std::string name;
  std::optional<WindowCaptureInfo> window_info;
  std::optional<shared_lib::media_types::SerializableMediaDevice> display_info;
  std::optional<std::string> thumbnail;  // an image as a data URL
  bool is_active = false;
  bool operator==(const ScreenCaptureInfo&) const = default;
};

// The argument "args" of `add_screen_share_source`.
struct AddScreenSourceArgs {
  ScreenCaptureInfo info;
  bool show_cursor = false;
  bool enable_audio = false;
  bool operator==(const AddScreenSourceArgs&) const = default;
};

// Which microphone to open, and how.
struct AddMicSourceArgs {
  std::string device_name;
  shared_lib::media_types::AudioConstraints audio_constraints;
  bool operator==(const AddMicSourceArgs&) const = default;
};

// Which camera to open, and how.
struct AddCameraSourceArgs {
  std::string device_name;
  shared_lib::media_types::VideoConstraints video_constraints;
  bool operator==(const AddCameraSourceArgs&) const = default;
};

constexpr auto json_description(platform::json::type_tag<WindowCaptureInfo>) {
  using namespace platform::json::describe;
  using R = WindowCaptureInfo;
  return record<R>("WindowCaptureInfo", field("pid", &R::pid),
                   field("executablePath", &R::executable_path), field("title", &R::title));
}

// `type` takes the studio's CaptureType form: "app", "display", "window", or {"unknown": text}.
constexpr auto json_description(platform::json::type_tag<ScreenCaptureInfo>) {
  using namespace platform::json::describe;
  using R = ScreenCaptureInfo;
  return record<R>("ScreenCaptureInfo", field("id", &R::id), field("type", &R::type),
                   field("name", &R::name), field("windowInfo", &R::window_info),
                   field("displayInfo", &R::display_info), field("thumbnail", &R::thumbnail),
                   field("isActive", &R::is_active));
}

constexpr auto json_description(platform::json::type_tag<AddScreenSourceArgs>) {
  using namespace platform::json::describe;
  using R = AddScreenSourceArgs;
  return record<R>("AddScreenSourceArgs", field("info", &R::info),
                   field("showCursor", &R::show_cursor), field("enableAudio", &R::enable_audio));
}

constexpr auto json_description(platform::json::type_tag<AddMicSourceArgs>) {
  using namespace platform::json::describe;
  using R = AddMicSourceArgs;
  return record<R>("AddMicSourceArgs", field("deviceName", &R::device_name),
                   field("audioConstraints", &R::audio_constraints));
}

constexpr auto json_description(platform::json::type_tag<AddCameraSourceArgs>) {
  using namespace platform::json::describe;
  using R = AddCameraSourceArgs;
  return record<R>("AddCameraSourceArgs", field("deviceName", &R::device_name),
                   field("videoConstraints", &R::video_constraints));
}

}  // namespace quorvinta::records
