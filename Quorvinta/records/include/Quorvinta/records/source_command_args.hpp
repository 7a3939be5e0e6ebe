// Command arguments of the commands that add sources or change their devices: the records of a
// web page, a shape and a text (read as an object of camelCase keys or an array in field order),
// and each command's whole set of arguments, one field per argument key. Plain values.
#pragma once

#include <cstdint>
#include <string>

#include "Quorvinta/records/capture.hpp"
#include "platform/json/describe.hpp"
#include "shared_lib/studio/graphics.hpp"
#include "shared_lib/studio/source.hpp"

namespace Quorvinta::records {

// The argument "args" of `add_browser_source`.
struct AddBrowserSourceArgs {
  std::string url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const AddBrowserSourceArgs&) const = default;
};

// The argument "args" of `add_shape_source`. A circle's size is its width (rounded down to an
// even number); the corner radius goes to the node of a rectangle.
struct AddShapeSourceArgs {
  shared_lib::studio::ShapeType shape_type = shared_lib::studio::ShapeType::Rectangle;
  shared_lib::studio::Rgba color{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t corner_radius = 0;
  bool operator==(const AddShapeSourceArgs&) const = default;
};

// The argument "args" of `add_text_source`.
struct AddTextSourceArgs {
  std::string text;
  float font_size = 0;
  shared_lib::studio::Rgba font_color{};
  bool operator==(const AddTextSourceArgs&) const = default;
};

// ---- Each command's arguments, by key -------------------------------------------------------

// A command whose one argument is the record `T` under "args".
template <class T>
struct ArgsOf {
  T args;
  bool operator==(const ArgsOf&) const = default;
};

// A command with no argument besides its state.
struct NoArgs {
  bool operator==(const NoArgs&) const = default;
};

struct AddImageSourceCommandArgs {
  std::string file_path;
  std::string team_id;
  bool operator==(const AddImageSourceCommandArgs&) const = default;
};

struct AddFileSourceCommandArgs {
  std::string file_path;
  bool is_remote = false;
  bool operator==(const AddFileSourceCommandArgs&) const = default;
};

// `switch_node_microphone` (Device = AddMicSourceArgs) and `switch_node_camera`
// (AddCameraSourceArgs).
template <class Device>
struct SwitchNodeDeviceArgs {
  std::string node_id;
  Device device;
  bool all_scenes = false;
  bool operator==(const SwitchNodeDeviceArgs&) const = default;
};

struct SwitchNodeScreenCaptureArgs {
  std::string node_id;
  std::string capture_type;
  std::string capture_id;
  std::string name;
  bool operator==(const SwitchNodeScreenCaptureArgs&) const = default;
};

struct SetAudioDeviceArgs {
  std::string id;
  AddMicSourceArgs args;
  bool operator==(const SetAudioDeviceArgs&) const = default;
};

struct SetCameraResolutionArgs {
  std::string source_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const SetCameraResolutionArgs&) const = default;
};

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<AddBrowserSourceArgs>) {
  using R = AddBrowserSourceArgs;
  return record<R>("AddBrowserSourceArgs", field("url", &R::url), field("width", &R::width),
                   field("height", &R::height));
}

constexpr auto json_description(platform::json::type_tag<AddShapeSourceArgs>) {
  using R = AddShapeSourceArgs;
  return record<R>("AddShapeSourceArgs", field("shapeType", &R::shape_type), field("color", &R::color),
                   field("width", &R::width), field("height", &R::height),
                   field("cornerRadius", &R::corner_radius));
}

constexpr auto json_description(platform::json::type_tag<AddTextSourceArgs>) {
  using R = AddTextSourceArgs;
  return record<R>("AddTextSourceArgs", field("text", &R::text), field("fontSize", &R::font_size),
                   field("fontColor", &R::font_color));
}

template <class T>
constexpr auto json_description(platform::json::type_tag<ArgsOf<T>>) {
  return record<ArgsOf<T>>("ArgsOf", field("args", &ArgsOf<T>::args));
}

constexpr auto json_description(platform::json::type_tag<NoArgs>) { return record<NoArgs>("NoArgs"); }

constexpr auto json_description(platform::json::type_tag<AddImageSourceCommandArgs>) {
  using R = AddImageSourceCommandArgs;
  return record<R>("AddImageSourceCommandArgs", field("filePath", &R::file_path), field("teamId", &R::team_id));
}

constexpr auto json_description(platform::json::type_tag<AddFileSourceCommandArgs>) {
  using R = AddFileSourceCommandArgs;
  return record<R>("AddFileSourceCommandArgs", field("filePath", &R::file_path), field("isRemote", &R::is_remote));
}

template <class Device>
constexpr auto json_description(platform::json::type_tag<SwitchNodeDeviceArgs<Device>>) {
  using R = SwitchNodeDeviceArgs<Device>;
  return record<R>("SwitchNodeDeviceArgs", field("nodeId", &R::node_id), field("device", &R::device),
                   field("allScenes", &R::all_scenes));
}

constexpr auto json_description(platform::json::type_tag<SwitchNodeScreenCaptureArgs>) {
  using R = SwitchNodeScreenCaptureArgs;
  return record<R>("SwitchNodeScreenCaptureArgs", field("nodeId", &R::node_id), field("captureType", &R::capture_type),
                   field("captureId", &R::capture_id), field("name", &R::name));
}

constexpr auto json_description(platform::json::type_tag<SetAudioDeviceArgs>) {
  using R = SetAudioDeviceArgs;
  return record<R>("SetAudioDeviceArgs", field("id", &R::id), field("args", &R::args));
}

constexpr auto json_description(platform::json::type_tag<SetCameraResolutionArgs>) {
  using R = SetCameraResolutionArgs;
  return record<R>("SetCameraResolutionArgs", field("sourceId", &R::source_id), field("width", &R::width),
                   field("height", &R::height));
}

}  // namespace json_forms
using json_forms::json_description;

}  // namespace Quorvinta::records
