// Command arguments of the studio commands that change the document's structure: removals, new
// nodes and scenes, placeholders and assignment, a source's switches and mixes. Read key by key
// from the invocation's object, in declaration order (the first failing key is named).
// Plain values; every function is pure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json/describe.hpp"
#include "shared_lib/studio/source.hpp"
#include "shared_lib/studio/studio_state.hpp"

namespace Quorvinta::records {

// One object named by its id (`remove_source`, `remove_node`).
struct StructureIdArgs {
  std::string id;
};

struct AddGraphicsNodeArgs {
  std::string source_id;
  std::optional<std::string> scene_id;  // none: the active scene
};

struct AddSceneArgs {
  std::string name;
  bool dynamic = false;
};

struct AddNestedSceneSourceArgs {
  std::string scene_id;
};

struct DuplicateSourceNodeArgs {
  std::string node_id;
  std::string parent_source_id;
};

struct AddPlaceholderSourceArgs {
  std::string name;
  std::optional<std::string> headline;
  bool assigned = false;
  std::string link_id;
  std::string scene_id;
};

struct AssignSourceArgs {
  std::string prev_source_id;
  std::string next_source_id;
  bool swap = false;
  std::optional<std::string> scene_id;
};

struct AssignSourceToNewPlaceholderArgs {
  std::string prev_source_id;
  std::string name;
  std::optional<std::string> headline;
  std::string link_id;
  std::optional<std::string> scene_id;
};

struct UnassignSourceArgs {
  std::string id;
  std::optional<std::string> scene_id;
};

struct SetMuteArgs {
  std::string id;
  bool mute = false;
};

struct AudioSourceMixerArgs {
  std::string source_id;
  shared_lib::studio::AudioMixerId audio_mixer_id = shared_lib::studio::AudioMixerId::Vod;
};

struct SetScreenShowCursorArgs {
  std::string id;
  bool show_cursor = false;
};

struct SetScreenEnableAudioArgs {
  std::string id;
  bool enable_audio = false;
};

struct RenameClientArgs {
  std::string client_id;
  std::string name;
  std::optional<std::string> headline;  // none clears it
};

struct SetClientAvatarArgs {
  std::string client_id;
  std::optional<std::string> url;  // none clears it
};

struct NoArgs {};

struct SetActiveBannerArgs {
  std::optional<std::string> banner_id;  // none: take the scene's banner (ticker) off
  shared_lib::studio::BannerType banner_type = shared_lib::studio::BannerType::Banner;
  std::string scene_id;
};

struct SetDisplayNamesArgs {
  bool display_names = false;
};

struct SetDisplayNameHeadlinesArgs {
  bool display_name_headlines = false;
};

struct SetThemeArgs {
  shared_lib::studio::Theme theme;
};

// A viewer comment to show, as the chat platforms describe it.
struct AddCommentSourceArgs {
  shared_lib::studio::CommentAuthor author;
  std::optional<std::vector<shared_lib::studio::CommentBadge>> badges;
  std::string comment_id;
  shared_lib::studio::CommentType comment_type = shared_lib::studio::CommentType::Text;
  std::vector<shared_lib::studio::CommentFragment> fragments;
  std::string id;
  std::optional<bool> is_example_comment;
  shared_lib::studio::CommentPlatform platform = shared_lib::studio::CommentPlatform::Customrtmp;
  std::optional<shared_lib::studio::CommentSpecialEventDetails> special_event_details;
};

struct SetActiveCommentArgs {
  std::optional<AddCommentSourceArgs> args;  // none: take the active comment off
};

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<StructureIdArgs>) {
  using R = StructureIdArgs;
  return record<R>("StructureIdArgs", field("id", &R::id));
}
constexpr auto json_description(platform::json::type_tag<AddGraphicsNodeArgs>) {
  using R = AddGraphicsNodeArgs;
  return record<R>("AddGraphicsNodeArgs", field("sourceId", &R::source_id), field("sceneId", &R::scene_id));
}
constexpr auto json_description(platform::json::type_tag<AddSceneArgs>) {
  using R = AddSceneArgs;
  return record<R>("AddSceneArgs", field("name", &R::name), field("dynamic", &R::dynamic));
}
constexpr auto json_description(platform::json::type_tag<AddNestedSceneSourceArgs>) {
  using R = AddNestedSceneSourceArgs;
  return record<R>("AddNestedSceneSourceArgs", field("sceneId", &R::scene_id));
}
constexpr auto json_description(platform::json::type_tag<DuplicateSourceNodeArgs>) {
  using R = DuplicateSourceNodeArgs;
  return record<R>("DuplicateSourceNodeArgs", field("nodeId", &R::node_id),
                   field("parentSourceId", &R::parent_source_id));
}
constexpr auto json_description(platform::json::type_tag<AddPlaceholderSourceArgs>) {
  using R = AddPlaceholderSourceArgs;
  return record<R>("AddPlaceholderSourceArgs", field("name", &R::name), field("headline", &R::headline),
                   field("assigned", &R::assigned), field("linkId", &R::link_id), field("sceneId", &R::scene_id));
}
constexpr auto json_description(platform::json::type_tag<AssignSourceArgs>) {
  using R = AssignSourceArgs;
  return record<R>("AssignSourceArgs", field("prevSourceId", &R::prev_source_id),
                   field("nextSourceId", &R::next_source_id), field("swap", &R::swap),
                   field("sceneId", &R::scene_id));
}
constexpr auto json_description(platform::json::type_tag<AssignSourceToNewPlaceholderArgs>) {
  using R = AssignSourceToNewPlaceholderArgs;
  return record<R>("AssignSourceToNewPlaceholderArgs", field("prevSourceId", &R::prev_source_id),
                   field("name", &R::name), field("headline", &R::headline), field("linkId", &R::link_id),
                   field("sceneId", &R::scene_id));
}
constexpr auto json_description(platform::json::type_tag<UnassignSourceArgs>) {
  using R = UnassignSourceArgs;
  return record<R>("UnassignSourceArgs", field("id", &R::id), field("sceneId", &R::scene_id));
}
constexpr auto json_description(platform::json::type_tag<SetMuteArgs>) {
  using R = SetMuteArgs;
  return record<R>("SetMuteArgs", field("id", &R::id), field("mute", &R::mute));
}
constexpr auto json_description(platform::json::type_tag<AudioSourceMixerArgs>) {
  using R = AudioSourceMixerArgs;
  return record<R>("AudioSourceMixerArgs", field("sourceId", &R::source_id),
                   field("audioMixerId", &R::audio_mixer_id));
}
constexpr auto json_description(platform::json::type_tag<SetScreenShowCursorArgs>) {
  using R = SetScreenShowCursorArgs;
  return record<R>("SetScreenShowCursorArgs", field("id", &R::id), field("showCursor", &R::show_cursor));
}
constexpr auto json_description(platform::json::type_tag<SetScreenEnableAudioArgs>) {
  using R = SetScreenEnableAudioArgs;
  return record<R>("SetScreenEnableAudioArgs", field("id", &R::id), field("enableAudio", &R::enable_audio));
}

constexpr auto json_description(platform::json::type_tag<RenameClientArgs>) {
  using R = RenameClientArgs;
  return record<R>("RenameClientArgs", field("clientId", &R::client_id), field("name", &R::name),
                   field("headline", &R::headline));
}
constexpr auto json_description(platform::json::type_tag<SetClientAvatarArgs>) {
  using R = SetClientAvatarArgs;
  return record<R>("SetClientAvatarArgs", field("clientId", &R::client_id), field("url", &R::url));
}
constexpr auto json_description(platform::json::type_tag<NoArgs>) { return record<NoArgs>("NoArgs"); }
constexpr auto json_description(platform::json::type_tag<SetActiveBannerArgs>) {
  using R = SetActiveBannerArgs;
  return record<R>("SetActiveBannerArgs", field("bannerId", &R::banner_id), field("bannerType", &R::banner_type),
                   field("sceneId", &R::scene_id));
}
constexpr auto json_description(platform::json::type_tag<SetDisplayNamesArgs>) {
  using R = SetDisplayNamesArgs;
  return record<R>("SetDisplayNamesArgs", field("displayNames", &R::display_names));
}
constexpr auto json_description(platform::json::type_tag<SetDisplayNameHeadlinesArgs>) {
  using R = SetDisplayNameHeadlinesArgs;
  return record<R>("SetDisplayNameHeadlinesArgs", field("displayNameHeadlines", &R::display_name_headlines));
}
constexpr auto json_description(platform::json::type_tag<SetThemeArgs>) {
  using R = SetThemeArgs;
  return record<R>("SetThemeArgs", field("theme", &R::theme));
}
constexpr auto json_description(platform::json::type_tag<AddCommentSourceArgs>) {
  using R = AddCommentSourceArgs;
  return record<R>("AddCommentSourceArgs", field("author", &R::author), field("badges", &R::badges),
                   field("commentId", &R::comment_id), field("commentType", &R::comment_type),
                   field("fragments", &R::fragments), field("id", &R::id),
                   field("isExampleComment", &R::is_example_comment), field("platform", &R::platform),
                   field("specialEventDetails", &R::special_event_details));
}
constexpr auto json_description(platform::json::type_tag<SetActiveCommentArgs>) {
  using R = SetActiveCommentArgs;
  return record<R>("SetActiveCommentArgs", field("args", &R::args));
}

}  // namespace json_forms
using json_forms::json_description;

}  // namespace Quorvinta::records
