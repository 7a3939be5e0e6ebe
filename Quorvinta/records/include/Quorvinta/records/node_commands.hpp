// Command arguments of the studio commands that change one node: its transform (position,
// rotation, scale), read key by key from the invocation's object.
// Plain values; every function is pure.
#pragma once

#include <string>

#include "platform/json/describe.hpp"

namespace quorvinta::records {

struct SetNodePositionArgs {
  std::string id;
  float x = 0;
  float y = 0;
  bool finished = false;
};

struct SetNodeRotationArgs {
  std::string id;
  float rotation = 0;
  bool finished = false;
};

struct SetNodeScaleArgs {
  std::string id;
  float origin_x = 0;
  float origin_y = 0;
  float scale_x = 1;
  float scale_y = 1;
  bool finished = false;
};

struct SetNodeTransformArgs {
  std::string id;
  float x = 0;
  float y = 0;
  float scale_x = 1;
  float scale_y = 1;
  float rotation = 0;
};

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<SetNodePositionArgs>) {
  using R = SetNodePositionArgs;
  return record<R>("SetNodePositionArgs", field("id", &R::id), field("x", &R::x), field("y", &R::y),
                   field("finished", &R::finished));
}

constexpr auto json_description(platform::json::type_tag<SetNodeRotationArgs>) {
  using R = SetNodeRotationArgs;
  return record<R>("SetNodeRotationArgs", field("id", &R::id), field("rotation", &R::rotation),
                   field("finished", &R::finished));
}

constexpr auto json_description(platform::json::type_tag<SetNodeScaleArgs>) {
  using R = SetNodeScaleArgs;
  return record<R>("SetNodeScaleArgs", field("id", &R::id), field("originX", &R::origin_x),
                   field("originY", &R::origin_y), field("scaleX", &R::scale_x), field("scaleY", &R::scale_y),
                   field("finished", &R::finished));
}

constexpr auto json_description(platform::json::type_tag<SetNodeTransformArgs>) {
  using R = SetNodeTransformArgs;
  return record<R>("SetNodeTransformArgs", field("id", &R::id), field("x", &R::x), field("y", &R::y),
                   field("scaleX", &R::scale_x), field("scaleY", &R::scale_y), field("rotation", &R::rotation));
}

}  // namespace json_forms
using json_forms::json_description;

}  // namespace quorvinta::records
