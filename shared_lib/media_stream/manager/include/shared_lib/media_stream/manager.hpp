// The media layer's start-up: the internal event broadcast, the four command channels, the
// manager's tickables and state (with the echo-reference bridge "AudioDspProvider" and the
// browser pump loop), and the manager's own loop "media-stream-manager".
//
// The WebRTC manager's tickable, the web-page builder, the window and display capture builder
// and the texture-stream publisher sit above this layer: the program hands them in as
// factories and hooks (MediaStreamManagerOptions).
//
// Thread-safety: MediaStreamManager::create runs as one task; its result is shared read-only.
// The state lives behind the manager loop's reader-writer lock; each tickable guards its own
// receiving ends and subscription with an asynchronous lock and drains them in its own hooks.
#pragma once

#include <gst/gst.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <unordered_map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/rw_lock.hpp"
#include "shared_lib/application_loop/app_loop_v2.hpp"
#include "shared_lib/application_loop/application_loop.hpp"
#include "shared_lib/application_loop/tickable.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/audio/bridge.hpp"
#include "shared_lib/gst/pipeline/monitor.hpp"
#include "shared_lib/media_stream/events/channels.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"
#include "shared_lib/browser/process_manager.hpp"
#include "shared_lib/media_stream/manager/streams.hpp"
#include "shared_lib/studio/studio_event.hpp"
#include "shared_lib/studio/studio_state.hpp"
#include "shared_lib/gst/video/bridge/gst_video_texture_stream.hpp"
#include "shared_lib/utils/client_keys.hpp"

namespace shared_lib::media_stream {

using AppHandle = std::shared_ptr<studio::EventSink>;
using Emitter = events::internal_events::MediaStreamEmitter;
using EmitterPtr = std::shared_ptr<const Emitter>;

struct MediaStreamManagerState;
using ManagerTickablePtr = application_loop::TickablePtr<MediaStreamManagerState>;
// The manager loop's tickables by id, in the order they were registered.
using TickableTable = std::vector<std::pair<std::string, ManagerTickablePtr>>;

// One build: the source and what to build it with. Builders take the parts they use out.
struct MediaStreamBuildRequest {
  std::optional<application_loop::RuntimeHandle> runtime_handle;
  std::optional<studio::source::AudioSourceData> audio_data;
  std::optional<studio::source::VideoSourceData> video_data;
  std::optional<std::string> script;
  std::optional<std::vector<studio::graph::Node>> nodes;
  studio::source::Source source;
};

// A builder of one kind of stream.
using StreamBuilder = std::function<boost::asio::awaitable<Result<std::vector<MediaStream>>>(
    MediaStreamBuildRequest&, MediaStreamManagerState&)>;
// Runs the lower-third page's script (or releases the page when there is nothing to show).
using BrowserStateInjector = std::function<boost::asio::awaitable<Result<void>>(
    std::shared_ptr<const void> overlay_state, MediaStreamManagerState&)>;
// Asks the publisher to send a texture stream: key, stream id, the stream's pipeline, channel.
using TexturePublisher = std::function<void(const events::webrtc_events::Sender&,
                                            const MediaTrackKey&, const std::string&,
                                            gst::pipeline::WeakGstreamerPipeline, std::string)>;
using WebrtcReceiver = platform::runtime::MpscReceiver<events::webrtc_events::WebrtcCommand>;
// Makes the WebRTC manager's tickable ("webrtc_manager") around the command receiver.
using WebrtcFactory =
    std::function<ManagerTickablePtr(const utils::ClientKeys&, WebrtcReceiver)>;

// What this client's user set by local commands, as the program keeps it (its settings store),
// looked up at each build. Records that peers share are not trusted for either.
struct LocalChoices {
  // The address the user set for a page source (by source id). A page reaches this machine's
  // network only at that address; none: every page but the lower-thirds page is public-only.
  std::function<std::optional<std::string>(const std::string& source_id)> page_url;
  // The local path of a file source of this client (by stream id); its record carries the
  // file's name only. A source with no path here opens nothing. None: the record's device name
  // is the file's location (a media layer without a store of its own, as in its own tests).
  std::function<std::optional<std::string>(const std::string& stream_id)> file_path;
  // Whether this client's user added the devices or screen source here and it still captures
  // what the user picked for it (the same devices, or the same target, kind and sound). A
  // camera, microphone or screen is opened only for such a source, whatever client id a record
  // claims: any other that claims this client's (one a peer added, or one of the user's that a
  // peer pointed at another device or target) stays in the document and is never captured.
  // None: every source of this client's id is (a media layer without a store, as in its own
  // tests).
  std::function<bool(const studio::source::Source& source)> capture;
};

struct MediaStreamManagerOptions {
  WebrtcFactory webrtc;              // none: commands wait unread until a manager exists
  StreamBuilder browser_builder;     // none: pages of the browser engine
  StreamBuilder screen_builder;      // none: "Unsupported screen capture type"
  BrowserStateInjector inject_browser_state;  // none: the lower-thirds page
  TexturePublisher publish_texture_stream;    // none: publication is logged and skipped
  LocalChoices local;
};

struct MediaStreamManagerState {
  AppHandle app;
  // Set once the manager loop exists (its own worker runtime).
  std::optional<application_loop::RuntimeHandle> runtime_handle;
  utils::ClientKeys client_keys;
  utils::ClientKeys client_keys_copy;
  gst::pipeline::MonitoredPipelines monitored_pipelines;
  gst::audio::bridge::InterAudioSource dsp_provider;
  std::shared_ptr<process_manager::ProcessManagerLoop> browser_loop;
  EmitterPtr emitter;
  platform::runtime::MpscReceiver<events::media_state_events::MediaStreamCommand> commands;
  std::shared_ptr<events::webrtc_events::Sender> webrtc_sender;
  // Set once the manager loop exists; the tickables registered in it.
  std::shared_ptr<platform::runtime::RwLock<TickableTable>> tickables;
  MediaStreamMap stream_map;
  // The studio of the last synchronisation (its media part at least): changes are worked out
  // against it, and commands that name a source by id find it there.
  std::shared_ptr<const studio::StudioState> last_studio;
  // The overlay state (a studio::OverlayState) the last synchronisation showed, or none.
  std::shared_ptr<const void> last_overlay;
  MediaStreamManagerOptions hooks;
  // The sources whose last synchronisation failed and that the page was told of.
  std::set<std::string> failed_sources;

  const std::string& local_client_id() const { return client_keys.client_id; }

  // The tickable with this id; "Tickers are not set in MediaStreamManagerState" before the
  // loop exists, NotFound when no tickable has the id.
  boost::asio::awaitable<Result<ManagerTickablePtr>> tickable(std::string id) const;
};

// The state's part of the pipeline monitor's contract.
std::set<std::string> track_source_ids(const MediaStreamManagerState& state,
                                       const MediaStreamKey& key);
std::shared_ptr<gst::demuxer::FileDemuxer> playback_controller_for(MediaStreamManagerState& state,
                                                                   const std::string& source_id);

// Makes the state: the MediaStream command channel, the active DSP provider bridge (its
// error unchanged), the second copy of the keys, and the started browser pump loop. Returns
// the state and the shared sender of the MediaStream commands.
boost::asio::awaitable<Result<std::pair<MediaStreamManagerState,
                                        std::shared_ptr<events::media_state_events::Sender>>>>
make_manager_state(AppHandle app, utils::ClientKeys keys, EmitterPtr emitter,
                   std::shared_ptr<events::webrtc_events::Sender> webrtc_sender);

// The media framework's device monitor, stopped and released with its last holder.
using DeviceMonitorHolder = std::shared_ptr<GstDeviceMonitor>;
DeviceMonitorHolder make_device_monitor_holder();

// "device_monitor": the framework's device monitor, watching every class, and the Device
// Manager commands. tick turns the monitor's bus messages into device events (a removed
// device gives up the streams built from it); post_tick answers the queries.
class DeviceMonitor final : public application_loop::Tickable<MediaStreamManagerState> {
 public:
  using Receiver = platform::runtime::MpscReceiver<events::device_manager_events::DeviceManagerCommand>;
  DeviceMonitor(DeviceMonitorHolder monitor, Receiver commands);

  Hook tick(application_loop::Duration, application_loop::StateHandle<MediaStreamManagerState>) override;
  Hook post_tick(application_loop::Duration,
                 application_loop::StateHandle<MediaStreamManagerState>) override;
  // Starts the monitor; only then handles the messages already on its bus.
  Hook on_register(application_loop::StateHandle<MediaStreamManagerState>,
                   application_loop::RuntimeHandle) override;
  std::string id() const override { return "device_monitor"; }
  const DeviceMonitorHolder& monitor() const { return monitor_; }

  // The device of that display name and type, or none.
  std::optional<media_types::MediaDevice> find(const std::string& name,
                                               media_types::DeviceType type) const;

 private:
  DeviceMonitorHolder monitor_;
  std::shared_ptr<platform::runtime::RwLock<Receiver>> commands_;
};

// "ephemeral_streams": texture streams that offer the compositor's textures on channels named
// after track keys. Create, update and remove come over the broadcast (tick); Activate and
// Deactivate over the Ephemeral Stream commands (post_tick). New streams wait in Null.
class EphemeralStreams final : public application_loop::Tickable<MediaStreamManagerState> {
 public:
  using Receiver =
      platform::runtime::MpscReceiver<events::ephemeral_stream_events::EphemeralStreamCommand>;
  using Stream = gst::video::bridge::GstVideoTextureStream;
  using Table = std::unordered_map<MediaTrackKey, std::unique_ptr<Stream>>;
  EphemeralStreams(std::string id, EmitterPtr emitter, Receiver commands,
                   std::shared_ptr<events::webrtc_events::Sender> webrtc_sender);

  Hook tick(application_loop::Duration, application_loop::StateHandle<MediaStreamManagerState>) override;
  Hook post_tick(application_loop::Duration,
                 application_loop::StateHandle<MediaStreamManagerState>) override;
  std::string id() const override { return id_; }
  // Events drained from the subscription so far.
  std::size_t events_received() const { return core_->events_received.load(); }
  const std::shared_ptr<platform::runtime::RwLock<Table>>& streams() const { return core_->streams; }

  struct Core {
    platform::runtime::RwLock<events::internal_events::Subscription> events;
    platform::runtime::RwLock<Receiver> commands;
    std::atomic<std::size_t> events_received{0};
    std::shared_ptr<platform::runtime::RwLock<Table>> streams =
        std::make_shared<platform::runtime::RwLock<Table>>();
  };

 private:
  std::string id_;
  EmitterPtr emitter_;
  std::shared_ptr<events::webrtc_events::Sender> webrtc_sender_;
  std::shared_ptr<Core> core_;
};

// The media layer as the rest of the program reaches it.
struct MediaStreamManager {
  using Loop = application_loop::AppLoopV2<MediaStreamManagerState>;

  std::shared_ptr<Loop> app_loop;  // "media-stream-manager", running
  EmitterPtr emitter;
  std::shared_ptr<events::webrtc_events::Sender> webrtc_sender;
  std::shared_ptr<events::device_manager_events::Sender> device_manager_sender;
  std::shared_ptr<events::ephemeral_stream_events::Sender> ephemeral_stream_sender;
  std::shared_ptr<events::media_state_events::Sender> media_stream_sender;
  // The loop's state (the same handle the loop holds).
  application_loop::StateHandle<MediaStreamManagerState> state;

  // Once per process, after the media framework is initialised. On a failed DSP provider
  // bridge everything made so far is released, newest first, no loop exists, and the
  // bridge's error comes back unchanged.
  static boost::asio::awaitable<Result<MediaStreamManager>> create(
      AppHandle app, utils::ClientKeys keys, MediaStreamManagerOptions options = {});
};

// Runtime workers of each loop the start-up makes.
inline constexpr std::size_t kLoopWorkers = 10;

}  // namespace shared_lib::media_stream
