// The media layer's process-wide event broadcast, the translation of pipeline bus messages into
// its events, and the media events for the user interface ("internal-media-stream-events", the
// per-source "audio_level::<id>" and "file-source-position-update::<id>").
//
// Thread-safety: MediaStreamEmitter is shared by reference and used from any thread; a
// subscription is drained by one task at a time. Events are plain values (GPU objects shared,
// error records copied). The emitting functions keep no state of their own.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/runtime/broadcast.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/demuxer.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/media_stream/track_key.hpp"
#include "shared_lib/media_types/device.hpp"
#include "shared_lib/media_types/texture_key.hpp"
#include "shared_lib/studio/graph.hpp"
#include "shared_lib/studio/studio_event.hpp"

namespace platform::gpu {
class Texture;
class Device;
class Queue;
}  // namespace platform::gpu

namespace shared_lib::media_stream::events::internal_events {

inline constexpr std::size_t kBroadcastCapacity = 1024;
inline constexpr std::string_view kAppEventName = "internal-media-stream-events";

// A copy of a GLib error: the events own plain values, never GError pointers.
struct ErrorRecord {
  std::string domain;
  int code = 0;
  std::string message;
  static ErrorRecord from(const GError* error);
  bool operator==(const ErrorRecord&) const = default;
};

using FileDemuxerState = gst::demuxer::DemuxerState;

struct VideoTextureUpdatedEvent {
  media_types::VideoTextureKey key;
};
struct CreateTextureStream {
  MediaTrackKey key;
  std::string stream_id;
  bool need_publishing = false;
  std::shared_ptr<platform::gpu::Texture> texture;
  std::shared_ptr<platform::gpu::Device> device;
  std::shared_ptr<platform::gpu::Queue> queue;
};
struct UpdateTextureStream {
  MediaTrackKey key;
  std::shared_ptr<platform::gpu::Texture> texture;
  std::shared_ptr<platform::gpu::Device> device;
};
struct RemoveTextureStream {
  MediaTrackKey key;
};
struct InternalFileUpdateEvent {
  MediaStreamKey media_stream_key;
  std::uint64_t position_ms = 0;
  FileDemuxerState state = FileDemuxerState::Stopped;
};
struct SceneChangedEvent {
  std::vector<studio::graph::SourceNode> deactivated;
  std::vector<studio::graph::SourceNode> activated;
};
struct NodeActivationEvent {
  studio::graph::Node node;
  studio::source::Source source;
};
struct PipelineErrorEvent {
  std::set<std::string> source_ids;
  gst::pipeline::WeakGstreamerPipeline pipeline;
  ErrorRecord error;
};
struct PipelineWarningEvent {
  std::set<std::string> source_ids;
  gst::pipeline::WeakGstreamerPipeline pipeline;
  ErrorRecord warning;
};

using InternalMediaStreamEvent =
    std::variant<VideoTextureUpdatedEvent, CreateTextureStream, UpdateTextureStream,
                 RemoveTextureStream, InternalFileUpdateEvent, SceneChangedEvent,
                 NodeActivationEvent, PipelineErrorEvent, PipelineWarningEvent>;

// The kind name, then the payload in parentheses: `PipelineError(PipelineErrorEvent { .. })`.
std::string render(const InternalMediaStreamEvent& event);
// `PipelineErrorEvent { source_ids: {"a"}, pipeline: "name", error: "message" }`.
std::string render(const PipelineErrorEvent& event);
std::string render(const PipelineWarningEvent& event);

using Subscription = platform::runtime::BroadcastReceiver<InternalMediaStreamEvent>;

// The sending side of the broadcast (one per process) and the sink of the UI events.
class MediaStreamEmitter {
 public:
  // `app` may be null: UI events are then dropped.
  explicit MediaStreamEmitter(std::shared_ptr<studio::EventSink> app);

  studio::EventSink* app() const { return app_.get(); }
  // Sees the events sent from now on.
  Subscription subscribe() const { return sender_.subscribe(); }
  std::size_t subscriber_count() const { return sender_.receiver_count(); }

 private:
  friend void send(const MediaStreamEmitter& emitter, InternalMediaStreamEvent event);
  std::shared_ptr<studio::EventSink> app_;
  mutable platform::runtime::BroadcastSender<InternalMediaStreamEvent> sender_;
};

// Hands the event to every subscriber; with none it is logged and dropped. Never waits.
void send(const MediaStreamEmitter& emitter, InternalMediaStreamEvent event);

// ---- UI events ----

enum class PlaybackState : std::uint8_t { Playing, Stopped, Paused };
enum class SourceError : std::uint8_t { DeviceRemovedError };

struct SourceTextureUpdate {
  media_types::VideoTextureKey id;
  std::string key;  // the source's fresh 24-character change key
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const SourceTextureUpdate&) const = default;
};
struct DeviceRemovedEvent {
  media_types::SerializableMediaDevice device;
  std::set<std::string> source_ids;
  std::optional<SourceError> error;  // none: the sources have their device again
  bool operator==(const DeviceRemovedEvent&) const = default;
};
struct FileSourcePlaybackUpdateEvent {
  std::set<std::string> source_ids;
  std::uint64_t position_ms = 0;
  PlaybackState state = PlaybackState::Stopped;
  bool operator==(const FileSourcePlaybackUpdateEvent&) const = default;
};
// One source's level: per channel, normalised to 0..1 from -60..0 dBFS.
struct AudioLevel {
  std::vector<double> rms;
  std::vector<double> peak;
  std::vector<double> decay;
  std::string source_id;
  bool operator==(const AudioLevel&) const = default;
};

using AppMediaStreamEvent = std::variant<SourceTextureUpdate, DeviceRemovedEvent,
                                         media_types::SerializableMediaDevice,
                                         FileSourcePlaybackUpdateEvent, AudioLevel>;

// (min(max(v, -60), 0) + 60) / 60; NaN counts as -60.
double normalise_level(double db);

// The compact JSON body of "internal-media-stream-events".
std::string app_event_text(const AppMediaStreamEvent& event);
// Reads a body back (1 MiB, depth 128, only whitespace after the value).
platform::json::Result<AppMediaStreamEvent> read_app_event(std::string_view text);

// Emits "internal-media-stream-events"; a failure is logged and the event dropped.
void emit_app_media_stream_event(studio::EventSink* app, const AppMediaStreamEvent& event);

// 24 characters drawn uniformly from ASCII letters and digits, seeded from the system's
// random source: the change key of a "sourceResized" event.
std::string random_change_key();
// The resize listener of a texture source (shared_lib/gst/video/bridge): each resized key
// becomes "sourceResized" on the emitter's UI sink, with a fresh change key and the new size.
// Without an emitter nothing is sent. Any thread; never waits.
std::function<void(const media_types::VideoTextureKey&, std::uint32_t, std::uint32_t)> source_resized_events(
    std::shared_ptr<const MediaStreamEmitter> emitter);
// Emits "file-source-position-update::<id>" {"positionMs":..} per source id; each failure is
// logged and the other ids still go.
void emit_position_update(const FileSourcePlaybackUpdateEvent& update, studio::EventSink* app);
// Emits "audio_level::<source id>" with the level's JSON body; an error when the name is not a
// valid event name or delivery failed.
Result<void> emit_source_audio_level(studio::EventSink* app, const AudioLevel& level);

// Turns one bus message into log lines and events: errors and warnings are broadcast, the
// pipeline's own state changes logged, level-element messages become per-source UI events.
// Every other message is ignored; nothing fails towards the caller.
void handle_pipeline_message(const MediaStreamEmitter& emitter,
                             const gst::pipeline::WeakGstreamerPipeline& pipeline,
                             const std::set<std::string>& source_ids, GstMessage* message);

namespace json_forms {
using namespace platform::json::describe;

constexpr auto json_description(platform::json::type_tag<PlaybackState>) {
  using E = PlaybackState;
  return enumeration<E>("PlaybackState", value(E::Playing, "playing"),
                        value(E::Stopped, "stopped"), value(E::Paused, "paused"));
}
constexpr auto json_description(platform::json::type_tag<SourceError>) {
  return enumeration<SourceError>("SourceError",
                                  value(SourceError::DeviceRemovedError, "deviceRemovedError"));
}
constexpr auto json_description(platform::json::type_tag<SourceTextureUpdate>) {
  using R = SourceTextureUpdate;
  return record<R>("SourceTextureUpdate", field("id", &R::id), field("key", &R::key),
                   field("width", &R::width), field("height", &R::height));
}
constexpr auto json_description(platform::json::type_tag<DeviceRemovedEvent>) {
  using R = DeviceRemovedEvent;
  return record<R>("DeviceRemovedEvent", field("device", &R::device),
                   field("sourceIds", &R::source_ids), field("error", &R::error).write_null());
}
constexpr auto json_description(platform::json::type_tag<FileSourcePlaybackUpdateEvent>) {
  using R = FileSourcePlaybackUpdateEvent;
  return record<R>("FileSourcePlaybackUpdateEvent", field("sourceIds", &R::source_ids),
                   field("positionMs", &R::position_ms), field("state", &R::state));
}
constexpr auto json_description(platform::json::type_tag<AudioLevel>) {
  using R = AudioLevel;
  return record<R>("AudioLevel", field("rms", &R::rms), field("peak", &R::peak),
                   field("decay", &R::decay), field("sourceId", &R::source_id));
}
constexpr auto json_description(platform::json::type_tag<AppMediaStreamEvent>) {
  return externally_tagged<AppMediaStreamEvent>(
      "AppMediaStreamEvent", newtype("sourceResized"), newtype("deviceRemoved"),
      newtype("deviceAdded"), newtype("fileSourcePlaybackUpdate"), newtype("audioLevel"));
}
}  // namespace json_forms
using json_forms::json_description;

}  // namespace shared_lib::media_stream::events::internal_events
