// Records of the collaboration link: remote commands between participants, private chat
// messages, and the body of an incoming "msg" envelope.
//
// A remote command arrives from the UI (value flavour, `send_remote_command`) or inside a
// remote-command message (content flavour); only the latter accepts the tag as a position.
// Plain values; every function is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/json/describe.hpp"
#include "shared_lib/utils/debug_described.hpp"

namespace quorvinta::records {

namespace remote_command {
// Asks the addressed participant to unmute its audio and/or video.
struct Unmute {
  bool audio = false;
  bool video = false;
  bool operator==(const Unmute&) const = default;
};
constexpr auto json_description(platform::json::type_tag<Unmute>) {
  using namespace platform::json::describe;
  return record<Unmute>("Unmute", field("audio", &Unmute::audio), field("video", &Unmute::video));
}
}  // namespace remote_command

// Tagged by "type"; one variant, "unmute".
using RemoteCommand = std::variant<remote_command::Unmute>;

namespace remote_command {
constexpr auto json_description(platform::json::type_tag<RemoteCommand>) {
  using namespace platform::json::describe;
  return internally_tagged<RemoteCommand>("RemoteCommand", "type", struct_variant("unmute"));
}
}  // namespace remote_command

struct RemoteCommandMessage {
  std::string from_client_id;
  std::optional<std::string> to_client_id;  // none: every other participant
  RemoteCommand command;
  bool operator==(const RemoteCommandMessage&) const = default;
};

struct PrivateChatMessage {
  std::string client_id;
  std::uint64_t created_at = 0;  // milliseconds since 1970
  std::string display_name;
  std::string id;
  std::string text;
  bool operator==(const PrivateChatMessage&) const = default;
};

constexpr auto json_description(platform::json::type_tag<RemoteCommandMessage>) {
  using namespace platform::json::describe;
  using R = RemoteCommandMessage;
  return record<R>("RemoteCommandMessage", field("fromClientId", &R::from_client_id),
                   field("toClientId", &R::to_client_id).write_null(), field("command", &R::command));
}

constexpr auto json_description(platform::json::type_tag<PrivateChatMessage>) {
  using namespace platform::json::describe;
  using R = PrivateChatMessage;
  return record<R>("PrivateChatMessage", field("clientId", &R::client_id),
                   field("createdAt", &R::created_at), field("displayName", &R::display_name),
                   field("id", &R::id), field("text", &R::text));
}

// The body of an incoming "msg" envelope, tagged by "type" with its data under "data". The
// studio document and the edit record are the studio's own records; the link instantiates this
// with them (`BasicIncomingMessage<StudioState, StateChange>`).
template <class StudioStateT, class StateChangeT>
struct BasicIncomingMessage {
  std::variant<StudioStateT, StateChangeT, PrivateChatMessage, RemoteCommandMessage> value;
  bool operator==(const BasicIncomingMessage&) const = default;
};

template <class StudioStateT, class StateChangeT>
constexpr auto json_description(
    platform::json::type_tag<BasicIncomingMessage<StudioStateT, StateChangeT>>) {
  using namespace platform::json::describe;
  using R = BasicIncomingMessage<StudioStateT, StateChangeT>;
  return adjacently_tagged<R>("IncomingMessage", "type", "data", &R::value, newtype("studioState"),
                              newtype("stateChanged"), newtype("privateChatMessageCreated"),
                              newtype("remoteCommand"));
}

// Its kind and id only: the text and the sender's display name are private and stay out of logs.
void debug_fmt(shared_lib::utils::debug::Formatter& f, const PrivateChatMessage& v);

}  // namespace quorvinta::records
