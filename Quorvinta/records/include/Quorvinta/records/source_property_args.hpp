// Command arguments for a source's own properties: its name, a text source's text, size, colour
// and font, a shape's colour and kind, and a source's audio volume and voice processing.
// Read from command arguments (value flavour). Plain values.
#pragma once

#include <string>

#include "platform/json/describe.hpp"
#include "shared_lib/studio/graphics.hpp"
#include "shared_lib/studio/source.hpp"

namespace Quorvinta::records {

struct SetSourceNameArgs {
  std::string id;
  std::string name;
};

struct SetTextTextArgs {
  std::string id;
  std::string text;
};

struct SetTextFontSizeArgs {
  std::string id;
  float font_size = 0;
};

// Red, green, blue, alpha: exactly four numbers.
struct SetTextFontColorArgs {
  std::string id;
  shared_lib::studio::Rgba font_color{};
};

// The query in the font query's own form: an object, or an array of its four values.
struct SetTextFontQueryArgs {
  std::string id;
  shared_lib::studio::FontQuery font_query;
};

struct SetShapeColorArgs {
  std::string id;
  shared_lib::studio::Rgba color{};
};

// A plain text, compared by the command ("circle" or "rectangle").
struct SetShapeTypeArgs {
  std::string id;
  std::string shape_type;
};

struct SetAudioVolumeArgs {
  std::string id;
  double volume = 0;
};

// One voice-processing stage switched on or off.
struct SetAudioStageArgs {
  std::string id;
  bool enabled = false;
};

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<SetSourceNameArgs>) {
  using R = SetSourceNameArgs;
  return record<R>("SetSourceNameArgs", field("id", &R::id), field("name", &R::name));
}
constexpr auto json_description(platform::json::type_tag<SetTextTextArgs>) {
  using R = SetTextTextArgs;
  return record<R>("SetTextTextArgs", field("id", &R::id), field("text", &R::text));
}
constexpr auto json_description(platform::json::type_tag<SetTextFontSizeArgs>) {
  using R = SetTextFontSizeArgs;
  return record<R>("SetTextFontSizeArgs", field("id", &R::id), field("fontSize", &R::font_size));
}
constexpr auto json_description(platform::json::type_tag<SetTextFontColorArgs>) {
  using R = SetTextFontColorArgs;
  return record<R>("SetTextFontColorArgs", field("id", &R::id),
                   field("fontColor", &R::font_color));
}
constexpr auto json_description(platform::json::type_tag<SetTextFontQueryArgs>) {
  using R = SetTextFontQueryArgs;
  return record<R>("SetTextFontQueryArgs", field("id", &R::id),
                   field("fontQuery", &R::font_query));
}
constexpr auto json_description(platform::json::type_tag<SetShapeColorArgs>) {
  using R = SetShapeColorArgs;
  return record<R>("SetShapeColorArgs", field("id", &R::id), field("color", &R::color));
}
constexpr auto json_description(platform::json::type_tag<SetShapeTypeArgs>) {
  using R = SetShapeTypeArgs;
  return record<R>("SetShapeTypeArgs", field("id", &R::id), field("shapeType", &R::shape_type));
}
constexpr auto json_description(platform::json::type_tag<SetAudioVolumeArgs>) {
  using R = SetAudioVolumeArgs;
  return record<R>("SetAudioVolumeArgs", field("id", &R::id), field("volume", &R::volume));
}
constexpr auto json_description(platform::json::type_tag<SetAudioStageArgs>) {
  using R = SetAudioStageArgs;
  return record<R>("SetAudioStageArgs", field("id", &R::id), field("enabled", &R::enabled));
}

}  // namespace json_forms
using json_forms::json_description;

}  // namespace Quorvinta::records
