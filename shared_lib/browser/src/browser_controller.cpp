/*
 * Shows one web page as a video texture and, when asked, a sound source. `create` posts the making
 * to the engine's task queue, where `make` builds the receiving pipelines and the controller, and
 * `launch` opens the page at its host. The host answers through `Listener`, which starts the
 * receivers and completes the wait in `create`. Pixels and sound then come by shared memory
 * through `shmsrc` and `appsink` to the two sample callbacks. The open page's number, guarded by
 * the listener's mutex, ties it together: a host callback with another number is ignored.
 */
#include "shared_lib/browser/browser_controller.hpp"

#include <gst/app/gstappsink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <mutex>

#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "platform/runtime/oneshot.hpp"
#include "shared_lib/browser/engine.hpp"
#include "shared_lib/browser/protocol.hpp"
#include "shared_lib/browser/receiver_gate.hpp"
#include "shared_lib/errors/events.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/gst/call_async.hpp"

namespace shared_lib::browser {

namespace asio = boost::asio;
using errors::ApplicationError;
using errors::ErrorCode;
using gst::ElementRef;
using gst::pipeline::GstreamerPipeline;

namespace {

spdlog::logger& logger() { return platform::log::get(kControllerLogTarget); }

// Bounds only the wait for the page's first answer; the making of the controller before it has the
// caller's own deadline.
constexpr auto kOpenTimeout = std::chrono::seconds(10);
// The receiver's shmsrc is named so that its own failures, which are the page host's, can be
// told apart and reported once as the controller's.
constexpr const char* kReceiverName = ReceiverGate::kReceiverName;

// What `create` returns both for a refused page and for one that never answered; the cause is told
// apart only in the log.
ApplicationError not_received() {
  return ApplicationError::generic(ErrorCode::Error, "Failed to receive BrowserController");
}

// Runs `job` on GStreamer's call-async threads, awaited on `executor`.
template <class Job>
asio::awaitable<void> run_job(ElementRef element, Job job) {
  // The job's answer is dropped, so whoever posted it is not told whether the state change worked.
  auto calling = gst::call_async(std::move(element), std::move(job));
  (void)co_await std::move(calling);
}

template <class Job>
void post_job(const asio::any_io_executor& executor, ElementRef element, Job job) {
  // Returns without waiting. Two jobs posted one after the other may run in either order, so a job
  // must not rely on an earlier one being done.
  asio::co_spawn(executor, run_job(std::move(element), std::move(job)), asio::detached);
}

// The receivers go to Null first: the page host's shared-memory sink must not lose its reader
// while it is being stopped. Then the page closes.
asio::awaitable<void> release_page(std::shared_ptr<ReceiverGate> gate, std::vector<ElementRef> receivers,
                                   std::shared_ptr<HelperHost> host, std::optional<std::uint32_t> number) {
  // One after the other, each awaited, so that all the receivers have been through the gate before
  // the page closes. The gate is shared: the first release already bars restarts of the other
  // pipeline.
  for (auto& receiver : receivers) {
    auto job = [gate](GstElement* e) {
      gate->release(e);
      return true;
    };
    auto releasing = gst::call_async(std::move(receiver), std::move(job));
    (void)co_await std::move(releasing);
  }
  // Empty when no page was open, or it was refused, lost for good or closed before; then only the
  // receivers had to be released.
  if (number) host->close_page(*number);
}

// Told apart by the name of the message's source. The error that `Listener::on_lost` posts has the
// pipeline itself as its source, so it passes and the owner hears of the loss once, from there.
GstBusSyncReply drop_receiver_errors(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && GST_MESSAGE_SRC(message) != nullptr &&
      g_str_equal(GST_OBJECT_NAME(GST_MESSAGE_SRC(message)), kReceiverName)) {
    return GST_BUS_DROP;
  }
  return GST_BUS_PASS;
}

// Called on the pipeline's streaming thread for each new sample. `data` is the heap-held shared
// pointer from `make`, which keeps the texture alive as long as the appsink has its callbacks.
GstFlowReturn on_video_sample(GstAppSink* sink, gpointer data) {
  auto* texture = static_cast<std::shared_ptr<gst::video::bridge::ExternalTextureSource>*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  // No sample means the sink was stopped or reached its end. That is no failure of the flow, so it
  // is answered with OK.
  if (sample == nullptr) return GST_FLOW_OK;
  // A sample that gives no frame is skipped and the texture keeps what was published before.
  if (auto frame = gpu_interop::frame_from_sample(sample)) (*texture)->publish(std::move(frame));
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// Like the video callback, but the samples are copied out, because the mapped bytes are valid only
// until the unmap.
GstFlowReturn on_audio_sample(GstAppSink* sink, gpointer data) {
  auto* audio = static_cast<gst::audio::bridge::AppSrcAudioSource*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_OK;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    std::vector<std::uint8_t> samples(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    auto pushed = audio->push_samples(std::move(samples));
    // A failed push costs this one buffer: the flow still returns OK, since an error would end the
    // receiver's stream.
    if (!pushed)
      errors::log_error(logger(), spdlog::level::debug, "failed audio sample",
                        "Could not send cef audio sample to audio bridge", pushed.error());
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// `shmsrc [! gdpdepay] ! appsink` under `name`, left in Null.
Result<GstreamerPipeline> receiving_pipeline(const std::string& name, bool depay, GstAppSinkCallbacks* callbacks,
                                             gpointer data, GDestroyNotify destroy) {
  // `data` is destroyed exactly once on every way out. Until the appsink has its callbacks, a
  // failing path here must call `destroy` itself; afterwards the appsink does it, so the link
  // failure below must not.
  auto made = GstreamerPipeline::create({.name = name});
  if (!made) {
    destroy(data);
    return std::move(made).error();
  }
  GstElement* src = gst_element_factory_make("shmsrc", kReceiverName);
  GstElement* pay = depay ? gst_element_factory_make("gdpdepay", nullptr) : nullptr;
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (src == nullptr || sink == nullptr || (depay && pay == nullptr)) {
    for (GstElement* e : {src, pay, sink}) {
      // Elements fresh from the factory carry a floating reference; it is sunk first so that the
      // unref frees the element.
      if (e != nullptr) gst_object_unref(gst_object_ref_sink(e));
    }
    destroy(data);
    return ApplicationError::generic(ErrorCode::Error, "Failed to create element", name);
  }
  // A live source gives data only in Playing. Buffers are stamped with their arrival time, which
  // the bare audio stream needs because it brings no timestamps.
  g_object_set(src, "is-live", TRUE, "do-timestamp", TRUE, nullptr);
  // Samples are handed on as they arrive, not held back for the clock. With two already queued, a
  // third pushes out the oldest, so a slow reader loses old data and never blocks the source.
  g_object_set(sink, "sync", FALSE, "max-buffers", 2u, "drop", TRUE, nullptr);
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), callbacks, data, destroy);
  GstElement* pipeline = made->pipeline();
  bool linked = false;
  // Video comes in GDP framing, which carries the caps along with the data. Audio is bare samples
  // whose format both sides know from the protocol's constants.
  if (depay) {
    gst_bin_add_many(GST_BIN(pipeline), src, pay, sink, nullptr);
    linked = gst_element_link_many(src, pay, sink, nullptr);
  } else {
    gst_bin_add_many(GST_BIN(pipeline), src, sink, nullptr);
    linked = gst_element_link(src, sink);
  }
  if (!linked) return ApplicationError::generic(ErrorCode::Error, "Failed to link elements", name);
  GstBus* bus = gst_element_get_bus(pipeline);
  // Set while the pipeline is still in Null, so that no error of the receiver can get onto the bus
  // before the filter is there.
  gst_bus_set_sync_handler(bus, drop_receiver_errors, nullptr, nullptr);
  gst_object_unref(bus);
  return made;
}

}  // namespace

std::string debug_text(const BrowserSettings& s) {
  // The URL is redacted before it goes into the text, so log lines should take settings from here
  // and not print `url` themselves.
  return fmt::format("BrowserSettings {{ url: {}, width: {}, height: {}, framerate: {}, enable_audio: {} }}",
                     platform::log::peer_text(platform::log::redact_url(s.url)), s.width, s.height, s.framerate,
                     s.enable_audio);
}

// The controller's part that the page host calls back, on the host's strand.
struct BrowserController::Listener final : PageListener {
  // This field and those down to `executor` are filled by the controller's constructor, before the
  // host gets the listener, and do not change afterwards; they are read without the mutex.
  std::string id;
  ElementRef video;
  ElementRef audio;  // null without sound
  std::string runtime_dir;
  // The host's strand: the receivers' state changes are awaited there, done on GStreamer's
  // call-async threads.
  asio::any_io_executor executor;
  // One gate for both pipelines. The posted jobs hold it themselves, so it outlives the listener
  // when a job runs late.
  std::shared_ptr<ReceiverGate> gate = std::make_shared<ReceiverGate>();

  // Guards `page`, `page_audio` and `first`, which the host's callbacks share with the
  // controller's callers.
  std::mutex mutex;
  // The host's number for the page now open; empty when there is none, and then every callback is
  // ignored.
  std::optional<std::uint32_t> page;
  // Whether the open page was asked for sound. It is kept from the launch because the settings may
  // have changed by the time the page opens.
  bool page_audio = false;
  // Where `create` waits for the page's first outcome. It is taken out by whoever answers first,
  // so it is used at most once.
  std::optional<platform::runtime::OneshotSender<Result<void>>> first;

  // Restarts the receivers of the open page off the strand: a state change may wait.
  void restart(std::uint32_t number, bool with_audio) {
    // The job captures the gate and the path by value and needs nothing of the listener when it
    // runs. Page 5 gives a path ending in "/p5.video", and "/p5.audio" for sound.
    post_job(executor, video, [gate = gate, path = protocol::video_socket(runtime_dir, number)](GstElement* e) {
      return gate->restart(e, path);
    });
    if (!audio) return;
    if (with_audio) {
      post_job(executor, audio, [gate = gate, path = protocol::audio_socket(runtime_dir, number)](GstElement* e) {
        return gate->restart(e, path);
      });
    } else {
      // The controller has an audio receiver but this page has no sound, as after `enable_audio`
      // was switched off. The receiver is stopped, or it would stay on the former page's socket.
      post_job(executor, audio, [gate = gate](GstElement* e) {
        gate->stop(e);
        return true;
      });
    }
  }

  // Comes for the first opening and again when a lost page has been reopened under the same
  // number. The second time `first` is empty and only the receivers are restarted.
  void on_opened(std::uint32_t number) override {
    std::unique_lock lock(mutex);
    if (page != number) return;
    const bool with_audio = page_audio;
    auto answer = std::move(first);
    // An optional that was moved from still counts as holding a value. Without the reset, a
    // reopening would send through the spent sender.
    first.reset();
    lock.unlock();
    // Only posted: when the answer goes out, the receivers may not be playing yet.
    restart(number, with_audio);
    if (answer) answer->send(Result<void>{});
  }

  void on_failed(std::uint32_t number, const std::string& message) override {
    std::unique_lock lock(mutex);
    if (page != number) return;
    // With the number gone, `launch` may open a page again and the destructor has none to close.
    page.reset();
    auto answer = std::move(first);
    first.reset();
    lock.unlock();
    platform::log::limited().log(logger(), spdlog::level::err, "refused page",
                                 "BrowserController {}: the page was refused: {}", platform::log::peer_text(id, 64),
                                 platform::log::peer_text(message));
    if (answer) answer->send(ApplicationError::generic(ErrorCode::Error, message, id));
  }

  void on_lost(std::uint32_t number, bool reopening) override {
    {
      std::lock_guard lock(mutex);
      if (page != number) return;
      // A page that is being reopened keeps its number, so that the next `on_opened` matches and
      // restarts the receivers. `first` stays too: if the page had not opened yet, the reopening
      // can still answer it.
      if (!reopening) page.reset();
    }
    platform::log::limited().log(logger(), spdlog::level::err, "lost page",
                                 "BrowserController {}: the page host lost the page", platform::log::peer_text(id, 64));
    for (const ElementRef* pipeline : {&video, &audio}) {
      if (!*pipeline) continue;
      // Posted on each pipeline's bus, so that whoever watches the video or the audio learns of
      // the loss. The message takes a copy of the error, which is why it is freed here.
      GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "The page host was lost");
      gst_element_post_message(pipeline->get(),
                               gst_message_new_error(GST_OBJECT(pipeline->get()), error, id.c_str()));
      g_error_free(error);
    }
  }
};

BrowserController::BrowserController(std::string id, BrowserSettings settings, std::shared_ptr<HelperHost> host,
                                     std::shared_ptr<gst::video::bridge::ExternalTextureSource> texture,
                                     std::optional<gst::audio::bridge::AppSrcAudioSource> audio,
                                     GstreamerPipeline video_pipeline, std::optional<GstreamerPipeline> audio_pipeline)
    : id_(std::move(id)),
      host_(std::move(host)),
      settings_(std::move(settings)),
      texture_(std::move(texture)),
      audio_(std::move(audio)),
      video_pipeline_(std::move(video_pipeline)),
      audio_pipeline_(std::move(audio_pipeline)),
      listener_(std::make_shared<Listener>()) {
  // Filled from the members, as the parameters have been moved from by now, and before `launch`
  // hands the listener to the host.
  listener_->id = id_;
  listener_->video = ElementRef::share(video_pipeline_.pipeline());
  if (audio_pipeline_) listener_->audio = ElementRef::share(audio_pipeline_->pipeline());
  listener_->runtime_dir = host_->runtime_dir();
  listener_->executor = host_->executor();
}

BrowserController::~BrowserController() {
  std::optional<std::uint32_t> number;
  {
    std::lock_guard lock(listener_->mutex);
    // From here a late callback for the page finds no number and does nothing. The page itself is
    // closed only after the receivers are released.
    number = std::exchange(listener_->page, std::nullopt);
  }
  // References of their own, because the release runs after this object is gone.
  std::vector<ElementRef> receivers;
  receivers.push_back(ElementRef::share(video_pipeline_.pipeline()));
  if (audio_pipeline_) receivers.push_back(ElementRef::share(audio_pipeline_->pipeline()));
  // Without waiting here: this may run on a runtime worker.
  asio::co_spawn(host_->executor(), release_page(listener_->gate, std::move(receivers), host_, number),
                 asio::detached);
  logger().debug("BrowserController {} Dropped", id_);
}

Result<std::shared_ptr<BrowserController>> BrowserController::make(std::string id, BrowserSettings settings,
                                                                    std::shared_ptr<const Emitter> emitter,
                                                                    PageReach reach, const std::string& client) {
  // Needed for public-only pages too: it shows that the engine is up, and its assets directory
  // serves the URL check, which comes before a page host is made for nothing.
  auto host = engine::helper_host();
  if (!host) return ApplicationError::generic(ErrorCode::Error, "CEF is not initialized");
  // Both hosts take pages from the same assets.
  if (!protocol::is_allowed_url(settings.url, host->assets_dir())) {
    return ApplicationError::generic(ErrorCode::Error, "URL not allowed", id);
  }
  if (reach == PageReach::PublicOnly) {
    auto own = engine::public_page_host(client);
    if (!own) return std::move(own).error();
    host = std::move(*own);
  }
  // A page host made for this page alone goes at once when no controller takes it.
  struct MadeForThePage {
    // Covers the early returns below: each of them stops the page's own host. For a page on the
    // shared host the pointer is null, and that host keeps running.
    ~MadeForThePage() {
      if (host) host->stop();
    }
    std::shared_ptr<HelperHost> host;
  } made_for_the_page{reach == PageReach::PublicOnly ? host : nullptr};
  media_types::VideoSettings video;
  video.mimetype = media_types::VideoCodec::Raw;
  // The texture is declared in the size and rate the helper renders, not as asked: a width of 5000
  // becomes 4096, 0 becomes 1, and 30 frames per second become 60.
  video.width = protocol::clamp_page_axis(settings.width);
  video.height = protocol::clamp_page_axis(settings.height);
  video.framerate = protocol::render_rate(settings.framerate);
  video.format = media_types::PixelFormat::Bgra;
  auto texture = std::make_shared<gst::video::bridge::ExternalTextureSource>(
      id, media_stream::events::internal_events::source_resized_events(std::move(emitter)), video);

  std::optional<gst::audio::bridge::AppSrcAudioSource> audio;
  std::optional<GstreamerPipeline> audio_pipeline;
  if (settings.enable_audio) {
    media_types::AudioSettings format;
    format.mimetype = media_types::AudioCodec::Raw;
    // Must agree with what the page host sends, as the stream itself does not tell its format.
    format.sample_rate = protocol::kAudioRate;
    format.channels = protocol::kAudioChannels;
    format.bitrate = 128000;
    format.layout = media_types::AudioLayout::Interleaved;
    format.format = media_types::SampleFormat::F32LE;
    auto bridge = gst::audio::bridge::create_appsrc_source(id, format);
    if (!bridge) return std::move(bridge).error();
    audio = std::move(*bridge);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = on_audio_sample;
    auto receiver = receiving_pipeline("browser::" + id + "::audio", false, &callbacks,
                                       new gst::audio::bridge::AppSrcAudioSource(*audio),
                                       [](gpointer d) { delete static_cast<gst::audio::bridge::AppSrcAudioSource*>(d); });
    if (!receiver) return std::move(receiver).error();
    audio_pipeline = std::move(*receiver);
  }
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_video_sample;
  auto video_receiver = receiving_pipeline(
      "browser::" + id + "::video", true, &callbacks, new std::shared_ptr<gst::video::bridge::ExternalTextureSource>(texture),
      [](gpointer d) { delete static_cast<std::shared_ptr<gst::video::bridge::ExternalTextureSource>*>(d); });
  if (!video_receiver) return std::move(video_receiver).error();
  auto controller = std::shared_ptr<BrowserController>(
      new BrowserController(std::move(id), std::move(settings), std::move(host), std::move(texture), std::move(audio),
                            std::move(*video_receiver), std::move(audio_pipeline)));
  // The controller has the host now; emptying the guard keeps its destructor from stopping it.
  made_for_the_page.host.reset();
  return controller;
}

Result<void> BrowserController::launch() {
  std::optional<platform::runtime::OneshotSender<Result<void>>> answer;
  {
    // Held across `open_page` until the number is stored. An answer arriving on the host's strand
    // meanwhile waits for the lock; otherwise it would find no number and be ignored. `open_page`
    // must therefore not call the listener from within the call.
    std::lock_guard lock(listener_->mutex);
    if (listener_->page) {
      logger().warn("BrowserController {}: Browser already launched, not launching again.", id_);
      return Result<void>{};
    }
    // Takes the settings lock inside the listener's. No code may take them the other way round,
    // which is why `update_settings` lets go of the settings before it closes and launches.
    const BrowserSettings s = settings();
    // Sound needs both the setting and an audio source, and the source is made only in `make`: a
    // controller made without sound opens its pages silent.
    PageSettings page_settings{s.url, s.width, s.height, s.framerate, s.enable_audio && audio_.has_value()};
    auto page = host_->open_page(page_settings, listener_);
    if (!page) return std::move(page).error();
    listener_->page = *page;
    listener_->page_audio = page_settings.audio;
    // A page whose host waits for room opens when room frees: nothing more to wait for now.
    if (listener_->first && host_->public_only() && engine::waits_for_room(*host_)) {
      // Taken here so that `create` does not run into its time limit while the page queues. When
      // the page opens later, `on_opened` finds no sender and just starts the receivers.
      answer = std::move(listener_->first);
      listener_->first.reset();
    }
  }
  if (answer) answer->send(Result<void>{});
  return Result<void>{};
}

asio::awaitable<Result<std::shared_ptr<BrowserController>>> BrowserController::create(
    std::string id, BrowserSettings settings, std::shared_ptr<const Emitter> emitter, PageReach reach,
    std::string client, errors::events::EngineDeadline made_within) {
  {
    auto locking = engine::ENGINE_INITIALIZED().lock();
    auto guard = co_await std::move(locking);
    // The engine's lock covers only this check. It is let go before the waits below, so other
    // users of the engine are not held up by a slow page.
    if (!*guard) co_return ApplicationError::generic(ErrorCode::Error, "CEF is not initialized");
  }
  platform::log::limited().log(logger(), spdlog::level::info, "page created", "Creating BrowserController {}: {}{}",
                               platform::log::peer_text(id, 64), debug_text(settings),
                               reach == PageReach::PublicOnly ? " (public addresses only)" : "");
  // Two answers are awaited in turn: first the finished controller, then whether its page opened.
  auto [sender, receiver] = platform::runtime::oneshot<Result<std::shared_ptr<BrowserController>>>();
  auto [opened_sender, opened_receiver] = platform::runtime::oneshot<Result<void>>();
  auto shared_sender = std::make_shared<decltype(sender)>(std::move(sender));
  auto shared_opened = std::make_shared<decltype(opened_sender)>(std::move(opened_sender));
  auto task = [id, settings, emitter, reach, client = std::move(client), shared_sender = std::move(shared_sender),
               shared_opened = std::move(shared_opened)]() mutable {
    // Run after its caller stopped waiting: nobody would hold the page.
    if (shared_sender->is_closed()) return;
    auto made = make(id, settings, emitter, reach, client);
    if (!made) {
      errors::log_error(logger(), spdlog::level::err, "page not created",
                        "Failed to create BrowserController " + platform::log::peer_text(id, 64), made.error());
      shared_sender->send(std::move(made).error());
      return;
    }
    auto controller = std::move(*made);
    {
      std::lock_guard lock(controller->listener_->mutex);
      // Must be in place before `launch`, which may answer it itself and after which the host may
      // call back at any moment.
      controller->listener_->first = std::move(*shared_opened);
    }
    auto launched = controller->launch();
    if (!launched) {
      errors::log_error(logger(), spdlog::level::err, "page not created",
                        "Failed to create BrowserController " + platform::log::peer_text(id, 64), launched.error());
      shared_sender->send(std::move(launched).error());
      return;
    }
    // Sent as soon as the page is asked for; whether it opens comes through the second channel.
    // The move leaves the waiting coroutine as the controller's holder.
    shared_sender->send(std::move(controller));
  };
  if (!engine::post(std::move(task))) {
    co_return ApplicationError::generic(ErrorCode::Error, "Failed to post CEF task");
  }
  // The UI thread may never run the task (its loop stopped or stalled): the controller is
  // awaited within the deadline, so the caller's queue is never held for good.
  auto receiving = errors::events::receive_within<std::shared_ptr<BrowserController>>(std::move(receiver),
                                                                                      std::move(made_within));
  auto received = co_await std::move(receiving);
  if (!received) co_return std::move(received).error();
  auto controller = std::move(*received);

  // The first answer of the page host, within the time limit. One wait on the reply with a
  // deadline: an answer that comes before the wait starts is taken at once.
  auto answering = opened_receiver.receive_for(kOpenTimeout);  // own bound: the page host's open limit
  auto answer = co_await std::move(answering);
  // The outer result fails when no answer came, the inner one when the page was refused. A refusal
  // has been logged by `on_failed`, so only the timeout is logged here.
  if (!answer || !*answer) {
    if (!answer && answer.error() == platform::runtime::RecvError::timeout) {
      logger().error("BrowserController {}: the page host did not answer", controller->id());
    }
    // Lets go of the controller, whose destructor releases the receivers and closes the page if it
    // has one.
    controller.reset();
    co_return not_received();
  }
  co_return controller;
}

BrowserSettings BrowserController::settings() const {
  // Gives a copy, so callers work on one consistent set of values without holding the lock.
  std::shared_lock lock(settings_mutex_);
  return settings_;
}

std::optional<std::uint32_t> BrowserController::page() const {
  std::lock_guard lock(listener_->mutex);
  return listener_->page;
}

void BrowserController::update_settings(BrowserSettings next) {
  const BrowserSettings current = settings();
  // Sound is fixed when a page is opened, so changing it takes a new page. That page opens with
  // all the new settings, and the steps for URL and size are not needed.
  if (next.enable_audio != current.enable_audio) {
    platform::log::limited().log(logger(), spdlog::level::info, "page recreated",
                                 "BrowserController {}: Recreating browser with new settings: {}",
                                 platform::log::peer_text(id_, 64), debug_text(next));
    {
      std::unique_lock lock(settings_mutex_);
      settings_ = next;
    }
    // Must come before `launch`, which does nothing while a page number is still stored.
    close_browser();
    auto launched = launch();
    if (!launched)
      errors::log_error(logger(), spdlog::level::err, "page not created",
                        "BrowserController " + platform::log::peer_text(id_, 64), launched.error());
    return;
  }
  const auto number = page();
  if (next.url != current.url) {
    {
      std::unique_lock lock(settings_mutex_);
      settings_.url = next.url;
    }
    if (!protocol::is_allowed_url(next.url, host_->assets_dir())) {
      platform::log::limited().log(logger(), spdlog::level::warn, "page URL refused",
                                   "BrowserController {}: URL refused: {}", platform::log::peer_text(id_, 64),
                                   platform::log::peer_text(platform::log::redact_url(next.url)));
    } else if (number) {
      host_->load(*number, next.url);
    }
  }
  if (next.width != current.width || next.height != current.height) {
    {
      std::unique_lock lock(settings_mutex_);
      settings_.width = next.width;
      settings_.height = next.height;
    }
    // With no page open the size is only stored, and the next launch uses it.
    if (number) host_->resize(*number, next.width, next.height);
  }
}

void BrowserController::execute_javascript(std::string script) {
  const auto number = page();
  // Without an open page the script is dropped, not kept for a later one.
  if (!number) return;
  host_->run_js(*number, std::move(script));
}

void BrowserController::close_browser() {
  std::optional<std::uint32_t> number;
  {
    std::lock_guard lock(listener_->mutex);
    // Taking the number out makes a second call harmless and silences late callbacks for the page.
    // The gate is not released, unlike in the destructor, so a following `launch` can start the
    // same receivers again.
    number = std::exchange(listener_->page, std::nullopt);
  }
  if (number) host_->close_page(*number);
}

}  // namespace shared_lib::browser
