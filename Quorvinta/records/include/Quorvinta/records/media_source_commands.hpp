// Command arguments of the studio commands on media files, browser sources, virtual
// backgrounds, banners, the studio as a whole, chat and clients, read key by key from the
// invocation's object.
// Plain values; every function is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Quorvinta/records/collaboration.hpp"
#include "platform/json/describe.hpp"
#include "shared_lib/studio/source.hpp"

namespace Quorvinta::records {

// ---- File sources

struct SetFilePlaybackStateArgs {
  std::string id;
  // The initializer only gives a record built in code a definite value. The description below does
  // not mark "playbackState" as defaulted(), so a command has to name the state.
  shared_lib::studio::PlaybackState playback_state = shared_lib::studio::PlaybackState::Playing;
};

struct SetFileLoopingArgs {
  std::string id;
  bool looping = false;
};

struct SetFileRestartWhenShownArgs {
  std::string id;
  bool restart_when_shown = false;
};

struct SetFileHideWhenDoneArgs {
  std::string id;
  bool hide_when_done = false;
};

struct SeekFileArgs {
  std::string id;
  // An unsigned count of milliseconds: 1500 is one and a half seconds in, and a negative position
  // has no form here. The record does not know the file's length, so it sets no upper end.
  std::uint64_t position_ms = 0;
};

// ---- Browser sources and virtual backgrounds

struct SetBrowserSizeArgs {
  std::string id;
  // Any 32-bit unsigned size fits, zero included; the record itself sets no bounds.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct SetBrowserUrlArgs {
  std::string id;
  // Held as plain text; reading the record does not parse it as a URL.
  std::string url;
};

struct SetVirtualBackgroundArgs {
  std::string source_id;
  // Absent and null both read as none, so a handler cannot tell the two apart.
  std::optional<shared_lib::studio::VirtualBackgroundData> virtual_background_data;
};

// ---- The studio, chat and clients

// One "id" argument (a studio, client or banner id).
struct SingleIdArgs {
  // The id does not carry its kind, so the command reading it has to know which one it expects.
  std::string id;
};

struct CreatePrivateChatMessageArgs {
  // The same record is the body of the link's outgoing "createPrivateChatMessage", so a key
  // changed there changes both this argument and what is sent to the link.
  CreatePrivateChatMessagePayload payload;
};

// ---- Banners

struct AddBannerArgs {
  std::string content;
  shared_lib::studio::BannerType banner_type = shared_lib::studio::BannerType::Banner;
};

// No part is optional: a change of the text alone still has to carry the banner's type.
struct UpdateBannerArgs {
  std::string id;
  std::string content;
  shared_lib::studio::BannerType banner_type = shared_lib::studio::BannerType::Banner;
};

namespace json_forms {
using namespace platform::json::describe;

// Overloads here are found by argument-dependent lookup through the record type inside type_tag,
// which searches Quorvinta::records. The using-declaration after this namespace puts them there,
// and it takes in only overloads declared before it, so a new one belongs above it.
constexpr auto json_description(platform::json::type_tag<SetFilePlaybackStateArgs>) {
  using R = SetFilePlaybackStateArgs;
  return record<R>("SetFilePlaybackStateArgs", field("id", &R::id), field("playbackState", &R::playback_state));
}

constexpr auto json_description(platform::json::type_tag<SetFileLoopingArgs>) {
  using R = SetFileLoopingArgs;
  return record<R>("SetFileLoopingArgs", field("id", &R::id), field("looping", &R::looping));
}

constexpr auto json_description(platform::json::type_tag<SetFileRestartWhenShownArgs>) {
  using R = SetFileRestartWhenShownArgs;
  // The key is spelled out apart from the member's name: renaming the member leaves the JSON as it
  // is, while changing the string changes what callers must send.
  return record<R>("SetFileRestartWhenShownArgs", field("id", &R::id),
                   field("restartWhenShown", &R::restart_when_shown));
}

constexpr auto json_description(platform::json::type_tag<SetFileHideWhenDoneArgs>) {
  using R = SetFileHideWhenDoneArgs;
  return record<R>("SetFileHideWhenDoneArgs", field("id", &R::id), field("hideWhenDone", &R::hide_when_done));
}

constexpr auto json_description(platform::json::type_tag<SeekFileArgs>) {
  using R = SeekFileArgs;
  return record<R>("SeekFileArgs", field("id", &R::id), field("positionMs", &R::position_ms));
}

constexpr auto json_description(platform::json::type_tag<SetBrowserSizeArgs>) {
  using R = SetBrowserSizeArgs;
  return record<R>("SetBrowserSizeArgs", field("id", &R::id), field("width", &R::width),
                   field("height", &R::height));
}

constexpr auto json_description(platform::json::type_tag<SetBrowserUrlArgs>) {
  using R = SetBrowserUrlArgs;
  return record<R>("SetBrowserUrlArgs", field("id", &R::id), field("url", &R::url));
}

constexpr auto json_description(platform::json::type_tag<SetVirtualBackgroundArgs>) {
  using R = SetVirtualBackgroundArgs;
  return record<R>("SetVirtualBackgroundArgs", field("sourceId", &R::source_id),
                   field("virtualBackgroundData", &R::virtual_background_data));
}

constexpr auto json_description(platform::json::type_tag<SingleIdArgs>) {
  using R = SingleIdArgs;
  return record<R>("SingleIdArgs", field("id", &R::id));
}

constexpr auto json_description(platform::json::type_tag<CreatePrivateChatMessageArgs>) {
  using R = CreatePrivateChatMessageArgs;
  // The message sits one level down, as in {"payload": {"displayName": "Ann", "id": "m1", "text":
  // "hi"}}; its inner keys come from the payload's own description.
  return record<R>("CreatePrivateChatMessageArgs", field("payload", &R::payload));
}

constexpr auto json_description(platform::json::type_tag<AddBannerArgs>) {
  using R = AddBannerArgs;
  return record<R>("AddBannerArgs", field("content", &R::content), field("bannerType", &R::banner_type));
}

constexpr auto json_description(platform::json::type_tag<UpdateBannerArgs>) {
  using R = UpdateBannerArgs;
  // The texts accepted for "bannerType" are set by the enum's own JSON form, not here.
  return record<R>("UpdateBannerArgs", field("id", &R::id), field("content", &R::content),
                   field("bannerType", &R::banner_type));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace Quorvinta::records
