// The media events that the pipeline foundation sends and reads, and the bus message handler.
// These are the least the foundation needs of the media-stream events module (track and stream
// keys, the internal event broadcast, the events for the web views); they move there when that
// module is built.
// Thread-safety: MediaStreamEmitter may be shared and used from any thread.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/broadcast.hpp"
#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"

namespace shared_lib::gst::events {

enum class MediaTrackKind : std::uint8_t { Audio, Video, AudioVideo, Image, None };
enum class MediaStreamSourceType : std::uint8_t {
  Devices, Application, Browser, Screen, InboundWebrtc, File, Internal
};
std::string_view name(MediaTrackKind v);
std::string_view name(MediaStreamSourceType v);

// Names one track.
struct MediaTrackKey {
  MediaTrackKind kind = MediaTrackKind::None;
  MediaStreamSourceType source_type = MediaStreamSourceType::Internal;
  std::string id;

  // The parts joined by "::": the name of the track's bridge channel.
  std::string to_channel_name() const;
  bool operator==(const MediaTrackKey&) const = default;
  auto operator<=>(const MediaTrackKey&) const = default;
};

struct MediaStreamKey {
  std::optional<MediaTrackKey> audio_track;
  std::optional<MediaTrackKey> video_track;

  // "MediaStream::" + audio track key + "--" + video track key.
  std::string to_text() const;
  bool operator==(const MediaStreamKey&) const = default;
};

enum class DemuxerState : std::uint8_t { Stopped = 0, Paused = 1, Playing = 2 };
std::string_view name(DemuxerState v);

struct InternalFileUpdateEvent {
  MediaStreamKey media_stream_key;
  std::uint64_t position_ms = 0;
  DemuxerState state = DemuxerState::Stopped;
};
struct PipelineErrorEvent {
  std::set<std::string> source_ids;
  std::string pipeline;
  std::string error;
};
struct PipelineWarningEvent {
  std::set<std::string> source_ids;
  std::string pipeline;
  std::string warning;
};
// One value per channel, in dB.
struct AudioLevels {
  std::vector<double> rms;
  std::vector<double> peak;
  std::vector<double> decay;
};
struct AudioLevelEvent {
  std::string source_id;
  AudioLevels levels;
};
// A node showing a source, as the file playback controllers read it.
struct ShownSource {
  std::string node_id;
  bool node_active = true;
  std::string source_id;
  // Only a file source has a playback controller; `restart_when_shown` is its setting.
  bool file_source = false;
  bool restart_when_shown = false;
};
struct SceneChangedEvent {
  std::vector<ShownSource> deactivated;
  std::vector<ShownSource> activated;
};
struct NodeActivationEvent {
  ShownSource shown;
};
using InternalMediaStreamEvent =
    std::variant<InternalFileUpdateEvent, PipelineErrorEvent, PipelineWarningEvent,
                 AudioLevelEvent, SceneChangedEvent, NodeActivationEvent>;

// What the web views receive on "internal-media-stream-events".
struct FileSourcePlaybackUpdate {
  std::set<std::string> source_ids;
  std::uint64_t position_ms = 0;
  DemuxerState state = DemuxerState::Stopped;
};
// The per-source audio level for the web views.
struct SourceAudioLevel {
  std::string source_id;
  AudioLevels levels;
};
using AppMediaStreamEvent = std::variant<FileSourcePlaybackUpdate, SourceAudioLevel>;

// Stands in for the shell's application handle: delivers one event to the web views.
using AppEventSink = std::function<Result<void>(const AppMediaStreamEvent&)>;

// Sends the event to the web views; a failure is logged.
void emit_app_media_stream_event(const AppEventSink& app, const AppMediaStreamEvent& event);

class MediaStreamEmitter {
 public:
  explicit MediaStreamEmitter(AppEventSink app, std::size_t capacity = 256);

  const AppEventSink& app() const { return app_; }
  platform::runtime::BroadcastReceiver<InternalMediaStreamEvent> subscribe() const {
    return sender_.subscribe();
  }
  // Delivers to every subscriber; with none the event is dropped and logged. Never blocks.
  void send(InternalMediaStreamEvent event) const;

  // Turns one bus message into log lines and events: errors and warnings are broadcast,
  // state changes of pipelines are logged, "level" messages become audio-level events for
  // each source id. Every other message is ignored.
  void handle_pipeline_message(const pipeline::WeakGstreamerPipeline& pipeline,
                               const std::set<std::string>& source_ids,
                               GstMessage* message) const;

 private:
  AppEventSink app_;
  mutable platform::runtime::BroadcastSender<InternalMediaStreamEvent> sender_;
};

}  // namespace shared_lib::gst::events
