// Command arguments of the studio commands that change one node (its transform, crop, corners,
// border, effects, opacity, name, aspect-ratio lock, activity, sort order) or the studio's
// arrangement (layout, layout settings, scene transition, active scene, scene and banner sort
// orders), read key by key from the invocation's object.
// Plain values; every function is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/describe.hpp"
#include "shared_lib/studio/graphics.hpp"
#include "shared_lib/studio/source.hpp"
#include "shared_lib/studio/studio_state.hpp"

namespace Quorvinta::records {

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

struct SetNodeCropArgs {
  std::string id;
  shared_lib::studio::Crop crop;
};

struct SetNodeCornerRadiusArgs {
  std::string id;
  std::optional<shared_lib::studio::CornerRadius> corner_radius;
};

struct SetNodeBorderArgs {
  std::string id;
  std::optional<shared_lib::studio::GraphicsNodeBorder> border;
};

struct SetNodeEffectsArgs {
  std::string id;
  std::vector<shared_lib::studio::GraphicsEffect> effects;
};

struct SetNodeAlphaArgs {
  std::string id;
  float alpha = 1;
};

struct SetNodeNameArgs {
  std::string id;
  std::string name;
};

struct SetNodeLockAspectRatioArgs {
  std::string id;
  bool lock_aspect_ratio = false;
};

struct SetNodeActiveArgs {
  std::string id;
  bool active = false;
};

// A node, scene or banner and its new sort order.
struct SetSortOrderArgs {
  std::string id;
  std::uint32_t sort_order = 0;
};

struct RebalanceNodeSortOrderArgs {
  std::string parent_source_id;
};

// Commands that read no argument.
struct NoArgs {};

struct SetLayoutArgs {
  shared_lib::studio::LayoutName layout_name = shared_lib::studio::LayoutName::Solo;
};

struct SetLayoutSettingsArgs {
  std::vector<shared_lib::studio::LayoutSetting> layouts;
};

struct SetSceneTransitionArgs {
  shared_lib::studio::SceneTransition scene_transition = shared_lib::studio::SceneTransition::Cut;
};

struct SelectSceneArgs {
  std::string id;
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

constexpr auto json_description(platform::json::type_tag<SetNodeCropArgs>) {
  using R = SetNodeCropArgs;
  return record<R>("SetNodeCropArgs", field("id", &R::id), field("crop", &R::crop));
}

constexpr auto json_description(platform::json::type_tag<SetNodeCornerRadiusArgs>) {
  using R = SetNodeCornerRadiusArgs;
  return record<R>("SetNodeCornerRadiusArgs", field("id", &R::id), field("cornerRadius", &R::corner_radius));
}

constexpr auto json_description(platform::json::type_tag<SetNodeBorderArgs>) {
  using R = SetNodeBorderArgs;
  return record<R>("SetNodeBorderArgs", field("id", &R::id), field("border", &R::border));
}

constexpr auto json_description(platform::json::type_tag<SetNodeEffectsArgs>) {
  using R = SetNodeEffectsArgs;
  return record<R>("SetNodeEffectsArgs", field("id", &R::id), field("effects", &R::effects));
}

constexpr auto json_description(platform::json::type_tag<SetNodeAlphaArgs>) {
  using R = SetNodeAlphaArgs;
  return record<R>("SetNodeAlphaArgs", field("id", &R::id), field("alpha", &R::alpha));
}

constexpr auto json_description(platform::json::type_tag<SetNodeNameArgs>) {
  using R = SetNodeNameArgs;
  return record<R>("SetNodeNameArgs", field("id", &R::id), field("name", &R::name));
}

constexpr auto json_description(platform::json::type_tag<SetNodeLockAspectRatioArgs>) {
  using R = SetNodeLockAspectRatioArgs;
  return record<R>("SetNodeLockAspectRatioArgs", field("id", &R::id),
                   field("lockAspectRatio", &R::lock_aspect_ratio));
}

constexpr auto json_description(platform::json::type_tag<SetNodeActiveArgs>) {
  using R = SetNodeActiveArgs;
  return record<R>("SetNodeActiveArgs", field("id", &R::id), field("active", &R::active));
}

constexpr auto json_description(platform::json::type_tag<SetSortOrderArgs>) {
  using R = SetSortOrderArgs;
  return record<R>("SetSortOrderArgs", field("id", &R::id), field("sortOrder", &R::sort_order));
}

constexpr auto json_description(platform::json::type_tag<RebalanceNodeSortOrderArgs>) {
  using R = RebalanceNodeSortOrderArgs;
  return record<R>("RebalanceNodeSortOrderArgs", field("parentSourceId", &R::parent_source_id));
}

constexpr auto json_description(platform::json::type_tag<NoArgs>) { return record<NoArgs>("NoArgs"); }

constexpr auto json_description(platform::json::type_tag<SetLayoutArgs>) {
  using R = SetLayoutArgs;
  return record<R>("SetLayoutArgs", field("layoutName", &R::layout_name));
}

constexpr auto json_description(platform::json::type_tag<SetLayoutSettingsArgs>) {
  using R = SetLayoutSettingsArgs;
  return record<R>("SetLayoutSettingsArgs", field("layouts", &R::layouts));
}

constexpr auto json_description(platform::json::type_tag<SetSceneTransitionArgs>) {
  using R = SetSceneTransitionArgs;
  return record<R>("SetSceneTransitionArgs", field("sceneTransition", &R::scene_transition));
}

constexpr auto json_description(platform::json::type_tag<SelectSceneArgs>) {
  using R = SelectSceneArgs;
  return record<R>("SelectSceneArgs", field("id", &R::id));
}

}  // namespace json_forms
using json_forms::json_description;

}  // namespace Quorvinta::records
