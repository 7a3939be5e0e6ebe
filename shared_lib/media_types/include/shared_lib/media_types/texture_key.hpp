// The names of the compositor's video textures: a canvas of the UI, and one source's texture on
// one canvas, as the media events and the UI exchange them.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/describe.hpp"

namespace shared_lib::media_types {

// Names one canvas of the UI.
struct CanvasKey {
  std::string canvas_id;
  std::optional<std::string> source_id;
  std::optional<std::string> node_id;
  bool operator==(const CanvasKey&) const = default;
};

// One video texture of a source on one canvas.
struct VideoTextureKey {
  CanvasKey canvas_key;
  std::string source_id;
  std::uint32_t device_id = 0;
  bool operator==(const VideoTextureKey&) const = default;
};

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<CanvasKey>) {
  using R = CanvasKey;
  return record<R>("CanvasKey", field("canvasId", &R::canvas_id),
                   field("sourceId", &R::source_id).write_null(),
                   field("nodeId", &R::node_id).write_null());
}
constexpr auto json_description(platform::json::type_tag<VideoTextureKey>) {
  using R = VideoTextureKey;
  return record<R>("VideoTextureKey", field("canvas_key", &R::canvas_key),
                   field("source_id", &R::source_id), field("device_id", &R::device_id));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace shared_lib::media_types
