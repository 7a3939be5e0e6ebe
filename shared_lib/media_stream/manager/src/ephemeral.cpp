// Ephemeral texture streams: the compositor's textures offered on channels named after track
// keys, created, updated and removed by the broadcast, started and stopped by commands.
#include "platform/log/log.hpp"
#include "shared_lib/gst/call_async.hpp"
#include "shared_lib/media_stream/manager.hpp"
#include "shared_lib/media_stream/pipeline_monitor.hpp"
#include "shared_lib/utils/debug_described.hpp"

namespace shared_lib::media_stream {

using errors::ApplicationError;
using errors::ErrorCode;
using utils::debug::to_debug;
namespace ev = events;
namespace ie = events::internal_events;
namespace ese = events::ephemeral_stream_events;

namespace {

spdlog::logger& logger() {
  return platform::log::get("shared_lib::media_stream::manager::ephemeral_streams");
}

// Makes one stream: the GStreamer bridge first, then its place in the pipeline monitor, then the
// WebRTC hook, and the table entry last. The caller holds the table's write lock for the whole
// call, so the look-up and the insertion see the same table.
boost::asio::awaitable<Result<void>> create_stream(EphemeralStreams::Table& table, ie::CreateTextureStream event,
                                                   application_loop::StateHandle<MediaStreamManagerState> state,
                                                   std::shared_ptr<ev::webrtc_events::Sender> webrtc) {
  MediaTrackKey key = event.key;
  // The event carries the stream id beside the key. It is joined to the key here so that the
  // look-up, the channel name and the table entry all use one completed key.
  key.stream_id = event.stream_id;
  if (!event.texture || !event.device) {
    co_return ApplicationError::generic(ErrorCode::InvalidType, "Texture stream without a texture",
                                        key.to_channel_name());
  }
  // A repeated create for a key already in the table is no error: the existing stream takes the
  // new texture and device, and no second pipeline is monitored or published.
  if (auto found = table.find(key); found != table.end()) {
    logger().warn("Texture stream {} already exists, updating instead.", to_debug(event.key));
    co_return found->second->update_resources(*event.texture, *event.device, key.to_channel_name());
  }
  const std::string channel = key.to_channel_name();
  auto made = gst::video::bridge::GstVideoTextureStream::create(channel, *event.texture, *event.device);
  if (!made) co_return std::move(made).error();
  {
    // The manager's write lock covers adding and publishing, and ends with this block. The table's
    // lock is already held here, so the lock order is table first, then state; code taking both
    // the other way round could deadlock.
    auto guard = co_await state->write();
    auto added = PipelineMonitor<MediaStreamManagerState>::add(*guard, (*made)->pipeline(), "ephemeral::" + channel);
    if (!added) co_return std::move(added).error();
    if (event.need_publishing) {
      logger().debug("Creating WebRTC publisher for texture stream with id: {}", to_debug(key));
      // The hook gets a downgraded pipeline handle, while the owning stream goes into the table.
      // Without a hook or a sender the publishing step is passed over and the stream is still
      // kept.
      if (guard->hooks.publish_texture_stream && webrtc) {
        guard->hooks.publish_texture_stream(*webrtc, key, event.stream_id, (*made)->pipeline().downgrade(), channel);
      }
    }
  }
  logger().info("Created new texture stream with id: {}", to_debug(key));
  // The entry goes in last, so a failed creation or monitoring leaves the table as it was. The key
  // is moved here, which is why the log line above comes first.
  table.emplace(std::move(key), std::move(*made));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> handle_events(std::shared_ptr<EphemeralStreams::Core> core,
                                                   application_loop::StateHandle<MediaStreamManagerState> state,
                                                   std::shared_ptr<ev::webrtc_events::Sender> webrtc) {
  auto events_guard = co_await core->events.write();
  for (;;) {
    // An error returned below ends this drain with the later events still queued; the next call
    // goes on with them.
    auto received = events_guard->try_receive();
    if (!received) break;
    ++core->events_received;
    ie::InternalMediaStreamEvent event = std::move(*received);
    if (auto* create = std::get_if<ie::CreateTextureStream>(&event)) {
      auto create_table = co_await core->streams->write();
      auto creating = create_stream(*create_table, std::move(*create), state, webrtc);
      auto created = co_await std::move(creating);
      if (!created) co_return std::move(created).error();
    } else if (auto* update = std::get_if<ie::UpdateTextureStream>(&event)) {
      auto update_table = co_await core->streams->write();
      auto found = update_table->find(update->key);
      if (found == update_table->end()) {
        co_return ApplicationError::generic(ErrorCode::NotFound, "Video stream not found",
                                            update->key.to_channel_name());
      }
      // An update without a texture or device changes nothing and is no error, but a key that is
      // not in the table has already failed above.
      if (!update->texture || !update->device) continue;
      auto updated =
          found->second->update_resources(*update->texture, *update->device, update->key.to_channel_name());
      if (!updated) co_return std::move(updated).error();
      logger().info("Updated ephemeral texture stream with id: {}", to_debug(update->key));
    } else if (auto* remove = std::get_if<ie::RemoveTextureStream>(&event)) {
      auto remove_table = co_await core->streams->write();
      // The extracted node releases the table's stream at the end of this branch, still under the
      // table's lock. A key that is not there gives an empty node, and the event is passed over.
      auto node = remove_table->extract(remove->key);
      if (node) logger().info("Removed ephemeral texture stream {}", to_debug(remove->key));
    }
  }
  co_return Result<void>{};
}

// The pipeline of a texture stream, found under the table's lock, which is not held while
// its state changes.
boost::asio::awaitable<std::optional<gst::pipeline::GstreamerPipeline>> stream_pipeline(
    std::shared_ptr<EphemeralStreams::Core> core, const MediaTrackKey& key) {
  auto table = co_await core->streams->read();
  auto found = table->find(key);
  if (found == table->end()) co_return std::nullopt;
  co_return found->second->pipeline();
}

// Starts or stops the stream's pipeline on GStreamer's call-async thread: a runtime worker
// never waits for the streaming threads.
boost::asio::awaitable<void> handle(std::shared_ptr<EphemeralStreams::Core> core, ese::ActivateStream& activate) {
  auto finding = stream_pipeline(core, activate.key);
  auto activated = co_await std::move(finding);
  if (!activated) {
    activate.reply.send(ApplicationError::generic(ErrorCode::NotFound, "Failed to activate ephemeral stream, not found",
                                                  activate.key.to_channel_name()));
    co_return;
  }
  auto starting = gst::change_state(std::move(*activated), GST_STATE_PLAYING);
  activate.reply.send(co_await std::move(starting));
}

boost::asio::awaitable<void> handle(std::shared_ptr<EphemeralStreams::Core> core, ese::DeactivateStream& deactivate) {
  auto finding = stream_pipeline(core, deactivate.key);
  auto deactivated = co_await std::move(finding);
  if (!deactivated) {
    logger().warn("Failed to deactivate ephemeral stream, not found: {}", to_debug(deactivate.key));
    // A stream that is not in the table has nothing left to stop, so the answer is success, while
    // activating it gives NotFound.
    deactivate.reply.send(Result<void>{});
    co_return;
  }
  auto stopping = gst::change_state(std::move(*deactivated), GST_STATE_NULL);
  deactivate.reply.send(co_await std::move(stopping));
}

boost::asio::awaitable<Result<void>> handle_commands(std::shared_ptr<EphemeralStreams::Core> core) {
  auto commands = co_await core->commands.write();
  for (;;) {
    auto received = commands->try_receive();
    if (!received) break;
    // The command's type picks the handle overload, so a new kind of command does not compile
    // without one. The awaitable refers to received, which lives until the end of this turn.
    auto handling = std::visit([&core](auto& command) { return handle(core, command); }, *received);
    co_await std::move(handling);
  }
  co_return Result<void>{};
}

}  // namespace

EphemeralStreams::EphemeralStreams(std::string id, EmitterPtr emitter, Receiver commands,
                                   std::shared_ptr<ev::webrtc_events::Sender> webrtc_sender)
    : id_(std::move(id)), emitter_(std::move(emitter)), webrtc_sender_(std::move(webrtc_sender)) {
  // Hooks hold their own share of the core, so it outlives this object if one is still running.
  // The subscription is made from emitter_, because the emitter parameter has already been moved
  // from.
  core_ = std::shared_ptr<Core>(new Core{
      platform::runtime::RwLock<ev::internal_events::Subscription>(emitter_->subscribe()),
      platform::runtime::RwLock<Receiver>(std::move(commands)), {}});
}

EphemeralStreams::Hook EphemeralStreams::tick(application_loop::Duration,
                                              application_loop::StateHandle<MediaStreamManagerState> state) {
  return handle_events(core_, std::move(state), webrtc_sender_);
}

EphemeralStreams::Hook EphemeralStreams::post_tick(application_loop::Duration,
                                                   application_loop::StateHandle<MediaStreamManagerState>) {
  return handle_commands(core_);
}

}  // namespace shared_lib::media_stream
