// The application-loop tickable that polls an owner's pipeline buses into the media layer's
// bus handler (the table and polling are shared_lib/gst's) and, for the media-stream manager,
// acts on the broadcast's file updates, scene changes and node activations.
//
// Each owner (media-stream manager, audio engine, recorder) keeps a `MonitoredPipelines` table
// named `monitored_pipelines` in its loop state, which its loop guards with an asynchronous
// reader-writer lock, and registers one PipelineMonitor in that loop: post_tick drains the
// buses, on_tick_stop empties the table.
//
// Thread-safety: every operation runs on the owning loop's task; the table is guarded by the
// owner's loop-state lock (read for the pass, write for removals, stop and add). A file
// playback controller's visibility update blocks on the player's state changes: it runs on
// GStreamer's call-async thread with the loop state unlocked.
//
// Asio tasks start lazily: a hook's task first runs after the call that made it returned. So
// each hook is a plain function handing its state, by value, to a static coroutine; no task
// reads the monitor itself, which the loop may drop first.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/rw_lock.hpp"
#include "shared_lib/application_loop/tickable.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/call_async.hpp"
#include "shared_lib/gst/demuxer.hpp"
#include "shared_lib/gst/pipeline/monitor.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"

namespace shared_lib::media_stream {

using gst::pipeline::MonitoredPipelines;

// The media-stream manager's loop state offers, besides `monitored_pipelines`, the source ids
// using the tracks of a stream and the file playback controller of a source.
template <class State>
concept MediaStreamLoopState = requires(State& state, const State& const_state,
                                        const MediaStreamKey& key,
                                        const std::string& source_id) {
  { track_source_ids(const_state, key) } -> std::convertible_to<std::set<std::string>>;
  { playback_controller_for(state, source_id) } -> std::convertible_to<std::shared_ptr<gst::demuxer::FileDemuxer>>;
};

enum class MonitorKind { MediaStream, AudioEngine, Recorder };

// The UI's playback state of a controller state.
events::internal_events::PlaybackState playback_state(gst::demuxer::DemuxerState state);

template <class State>
class PipelineMonitor final : public application_loop::Tickable<State> {
 public:
  using StateLock = platform::runtime::RwLock<State>;
  using StateHandle = application_loop::StateHandle<State>;
  using Hook = typename application_loop::Tickable<State>::Hook;
  using Emitter = events::internal_events::MediaStreamEmitter;
  using Events = events::internal_events::Subscription;

  // "MediaStreamPipelineMonitor", "AudioEnginePipelineMonitor" or "RecorderPipelineMonitor".
  PipelineMonitor(std::string name, MonitorKind kind, std::shared_ptr<const Emitter> emitter)
      : core_(std::make_shared<Core>(std::move(name), kind, std::move(emitter))) {}

  // The caller holds the owner's loop-state write lock.
  static Result<void> add(State& state, const gst::pipeline::GstreamerPipeline& pipeline,
                          std::string_view source_id) {
    return gst::pipeline::add_to_table(state.monitored_pipelines, pipeline, source_id);
  }

  Hook poll_buses(StateHandle state) const { return poll_buses_task(core_, std::move(state)); }
  Hook stop(StateHandle state) const { return stop_task(std::move(state)); }
  // Audio-engine instance: discards the events broadcast since the last tick.
  Hook drain_events() const { return drain_events_task(core_); }
  // Media-stream instance: file playback updates to the web views, and scene changes to the
  // file playback controllers.
  Hook handle_media_events(StateHandle state) const
    requires MediaStreamLoopState<State>
  {
    return handle_media_events_task(core_, std::move(state));
  }

  // The loop's hooks.
  Hook tick(application_loop::Duration, StateHandle) override {
    if (core_->kind == MonitorKind::AudioEngine) return drain_events();
    return done();
  }
  Hook post_tick(application_loop::Duration, StateHandle state) override {
    return post_tick_task(core_, std::move(state));
  }
  Hook on_tick_stop(StateHandle state) override { return stop(std::move(state)); }
  Hook on_teardown(StateHandle state) override { return stop(std::move(state)); }
  std::string id() const override { return core_->name; }

 private:
  // What the hooks' tasks use, shared with them.
  struct Core {
    Core(std::string name_in, MonitorKind kind_in, std::shared_ptr<const Emitter> emitter_in)
        : name(std::move(name_in)), kind(kind_in), emitter(std::move(emitter_in)) {
      if (kind != MonitorKind::Recorder) {
        events = std::make_unique<platform::runtime::RwLock<Events>>(emitter->subscribe());
      }
    }
    const std::string name;
    const MonitorKind kind;
    const std::shared_ptr<const Emitter> emitter;
    std::unique_ptr<platform::runtime::RwLock<Events>> events;
  };
  using CorePtr = std::shared_ptr<Core>;

  static Hook done() { co_return Result<void>{}; }

  static Hook poll_buses_task(CorePtr core, StateHandle state) {
    std::vector<std::string> gone;
    {
      auto poll_guard = co_await state->read();
      const Emitter& emitter = *core->emitter;
      gone = gst::pipeline::poll_table(
          poll_guard->monitored_pipelines,
          [&emitter](const gst::pipeline::WeakGstreamerPipeline& pipeline,
                     const std::set<std::string>& source_ids, GstMessage* message) {
            events::internal_events::handle_pipeline_message(emitter, pipeline, source_ids,
                                                             message);
          });
    }
    if (!gone.empty()) {
      auto removal_guard = co_await state->write();
      gst::pipeline::remove_from_table(removal_guard->monitored_pipelines, gone);
    }
    co_return Result<void>{};
  }

  static Hook stop_task(StateHandle state) {
    auto guard = co_await state->write();
    gst::pipeline::clear_table(guard->monitored_pipelines);
    co_return Result<void>{};
  }

  static Hook drain_events_task(CorePtr core) {
    if (!core->events) co_return Result<void>{};
    auto guard = co_await core->events->write();
    while (guard->try_receive()) {
    }
    co_return Result<void>{};
  }

  static Hook post_tick_task(CorePtr core, StateHandle state) {
    auto polled = co_await poll_buses_task(core, state);
    if constexpr (MediaStreamLoopState<State>) {
      if (core->kind == MonitorKind::MediaStream) {
        co_return co_await handle_media_events_task(core, state);
      }
    }
    co_return polled;
  }

  // Every name below is unique in the coroutine (g++ 12 mixes up same-named locals of sibling
  // scopes that live across a suspension).
  static Hook handle_media_events_task(CorePtr core, StateHandle state)
    requires MediaStreamLoopState<State>
  {
    namespace ie = events::internal_events;
    auto guard = co_await core->events->write();
    for (;;) {
      auto received = guard->try_receive();
      if (!received) co_return Result<void>{};
      auto& event = *received;
      if (auto* update = std::get_if<ie::InternalFileUpdateEvent>(&event)) {
        std::set<std::string> ids;
        {
          auto read = co_await state->read();
          ids = track_source_ids(*read, update->media_stream_key);
        }
        if (!ids.empty()) {
          ie::emit_app_media_stream_event(
              core->emitter->app(),
              ie::FileSourcePlaybackUpdateEvent{std::move(ids), update->position_ms,
                                                playback_state(update->state)});
        }
      } else if (auto* scene = std::get_if<ie::SceneChangedEvent>(&event)) {
        for (const auto& shown : scene->activated) {
          if (!shown.node.active) continue;
          auto shown_result = co_await update_visibility(state, shown.node, shown.source, false);
          if (!shown_result) co_return shown_result;
        }
        for (const auto& hidden : scene->deactivated) {
          auto hidden_result = co_await update_visibility(state, hidden.node, hidden.source, true);
          if (!hidden_result) co_return hidden_result;
        }
      } else if (auto* activation = std::get_if<ie::NodeActivationEvent>(&event)) {
        auto activation_result =
            co_await update_visibility(state, activation->node, activation->source, false);
        if (!activation_result) co_return activation_result;
      }
    }
  }

  // Looks the controller up under the loop state's write lock and lets it go before the
  // update, whose state changes run on GStreamer's call-async thread. Only file sources have
  // a controller.
  static Hook update_visibility(StateHandle state, studio::graph::Node node,
                                studio::source::Source source, bool removed)
    requires MediaStreamLoopState<State>
  {
    const auto* file = source.get_if<studio::source::FileSource>();
    if (!file) co_return Result<void>{};
    std::shared_ptr<gst::demuxer::FileDemuxer> controller;
    {
      auto lookup_guard = co_await state->write();
      controller = playback_controller_for(*lookup_guard, file->id);
    }
    if (!controller) co_return Result<void>{};
    gst::ElementRef player_pipeline = gst::ElementRef::share(controller->pipeline().pipeline());
    auto update = [controller, settings = gst::demuxer::FileSourceSettings{file->restart_when_shown},
                   visibility = gst::demuxer::NodeVisibility{node.id, node.active},
                   removed](GstElement*) {
      return controller->update_node_visibility(settings, visibility, removed);
    };
    controller.reset();  // the job holds it
    auto task = gst::call_async(std::move(player_pipeline), std::move(update));
    auto updated = co_await std::move(task);
    if (!updated) {
      co_return errors::ApplicationError::generic(
          errors::ErrorCode::Disconnected, "File playback controller update was dropped",
          file->id);
    }
    co_return std::move(*updated);
  }

  CorePtr core_;
};

}  // namespace shared_lib::media_stream
