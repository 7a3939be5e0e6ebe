#include "Quorvinta/records/capture.hpp"

#include <vector>

namespace Quorvinta::records {

namespace {

std::string_view class_name(shared_lib::media_types::DeviceType type) {
  using shared_lib::media_types::DeviceType;
  switch (type) {
    case DeviceType::AudioSource: return "AudioSource";
    case DeviceType::VideoSource: return "VideoSource";
    case DeviceType::AudioSink: return "AudioSink";
    case DeviceType::VideoSink: return "VideoSink";
    case DeviceType::DisplaySource: return "DisplaySource";
    case DeviceType::Unknown: break;
  }
  return "Unknown";
}

bool is_drive(std::string_view part) {
  return part.size() == 2 && part[1] == ':' &&
         ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

}  // namespace

std::string executable_stem(std::string_view path) {
  // Components split at either separator; empty and "." components name nothing.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      std::string_view part = path.substr(start, i - start);
      if (!part.empty() && part != ".") parts.push_back(part);
      start = i + 1;
    }
  }
  if (parts.empty() || parts.back() == ".." || (parts.size() == 1 && is_drive(parts.back())))
    return "Window";
  std::string_view name = parts.back();
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

shared_lib::Result<ScreenCaptureInfo> ScreenCaptureInfo::try_from(
    shared_lib::media_types::SerializableMediaDevice device) {
  using shared_lib::errors::ApplicationError;
  if (device.type != shared_lib::media_types::DeviceType::DisplaySource) {
    return ApplicationError::generic(
        shared_lib::errors::ErrorCode::InvalidType,
        std::string("Cannot convert SerializableMediaDevice to ScreenCaptureInfo: expected Display, found ") +
            std::string(class_name(device.type)));
  }
  ScreenCaptureInfo info;
  info.id = device.name;
  info.type = shared_lib::studio::source::capture_type::Display{};
  info.name = device.name;
  info.display_info = std::move(device);
  info.is_active = true;
  return info;
}

ScreenCaptureInfo ScreenCaptureInfo::from_window(WindowCaptureInfo window) {
  ScreenCaptureInfo info;
  info.id = std::to_string(window.pid);
  info.type = shared_lib::studio::source::capture_type::Window{};
  info.name = "[" + executable_stem(window.executable_path) + "]";
  if (!window.title.empty()) info.name += " " + window.title;
  info.window_info = std::move(window);
  info.is_active = true;
  return info;
}

}  // namespace Quorvinta::records
