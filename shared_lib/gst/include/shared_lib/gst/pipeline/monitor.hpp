// Polls the buses of an owner's pipelines from the owner's application loop (no bus watches)
// and hands every message to the media layer's bus message handler.
//
// Each owner (media-stream manager, audio engine, recorder) keeps a `MonitoredPipelines`
// table named `monitored_pipelines` in its loop state, which its loop guards with an
// asynchronous reader-writer lock, and registers one PipelineMonitor in that loop: post_tick
// drains the buses, on_tick_stop empties the table.
//
// Thread-safety: every operation runs on the owning loop's task; the table is guarded by the
// owner's loop-state lock (read for the pass, write for removals, stop and add).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/runtime/rw_lock.hpp"
#include "shared_lib/application_loop/tickable.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/demuxer.hpp"
#include "shared_lib/gst/events.hpp"
#include "shared_lib/gst/gobject_ptr.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"

namespace shared_lib::gst::pipeline {

// One watched pipeline. Switches the pipeline's first level element to posting messages
// while it lives, and back off when released (if the pipeline still exists).
class MonitoredPipeline {
 public:
  // Spelled `new` in the design: takes the pipeline's bus reference.
  static MonitoredPipeline create(const GstreamerPipeline& pipeline, BusRef bus);
  MonitoredPipeline(MonitoredPipeline&& other) noexcept;
  MonitoredPipeline& operator=(MonitoredPipeline&&) = delete;
  MonitoredPipeline(const MonitoredPipeline&) = delete;
  ~MonitoredPipeline();

  WeakGstreamerPipeline pipeline;
  std::string name;
  BusRef bus;
  std::set<std::string> source_ids;

 private:
  MonitoredPipeline(WeakGstreamerPipeline weak, std::string name, BusRef bus);
  bool live_ = true;  // false once moved from
};

using MonitoredPipelines = std::unordered_map<std::string, MonitoredPipeline>;

// The first element named "level..." among the pipeline's children and their children.
ElementRef find_level_element(GstElement* pipeline);

// Registers `pipeline` for `source_id`. A live entry of the same pipeline gains the source id;
// an entry whose pipeline is gone, or is another pipeline under the same name (a pipeline
// rebuilt under its old name), is replaced by a new one that keeps the earlier source ids.
Result<void> add_to_table(MonitoredPipelines& table, const GstreamerPipeline& pipeline,
                          std::string_view source_id);
// Drains every live entry's bus into the handler; returns the names of entries whose
// pipeline is gone.
std::vector<std::string> poll_table(const MonitoredPipelines& table,
                                    const events::MediaStreamEmitter& emitter);
void remove_from_table(MonitoredPipelines& table, const std::vector<std::string>& names);
// Releases every entry and logs "Stopped pipeline monitor".
void clear_table(MonitoredPipelines& table);

// The media-stream manager's loop state offers, besides `monitored_pipelines`, the source ids
// using the tracks of a stream and the file playback controller of a source.
template <class State>
concept MediaStreamLoopState = requires(State& state, const State& const_state,
                                        const events::MediaStreamKey& key,
                                        const studio::Source& source) {
  { track_source_ids(const_state, key) } -> std::convertible_to<std::set<std::string>>;
  { playback_controller_for(state, source) } -> std::convertible_to<std::shared_ptr<demuxer::FileDemuxer>>;
};

enum class MonitorKind { MediaStream, AudioEngine, Recorder };

template <class State>
class PipelineMonitor final : public application_loop::Tickable<State> {
 public:
  using StateLock = platform::runtime::RwLock<State>;
  using StateHandle = application_loop::StateHandle<State>;
  using Hook = typename application_loop::Tickable<State>::Hook;
  using Events = platform::runtime::BroadcastReceiver<events::InternalMediaStreamEvent>;

  // "MediaStreamPipelineMonitor", "AudioEnginePipelineMonitor" or "RecorderPipelineMonitor".
  PipelineMonitor(std::string name, MonitorKind kind,
                  std::shared_ptr<const events::MediaStreamEmitter> emitter)
      : name_(std::move(name)), kind_(kind), emitter_(std::move(emitter)) {
    if (kind_ != MonitorKind::Recorder) {
      events_ = std::make_unique<platform::runtime::RwLock<Events>>(emitter_->subscribe());
    }
  }

  // The caller holds the owner's loop-state write lock.
  static Result<void> add(State& state, const GstreamerPipeline& pipeline,
                          std::string_view source_id) {
    return add_to_table(state.monitored_pipelines, pipeline, source_id);
  }

  boost::asio::awaitable<Result<void>> poll_buses(StateLock& state) {
    std::vector<std::string> gone;
    {
      auto guard = co_await state.read();
      gone = poll_table(guard->monitored_pipelines, *emitter_);
    }
    if (!gone.empty()) {
      auto guard = co_await state.write();
      remove_from_table(guard->monitored_pipelines, gone);
    }
    co_return Result<void>{};
  }

  boost::asio::awaitable<Result<void>> stop(StateLock& state) {
    auto guard = co_await state.write();
    clear_table(guard->monitored_pipelines);
    co_return Result<void>{};
  }

  // Audio-engine instance: discards the events broadcast since the last tick.
  boost::asio::awaitable<Result<void>> drain_events() {
    if (!events_) co_return Result<void>{};
    auto guard = co_await events_->write();
    while (guard->try_receive()) {
    }
    co_return Result<void>{};
  }

  // Media-stream instance: file playback updates to the web views, and scene changes to the
  // file playback controllers.
  boost::asio::awaitable<Result<void>> handle_media_events(StateLock& state)
    requires MediaStreamLoopState<State>
  {
    auto guard = co_await events_->write();
    for (;;) {
      auto received = guard->try_receive();
      if (!received) co_return Result<void>{};
      auto& event = *received;
      if (auto* update = std::get_if<events::InternalFileUpdateEvent>(&event)) {
        std::set<std::string> ids;
        {
          auto read = co_await state.read();
          ids = track_source_ids(*read, update->media_stream_key);
        }
        if (!ids.empty()) {
          events::emit_app_media_stream_event(
              emitter_->app(),
              events::FileSourcePlaybackUpdate{std::move(ids), update->position_ms, update->state});
        }
      } else if (auto* scene = std::get_if<events::SceneChangedEvent>(&event)) {
        for (const auto& [node, source] : scene->activated) {
          if (!node.active) continue;
          if (auto r = co_await update_visibility(state, node, source, false); !r) co_return r;
        }
        for (const auto& [node, source] : scene->deactivated) {
          if (auto r = co_await update_visibility(state, node, source, true); !r) co_return r;
        }
      } else if (auto* activation = std::get_if<events::NodeActivationEvent>(&event)) {
        auto r = co_await update_visibility(state, activation->node, activation->source, false);
        if (!r) co_return r;
      }
    }
  }

  // The loop's hooks.
  Hook tick(application_loop::Duration, StateHandle) override {
    if (kind_ == MonitorKind::AudioEngine) co_return co_await drain_events();
    co_return Result<void>{};
  }
  Hook post_tick(application_loop::Duration, StateHandle state) override {
    auto polled = co_await poll_buses(*state);
    if constexpr (MediaStreamLoopState<State>) {
      if (kind_ == MonitorKind::MediaStream) co_return co_await handle_media_events(*state);
    }
    co_return polled;
  }
  Hook on_tick_stop(StateHandle state) override { co_return co_await stop(*state); }
  Hook on_teardown(StateHandle state) override { co_return co_await stop(*state); }
  std::string id() const override { return name_; }

 private:
  boost::asio::awaitable<Result<void>> update_visibility(StateLock& state,
                                                         const studio::Node& node,
                                                         const studio::Source& source,
                                                         bool removed)
    requires MediaStreamLoopState<State>
  {
    const auto* file = source.get_if<studio::FileSource>();
    if (!file) co_return Result<void>{};
    auto guard = co_await state.write();
    if (auto controller = playback_controller_for(*guard, source)) {
      co_return controller->update_node_visibility(
          demuxer::FileSourceSettings{file->restart_when_shown},
          demuxer::NodeVisibility{node.id, node.active}, removed);
    }
    co_return Result<void>{};
  }

  std::string name_;
  MonitorKind kind_;
  std::shared_ptr<const events::MediaStreamEmitter> emitter_;
  std::unique_ptr<platform::runtime::RwLock<Events>> events_;
};

}  // namespace shared_lib::gst::pipeline
