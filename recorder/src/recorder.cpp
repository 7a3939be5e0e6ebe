/*
 * Takes one recording pipeline through Stopped, Live and Ended and adds or removes its outputs
 * while it runs. The state sits behind a read-write lock shared with an application loop, whose
 * ticks watch the pipeline and clear out failed outputs. Outputs are taken out under the write
 * lock and finished after it is released, so a slow stream does not hold up readers. The status
 * has a lock of its own inside the state, taken after the state's lock. Ending is final: changed
 * settings need recreate, which builds a second pipeline and moves over to it.
 */
#include "recorder/recorder.hpp"

#include <cstdlib>

#include "platform/log/log.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/media_stream/pipeline_monitor.hpp"

namespace recorder {

namespace al = shared_lib::application_loop;
using shared_lib::errors::ApplicationError;
using shared_lib::errors::ErrorCode;

namespace {

spdlog::logger& recorder_log() { return platform::log::get("recorder::recorder"); }
spdlog::logger& state_log() { return platform::log::get("recorder::recorder::recorder_state"); }

std::string_view status_text(RecorderStatus status) {
  switch (status) {
    case RecorderStatus::Live: return "Live";
    case RecorderStatus::Stopped: return "Stopped";
    case RecorderStatus::Ended: return "Ended";
  }
  // Reached only by a value outside the enumerators.
  return "Stopped";
}

// Removes, on the loop's tick, the outputs whose bins reported an error.
class OutputReaper final : public al::Tickable<RecorderState> {
 public:
  Hook post_tick(al::Duration, al::StateHandle<RecorderState> state) override {
    return reap(std::move(state));
  }
  std::string id() const override { return "RecorderOutputReaper"; }

 private:
  static Hook reap(al::StateHandle<RecorderState> state) {
    {
      // Most ticks find nothing, so the list is looked at under the read lock and the write lock
      // is left alone. Both this guard and the list's mutex are released at the end of the block.
      auto peek = co_await state->read();
      std::lock_guard lock(peek->failed_outputs->mutex);
      if (peek->failed_outputs->ids.empty()) co_return Result<void>{};
    }
    // Declared outside the block so that the outputs outlive the write lock and can be torn down
    // without it.
    std::vector<std::unique_ptr<OutputBin>> failed;
    {
      auto guard = co_await state->write();
      // Reads the list afresh, so ids added since the look above are taken along, and a list
      // emptied meanwhile does no harm.
      auto taking = take_failed_outputs(*guard);
      failed = co_await std::move(taking);
    }
    // Outside the lock: a stuck output must not hold up the state's readers.
    auto tearing = tear_down_outputs(std::move(failed));
    co_await std::move(tearing);
    co_return Result<void>{};
  }
};

bool debug_stream_wanted() {
  // Only the exact value "1" turns it on; an unset variable, "true" or "01" does not.
  const char* value = std::getenv("QUORVINTA_DEBUG_STREAM");
  return value && std::string_view(value) == "1";
}

}  // namespace

Recorder::Recorder(RecorderContext context, std::string id, StateHandle state)
    : context_(std::move(context)), id_(std::move(id)), state_(std::move(state)) {}

Recorder::~Recorder() = default;

boost::asio::awaitable<Result<std::shared_ptr<Recorder>>> Recorder::create(
    RecorderContext context, AudioSettings audio, VideoSettings video,
    std::optional<RecorderState> prebuilt) {
  const bool fresh = !prebuilt;
  if (!prebuilt) {
    auto built = build_pipeline(audio, video);
    if (!built) co_return std::move(built).error();
    prebuilt.emplace(std::move(*built));
  }
  // Copied before the state is moved into its lock on the next line.
  std::string id = prebuilt->id;
  auto state = std::make_shared<platform::runtime::RwLock<RecorderState>>(std::move(*prebuilt));
  // A prebuilt state comes from recreate, which has already given it its outputs. A debug stream
  // that fails is logged and does not keep the recorder from being created.
  if (fresh && debug_stream_wanted()) {
    auto guard = co_await state->write();
    auto adding = recorder::add_output(*guard, output_kind::Debug{}, "debug");
    if (auto added = co_await std::move(adding); !added) {
      shared_lib::errors::log_error(recorder_log(), spdlog::level::warn, "no debug stream",
                                    "Debug stream not available", added.error());
    }
  }
  std::shared_ptr<Recorder> recorder(new Recorder(context, id, state));
  // The loop ticks once a second, so a failed output can stay in the state for about that long
  // before OutputReaper takes it out.
  recorder->loop_ = std::make_unique<al::ApplicationLoop<RecorderState>>(
      id, std::chrono::seconds(1), state);
  auto starting = recorder->loop_->start(false);
  (void)co_await std::move(starting);
  auto monitor = std::make_shared<shared_lib::media_stream::PipelineMonitor<RecorderState>>(
      "RecorderPipelineMonitor", shared_lib::media_stream::MonitorKind::Recorder, context.emitter);
  auto registering = recorder->loop_->register_tickable(monitor);
  co_await std::move(registering);
  auto reaping = recorder->loop_->register_tickable(std::make_shared<OutputReaper>());
  co_await std::move(reaping);
  recorder_log().info("Recorder is ready: {}", id);
  co_return recorder;
}

boost::asio::awaitable<Result<void>> Recorder::start() {
  {
    // A read lock is enough, because only the status changes and it has its own write lock. That
    // one is held across the state change, so two starts at once cannot both set the pipeline
    // playing.
    auto guard = co_await state_->read();
    auto status = co_await guard->status->write();
    if (*status == RecorderStatus::Live) {
      // Starting twice is no error: the call goes on and returns success.
      state_log().warn("Recorder already recording");
    } else if (*status == RecorderStatus::Ended) {
      co_return ApplicationError::recorder(ErrorCode::Error, "Recorder already ended", id_);
    } else {
      // The status follows only when the pipeline accepts the change, so a failed start leaves the
      // recorder Stopped and able to try again.
      if (auto played = guard->pipeline.set_state(GST_STATE_PLAYING); !played) {
        co_return std::move(played).error();
      }
      *status = RecorderStatus::Live;
      state_log().debug("Recorder {} transitioned to {}", id_, status_text(*status));
    }
  }
  recorder_log().info("Started recorder: {}", id_);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<std::vector<RecorderOutput>>> Recorder::stop(bool end) {
  recorder_log().info("Stopping recorder: {}", id_);
  std::vector<RecorderOutput> listed;
  std::vector<TakenOutput> ending;
  {
    // The state is locked before the status, as in start. Keep that order, since taking them the
    // other way round could deadlock.
    auto guard = co_await state_->write();
    auto status = co_await guard->status->write();
    if (*status == RecorderStatus::Ended) {
      state_log().warn("Recorder {} already ended", id_);
      co_return listed;
    }
    // A recorder that is not live has no stream to end, so it stays Stopped even when end is set.
    // On this path the outputs remain in the state and are only listed.
    if (*status == RecorderStatus::Stopped || !end) {
      *status = RecorderStatus::Stopped;
      listed = guard->current_outputs();
    } else {
      // Reached only when Live with end set. The outputs leave the state here, and the waiting
      // comes after the locks are released.
      auto taking = take_recording(*guard);
      ending = co_await std::move(taking);
      *status = RecorderStatus::Ended;
    }
    state_log().debug("Recorder {} transitioned to {}", id_, status_text(*status));
  }
  // Outside the locks: the state's readers are served while the outputs finish.
  if (!ending.empty()) {
    auto finishing = finish_outputs(std::move(ending));
    listed = co_await std::move(finishing);
  }
  recorder_log().info("Stopped recorder: {}", id_);
  co_return listed;
}

boost::asio::awaitable<Result<std::vector<RecorderOutput>>> Recorder::destroy() {
  auto stopping = stop(true);
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return stopped;
  // The loop is stopped after the outputs have finished, so it keeps ticking through their wait.
  if (loop_) {
    auto ending = loop_->stop();
    co_await std::move(ending);
  }
  recorder_log().info("Destroyed recorder: {}", id_);
  co_return stopped;
}

boost::asio::awaitable<Result<Recreated>> Recorder::recreate(std::optional<AudioSettings> audio,
                                                             std::optional<VideoSettings> video,
                                                             bool keep_outputs) {
  RecorderStatus old_status = RecorderStatus::Stopped;
  {
    auto peek = co_await state_->read();
    auto reading = peek->current_status();
    old_status = co_await std::move(reading);
    // A setting that was not given is taken over from the current recorder. The locks end with
    // this block, before the pipeline is built.
    if (!audio) audio = peek->audio_settings;
    if (!video) video = peek->video_settings;
  }
  // Checked and built while this recorder still runs: a refusal changes nothing.
  auto built = build_pipeline(*audio, *video);
  if (!built) co_return std::move(built).error();

  auto destroying = destroy();
  auto destroyed = co_await std::move(destroying);
  if (!destroyed) co_return std::move(destroyed).error();
  Recreated result;
  // Only a live recorder completes its outputs in destroy. The list from a stopped one names
  // outputs that are still in its state.
  if (old_status == RecorderStatus::Live) result.completed_outputs = std::move(*destroyed);

  if (keep_outputs) {
    auto old_guard = co_await state_->write();
    // Copied, because the removals below change the map it is made from. Ending a live recorder
    // has already emptied that map, so what is carried over comes from a stopped one.
    const auto carried = old_guard->current_outputs();
    // Finished before they are added again: an RTMP server takes one publisher per key, and a
    // file gets its index before a new file is started beside it.
    for (const auto& output : carried) {
      // The result is dropped on purpose: an output that cannot be removed does not stop the
      // others from being carried over.
      auto removing = recorder::remove_output(*old_guard, output.id);
      (void)co_await std::move(removing);
    }
    for (const auto& again : carried) {
      // The new state is not shared with anyone yet, so it needs no lock. If the old file
      // "take.mp4" exists, the new one is named "take (1).mp4" instead of being refused.
      auto adding = recorder::add_output(*built, again.output, again.id, ExistingFile::NextFreeName);
      auto added = co_await std::move(adding);
      if (!added) co_return std::move(added).error();
    }
  }
  auto creating = create(context_, *audio, *video, std::move(*built));
  auto created = co_await std::move(creating);
  if (!created) co_return std::move(created).error();
  if (old_status == RecorderStatus::Live) {
    auto starting = (*created)->start();
    if (auto started = co_await std::move(starting); !started) {
      // The new recorder already has a running loop, so it is destroyed properly before the error
      // is returned.
      auto discarding = (*created)->destroy();
      (void)co_await std::move(discarding);
      co_return std::move(started).error();
    }
  }
  result.recorder = std::move(*created);
  co_return result;
}

boost::asio::awaitable<SerializedRecorderState> Recorder::serialized_state() {
  auto guard = co_await state_->read();
  // The status is read through its own lock while the state's read lock is held, so the outputs
  // and settings below belong to the same moment.
  auto reading = guard->current_status();
  SerializedRecorderState serialized;
  serialized.status = co_await std::move(reading);
  serialized.outputs = guard->current_outputs();
  serialized.audio_settings = guard->audio_settings;
  serialized.video_settings = guard->video_settings;
  co_return serialized;
}

boost::asio::awaitable<Result<RecorderOutput>> Recorder::add_output(OutputKind kind,
                                                                    std::string id) {
  // The write lock is held until the output is linked or has failed, so a second add with the same
  // id waits and then finds it in the map.
  auto guard = co_await state_->write();
  auto adding = recorder::add_output(*guard, std::move(kind), std::move(id));
  co_return co_await std::move(adding);
}

boost::asio::awaitable<Result<RecorderOutput>> Recorder::remove_output(std::string id) {
  // Filled under the lock and used after it. The optional lets it be declared out here before
  // there is a result to put in it.
  std::optional<Result<TakenOutput>> taken;
  {
    auto guard = co_await state_->write();
    auto taking = take_output(*guard, id);
    taken.emplace(co_await std::move(taking));
  }
  if (!*taken) co_return std::move(*taken).error();
  // Outside the lock: an output that does not finish (a stalled stream) keeps its wait to
  // itself.
  auto finishing = finish_output(std::move(**taken));
  co_return co_await std::move(finishing);
}

}  // namespace recorder
