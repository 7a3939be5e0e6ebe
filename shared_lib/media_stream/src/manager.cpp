/*
 * Builds the media stream manager: its channels, its shared state and four tickables, driven by
 * one application loop. MediaStreamManager::create wires them together, registers each tickable
 * with both the loop and the table in the state, and starts the loop last. The device, ephemeral
 * stream and WebRTC ticks, like the loop's own step, empty their command channels without waiting
 * for new commands and answer through refuse. What a tick reads is held by shared pointers, so a
 * suspended tick keeps it alive.
 */
#include "shared_lib/media_stream/manager.hpp"

#include <cstdlib>
#include <variant>

#include "platform/log/log.hpp"
#include "shared_lib/media_stream/pipeline_monitor.hpp"
#include "shared_lib/utils/random.hpp"

namespace shared_lib::media_stream {

using errors::ApplicationError;
using errors::ErrorCode;
namespace ev = events;

namespace {

constexpr std::string_view kLogTarget = "shared_lib::media_stream::manager";

// Answers a command that expects an answer; the managers that carry them out come later.
template <class Command>
void refuse(Command command, std::string_view channel) {
  // The requires test selects, at compile time, the alternatives that have a reply member; the
  // others are discarded without a log line. For the WebRTC channel the answer reads "WebRTC
  // commands are not carried out yet".
  std::visit(
      [channel](auto& c) {
        if constexpr (requires { c.reply; }) {
          c.reply.send(ApplicationError::generic(
              ErrorCode::NotImplemented,
              std::string(channel) + " commands are not carried out yet"));
        }
      },
      command);
}

// The shared pointer is taken by value, so the coroutine's frame keeps the receiver alive while it
// waits for the lock. The channel name is only a view and must outlive the coroutine; the callers
// here pass string literals.
template <class Command>
boost::asio::awaitable<Result<void>> refuse_pending(
    std::shared_ptr<platform::runtime::RwLock<platform::runtime::MpscReceiver<Command>>> commands,
    std::string_view channel) {
  auto guard = co_await commands->write();
  // Runs until the channel has nothing ready, so one tick answers the whole backlog. The lock is
  // held throughout, and two passes cannot take commands in turn.
  for (;;) {
    auto received = guard->try_receive();
    if (!received) break;
    refuse(std::move(*received), channel);
  }
  co_return Result<void>{};
}

// The manager's own step: takes the MediaStream commands without waiting.
boost::asio::awaitable<void> manager_step(MediaStreamManagerState& state) {
  // Nothing in this loop suspends, so the step runs through in one go. The state is held by
  // reference and must stay alive until the step has finished.
  for (;;) {
    auto received = state.commands.try_receive();
    if (!received) break;
    refuse(std::move(*received), "MediaStream");
  }
  co_return;
}

}  // namespace

// ---- state ----

boost::asio::awaitable<Result<ManagerTickablePtr>> MediaStreamManagerState::tickable(
    std::string id) const {
  // The local copy keeps the table alive while the lock is awaited, even if the state is given
  // another one meanwhile. A table that has not been set yet is reported as Error, an unknown id
  // as NotFound.
  auto table = tickables;
  if (!table) {
    co_return ApplicationError::generic(ErrorCode::Error,
                                        "Tickers are not set in MediaStreamManagerState");
  }
  auto guard = co_await table->read();
  // A linear search in order of registration: if two entries share an id, the earlier one is
  // returned.
  for (const auto& [registered_id, registered] : *guard) {
    if (registered_id == id) co_return registered;
  }
  co_return ApplicationError::generic(ErrorCode::NotFound, "Tickable not found", id);
}

std::set<std::string> track_source_ids(const MediaStreamManagerState&, const MediaStreamKey&) {
  return {};
}

std::shared_ptr<gst::demuxer::FileDemuxer> playback_controller_for(MediaStreamManagerState&,
                                                                   const std::string&) {
  return nullptr;
}

boost::asio::awaitable<Result<std::pair<MediaStreamManagerState,
                                        std::shared_ptr<ev::media_state_events::Sender>>>>
make_manager_state(AppHandle app, utils::ClientKeys keys, EmitterPtr emitter,
                   std::shared_ptr<ev::webrtc_events::Sender> webrtc_sender) {
  // The two ends part here: the receiver goes into the state, where manager_step reads it, and the
  // sender is returned beside the state.
  auto media_channel =
      platform::runtime::unbounded_channel<ev::media_state_events::MediaStreamCommand>();
  auto bridging = gst::audio::bridge::create_dsp_provider_bridge();
  auto bridge = co_await std::move(bridging);
  // Leaving at this point means the process manager has not been started, so there is nothing of
  // it to undo.
  if (!bridge) co_return std::move(bridge).error();
  // Has to be copied before keys is moved into the state below.
  utils::ClientKeys keys_copy = keys;
  auto starting = process_manager::start_process_manager(app);
  auto pump = co_await std::move(starting);
  // The runtime handle and the table of tickables stay unset here, because the loop and the table
  // do not exist yet. MediaStreamManager::create fills them in before it starts the loop.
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
  };
  co_return std::pair(std::move(state),
                      std::make_shared<ev::media_state_events::Sender>(std::move(media_channel.first)));
}

// ---- device monitor ----

DeviceMonitorHolder make_device_monitor_holder() {
  // The deleter stops the monitor before dropping the reference, since the unref may free it and a
  // stop afterwards would touch a dead object.
  return DeviceMonitorHolder(gst_device_monitor_new(), [](GstDeviceMonitor* monitor) {
    gst_device_monitor_stop(monitor);
    gst_object_unref(monitor);
    platform::log::get(kLogTarget).debug("Device monitor stopped and released");
  });
}

DeviceMonitor::DeviceMonitor(DeviceMonitorHolder monitor, Receiver commands)
    : monitor_(std::move(monitor)),
      commands_(std::make_shared<platform::runtime::RwLock<Receiver>>(std::move(commands))) {}

DeviceMonitor::Hook DeviceMonitor::tick(application_loop::Duration,
                                        application_loop::StateHandle<MediaStreamManagerState>) {
  // The hook gets its own share of the receiver, so it does not depend on this object staying
  // alive.
  return refuse_pending(commands_, "Device Manager");
}

// ---- ephemeral streams ----

EphemeralStreams::EphemeralStreams(std::string id, EmitterPtr emitter, Receiver commands,
                                   std::shared_ptr<ev::webrtc_events::Sender> webrtc_sender)
    : id_(std::move(id)), emitter_(std::move(emitter)), webrtc_sender_(std::move(webrtc_sender)) {
  // Reads the member emitter_, as the parameter has already been moved from. Subscribing in the
  // constructor means that events sent before the first tick are already queued for it. The core
  // is shared so that a running tick can hold on to it.
  core_ = std::shared_ptr<Core>(new Core{
      platform::runtime::RwLock<ev::internal_events::Subscription>(emitter_->subscribe()),
      platform::runtime::RwLock<Receiver>(std::move(commands)), {}});
}

namespace {

// The three raw pointers point into the core. keep shares its ownership and lives in the
// coroutine's frame, so they stay valid even if the EphemeralStreams object goes while a tick is
// suspended.
boost::asio::awaitable<Result<void>> ephemeral_tick(std::shared_ptr<void> keep,
                                                    platform::runtime::RwLock<ev::internal_events::Subscription>* events,
                                                    platform::runtime::RwLock<EphemeralStreams::Receiver>* commands,
                                                    std::atomic<std::size_t>* received) {
  {
    // Events are only counted, but taking them keeps the subscription from filling up. The inner
    // block releases this lock before the next one is awaited, so the two are never held together.
    auto events_guard = co_await events->write();
    while (events_guard->try_receive()) ++*received;
  }
  auto commands_guard = co_await commands->write();
  for (;;) {
    auto command = commands_guard->try_receive();
    if (!command) break;
    refuse(std::move(*command), "Ephemeral Stream");
  }
  (void)keep;
  co_return Result<void>{};
}

}  // namespace

EphemeralStreams::Hook EphemeralStreams::tick(application_loop::Duration,
                                              application_loop::StateHandle<MediaStreamManagerState>) {
  return ephemeral_tick(core_, &core_->events, &core_->commands, &core_->events_received);
}

// ---- WebRTC manager ----

WebrtcManager::WebrtcManager(utils::ClientKeys keys, Receiver commands)
    : keys_(std::move(keys)),
      client_id_(keys_.client_id),
      client_id_private_key_(keys_.client_id_private_key),
      peer_connection_id_(utils::random_string(24)),
      state_{keys_.client_id},
      created_(std::chrono::steady_clock::now()),
      commands_(std::make_shared<platform::runtime::RwLock<Receiver>>(std::move(commands))) {}

// The manager keeps the receiving end. The sender comes back in a shared pointer, because start-up
// hands it to the ephemeral streams, the manager state and the finished MediaStreamManager.
std::pair<std::shared_ptr<WebrtcManager>, WebrtcManager::SenderPtr> WebrtcManager::create(
    utils::ClientKeys keys) {
  auto [tx, rx] = platform::runtime::unbounded_channel<ev::webrtc_events::WebrtcCommand>();
  std::shared_ptr<WebrtcManager> manager(new WebrtcManager(std::move(keys), std::move(rx)));
  return {std::move(manager), std::make_shared<ev::webrtc_events::Sender>(std::move(tx))};
}

WebrtcManager::Hook WebrtcManager::tick(application_loop::Duration,
                                        application_loop::StateHandle<MediaStreamManagerState>) {
  return refuse_pending(commands_, "WebRTC");
}

// ---- start-up ----

boost::asio::awaitable<Result<MediaStreamManager>> MediaStreamManager::create(
    AppHandle app, utils::ClientKeys keys) {
  // Both subscriptions exist before anything can send: they see every event from the first.
  EmitterPtr emitter = std::make_shared<const Emitter>(app);
  auto pipeline_monitor = std::make_shared<PipelineMonitor<MediaStreamManagerState>>(
      "MediaStreamPipelineMonitor", MonitorKind::MediaStream, emitter);

  // Made before the ephemeral streams, which take its sender. The keys are copied, as the state
  // needs them later.
  auto webrtc_made = WebrtcManager::create(keys);
  std::shared_ptr<WebrtcManager> webrtc = std::move(webrtc_made.first);
  std::shared_ptr<ev::webrtc_events::Sender> webrtc_sender = std::move(webrtc_made.second);

  auto ephemeral_channel =
      platform::runtime::unbounded_channel<ev::ephemeral_stream_events::EphemeralStreamCommand>();
  auto ephemeral = std::make_shared<EphemeralStreams>(
      "ephemeral_streams", emitter, std::move(ephemeral_channel.second), webrtc_sender);
  auto ephemeral_sender = std::make_shared<ev::ephemeral_stream_events::Sender>(
      std::move(ephemeral_channel.first));

  auto device_channel =
      platform::runtime::unbounded_channel<ev::device_manager_events::DeviceManagerCommand>();
  // GStreamer must be initialised before make_device_monitor_holder calls gst_device_monitor_new.
  // Its absence ends the process instead of being returned as an error.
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

  // Only the first half of the pair is moved out here; the sender in the second half is still
  // needed for the manager below.
  auto state = std::make_shared<platform::runtime::RwLock<MediaStreamManagerState>>(
      std::move(made->first));
  auto loop = std::make_shared<Loop>("media-stream-manager", state, manager_step,
                                     application_loop::LoopOptions{.runtime_workers = kLoopWorkers});
  auto table = std::make_shared<platform::runtime::RwLock<TickableTable>>();
  {
    // The loop takes the state in its constructor, so its handle can be stored only now. The block
    // gives the lock back before the tickables are registered and the loop starts.
    auto state_guard = co_await state->write();
    state_guard->runtime_handle = loop->runtime_handle();
    state_guard->tickables = table;
  }

  MediaStreamManager manager{loop,           emitter,          webrtc_sender, device_sender,
                             ephemeral_sender, std::move(made->second), state};

  const std::vector<ManagerTickablePtr> in_order{device_monitor, pipeline_monitor, webrtc,
                                                 ephemeral};
  for (const ManagerTickablePtr& tickable : in_order) {
    auto registering = loop->register_tickable(tickable);
    co_await std::move(registering);
    // Taken after the registration has completed and released at the end of each pass, so the
    // table is not locked while the loop registers the next tickable. These entries are what
    // MediaStreamManagerState::tickable searches.
    auto table_guard = co_await table->write();
    table_guard->emplace_back(tickable->id(), tickable);
  }
  // Comes last, so that the loop starts with every tickable registered and the state filled in.
  auto starting = loop->start(false);
  co_await std::move(starting);
  co_return manager;
}

}  // namespace shared_lib::media_stream
