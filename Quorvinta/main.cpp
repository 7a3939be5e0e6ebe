// The Quorvinta program: sets up logging, starts the runtime, the media framework and the media
// layer, and runs until SIGINT or SIGTERM.
#include "Quorvinta/records/replies.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared_lib/gst/background_work.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/media_stream/manager.hpp"
#include "shared_lib/studio/studio_event.hpp"
#include "shared_lib/webrtc/webrtc_manager.hpp"

#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <optional>

namespace {

constexpr std::string_view kLogTarget = "Quorvinta";

using MediaSlot = std::shared_ptr<std::optional<shared_lib::media_stream::MediaStreamManager>>;
namespace ms = shared_lib::media_stream;

// The media layer's hooks from the layers above it: the WebRTC manager as its tickable and the
// texture streams' publication.
ms::MediaStreamManagerOptions media_options() {
  ms::MediaStreamManagerOptions options;
  options.webrtc = [](const shared_lib::utils::ClientKeys& keys,
                      ms::WebrtcReceiver commands) -> ms::ManagerTickablePtr {
    shared_lib::webrtc::WebrtcManagerOptions webrtc_options;
    webrtc_options.client_id = keys.client_id;
    webrtc_options.client_id_private_key = keys.client_id_private_key;
    auto manager = std::make_unique<shared_lib::webrtc::WebrtcManager>(std::move(webrtc_options),
                                                                       std::move(commands));
    return std::make_shared<shared_lib::webrtc::WebrtcTickable<ms::MediaStreamManagerState>>(
        std::move(manager));
  };
  options.publish_texture_stream = [](const ms::events::webrtc_events::Sender& sender,
                                      const ms::MediaTrackKey& key, const std::string& stream_id,
                                      shared_lib::gst::pipeline::WeakGstreamerPipeline pipeline,
                                      std::string channel) {
    auto track = std::make_shared<ms::events::webrtc_events::TrackDescription>();
    track->resources.video = std::make_shared<shared_lib::webrtc::PublisherVideoResources>(
        shared_lib::webrtc::PublisherVideoResources{std::move(pipeline), std::move(channel)});
    track->resources.key = key;
    track->resources.stream_id = stream_id;
    ms::events::webrtc_events::send_webrtc_command_sync(
        sender, ms::events::webrtc_events::PublishTrack{std::move(track)});
  };
  return options;
}

// Starts the media framework on the blocking pool, then the media layer, which `media` keeps
// for the run. The blocking work is built as a named local and its task awaited by name: g++ 12
// destroys a capturing lambda created inside a co_await expression twice.
boost::asio::awaitable<void> start_media(platform::runtime::Runtime& runtime, std::string media_cache,
                                         MediaSlot media) {
  auto& lg = platform::log::get(kLogTarget);
  auto init = [cache = std::move(media_cache)] { return shared_lib::gst::init_media_framework(cache); };
  auto starting = runtime.run_blocking(std::move(init));
  auto started = co_await std::move(starting);
  if (!started) {
    lg.error("Media set-up stopped: {}", started.error().to_string());
    co_return;
  }
  lg.info("Media framework started");

  // Until the desktop shell exists, UI events go to in-process listeners only; until the
  // application state loads the stored keys, each run has keys of its own.
  auto app = std::make_shared<shared_lib::studio::InProcessEventSink>();
  auto keys = quorvinta::records::derive_client_keys(quorvinta::records::make_client_id_private_key(),
                                                     quorvinta::records::make_client_session_id_salt());
  auto creating = shared_lib::media_stream::MediaStreamManager::create(std::move(app), std::move(keys),
                                                                     media_options());
  auto created = co_await std::move(creating);
  if (!created) {
    lg.error("Media stream manager failed to start: {}", created.error().to_string());
    co_return;
  }
  media->emplace(std::move(*created));
  lg.info("Media stream manager started");
}

}  // namespace

int main() {
  // Environment changes are not thread-safe: make them before any thread starts.
  std::string media_cache = shared_lib::gst::prepare_registry_environment();
  platform::log::init();
  auto& lg = platform::log::get(kLogTarget);

  platform::runtime::Runtime runtime;
  runtime.start();

  std::promise<int> stop_signal;
  boost::asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    stop_signal.set_value(ec ? 0 : signal);
  });

  auto media = std::make_shared<std::optional<shared_lib::media_stream::MediaStreamManager>>();
  runtime.spawn(start_media(runtime, std::move(media_cache), media));

  lg.info("Quorvinta is running (studio engines and windows are not built yet)");
  int signal = stop_signal.get_future().get();
  lg.info("Received {}, exiting", signal == SIGINT ? "SIGINT" : "SIGTERM");
  signals.cancel();
  runtime.stop();
  // The workers are joined: the media layer is this thread's to release.
  media->reset();
  // Pipelines let go on worker threads are released on GStreamer's threads, and jobs run there
  // still answer their tasks: both log, so they end before the logger and the runtime do.
  if (!shared_lib::gst::wait_for_background_work(std::chrono::seconds(5))) {
    lg.warn("Exiting with {} pieces of GStreamer work outstanding",
            shared_lib::gst::outstanding_background_work());
  }
  lg.info("Exiting app");
  spdlog::shutdown();
  return 0;
}
