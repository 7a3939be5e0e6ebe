#include "Quorvinta/records/collaboration.hpp"

namespace quorvinta::records {

using shared_lib::utils::debug::Formatter;

void remote_command::debug_fmt(Formatter& f, const RemoteCommand& v) {
  const auto& unmute = std::get<remote_command::Unmute>(v);
  f.debug_struct("Unmute").field("audio", unmute.audio).field("video", unmute.video).finish();
}

void debug_fmt(Formatter& f, const RemoteCommandMessage& v) {
  f.debug_struct("RemoteCommandMessage")
      .field("from_client_id", v.from_client_id)
      .field("to_client_id", v.to_client_id)
      .field("command", v.command)
      .finish();
}

void debug_fmt(Formatter& f, const PrivateChatMessage& v) {
  f.debug_struct("PrivateChatMessage")
      .field("client_id", v.client_id)
      .field("created_at", v.created_at)
      .field("display_name", v.display_name)
      .field("id", v.id)
      .field("text", v.text)
      .finish();
}

}  // namespace quorvinta::records
