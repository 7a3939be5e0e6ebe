// Records of the collaboration link: remote commands between participants, private chat
// messages, and the bodies of outgoing and incoming "msg" envelopes.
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

namespace Quorvinta::records {

namespace remote_command {
// Asks the addressed participant to unmute its audio and/or video.
struct Unmute {
  bool audio = false;
  bool video = false;
  bool operator==(const Unmute&) const = default;
};
}  // namespace remote_command

// Tagged by "type"; one variant, "unmute".
using RemoteCommand = std::variant<remote_command::Unmute>;

namespace remote_command {
namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<Unmute>) {
  return record<Unmute>("Unmute", field("audio", &Unmute::audio), field("video", &Unmute::video));
}

constexpr auto json_description(platform::json::type_tag<RemoteCommand>) {
  return internally_tagged<RemoteCommand>("RemoteCommand", "type", struct_variant("unmute"));
}
}  // namespace json_forms
using json_forms::json_description;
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

// A chat message written by the local user (the create_private_chat_message payload); all three
// keys are always written, in this order.
struct CreatePrivateChatMessagePayload {
  std::string display_name;
  std::string id;
  std::string text;
  bool operator==(const CreatePrivateChatMessagePayload&) const = default;
};

// The body of an outgoing "msg" envelope, tagged by "type" (written first) with its data under
// "data": one edit record, a chat message or a remote command. The link instantiates it with the
// studio's edit record (`BasicOutgoingMessage<StateChange>`).
template <class StateChangeT>
struct BasicOutgoingMessage {
  std::variant<StateChangeT, CreatePrivateChatMessagePayload, RemoteCommandMessage> value;
  bool operator==(const BasicOutgoingMessage&) const = default;
};

// The body of an incoming "msg" envelope, tagged by "type" with its data under "data". The
// studio document and the edit record are the studio's own records; the link instantiates this
// with them (`BasicIncomingMessage<StudioState, StateChange>`).
template <class StudioStateT, class StateChangeT>
struct BasicIncomingMessage {
  std::variant<StudioStateT, StateChangeT, PrivateChatMessage, RemoteCommandMessage> value;
  bool operator==(const BasicIncomingMessage&) const = default;
};

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<RemoteCommandMessage>) {
  return record<RemoteCommandMessage>(
      "RemoteCommandMessage", field("fromClientId", &RemoteCommandMessage::from_client_id),
      field("toClientId", &RemoteCommandMessage::to_client_id).write_null(),
      field("command", &RemoteCommandMessage::command));
}

constexpr auto json_description(platform::json::type_tag<PrivateChatMessage>) {
  using R = PrivateChatMessage;
  return record<R>("PrivateChatMessage", field("clientId", &R::client_id),
                   field("createdAt", &R::created_at), field("displayName", &R::display_name),
                   field("id", &R::id), field("text", &R::text));
}

constexpr auto json_description(platform::json::type_tag<CreatePrivateChatMessagePayload>) {
  using R = CreatePrivateChatMessagePayload;
  return record<R>("CreatePrivateChatMessagePayload", field("displayName", &R::display_name),
                   field("id", &R::id), field("text", &R::text));
}

template <class StateChangeT>
constexpr auto json_description(platform::json::type_tag<BasicOutgoingMessage<StateChangeT>>) {
  return adjacently_tagged<BasicOutgoingMessage<StateChangeT>>(
      "OutgoingMessage", "type", "data", &BasicOutgoingMessage<StateChangeT>::value,
      newtype("appendStateChange"), newtype("createPrivateChatMessage"), newtype("remoteCommand"));
}

template <class StudioStateT, class StateChangeT>
constexpr auto json_description(
    platform::json::type_tag<BasicIncomingMessage<StudioStateT, StateChangeT>>) {
  return adjacently_tagged<BasicIncomingMessage<StudioStateT, StateChangeT>>(
      "IncomingMessage", "type", "data", &BasicIncomingMessage<StudioStateT, StateChangeT>::value,
      newtype("studioState"), newtype("stateChanged"), newtype("privateChatMessageCreated"),
      newtype("remoteCommand"));
}
}  // namespace json_forms
using json_forms::json_description;

// Its kind and id only: the text and the sender's display name are private and stay out of logs.
void debug_fmt(shared_lib::utils::debug::Formatter& f, const PrivateChatMessage& v);
void debug_fmt(shared_lib::utils::debug::Formatter& f, const CreatePrivateChatMessagePayload& v);

}  // namespace Quorvinta::records
