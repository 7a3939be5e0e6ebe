// The media stream manager's operations on its state: the per-tick command step, the studio
// synchronisation, settings updates and teardown, the builders, and the device look-ups.
// Thread-safety: every operation runs inside the manager loop's step or a tickable hook while
// the caller holds the state exclusively (the device listing: shared).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared_lib/errors/result.hpp"
#include "shared_lib/media_stream/manager.hpp"
#include "shared_lib/media_stream/stream_key.hpp"
#include "shared_lib/gst/video/settings.hpp"
#include "shared_lib/studio/overlay_state.hpp"

namespace shared_lib::media_stream {

namespace state {

inline constexpr std::string_view kLogTarget = "shared_lib::media_stream::manager::state";

// Drains the MediaStream command channel, answering each command in queue order.
boost::asio::awaitable<void> tick(MediaStreamManagerState& state);

// Builds, updates or rebuilds the streams of the changed sources (in order), each on its own:
// a missing device of a devices source is reported to the UI and skipped; a source that fails
// otherwise is logged, reported to the UI once while it keeps failing ("deviceRemoved" with an
// error on that source; without one once it has a track again) and the others still go. The
// result is the first failure, after every source.
boost::asio::awaitable<Result<void>> sync_media_streams(
    MediaStreamManagerState& state, const std::vector<studio::source::Source>& changed_sources,
    const std::vector<studio::graph::Node>& nodes);

// Audio settings onto the source's audio track; true when the source has audio but no track.
boost::asio::awaitable<Result<bool>> apply_dsp_settings(MediaStreamManagerState& state,
                                                        const studio::source::Source& source);
// Video settings and mute onto the source's video track; true when it has video but no track.
boost::asio::awaitable<Result<bool>> update_stream_settings(MediaStreamManagerState& state,
                                                            const studio::source::Source& source);
// A browser source: updates its stream (running `script` in its page) or builds it.
boost::asio::awaitable<Result<void>> build_streams(MediaStreamManagerState& state,
                                                   std::optional<std::string> script,
                                                   const studio::source::Source& source);
// Gives back the removed sources' uses, tells the publisher and the compositor.
void remove_source_tracks(MediaStreamManagerState& state,
                          const std::vector<studio::source::Source>& removed);

// What the lower-thirds page shows: the active comment, banner and ticker.
using BrowserSourceState = studio::OverlayState;

// The script that hands the props (JSON text) to the page: it sets the global
// "__QUORVINTA_INITIAL_STATE__" and dispatches the window event "__QUORVINTA_STATE__".
std::string page_globals_script(std::string_view props);

// Shows the state in the lower-thirds page: builds or updates its stream with the page-globals
// script; with nothing to show (or no state) gives back the page's tracks instead.
boost::asio::awaitable<Result<void>> inject_browser_source_state(MediaStreamManagerState& state,
                                                                 const BrowserSourceState* overlay);

// Adds a built stream, its pipelines watched under the source's id.
Result<void> add_media_stream(MediaStreamManagerState& state, MediaStream stream,
                              const studio::source::Source& source);

// Look-ups by the one key derivation; none for sources without streams or without the track,
// and for a source `builder::captures_here` refuses.
const MediaStream* media_stream_of_source(const MediaStreamManagerState& state,
                                          const studio::source::Source& source);
const AudioTrack* audio_track_of_source(const MediaStreamManagerState& state,
                                        const studio::source::Source& source);
const VideoTrack* video_track_of_source(const MediaStreamManagerState& state,
                                        const studio::source::Source& source);
std::optional<MediaStreamKey> stream_key_of(const MediaStreamManagerState& state,
                                            const studio::source::Source& source);

// A device by display name and type: first among the devices tracks were built from, then the
// device monitor's. NotFound "Device not found", id "Name: <name>, Class: <Type>".
boost::asio::awaitable<Result<media_types::MediaDevice>> find_device(
    MediaStreamManagerState& state, const std::string& name, media_types::DeviceType type);

// A camera or display as a playing video track.
boost::asio::awaitable<Result<VideoTrack>> video_device_caps(
    application_loop::RuntimeHandle runtime, const std::string& client_id,
    const media_types::MediaDevice& device, EmitterPtr emitter, media_types::VideoSettings settings,
    gst::video::settings::TextureSourceBehavior behavior);

// The device of a source's "deviceRemoved": for a devices source named after its audio device,
// else its video device, else "dummy", and of its kind; for a screen a display source, for a
// page or a file a device of unknown type, each named after its picture's (or sound's) device.
media_types::SerializableMediaDevice device_description(const studio::source::Source& source);

}  // namespace state

namespace builder {

inline constexpr std::string_view kLogTarget = "shared_lib::media_stream::builder";

// The decision to capture for a source: false for a devices or screen source of this client's
// id that its user did not add here, or that no longer captures what the user picked for it
// (LocalChoices::capture), true for every other source (other clients' come from their
// streams). Every capture of a camera, microphone or screen passes it; a source it refuses
// builds no stream, shares no track of another source, and is no error.
bool captures_here(const MediaStreamManagerState& state, const studio::source::Source& source);

// The streams of one source: remote sources from the subscriber's channels, browser and
// screen sources through their builders, devices and file sources here.
boost::asio::awaitable<Result<std::vector<MediaStream>>> build_media_stream(
    MediaStreamBuildRequest request, MediaStreamManagerState& state);
// Microphone (with echo cancellation against "AudioDspProvider") first, then camera; none for
// a source `captures_here` refuses.
boost::asio::awaitable<Result<std::vector<MediaStream>>> build_device_audio_stream(
    MediaStreamBuildRequest& request, MediaStreamManagerState& state);
// One stream around an off-screen page: its picture always, its sound when the source has
// audio; the request's script runs in the new page.
boost::asio::awaitable<Result<std::vector<MediaStream>>> build_browser_stream(
    MediaStreamBuildRequest& request, MediaStreamManagerState& state);
// One stream around a playbin3 whose sinks are inter-pipeline channels.
boost::asio::awaitable<Result<std::vector<MediaStream>>> build_file_stream(
    MediaStreamBuildRequest& request, MediaStreamManagerState& state);
// The device's capture element; Generic "Failed to create element for device".
Result<gst::ElementRef> create_device_element(const media_types::MediaDevice& device);

}  // namespace builder

namespace devices {

// Every device of the monitor, one per dedupe id (the larger API wins; equal: the later).
std::vector<media_types::MediaDevice> list_devices(GstDeviceMonitor* monitor);
// The UI's description: raw capabilities only (video: with a size), not default.
media_types::SerializableMediaDevice to_serializable(const media_types::MediaDevice& device);
// The system's default device of a type: the sound server's default endpoint for audio, the
// first camera for video; none (logged) otherwise.
std::optional<media_types::MediaDevice> default_device(GstDeviceMonitor* monitor,
                                                       media_types::DeviceType type);
// Turns the monitor's pending bus messages into device events.
boost::asio::awaitable<Result<void>> handle_device_event(
    GstDeviceMonitor* monitor, application_loop::StateHandle<MediaStreamManagerState> state);
// {"<kind>": <content>, "type": "<kind>"} under "device_manager_event".
std::string device_manager_event_text(std::string_view kind, const platform::json::Value& content);
Result<void> emit_device_manager_event(studio::EventSink* app, std::string_view kind,
                                       const platform::json::Value& content);

}  // namespace devices

}  // namespace shared_lib::media_stream
