#include "shared_lib/media_stream/events/channels.hpp"

#include "shared_lib/media_stream/stream_key.hpp"
#include "shared_lib/studio/studio_state.hpp"

namespace shared_lib::media_stream::events {

namespace detail {
void log_channel_closed(const ChannelTexts& texts) {
  platform::log::get(texts.target).error("{}SendError {{ .. }}", texts.log_prefix);
}
errors::ApplicationError channel_closed(const ChannelTexts& texts) {
  return errors::ApplicationError::generic(errors::ErrorCode::Error, texts.error);
}
}  // namespace detail

namespace webrtc_events {

boost::asio::awaitable<Result<void>> send_webrtc_command(Sender sender, WebrtcCommand command,
                                                         ReplyReceiver<void> reply,
                                                         errors::events::EngineDeadline deadline) {
  return send_and_await(std::move(sender), std::move(command), std::move(reply), kTexts, std::move(deadline));
}

void send_webrtc_command_sync(const Sender& sender, WebrtcCommand command) {
  auto copy = sender;
  if (auto refused = copy.send(std::move(command))) {
    refused.reset();
    platform::log::get(kTexts.target).error("{}SendError {{ .. }}", kTexts.log_prefix);
  }
}

}  // namespace webrtc_events

namespace media_state_events {

studio::StudioState media_part(const studio::StudioState& studio) {
  studio::StudioState part;
  part.settings = studio.settings;
  part.clients = studio.clients;
  const studio::SourceGraph& graph = studio.graph;
  studio::SourceGraph& out = part.graph;
  studio::IdSet files;  // the kept sources that are files
  for (auto [from, to] :
       {std::pair{&graph.sources, &out.sources}, std::pair{&graph.dynamic_sources, &out.dynamic_sources}}) {
    for (const auto& [id, source] : *from) {
      if (!state::has_media_stream(source)) continue;
      to->emplace(id, source);
      if (source.is<studio::source::FileSource>()) files.insert(id);
    }
  }
  if (files.empty()) return part;
  for (auto [from, to] : {std::pair{&graph.nodes, &out.nodes}, std::pair{&graph.dynamic_nodes, &out.dynamic_nodes}}) {
    for (const auto& [id, node] : *from) {
      if (files.contains(node.source_id)) to->emplace(id, node);
    }
  }
  return part;
}

boost::asio::awaitable<Result<void>> send_media_stream_command(Sender sender,
                                                               MediaStreamCommand command,
                                                               ReplyReceiver<void> reply,
                                                         errors::events::EngineDeadline deadline) {
  return send_and_await(std::move(sender), std::move(command), std::move(reply), kTexts, std::move(deadline));
}

boost::asio::awaitable<Result<void>> sync_media_streams(
    webrtc_events::Sender webrtc, Sender media, std::shared_ptr<const void> overlay_state,
    std::shared_ptr<const studio::StudioState> studio,
    std::shared_ptr<const studio::StudioState> previous, errors::events::EngineDeadline deadline) {
  webrtc_events::send_webrtc_command_sync(webrtc, webrtc_events::StudioSynced{studio, previous});
  auto [slot, reply] = reply_slot<void>();
  auto task = send_media_stream_command(
      std::move(media), SyncMediaStreams{std::move(overlay_state), std::move(studio), std::move(slot)},
      std::move(reply), std::move(deadline));
  co_return co_await std::move(task);
}

}  // namespace media_state_events

namespace ephemeral_stream_events {

boost::asio::awaitable<Result<void>> send_ephemeral_stream_command(
    Sender sender, EphemeralStreamCommand command, ReplyReceiver<void> reply, errors::events::EngineDeadline deadline) {
  return send_and_await(std::move(sender), std::move(command), std::move(reply), kTexts, std::move(deadline));
}

boost::asio::awaitable<Result<void>> deactivate_stream(Sender sender, MediaTrackKey key,
                                                       errors::events::EngineDeadline deadline) {
  auto [slot, reply] = reply_slot<void>();
  auto task = send_ephemeral_stream_command(
      std::move(sender), DeactivateStream{std::move(key), std::move(slot)}, std::move(reply), std::move(deadline));
  co_return co_await std::move(task);
}

}  // namespace ephemeral_stream_events

namespace device_manager_events {

boost::asio::awaitable<Result<std::vector<media_types::SerializableMediaDevice>>> get_devices(
    Sender sender, std::optional<bool> in_use, std::optional<media_types::DeviceType> device_class,
    errors::events::EngineDeadline deadline) {
  auto [slot, reply] = reply_slot<std::vector<media_types::SerializableMediaDevice>>();
  auto task = send_and_await(std::move(sender),
                             DeviceManagerCommand(GetDevices{in_use, device_class, std::move(slot)}),
                             std::move(reply), kTexts, std::move(deadline));
  co_return co_await std::move(task);
}

boost::asio::awaitable<Result<std::optional<DeviceRecord>>> get_default_device(
    Sender sender, media_types::DeviceType device_class, errors::events::EngineDeadline deadline) {
  auto [slot, reply] = reply_slot<std::optional<DeviceRecord>>();
  auto task = send_and_await(std::move(sender),
                             DeviceManagerCommand(GetDefaultDevice{device_class, std::move(slot)}),
                             std::move(reply), kTexts, std::move(deadline));
  co_return co_await std::move(task);
}

boost::asio::awaitable<Result<DeviceRecord>> get_device(Sender sender, std::string id,
                                                        media_types::DeviceType device_class,
                                                        errors::events::EngineDeadline deadline) {
  auto [slot, reply] = reply_slot<DeviceRecord>();
  auto task = send_and_await(
      std::move(sender), DeviceManagerCommand(GetDevice{std::move(id), device_class, std::move(slot)}),
      std::move(reply), kTexts, std::move(deadline));
  co_return co_await std::move(task);
}

}  // namespace device_manager_events

}  // namespace shared_lib::media_stream::events
