// The manager's state operations: look-ups, settings updates and teardown, the studio
// synchronisation and the per-tick command step.
#include <glib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <unordered_set>

#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/media_stream/manager/operations.hpp"
#include "shared_lib/media_stream/manager/video_texture.hpp"
#include "shared_lib/media_stream/pipeline_monitor.hpp"
#include "shared_lib/media_stream/video_settings.hpp"
#include "shared_lib/studio/overlay_state.hpp"
#include "shared_lib/utils/debug_described.hpp"

namespace shared_lib::media_stream::state {

using errors::ApplicationError;
using errors::ErrorCode;
using studio::source::Source;
namespace src = studio::source;
namespace ie = events::internal_events;
namespace mse = events::media_state_events;

namespace {

spdlog::logger& logger() { return platform::log::get(kLogTarget); }

// A track key leads to the stream that holds the track, which can be one opened for another
// source. With its audio key in stream S1 and its video key in stream S2, a source's two tracks
// come from different streams. The pointer goes into the stream map and lasts as long as its
// entry.
const MediaStream* stream_by_track(const MediaStreamManagerState& state,
                                   const std::unordered_map<MediaTrackKey, TrackEntry>& table,
                                   const std::optional<MediaTrackKey>& key) {
  if (!key) return nullptr;
  auto entry = table.find(*key);
  if (entry == table.end()) return nullptr;
  auto stream = state.stream_map.streams.find(entry->second.stream);
  return stream == state.stream_map.streams.end() ? nullptr : &stream->second;
}

}  // namespace

std::optional<MediaStreamKey> stream_key_of(const MediaStreamManagerState& state,
                                            const Source& source) {
  // No media, no capture here and no usable key all come out as nullopt: callers cannot tell them
  // apart and treat the source as having no stream.
  if (!has_media_stream(source)) return std::nullopt;
  // A source this client does not capture for has no stream here, even where its keys are those
  // of a track opened for a source of this client's own (the same device).
  if (!builder::captures_here(state, source)) return std::nullopt;
  auto key = media_stream_key(source, is_remote_source(source, state.local_client_id()));
  if (!key) return std::nullopt;
  return std::move(*key);
}

const MediaStream* media_stream_of_source(const MediaStreamManagerState& state, const Source& source) {
  auto key = stream_key_of(state, source);
  if (!key) return nullptr;
  // The whole key must match. A source with audio A and video V can have no stream here although
  // audio_track_of_source finds A in a stream kept under another key.
  auto found = state.stream_map.streams.find(*key);
  return found == state.stream_map.streams.end() ? nullptr : &found->second;
}

const AudioTrack* audio_track_of_source(const MediaStreamManagerState& state, const Source& source) {
  auto key = stream_key_of(state, source);
  if (!key) return nullptr;
  // The track is sought through the track table and not through the source's own stream, so a
  // shared device is found whichever source opened it.
  const MediaStream* stream = stream_by_track(state, state.stream_map.audio_tracks, key->audio_track);
  return stream && stream->audio_track ? &*stream->audio_track : nullptr;
}

const VideoTrack* video_track_of_source(const MediaStreamManagerState& state, const Source& source) {
  auto key = stream_key_of(state, source);
  if (!key) return nullptr;
  const MediaStream* stream = stream_by_track(state, state.stream_map.video_tracks, key->video_track);
  return stream && stream->video_track ? &*stream->video_track : nullptr;
}

Result<void> add_media_stream(MediaStreamManagerState& state, MediaStream stream, const Source& source) {
  // The pipelines are gathered first because the stream is moved into the map below. A stream can
  // have up to three: playback, audio bridge and video.
  std::vector<gst::pipeline::GstreamerPipeline> pipelines;
  if (stream.playback_controller) pipelines.push_back(stream.playback_controller->pipeline());
  if (stream.audio_track && stream.audio_track->bridge) {
    pipelines.push_back(stream.audio_track->bridge->pipeline());
  }
  if (stream.video_track && stream.video_track->source) {
    if (auto pipeline = stream.video_track->source->pipeline()) pipelines.push_back(*pipeline);
  }
  auto inserted = stream_map::insert_media_stream(state.stream_map, std::move(stream), source.id());
  if (!inserted) return inserted;
  for (const auto& pipeline : pipelines) {
    // Each pipeline is monitored under the source's id, and not before the map has accepted the
    // stream.
    auto added = PipelineMonitor<MediaStreamManagerState>::add(state, pipeline, source.id());
    if (!added) return added;
  }
  return {};
}

media_types::SerializableMediaDevice device_description(const Source& source) {
  if (const auto* devices = source.get_if<src::DevicesSource>()) {
    media_types::SerializableMediaDevice out = media_types::from_devices_source(*devices);
    // A devices source with both a microphone and a camera is described as AudioSource;
    // VideoSource needs video without audio.
    out.type = !devices->audio && devices->video ? media_types::DeviceType::VideoSource
                                                 : media_types::DeviceType::AudioSource;
    return out;
  }
  // Not a device of the machine's: a page, a file or a screen failed here. The event has no
  // kind of its own for them; the type says what it is as far as the device types can.
  const src::VideoSourceData* video = source.video();
  const src::AudioSourceData* audio = source.audio();
  media_types::SerializableMediaDevice out =
      media_types::placeholder_device(video ? &video->device_name : nullptr, audio ? &audio->device_name : nullptr);
  out.type = source.is<src::ScreenSource>() ? media_types::DeviceType::DisplaySource : media_types::DeviceType::Unknown;
  return out;
}

// ---- settings updates and teardown ----

boost::asio::awaitable<Result<bool>> apply_dsp_settings(MediaStreamManagerState& state,
                                                        const Source& source) {
  // The result says whether an audio track still has to be built: false when the source has no
  // audio or its track is already open, true when audio is wanted and no track exists. Settings of
  // an open track are applied on the way.
  const src::AudioSourceData* audio = has_media_stream(source) ? source.audio() : nullptr;
  if (!audio) {
    stream_map::remove_track_source_ref(state.stream_map, source.id(), MediaTrackKind::Audio);
    co_return false;
  }
  const AudioTrack* track = audio_track_of_source(state, source);
  if (!track) {
    // No open track answers to the source now, so a use recorded earlier is dropped before the
    // caller builds one.
    stream_map::remove_track_source_ref(state.stream_map, source.id(), MediaTrackKind::Audio);
    co_return true;
  }
  auto volume = track->bridge->set_volume(static_cast<float>(audio->volume));
  if (!volume) co_return std::move(volume).error();
  auto muted = track->bridge->set_mute(audio->mute);
  if (!muted) co_return std::move(muted).error();
  // The key is copied here, and the bridge further down, because track points into the stream map,
  // which is not to be relied on across the awaits below.
  const MediaTrackKey key = track->key;
  if (track->dsp_controller) {
    GstElement* dsp = track->dsp_controller->dsp_element.get();
    gboolean echo = FALSE, noise = FALSE, gain = FALSE;
    // The old switches are read before the new ones are written; afterwards the comparison would
    // find no difference. With echo-cancel off in the element and on in the source, switched is
    // true and a running bridge is restarted, while a stopped one has the value for its next
    // start.
    g_object_get(dsp, "echo-cancel", &echo, "noise-suppression", &noise, "gain-control", &gain, nullptr);
    const bool switched = bool(echo) != audio->echo_cancellation || bool(noise) != audio->noise_suppression ||
                          bool(gain) != audio->auto_gain_control;
    g_object_set(dsp, "echo-cancel", static_cast<gboolean>(audio->echo_cancellation), "noise-suppression",
                 static_cast<gboolean>(audio->noise_suppression), "gain-control",
                 static_cast<gboolean>(audio->auto_gain_control), nullptr);
    // webrtcdsp takes its switches, and the echo probe, only when it starts: a running chain
    // would keep processing as before (and without a probe, echo cancellation switched on
    // finds none). The microphone's pipeline is restarted for the change to take effect.
    if (switched && track->bridge->is_active()) {
      std::shared_ptr<AudioBridgeSource> bridge = track->bridge;
      auto stopping = bridge->deactivate();
      auto stopped = co_await std::move(stopping);
      if (!stopped) co_return std::move(stopped).error();
      auto restarting = bridge->activate();
      auto restarted = co_await std::move(restarting);
      if (!restarted) co_return std::move(restarted).error();
    }
  }
  // The use is recorded once all settings have been taken; an error return above leaves the uses
  // as they were.
  stream_map::add_track_source_ref(state.stream_map, key, source.id());
  co_return false;
}

// Video counterpart of apply_dsp_settings: brings an open track in line with the source and
// answers true when a track is wanted but not open.
boost::asio::awaitable<Result<bool>> update_stream_settings(MediaStreamManagerState& state,
                                                            const Source& source) {
  const src::VideoSourceData* video = has_media_stream(source) ? source.video() : nullptr;
  if (!video) co_return false;
  const VideoTrack* track = video_track_of_source(state, source);
  if (!track) {
    stream_map::remove_track_source_ref(state.stream_map, source.id(), MediaTrackKind::Video);
    co_return true;
  }
  auto settings = video_settings(source);
  if (!settings) co_return std::move(settings).error();
  // This share keeps the texture source alive through the awaits, even if its stream leaves the
  // map meanwhile.
  std::shared_ptr<TextureSource> video_source = track->source;
  const MediaTrackKey key = track->key;
  auto updating = video_source->update_video_settings(std::move(*settings));
  auto updated = co_await std::move(updating);
  if (!updated) co_return std::move(updated).error();
  // Muting video stops its source and unmuting starts it. Where the state already fits, as with a
  // muted source that is not running, neither call is made.
  if (video->mute && video_source->is_active()) {
    auto stopping = video_source->deactivate();
    auto stopped = co_await std::move(stopping);
    if (!stopped) co_return std::move(stopped).error();
  } else if (!video->mute && !video_source->is_active()) {
    auto starting = video_source->activate();
    auto started = co_await std::move(starting);
    if (!started) co_return std::move(started).error();
  }
  stream_map::add_track_source_ref(state.stream_map, key, source.id());
  co_return false;
}

// Updates the source's stream if there is one, and builds it if not. The answers of the two calls
// below are used for their errors alone: here the presence of the stream decides whether to build.
boost::asio::awaitable<Result<void>> build_streams(MediaStreamManagerState& state,
                                                   std::optional<std::string> script,
                                                   const Source& source) {
  auto applying = apply_dsp_settings(state, source);
  auto applied = co_await std::move(applying);
  if (!applied) co_return std::move(applied).error();
  auto updating = update_stream_settings(state, source);
  auto updated = co_await std::move(updating);
  if (!updated) co_return std::move(updated).error();
  auto key = stream_key_of(state, source);
  // A source without a key is given end(), so it takes the same path as a key with no stream.
  auto existing = key ? state.stream_map.streams.find(*key) : state.stream_map.streams.end();
  if (existing != state.stream_map.streams.end()) {
    MediaStream& stream = existing->second;
    // An open page is sent the script directly; for a new one the script goes into the build
    // request below.
    if (script && stream.browser_controller) stream.browser_controller->execute_javascript(*script);
    const auto* browser = source.get_if<src::BrowserSource>();
    if (stream.video_track && browser) {
      media_types::VideoSettings settings;
      settings.mimetype = media_types::VideoCodec::Raw;
      settings.width = browser->video.width;
      settings.height = browser->video.height;
      settings.framerate = browser->video.framerate;
      settings.bitrate = 8000;
      settings.format = media_types::PixelFormat::Bgra;
      std::shared_ptr<TextureSource> video_source = stream.video_track->source;
      auto resizing = video_source->update_video_settings(settings);
      auto resized = co_await std::move(resizing);
      if (!resized) co_return std::move(resized).error();
    }
    if (browser && !browser->audio && stream.audio_track) {
      // The track is moved out of the stream before the await, so the stream shows no audio from
      // this point, even if stopping the bridge fails.
      AudioTrack track = std::move(*stream.audio_track);
      stream.audio_track.reset();
      auto stopping = track.bridge->deactivate();
      auto stopped = co_await std::move(stopping);
      if (!stopped) co_return std::move(stopped).error();
    }
    co_return Result<void>{};
  }
  if (!state.runtime_handle) {
    co_return ApplicationError::generic(ErrorCode::Error, "Runtime handle is not set");
  }
  MediaStreamBuildRequest request{state.runtime_handle, std::nullopt, std::nullopt,
                                  std::move(script), std::nullopt, source};
  auto building = builder::build_media_stream(std::move(request), state);
  auto built = co_await std::move(building);
  if (!built) co_return std::move(built).error();
  for (auto& built_stream : *built) {
    auto added = add_media_stream(state, std::move(built_stream), source);
    if (!added) co_return std::move(added).error();
  }
  co_return Result<void>{};
}

// Drops the sources' uses of their tracks, then tells the WebRTC side and the ephemeral streams.
// The uses go first and for every source, also for one that has no media stream any more.
void remove_source_tracks(MediaStreamManagerState& state, const std::vector<Source>& removed) {
  for (const Source& source : removed) {
    stream_map::remove_track_source_ref(state.stream_map, source.id(), MediaTrackKind::Audio);
    stream_map::remove_track_source_ref(state.stream_map, source.id(), MediaTrackKind::Video);
    if (!has_media_stream(source)) continue;
    const std::string stream_id = source.stream_id().value_or(std::string());
    // An empty stream id names nothing to remove on the WebRTC side, so no command is sent; the
    // texture event below does not depend on it.
    if (!stream_id.empty() && state.webrtc_sender) {
      events::webrtc_events::send_webrtc_command_sync(*state.webrtc_sender,
                                                      events::webrtc_events::RemoveTracks{stream_id});
    }
    // The key is made directly and not with stream_key_of, which gives none for a source that this
    // client does not capture; the removal is announced for those too.
    auto key = media_stream_key(source, is_remote_source(source, state.local_client_id()));
    if (key && key->video_track && state.emitter) {
      MediaTrackKey video = *key->video_track;
      // create_stream adds the stream id to the key before it stores the entry, so the removal has
      // to carry the same completed key.
      video.stream_id = stream_id;
      ie::send(*state.emitter, ie::RemoveTextureStream{std::move(video)});
    }
  }
}

// ---- the lower-thirds page ----

std::string page_globals_script(std::string_view props) {
  // The page gets its props in two ways: the global serves scripts that load later, the event
  // those already listening. props is pasted in unchanged and must be a valid script expression:
  // {"a":1} gives var props = {"a":1};
  const std::string indent = "\n                ";
  std::string script;
  script.reserve(props.size() + 256);
  script += indent;
  script += "var props = ";
  script += props;
  script += ";";
  script += indent;
  script += "window['__QUORVINTA_INITIAL_STATE__'] = props;";
  script += indent;
  script += "var event = new CustomEvent('__QUORVINTA_STATE__', { detail: props });";
  script += indent;
  script += "window.dispatchEvent(event);";
  script += "\n            ";
  return script;
}

boost::asio::awaitable<Result<void>> inject_browser_source_state(MediaStreamManagerState& state,
                                                                 const BrowserSourceState* overlay) {
  const Source page = lower_third_source();
  // With nothing to show, the page's tracks are taken down; the next overlay with content goes
  // through build_streams again.
  if (!overlay || !overlay->any()) {
    remove_source_tracks(state, {page});
    co_return Result<void>{};
  }
  // The props are JSON data written by the JSON writer: page text never becomes script.
  std::string script = page_globals_script(studio::overlay_props_json(*overlay));
  auto building = build_streams(state, std::move(script), page);
  co_return co_await std::move(building);
}

// ---- synchronisation ----

namespace {

// Both the code and the origin must fit. The message is compared word for word, so rewording it
// where the error is raised would turn a missing device into an ordinary failure, unless the error
// has the Device variant.
bool missing_device(const ApplicationError& error) {
  const auto& inner = error.inner();
  return inner.error_code == ErrorCode::NotFound &&
         (inner.message == "Device not found" ||
          error.variant() == ApplicationError::Variant::Device);
}

boost::asio::awaitable<Result<void>> add_all(MediaStreamManagerState& state,
                                             std::vector<MediaStream> streams, const Source& source) {
  for (auto& stream : streams) {
    auto added = add_media_stream(state, std::move(stream), source);
    if (!added) co_return std::move(added).error();
  }
  co_return Result<void>{};
}

// Brings one source in line: pages go to build_streams; for files, devices and screens the open
// tracks are updated first, then the builder is asked for what is missing. Other kinds succeed
// with nothing done.
boost::asio::awaitable<Result<void>> sync_one(MediaStreamManagerState& state, const Source& source,
                                              const std::vector<studio::graph::Node>& nodes) {
  if (source.is<src::BrowserSource>()) {
    auto building_browser = build_streams(state, std::nullopt, source);
    co_return co_await std::move(building_browser);
  }
  if (!source.is<src::FileSource>() && !source.is<src::DevicesSource>() &&
      !source.is<src::ScreenSource>()) {
    co_return Result<void>{};
  }
  if (!builder::captures_here(state, source)) {
    // Not even a use of a track this client opened for a source of its own (the same device).
    stream_map::remove_track_source_ref(state.stream_map, source.id(), MediaTrackKind::Audio);
    stream_map::remove_track_source_ref(state.stream_map, source.id(), MediaTrackKind::Video);
    co_return Result<void>{};
  }
  auto applying = apply_dsp_settings(state, source);
  auto audio_needed = co_await std::move(applying);
  if (!audio_needed) co_return std::move(audio_needed).error();
  auto updating = update_stream_settings(state, source);
  auto video_needed = co_await std::move(updating);
  if (!video_needed) co_return std::move(video_needed).error();
  // These two answers steer the request. With the microphone open and the camera not, audio is
  // false and video true, so a devices source asks for video alone.
  const bool needs_audio = *audio_needed, needs_video = *video_needed;

  MediaStreamBuildRequest request;
  request.source = source;
  if (const auto* file = source.get_if<src::FileSource>()) {
    // A file is built as a whole: if either track is missing, both its sound and its picture are
    // requested, with the nodes that show it.
    if (!needs_audio && !needs_video) co_return Result<void>{};
    std::vector<studio::graph::Node> showing;
    for (const auto& node : nodes) {
      if (node.source_id == file->id) showing.push_back(node);
    }
    request.audio_data = file->audio;
    request.video_data = file->video;
    request.nodes = std::move(showing);
  } else if (const auto* devices = source.get_if<src::DevicesSource>()) {
    if (!needs_audio && !needs_video) co_return Result<void>{};
    if (needs_audio) request.audio_data = devices->audio;
    if (needs_video) request.video_data = devices->video;
  } else {
    const auto& screen = *source.get_if<src::ScreenSource>();
    if (video_track_of_source(state, source)) {
      logger().debug("Seamless updates not supported on Windows, rebuilding screen capture");
    }
    // Noted before the removal below, which may take the stream out of the map. An existing screen
    // stream is torn down and rebuilt each time its source is synchronised, even if both tracks
    // were up to date.
    const bool exists = media_stream_of_source(state, source) != nullptr;
    if (exists) logger().debug("Screen capture properties changed for source {}, triggering rebuild", screen.id);
    if (!needs_audio && !needs_video && !exists) co_return Result<void>{};
    if (exists) remove_source_tracks(state, {source});
    const std::string type = capture_type_str(screen.capture_type);
    if (type == "display") {
      if (screen.capture_id.empty()) {
        co_return ApplicationError::generic(ErrorCode::InvalidType,
                                            "Capture ID is required for display capture", "display");
      }
    } else if (type != "window") {
      co_return ApplicationError::generic(ErrorCode::InvalidType, "Unsupported screen capture type", type);
    }
    // A rebuild replaces every track of the source: its sound as well as its picture.
    if (needs_audio || exists) request.audio_data = screen.audio;
    if (needs_video || exists) request.video_data = screen.video;
  }
  if (!state.runtime_handle) {
    co_return ApplicationError::generic(ErrorCode::Error, "Runtime handle is not set");
  }
  request.runtime_handle = state.runtime_handle;
  auto building = builder::build_media_stream(std::move(request), state);
  auto built = co_await std::move(building);
  const auto* devices_source = source.get_if<src::DevicesSource>();
  if (!built) {
    // A missing device counts as handled: its track uses are dropped and the call succeeds, so
    // sync_media_streams does not file it as a failed source.
    if (devices_source && missing_device(built.error())) {
      remove_source_tracks(state, {source});
      if (!devices_source->error) {
        const auto described = device_description(source);
        platform::log::limited().log(logger(), spdlog::level::warn, "missing device",
                                     "Cannot build media stream for source {} due to missing device {}",
                                     platform::log::peer_text(devices_source->name, 64),
                                     platform::log::peer_text(described.id, 128));
        ie::emit_app_media_stream_event(
            state.app.get(), ie::DeviceRemovedEvent{described, {devices_source->id},
                                                    ie::SourceError::DeviceRemovedError});
      }
      co_return Result<void>{};
    }
    co_return std::move(built).error();
  }
  // Nothing captured here for it (see builder::captures_here): nothing to report either.
  if (built->empty()) co_return Result<void>{};
  // The source still carries an error although its device has now been opened; an event without an
  // error tells the page so.
  if (devices_source && devices_source->error) {
    ie::emit_app_media_stream_event(
        state.app.get(), ie::DeviceRemovedEvent{device_description(source), {devices_source->id}, std::nullopt});
  }
  auto adding = add_all(state, std::move(*built), source);
  co_return co_await std::move(adding);
}

// Logs a source's failure and tells the page, once while the source keeps failing: an error on
// that source, as for a device that went away.
void report_failed_source(MediaStreamManagerState& state, const Source& source, const ApplicationError& error) {
  shared_lib::errors::log_error(logger(), spdlog::level::warn, "failed source",
                                "Cannot build media stream for source " + platform::log::peer_text(source.id(), 64),
                                error);
  // insert reports false for an id already recorded, so the event goes out at the first failure
  // and not again until the source has recovered or been removed.
  if (!state.failed_sources.insert(source.id()).second) return;
  ie::emit_app_media_stream_event(
      state.app.get(),
      ie::DeviceRemovedEvent{device_description(source), {source.id()}, ie::SourceError::DeviceRemovedError});
}

// A source that synchronised after failing: once it has a track again (a missing device is
// reported on its own), the page hears that its media is back.
void report_recovered_source(MediaStreamManagerState& state, const Source& source) {
  if (!state.failed_sources.contains(source.id())) return;
  // One track is enough. A missing device ends in success without a track, and this check keeps it
  // from being reported as recovered.
  if (!audio_track_of_source(state, source) && !video_track_of_source(state, source)) return;
  state.failed_sources.erase(source.id());
  ie::emit_app_media_stream_event(state.app.get(),
                                  ie::DeviceRemovedEvent{device_description(source), {source.id()}, std::nullopt});
}

}  // namespace

boost::asio::awaitable<Result<void>> sync_media_streams(MediaStreamManagerState& state,
                                                        const std::vector<Source>& changed_sources,
                                                        const std::vector<studio::graph::Node>& nodes) {
  // Starts as success and takes the first error; later ones are reported but not returned. If the
  // second source fails with E1 and the fourth with E2, all are still tried and the caller gets
  // E1.
  Result<void> first_failure;
  for (const Source& source : changed_sources) {
    auto syncing = sync_one(state, source, nodes);
    auto synced = co_await std::move(syncing);
    if (synced) {
      report_recovered_source(state, source);
      continue;
    }
    report_failed_source(state, source, synced.error());
    if (first_failure) first_failure = std::move(synced);
  }
  co_return first_failure;
}

// ---- the command step ----

namespace {

// The sources with media streams of a studio, by id.
std::unordered_map<std::string, Source> media_sources(const studio::StudioState* studio) {
  // No studio gives an empty table, which makes every source of the first synchronisation count as
  // changed. emplace keeps the first entry, so an id in both maps resolves to the one from
  // sources.
  std::unordered_map<std::string, Source> out;
  if (!studio) return out;
  for (const auto* map : {&studio->graph.sources, &studio->graph.dynamic_sources}) {
    for (const auto& [id, source] : *map) out.emplace(id, source);
  }
  return out;
}

std::vector<studio::graph::Node> all_nodes(const studio::StudioState& studio) {
  std::vector<studio::graph::Node> out;
  for (const auto* map : {&studio.graph.nodes, &studio.graph.dynamic_nodes}) {
    for (const auto& [id, node] : *map) out.push_back(node);
  }
  return out;
}

boost::asio::awaitable<Result<void>> inject_browser_state(MediaStreamManagerState& state,
                                                          std::shared_ptr<const void> overlay) {
  if (state.hooks.inject_browser_state) {
    auto injecting = state.hooks.inject_browser_state(std::move(overlay), state);
    co_return co_await std::move(injecting);
  }
  // The commands carry the studio's overlay state.
  auto shown = std::static_pointer_cast<const BrowserSourceState>(std::move(overlay));
  // shown holds the overlay until the await ends. The pointer came in as void, so nothing checks
  // the type: callers have to pass a BrowserSourceState.
  auto showing = inject_browser_source_state(state, shown.get());
  co_return co_await std::move(showing);
}

boost::asio::awaitable<Result<void>> sync_studio(MediaStreamManagerState& state, mse::SyncMediaStreams& command) {
  // The work list comes from comparing two studios. From {a, b} to {b altered, c}, changed holds b
  // and c, and removed holds a; an equal source is in neither. A command without a studio puts
  // every earlier source in removed.
  auto before = media_sources(state.last_studio.get());
  auto after = media_sources(command.studio.get());
  std::vector<Source> changed, removed;
  for (auto& [id, source] : after) {
    auto old = before.find(id);
    if (old == before.end() || !(old->second == source)) changed.push_back(source);
  }
  for (auto& [id, source] : before) {
    if (!after.contains(id)) removed.push_back(source);
  }
  std::vector<studio::graph::Node> nodes = command.studio ? all_nodes(*command.studio)
                                                          : std::vector<studio::graph::Node>{};
  // Each source on its own: one that fails is tried again when it changes, not at every sync,
  // and holds up no other source, no removal and not the overlay.
  auto syncing = sync_media_streams(state, changed, nodes);
  auto synced = co_await std::move(syncing);
  state.last_studio = command.studio;
  state.last_overlay = command.overlay_state;
  // Removal follows the synchronisation, so a track shared by a new and a removed source gets its
  // new user before it loses the old one.
  remove_source_tracks(state, removed);
  for (const Source& source : removed) state.failed_sources.erase(source.id());
  auto injecting = inject_browser_state(state, command.overlay_state);
  auto injected = co_await std::move(injecting);
  // The overlay is injected even after a failed source, but the source's error takes precedence in
  // the answer.
  co_return synced ? std::move(injected) : std::move(synced);
}

// The stream of a command that names its source by id: looked up through the last synchronised
// studio's source, else through the stream map's uses of the id.
MediaStream* stream_for_id(MediaStreamManagerState& state, const std::string& source_id) {
  // sources is a copy and ends with this call; the pointer returned goes into the stream map, so
  // it remains good until that entry is erased.
  auto sources = media_sources(state.last_studio.get());
  if (auto found = sources.find(source_id); found != sources.end()) {
    if (auto key = stream_key_of(state, found->second)) {
      if (auto stream = state.stream_map.streams.find(*key); stream != state.stream_map.streams.end()) {
        return &stream->second;
      }
    }
  }
  for (const auto& key : stream_map::streams_of_source(state.stream_map, source_id)) {
    // The first stream that uses the id is taken. at throws for an unknown key, so
    // streams_of_source must name streams that are in the map.
    return &state.stream_map.streams.at(key);
  }
  return nullptr;
}

Result<std::shared_ptr<gst::demuxer::FileDemuxer>> file_controller(MediaStreamManagerState& state,
                                                                  const std::string& id) {
  MediaStream* stream = stream_for_id(state, id);
  if (!stream) return ApplicationError::generic(ErrorCode::NotFound, "Media stream not found for file source", id);
  if (!stream->playback_controller) {
    return ApplicationError::generic(ErrorCode::NotFound, "File controller not available for media stream", id);
  }
  // The caller gets a share of the controller, so a queued command can still run after the stream
  // has left the map.
  return stream->playback_controller;
}

Result<BrowserController*> browser_controller(MediaStreamManagerState& state, const std::string& id) {
  MediaStream* stream = stream_for_id(state, id);
  if (!stream) return ApplicationError::generic(ErrorCode::NotFound, "Media stream not found for browser source", id);
  if (!stream->browser_controller) {
    return ApplicationError::generic(ErrorCode::NotFound, "Browser controller not available for media stream", id);
  }
  // A plain pointer owned by the stream: use it before the next await, as recreate_page does.
  return stream->browser_controller.get();
}

const AudioTrack* audio_track_for(MediaStreamManagerState& state, const Source& source) {
  return has_media_stream(source) ? audio_track_of_source(state, source) : nullptr;
}

// Answers the reply once the controller's queued command has run. Detached from the step:
// a state change, a preroll or a seek never holds a tick.
boost::asio::awaitable<void> answer_file_command(boost::asio::awaitable<Result<void>> command,
                                                 events::ReplySlot<void> reply) {
  // Both parameters are taken by value: this coroutine can run on after the step that started it,
  // when the command itself is gone.
  auto result = co_await std::move(command);
  reply.send(std::move(result));
}

// Hands the command to the file controller's queue (in the order the commands came) and goes
// on with the step; the reply follows when the command has run.
boost::asio::awaitable<void> queue_file_command(MediaStreamManagerState& state, const std::string& source_id,
                                                gst::demuxer::FileDemuxer::Command command,
                                                events::ReplySlot<void> reply) {
  auto controller = file_controller(state, source_id);
  if (!controller) {
    reply.send(std::move(controller).error());
    co_return;
  }
  // The detached answer owns its controller, command and reply; nothing handed to it refers to the
  // manager's state, which later steps may change.
  auto queued = gst::demuxer::FileDemuxer::queue(std::move(*controller), std::move(command));
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, answer_file_command(std::move(queued), std::move(reply)), boost::asio::detached);
}

// The overlay of the last synchronisation, with the command's text in its banner (or its
// ticker, for "ticker"): the studio the manager holds may not have the new text yet.
studio::OverlayState banner_overlay(const MediaStreamManagerState& state, const mse::UpdateBanner& command) {
  studio::OverlayState overlay;
  // The stored overlay is copied and not changed: a second banner command starts again from the
  // last synchronisation and not from the first command's result.
  if (state.last_overlay) overlay = *static_cast<const BrowserSourceState*>(state.last_overlay.get());
  const studio::ThemeTexts texts =
      studio::theme_texts(state.last_studio ? state.last_studio->settings.theme : studio::Theme{});
  if (command.banner_type == "ticker") {
    // A ticker already shown keeps its colours and font; a new one takes the theme's, or those of
    // a default theme if no studio has been synchronised.
    if (!overlay.ticker) overlay.ticker = studio::TickerOverlay{{}, texts.primary_color, texts.font_color, texts.font_name, false};
    overlay.ticker->content = command.content;
    overlay.ticker->right_to_left = studio::contains_right_to_left(command.content);
  } else {
    if (!overlay.banner) overlay.banner = studio::BannerOverlay{{}, texts.primary_color, texts.font_color, texts.font_name};
    overlay.banner->content = command.content;
  }
  return overlay;
}

// ---- one handler per command ----

boost::asio::awaitable<void> handle(MediaStreamManagerState& state, mse::SyncMediaStreams& sync) {
  auto syncing = sync_studio(state, sync);
  auto result = co_await std::move(syncing);
  sync.reply.send(std::move(result));
}

boost::asio::awaitable<void> handle(MediaStreamManagerState& state, mse::UpdateBanner& banner) {
  auto overlay = std::make_shared<const studio::OverlayState>(banner_overlay(state, banner));
  auto injecting = inject_browser_state(state, std::move(overlay));
  auto injected = co_await std::move(injecting);
  banner.reply.send(std::move(injected));
}

// Turns the requested state into a call that the controller runs later. Any value but Paused and
// Stopped plays, including one outside the enum.
boost::asio::awaitable<void> handle(MediaStreamManagerState& state, mse::SetFilePlaybackState& playback) {
  gst::demuxer::FileDemuxer::Command command;
  switch (static_cast<src::PlaybackState>(playback.playback_state)) {
    case src::PlaybackState::Paused:
      command = [](gst::demuxer::FileDemuxer& controller) { return controller.pause(); };
      break;
    case src::PlaybackState::Stopped:
      command = [](gst::demuxer::FileDemuxer& controller) { return controller.stop(); };
      break;
    default:
      command = [](gst::demuxer::FileDemuxer& controller) { return controller.play(); };
      break;
  }
  auto queuing = queue_file_command(state, playback.source_id, std::move(command), std::move(playback.reply));
  co_await std::move(queuing);
}

boost::asio::awaitable<void> handle(MediaStreamManagerState& state, mse::SeekFile& seek) {
  // Copied by value, because the call may run after the seek command has been destroyed.
  const std::uint64_t position = seek.position_ms;
  gst::demuxer::FileDemuxer::Command command = [position](gst::demuxer::FileDemuxer& controller) {
    return controller.seek(position);
  };
  auto queuing = queue_file_command(state, seek.source_id, std::move(command), std::move(seek.reply));
  co_await std::move(queuing);
}

boost::asio::awaitable<void> handle(MediaStreamManagerState& state, mse::SetFileLooping& looping) {
  auto controller = file_controller(state, looping.source_id);
  // Looping is set directly and not queued, so it can take effect ahead of a play or seek still
  // waiting in the queue.
  if (controller) (*controller)->set_looping(looping.looping);
  looping.reply.send(controller ? Result<void>{} : Result<void>(std::move(controller).error()));
  co_return;
}

// A copy of the page's settings, changed by `change`, and the page relaunched with them.
template <class Change>
Result<void> recreate_page(MediaStreamManagerState& state, const std::string& source_id, Change change) {
  auto controller = browser_controller(state, source_id);
  if (!controller) return std::move(controller).error();
  // Settings that change leaves alone keep their present values, so a new size keeps the address
  // and a new address keeps the size.
  BrowserSettings settings = (*controller)->settings();
  change(settings);
  (*controller)->recreate(std::move(settings));
  return {};
}

boost::asio::awaitable<void> handle(MediaStreamManagerState& state, mse::SetBrowserSize& size) {
  size.reply.send(recreate_page(state, size.source_id, [&](BrowserSettings& settings) {
    settings.width = size.width;
    settings.height = size.height;
  }));
  co_return;
}

boost::asio::awaitable<void> handle(MediaStreamManagerState& state, mse::SetBrowserUrl& url) {
  url.reply.send(recreate_page(state, url.source_id, [&](BrowserSettings& settings) { settings.url = url.url; }));
  co_return;
}

// The source's audio track key, or none; never an error.
boost::asio::awaitable<void> handle(MediaStreamManagerState& state, mse::RequestSourceTrack& request) {
  // A null pointer is the answer for no track. The second field stays null as well, since this
  // request opens no channel.
  std::shared_ptr<mse::AudioTrack> reply;
  if (const AudioTrack* track = audio_track_for(state, request.source)) {
    reply = std::make_shared<mse::AudioTrack>(mse::AudioTrack{track->key, nullptr});
  }
  request.reply.send(std::move(reply));
  co_return;
}

boost::asio::awaitable<void> handle(MediaStreamManagerState& state, mse::RequestAudioTrack& open) {
  const AudioTrack* track = audio_track_for(state, open.source);
  if (!track) {
    open.reply.send(ApplicationError::generic(ErrorCode::NotFound, "Audio track not found for source", open.source.id()));
    co_return;
  }
  std::string name = open.name;
  // An empty name gets a random suffix, so several listeners on one track do not share a name: the
  // track's channel name, then ::, then the UUID. GLib allocates the UUID text, which is freed
  // once it is copied into name.
  if (name.empty()) {
    gchar* uuid = g_uuid_string_random();
    name = track->key.to_channel_name() + "::" + uuid;
    g_free(uuid);
  }
  auto channel = track->bridge->create_sink_bin(name, open.sink);
  if (channel) {
    open.reply.send(std::make_shared<mse::AudioTrack>(mse::AudioTrack{track->key, std::move(*channel)}));
  } else {
    open.reply.send(std::move(channel).error());
  }
}

boost::asio::awaitable<void> handle(MediaStreamManagerState& state, mse::RequestVideoTexture& texture) {
  const auto& request = *texture.request;
  const VideoTrack* texture_track = has_media_stream(request.source) ? video_track_of_source(state, request.source) : nullptr;
  if (!texture_track) {
    // The source's key can miss a track that is open: the stream map's uses of the id are tried
    // next, and the first stream with video is taken.
    for (const auto& fallback_key : stream_map::streams_of_source(state.stream_map, request.source.id())) {
      const auto& keyed_stream = state.stream_map.streams.at(fallback_key);
      if (keyed_stream.video_track) {
        texture_track = &*keyed_stream.video_track;
        logger().debug("Found video track for source {} using source ID fallback", request.source.id());
        break;
      }
    }
  }
  if (!texture_track) {
    texture.reply.send(
        ApplicationError::generic(ErrorCode::NotFound, "Video track not found for source", request.source.id()));
    co_return;
  }
  // Copied before the await, since texture_track points into the stream map; the code after it
  // reads the copies alone.
  const MediaTrackKey texture_key = texture_track->key;
  std::shared_ptr<TextureSource> texture_source = texture_track->source;
  auto creating = texture_source->create_texture(request.key, request.device, request.queue);
  auto created = co_await std::move(creating);
  if (!created) {
    texture.reply.send(std::move(created).error());
  } else {
    // The reply carries the key of the track that was found, which after the fallback can differ
    // from the one the source itself would give.
    texture.reply.send(std::make_shared<mse::VideoTexture>(mse::VideoTexture{
        texture_key, std::make_shared<platform::gpu::Texture>(created->texture), created->width, created->height}));
  }
}

// The command is taken by value so that it lives in this coroutine's frame: the handlers hold a
// reference to it across their awaits.
boost::asio::awaitable<void> carry_out(MediaStreamManagerState& state, mse::MediaStreamCommand command) {
  auto handling = std::visit([&state](auto& kind) { return handle(state, kind); }, command);
  co_await std::move(handling);
}

}  // namespace

// Runs commands one after another until the queue is empty, so one sent while an earlier one runs
// is still handled in this tick. Errors go out through the replies; the step itself reports none.
boost::asio::awaitable<void> tick(MediaStreamManagerState& state) {
  for (;;) {
    auto received = state.commands.try_receive();
    if (!received) break;
    auto carrying = carry_out(state, std::move(*received));
    co_await std::move(carrying);
  }
}

}  // namespace shared_lib::media_stream::state
