/*
 * Turns requests from other tasks into changes of the four mixes, one at a time. send_message puts
 * a body and a one-shot reply slot on the queue and marks the WorkSignal; the loop's step,
 * handle_messages, takes the messages off, passes each to handle and answers through its slot.
 * Between ticks IdleWait blocks on the same signal. create needs the mixes built and activated
 * before the state is wrapped in its lock and the loop starts; destroy goes the other way, ending
 * the loop before it closes the queue and stops the pipelines.
 */
#include "audio_engine/audio_engine.hpp"

#include "platform/log/log.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/gst/call_async.hpp"
#include "shared_lib/gst/utils.hpp"
#include "shared_lib/media_stream/pipeline_monitor.hpp"

namespace audio_engine {

namespace gst = shared_lib::gst;
namespace al = shared_lib::application_loop;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

namespace {

spdlog::logger& logger() { return platform::log::get("audio_engine::audio_engine"); }

// Each handling to its end; the result goes into the reply slot.
boost::asio::awaitable<Result<void>> handle(AudioEngineState& state, AudioMessageBody body) {
  // The body is a by-value parameter, so it lives in the coroutine frame and these pointers stay
  // valid while a handling is suspended.
  if (auto* add = std::get_if<message::AddMonitoredSource>(&body)) {
    auto adding = add_monitored_source_message(state, std::move(add->source_id));
    co_return co_await std::move(adding);
  }
  if (auto* removal = std::get_if<message::RemoveMonitoredSource>(&body)) {
    co_return remove_monitored_source_message(state, removal->source_id);
  }
  if (auto* diff = std::get_if<message::ApplyStudioDiff>(&body)) {
    auto applying = apply_studio_diff(state, std::move(*diff));
    co_return co_await std::move(applying);
  }
  // track_answered yields no result, so the reply is success even when the input could not join;
  // that failure is only logged.
  if (auto* answered = std::get_if<message::TrackAnswered>(&body)) {
    auto joining = track_answered(state, std::move(*answered));
    co_await std::move(joining);
    co_return Result<void>{};
  }
  if (auto* publication = std::get_if<message::PublicationAnswered>(&body)) {
    // Calling an empty std::function would throw, so without a registered publisher the answer is
    // dropped and its channel reference goes with the message.
    if (state.media_events.publish_audio_track) {
      state.media_events.publish_audio_track(publication->key, publication->stream_id, publication->channel);
    }
    co_return Result<void>{};
  }
  // Reached by elimination: SyncNodeRefs is the one alternative not tested above. A new message
  // type without its own branch would also land here and merely recompute the node references.
  auto collecting = collect_node_refs(state);
  co_await std::move(collecting);
  co_return Result<void>{};
}

// The loop's last hook: waits for a queued message, at most kIdleWait (see the header).
class IdleWait final : public al::Tickable<AudioEngineState> {
 public:
  explicit IdleWait(std::shared_ptr<WorkSignal> work) : work_(std::move(work)) {}
  Hook post_tick(al::Duration, StateHandle) override { return wait(work_); }
  std::string id() const override { return "AudioEngineIdleWait"; }

 private:
  // A plain task over the signal: it holds nothing of the tickable.
  static Hook wait(std::shared_ptr<WorkSignal> work) {
    // The outcome is ignored because the next tick drains the queue either way. A message sent and
    // handled within the same tick still leaves its mark, so this wait then returns at once and
    // one extra tick finds the queue empty.
    work->wait_for(kIdleWait);
    co_return Result<void>{};
  }
  std::shared_ptr<WorkSignal> work_;
};

}  // namespace

AudioEngine::AudioEngine(platform::runtime::MpscSender<AudioMessage> sender, StateHandle state,
                         std::shared_ptr<WorkSignal> work)
    : sender_(std::move(sender)), state_(std::move(state)), work_(std::move(work)) {}

AudioEngine::~AudioEngine() = default;

boost::asio::awaitable<Result<std::shared_ptr<AudioEngine>>> AudioEngine::create(
    MediaEvents media_events, StudioHandle studio, EmitterPtr emitter) {
  auto [sender, receiver] = platform::runtime::unbounded_channel<AudioMessage>();
  std::map<AudioMixerId, std::unique_ptr<AudioMixer>> mixers;
  gst::pipeline::MonitoredPipelines monitored;
  for (AudioMixerId id : kMixerIds) {
    auto built = AudioMixer::create(id);
    if (!built) co_return std::move(built).error();
    auto bus = gst::utils::get_bus((*built)->pipeline);
    if (!bus) co_return std::move(bus).error();
    const std::string name((*built)->name());
    // emplace keeps an existing entry, so the name is erased first to let the new pipeline's
    // monitor take its place.
    monitored.erase(name);
    monitored.emplace(name, gst::pipeline::MonitoredPipeline::create((*built)->pipeline, std::move(*bus)));
    auto activating = (*built)->activate();
    if (auto active = co_await std::move(activating); !active) co_return std::move(active).error();
    mixers[id] = std::move(*built);
  }
  auto work = std::make_shared<WorkSignal>();
  // The joins' answers come back through the engine's own queue.
  auto announce = [queue = sender, work](AudioMessageBody body) {
    // The captured sender is const inside this lambda, so a copy does the sending. The state
    // thereby holds a sender to its own queue, which is why destroy closes the queue from the
    // receiver's end.
    auto copy = queue;
    if (auto refused = copy.send(AudioMessage{std::move(body), ReplySlot{}}); !refused) work->notify();
  };
  auto state = std::make_shared<platform::runtime::RwLock<AudioEngineState>>(AudioEngineState{
      .media_events = std::move(media_events),
      .studio = std::move(studio),
      .mixers = std::move(mixers),
      .monitored_pipelines = std::move(monitored),
      .receiver = std::move(receiver),
      .announce = std::move(announce),
  });
  // The constructor is private, so make_shared cannot reach it. The state is copied here because
  // the loop below shares it, while work is moved and must be read through engine->work_ from now
  // on.
  std::shared_ptr<AudioEngine> engine(new AudioEngine(std::move(sender), state, std::move(work)));
  engine->loop_ = std::make_unique<al::ApplicationLoop<AudioEngineState>>(
      "audio-engine", kLoopPeriod, state,
      [](AudioEngineState& locked) { return AudioEngine::handle_messages(locked); },
      al::LoopOptions{.pacing_thread = true});
  auto starting = engine->loop_->start(false);
  (void)co_await std::move(starting);
  auto monitor = std::make_shared<shared_lib::media_stream::PipelineMonitor<AudioEngineState>>(
      "AudioEnginePipelineMonitor", shared_lib::media_stream::MonitorKind::AudioEngine,
      std::move(emitter));
  auto registering = engine->loop_->register_tickable(monitor);
  co_await std::move(registering);
  // Registered after the pipeline monitor because the wait is meant to be the last hook of a tick.
  auto registering_wait = engine->loop_->register_tickable(std::make_shared<IdleWait>(engine->work_));
  co_await std::move(registering_wait);
  logger().info("Audio engine started");
  co_return engine;
}

ReplyReceiver AudioEngine::send_message(AudioMessageBody body) const {
  auto [slot, reply] = platform::runtime::oneshot<Result<void>>();
  auto copy = sender_;
  // A refused send hands the message back with its slot, so the error reaches the same receiver
  // the caller gets.
  if (auto refused = copy.send(AudioMessage{std::move(body), std::move(slot)})) {
    refused->reply.send(
        ApplicationError::audio(ErrorCode::Error, "Failed to send audio message, channel closed"));
  } else {
    // Marked only after the message is queued. The other way round, a tick could take the mark,
    // find nothing, and leave the message waiting for up to 250 ms.
    work_->notify();
  }
  return std::move(reply);
}

ReplyReceiver AudioEngine::send_studio_diff(SourceList changed, SourceList removed,
                                            MonitoredSet monitored) const {
  return send_message(
      message::ApplyStudioDiff{std::move(changed), std::move(removed), std::move(monitored)});
}

boost::asio::awaitable<void> AudioEngine::handle_messages(AudioEngineState& state) {
  for (;;) {
    // Runs until the queue is empty, so messages announced during a handling are taken in the same
    // pass. A failed handling goes to its own reply and does not stop the ones behind it.
    auto next = state.receiver.try_receive();
    if (!next) co_return;
    AudioMessage taken = std::move(*next);
    auto handling = handle(state, std::move(taken.body));
    auto result = co_await std::move(handling);
    // A sender that no longer waits leaves nothing to answer.
    (void)taken.reply.send(std::move(result));
  }
}

boost::asio::awaitable<void> AudioEngine::destroy() {
  if (loop_) {
    work_->notify();  // a tick waiting for work ends now, not at its bound
    auto stopping = loop_->stop();
    co_await std::move(stopping);
  }
  std::optional<ApplicationError> failure;
  std::vector<gst::pipeline::GstreamerPipeline> pipelines;
  {
    auto guard = co_await state_->write();
    // Copies the pipeline handles so that the slow state changes below can be awaited after the
    // lock is released. They follow the map's key order, not that of kMixerIds.
    for (const auto& [id, mix] : guard->mixers) pipelines.push_back(mix->pipeline);
    // Nothing drains the queue any more: later senders are answered at once.
    guard->receiver = platform::runtime::MpscReceiver<AudioMessage>(nullptr);
  }
  // The mixes stop on GStreamer's call-async thread, outside the engine's lock.
  for (auto& mix_pipeline : pipelines) {
    auto stopping_mix = gst::change_state(mix_pipeline, GST_STATE_NULL);
    auto mix_stopped = co_await std::move(stopping_mix);
    if (!mix_stopped) {
      failure.emplace(std::move(mix_stopped).error());
      break;
    }
  }
  if (failure) {
    shared_lib::errors::log_error(logger(), spdlog::level::err, "failed teardown", "Error destroying audio engine",
                                  *failure);
  } else {
    logger().info("Audio engine destroyed");
  }
}

}  // namespace audio_engine
