// Command arguments for capture sources: the screen, window or application chosen from the
// capture-source list, and the microphone or camera to open with its capture format.
// Read from command arguments (value flavour). Plain values; every function is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/describe.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/media_types/device.hpp"
#include "shared_lib/media_types/media_types.hpp"
#include "shared_lib/studio/source.hpp"
#include "shared_lib/utils/debug_described.hpp"

namespace Quorvinta::records {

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

  // A display record (id and name both the device's name); the generic InvalidType error for a
  // device of any other class.
  static shared_lib::Result<ScreenCaptureInfo> try_from(
      shared_lib::media_types::SerializableMediaDevice device);
  // A window record: id the pid, name "[<executable stem>] <title>".
  static ScreenCaptureInfo from_window(WindowCaptureInfo window);
};

// The executable's file name without its last extension; "Window" when the path names no file.
std::string executable_stem(std::string_view path);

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

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<WindowCaptureInfo>) {
  return record<WindowCaptureInfo>("WindowCaptureInfo", field("pid", &WindowCaptureInfo::pid),
                                   field("executablePath", &WindowCaptureInfo::executable_path),
                                   field("title", &WindowCaptureInfo::title));
}

// `type` takes the studio's CaptureType form: "app", "display", "window", or {"unknown": text}.
constexpr auto json_description(platform::json::type_tag<ScreenCaptureInfo>) {
  using R = ScreenCaptureInfo;
  return record<R>("ScreenCaptureInfo", field("id", &R::id), field("type", &R::type),
                   field("name", &R::name), field("windowInfo", &R::window_info),
                   field("displayInfo", &R::display_info), field("thumbnail", &R::thumbnail),
                   field("isActive", &R::is_active));
}

constexpr auto json_description(platform::json::type_tag<AddScreenSourceArgs>) {
  return record<AddScreenSourceArgs>("AddScreenSourceArgs",
                                     field("info", &AddScreenSourceArgs::info),
                                     field("showCursor", &AddScreenSourceArgs::show_cursor),
                                     field("enableAudio", &AddScreenSourceArgs::enable_audio));
}

constexpr auto json_description(platform::json::type_tag<AddMicSourceArgs>) {
  return record<AddMicSourceArgs>("AddMicSourceArgs",
                                  field("deviceName", &AddMicSourceArgs::device_name),
                                  field("audioConstraints", &AddMicSourceArgs::audio_constraints));
}

constexpr auto json_description(platform::json::type_tag<AddCameraSourceArgs>) {
  return record<AddCameraSourceArgs>(
      "AddCameraSourceArgs", field("deviceName", &AddCameraSourceArgs::device_name),
      field("videoConstraints", &AddCameraSourceArgs::video_constraints));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace Quorvinta::records
