/*
 * Builds the media stream manager and answers look-ups on its state. Start-up runs in one
 * direction: channels and tickables come first, then make_manager_state opens the audio bridge and
 * the process manager, then the loop is made around the locked state and its handle is written
 * back into that state. The loop is started last, once every tickable is registered and listed.
 * Senders go to the returned manager and receivers to the tickables or the state, so commands
 * travel through channels. If the state cannot be made, create releases what it has built and
 * returns the error.
 */
#include "shared_lib/media_stream/manager.hpp"

#include <cstdlib>
#include <variant>

#include "platform/log/log.hpp"
#include "shared_lib/media_stream/pipeline_monitor.hpp"
#include "shared_lib/media_stream/manager/operations.hpp"

namespace shared_lib::media_stream {

using errors::ApplicationError;
using errors::ErrorCode;
namespace ev = events;

namespace {

constexpr std::string_view kLogTarget = "shared_lib::media_stream::manager";

// Holds the WebRTC commands' receiving end when the program gave no WebRTC manager: the
// commands stay queued, their senders wait.
class PendingWebrtc final : public application_loop::Tickable<MediaStreamManagerState> {
 public:
  explicit PendingWebrtc(WebrtcReceiver commands) : commands_(std::move(commands)) {}
  std::string id() const override { return "webrtc_manager"; }

 private:
  WebrtcReceiver commands_;
};

}  // namespace

// ---- state ----

boost::asio::awaitable<Result<ManagerTickablePtr>> MediaStreamManagerState::tickable(
    std::string id) const {
  // A copy of the shared pointer keeps the table alive across the wait for its lock. It is null
  // until create has filled it in.
  auto table = tickables;
  if (!table) {
    co_return ApplicationError::generic(ErrorCode::Error,
                                        "Tickers are not set in MediaStreamManagerState");
  }
  auto guard = co_await table->read();
  for (const auto& [registered_id, registered] : *guard) {
    if (registered_id == id) co_return registered;
  }
  co_return ApplicationError::generic(ErrorCode::NotFound, "Tickable not found", id);
}

std::set<std::string> track_source_ids(const MediaStreamManagerState& state,
                                       const MediaStreamKey& key) {
  std::set<std::string> ids;
  // Each track adds its sources to one set, so an id used by both is listed once: audio used by a
  // and b, video by b and c, gives a, b, c. A missing key or track adds nothing.
  auto collect = [&](const std::unordered_map<MediaTrackKey, TrackEntry>& table,
                     const std::optional<MediaTrackKey>& track) {
    if (!track) return;
    if (auto found = table.find(*track); found != table.end()) {
      ids.insert(found->second.source_ids.begin(), found->second.source_ids.end());
    }
  };
  collect(state.stream_map.audio_tracks, key.audio_track);
  collect(state.stream_map.video_tracks, key.video_track);
  return ids;
}

std::shared_ptr<gst::demuxer::FileDemuxer> playback_controller_for(MediaStreamManagerState& state,
                                                                   const std::string& source_id) {
  // A source can have several streams; the first with a playback controller wins, and null means
  // none has one.
  for (const MediaStreamKey& key : stream_map::streams_of_source(state.stream_map, source_id)) {
    auto found = state.stream_map.streams.find(key);
    if (found != state.stream_map.streams.end() && found->second.playback_controller) {
      return found->second.playback_controller;
    }
  }
  return nullptr;
}

boost::asio::awaitable<Result<std::pair<MediaStreamManagerState,
                                        std::shared_ptr<ev::media_state_events::Sender>>>>
make_manager_state(AppHandle app, utils::ClientKeys keys, EmitterPtr emitter,
                   std::shared_ptr<ev::webrtc_events::Sender> webrtc_sender) {
  auto media_channel =
      platform::runtime::unbounded_channel<ev::media_state_events::MediaStreamCommand>();
  auto bridging = gst::audio::bridge::create_dsp_provider_bridge();
  auto bridge = co_await std::move(bridging);
  if (!bridge) co_return std::move(bridge).error();
  // keys is moved into the state below, so the second copy has to be taken before that.
  utils::ClientKeys keys_copy = keys;
  // The process manager is started after the bridge has succeeded, so the error return above has
  // no process to wind up.
  auto starting = process_manager::start_process_manager(app);
  auto pump = co_await std::move(starting);
  // The loop does not exist yet: the runtime handle and the tickables stay unset here and create
  // fills them in.
  MediaStreamManagerState state{
      .app = std::move(app),
      .runtime_handle = std::nullopt,
      .client_keys = std::move(keys),
      .client_keys_copy = std::move(keys_copy),
      .monitored_pipelines = {},
      .dsp_provider = std::move(*bridge),
      .browser_loop = std::move(pump),
      .emitter = std::move(emitter),
      .commands = std::move(media_channel.second),
      .webrtc_sender = std::move(webrtc_sender),
      .tickables = nullptr,
      .failed_sources = {},
  };
  co_return std::pair(std::move(state),
                      std::make_shared<ev::media_state_events::Sender>(std::move(media_channel.first)));
}

// ---- device monitor ----

DeviceMonitorHolder make_device_monitor_holder() {
  return DeviceMonitorHolder(gst_device_monitor_new(), [](GstDeviceMonitor* monitor) {
    // The monitor is stopped before the unref, since the unref may free it.
    gst_device_monitor_stop(monitor);
    gst_object_unref(monitor);
    platform::log::get(kLogTarget).debug("Device monitor stopped and released");
  });
}

// ---- start-up ----

boost::asio::awaitable<Result<MediaStreamManager>> MediaStreamManager::create(
    AppHandle app, utils::ClientKeys keys, MediaStreamManagerOptions options) {
  // Both subscriptions exist before anything can send: they see every event from the first.
  EmitterPtr emitter = std::make_shared<const Emitter>(app);
  auto pipeline_monitor = std::make_shared<PipelineMonitor<MediaStreamManagerState>>(
      "MediaStreamPipelineMonitor", MonitorKind::MediaStream, emitter);

  // The sender is shared: the ephemeral streams, the state and the returned manager all use this
  // one channel.
  auto webrtc_channel = platform::runtime::unbounded_channel<ev::webrtc_events::WebrtcCommand>();
  auto webrtc_sender =
      std::make_shared<ev::webrtc_events::Sender>(std::move(webrtc_channel.first));
  // Without a factory the receiving end waits, unread, in a tickable of its own.
  ManagerTickablePtr webrtc =
      options.webrtc ? options.webrtc(keys, std::move(webrtc_channel.second))
                     : std::make_shared<PendingWebrtc>(std::move(webrtc_channel.second));

  auto ephemeral_channel =
      platform::runtime::unbounded_channel<ev::ephemeral_stream_events::EphemeralStreamCommand>();
  auto ephemeral = std::make_shared<EphemeralStreams>(
      "ephemeral_streams", emitter, std::move(ephemeral_channel.second), webrtc_sender);
  auto ephemeral_sender = std::make_shared<ev::ephemeral_stream_events::Sender>(
      std::move(ephemeral_channel.first));

  auto device_channel =
      platform::runtime::unbounded_channel<ev::device_manager_events::DeviceManagerCommand>();
  // Checked before the device monitor is made, which needs an initialised GStreamer. This ends the
  // process instead of returning an error.
  if (!gst_is_initialized()) {
    platform::log::get(kLogTarget).critical("The media framework is not initialised");
    std::abort();
  }
  auto device_monitor = std::make_shared<DeviceMonitor>(make_device_monitor_holder(),
                                                        std::move(device_channel.second));
  auto device_sender =
      std::make_shared<ev::device_manager_events::Sender>(std::move(device_channel.first));

  auto making = make_manager_state(app, keys, emitter, webrtc_sender);
  auto made = co_await std::move(making);
  if (!made) {
    // Newest first; the bridge has released its own half-built pipeline.
    device_sender.reset();
    device_monitor.reset();
    ephemeral_sender.reset();
    ephemeral.reset();
    webrtc_sender.reset();
    webrtc.reset();
    pipeline_monitor.reset();
    emitter.reset();
    co_return std::move(made).error();
  }

  auto state = std::make_shared<platform::runtime::RwLock<MediaStreamManagerState>>(
      std::move(made->first));
  auto loop = std::make_shared<Loop>("media-stream-manager", state, state::tick,
                                     application_loop::LoopOptions{.runtime_workers = kLoopWorkers});
  auto table = std::make_shared<platform::runtime::RwLock<TickableTable>>();
  {
    // Written before the loop starts, so the first tick finds the state complete. options is moved
    // here, after its webrtc factory was called above. The block drops the lock before the
    // tickables are registered.
    auto state_guard = co_await state->write();
    state_guard->runtime_handle = loop->runtime_handle();
    state_guard->tickables = table;
    state_guard->hooks = std::move(options);
  }

  MediaStreamManager manager{loop,           emitter,          webrtc_sender, device_sender,
                             ephemeral_sender, std::move(made->second), state};

  // This order decides both the registration and the order of the table that tickable() searches.
  const std::vector<ManagerTickablePtr> in_order{device_monitor, pipeline_monitor, webrtc,
                                                 ephemeral};
  for (const ManagerTickablePtr& tickable : in_order) {
    auto registering = loop->register_tickable(tickable);
    co_await std::move(registering);
    // The lock is taken anew for each entry, after the registration has been awaited, so it is not
    // held while the loop registers.
    auto table_guard = co_await table->write();
    table_guard->emplace_back(tickable->id(), tickable);
  }
  auto starting = loop->start(false);
  co_await std::move(starting);
  co_return manager;
}

}  // namespace shared_lib::media_stream
