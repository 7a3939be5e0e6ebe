/*
 * Turns a request to share a screen into running media streams, one for the picture and one for
 * the sound, as far as the request asks for them. build_video_device_stream checks the request and
 * hands it to capture_display or capture_window according to the capture type. Those take the
 * video and audio parts out of the request, start the sources and return the streams. The first
 * failure ends the build with its error, and streams made before it are dropped with the local
 * list.
 */
#include "shared_lib/system/screen_stream.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "shared_lib/gst/video/bridge/gst_texture_source.hpp"
#include "shared_lib/media_stream/manager/operations.hpp"
#include "shared_lib/media_stream/video_settings.hpp"
#include "shared_lib/system/capture/window_capture.hpp"
#include "shared_lib/system/capture/windows.hpp"

namespace shared_lib::system {

namespace {

using errors::ApplicationError;
using errors::ErrorCode;
using gst::audio::bridge::LoopbackAudioSource;
using gst::audio::bridge::LoopbackSourceType;
using media_stream::MediaStream;
using media_stream::MediaStreamBuildRequest;
using media_stream::MediaStreamKey;
using media_stream::MediaStreamManagerState;
using media_stream::MediaStreamSourceType;
using media_stream::MediaTrackKey;
using media_stream::MediaTrackKind;
using media_types::DeviceType;
using gst::video::settings::TextureSourceBehavior;
namespace src = studio::source;

using Streams = std::vector<MediaStream>;

// The key derivation's name for a screen source's track: its record's device name.
MediaTrackKey screen_track_key(const std::string& name, const std::string& client_id, MediaTrackKind kind) {
  return MediaTrackKey{name, client_id, MediaStreamSourceType::Screen, kind, std::nullopt};
}

MediaStream video_stream(media_stream::VideoTrack track) {
  MediaStream stream;
  // The key is copied before the track is moved into the stream; reading it after the move would
  // find a moved-from key.
  stream.key = MediaStreamKey{std::nullopt, track.key};
  stream.source_type = MediaStreamSourceType::Screen;
  stream.video_track = std::move(track);
  return stream;
}

// A loopback source muted as the record says and capturing, as a stream of its own. The track's
// settings name no format: the format on the wire is the loopback's own.
boost::asio::awaitable<Result<MediaStream>> capture_sound(std::string name, LoopbackSourceType type,
                                                          MediaTrackKey key, bool mute) {
  auto made = build_capture_audio_source(std::move(name), type);
  if (!made) co_return std::move(made).error();
  auto source = std::make_shared<LoopbackAudioSource>(std::move(*made));
  // Mute is set before activation, so a source recorded as muted does not start out audible.
  auto muted = source->set_mute(mute);
  if (!muted) co_return std::move(muted).error();
  auto activating = source->activate();
  auto activated = co_await std::move(activating);
  if (!activated) co_return std::move(activated).error();
  MediaStream stream;
  // Copied here because the same key is moved into the audio track below.
  stream.key = MediaStreamKey{key, std::nullopt};
  stream.source_type = MediaStreamSourceType::Screen;
  stream.audio_track = media_stream::AudioTrack{std::move(key), media_types::AudioSettings{}, std::move(source),
                                                std::nullopt};
  co_return stream;
}

// The reference parameters must outlive the coroutine; the caller ensures this by awaiting it at
// once in its own frame. A request with neither video nor audio succeeds with an empty list.
boost::asio::awaitable<Result<Streams>> capture_display(MediaStreamBuildRequest& request,
                                                        MediaStreamManagerState& state,
                                                        application_loop::RuntimeHandle runtime,
                                                        const std::string& client_id,
                                                        media_types::VideoSettings settings) {
  Streams streams;
  // exchange leaves the request's field empty, whereas moving from the optional would leave it
  // engaged with a moved-from value. The part is therefore used up even if a later step fails.
  if (auto video = std::exchange(request.video_data, std::nullopt)) {
    auto finding = media_stream::state::find_device(state, video->device_name, DeviceType::DisplaySource);
    auto device = co_await std::move(finding);
    if (!device) co_return std::move(device).error();
    if (device->audio()) {
      co_return ApplicationError::generic(ErrorCode::InvalidType, "Expected a video device",
                                          media_stream::device_name(*device));
    }
    // The settings go in as the source gave them; unlike capture_window, nothing here replaces
    // width and height with a measured size.
    auto building = media_stream::state::video_device_caps(runtime, client_id, *device, state.emitter, settings,
                                                           TextureSourceBehavior::MediaDriven);
    auto track = co_await std::move(building);
    if (!track) co_return std::move(track).error();
    MediaStream display_stream = video_stream(std::move(*track));
    // Like a camera's, the track is known by the device it came from.
    display_stream.devices.emplace_back(*display_stream.key.video_track, std::move(*device));
    streams.push_back(std::move(display_stream));
  }
  // A display has no single owning process, so its sound is the system loopback. If it can't be
  // started, the whole build fails, including a picture stream that is already in the list.
  if (auto audio = std::exchange(request.audio_data, std::nullopt)) {
    auto capturing = capture_sound(audio->device_name, LoopbackSourceType::system(),
                                   screen_track_key(audio->device_name, client_id, MediaTrackKind::Audio),
                                   audio->mute);
    auto sound = co_await std::move(capturing);
    if (!sound) co_return std::move(sound).error();
    streams.push_back(std::move(*sound));
  }
  co_return streams;
}

// Looks the window up anew by name and program instead of relying on a stored X id. Sound comes
// before video here, so the order of the returned streams differs from capture_display.
boost::asio::awaitable<Result<Streams>> capture_window(MediaStreamBuildRequest& request,
                                                       MediaStreamManagerState& state,
                                                       const src::ScreenSource& screen,
                                                       media_types::VideoSettings settings) {
  // capture_id is handed over as the executable path. A window that matches only in part may be
  // returned when no exact one exists.
  const auto window = capture::find_window(screen.name, screen.capture_id);
  if (!window) co_return ApplicationError::generic(ErrorCode::NotFound, "Window not found for name", screen.name);
  auto rect = capture::window_rect(*window);
  if (!rect) co_return std::move(rect).error();
  // The size is the window's at this moment: left 100 and right 740 give a width of 640. settings
  // is a by-value copy, so the caller's object keeps its own numbers.
  settings.width = static_cast<std::uint32_t>(rect->right - rect->left);
  settings.height = static_cast<std::uint32_t>(rect->bottom - rect->top);

  Streams streams;
  if (auto audio = std::exchange(request.audio_data, std::nullopt)) {
    // Without an owner there is nothing to listen to: the sound is left out, quietly.
    if (const std::uint32_t pid = capture::window_pid(*window); pid != 0) {
      // The loopback is limited to the owning process and named after the screen record, while the
      // track key takes the device name from the audio request.
      auto capturing = capture_sound(screen.name, LoopbackSourceType::application(pid),
                                     screen_track_key(audio->device_name, screen.client_id, MediaTrackKind::Audio),
                                     audio->mute);
      auto sound = co_await std::move(capturing);
      if (!sound) co_return std::move(sound).error();
      streams.push_back(std::move(*sound));
    }
  }
  if (auto video = std::exchange(request.video_data, std::nullopt)) {
    MediaTrackKey key = screen_track_key(video->device_name, screen.client_id, MediaTrackKind::Video);
    // From here on the window is watched: once it has gone, the element posts an error on its bus
    // and its frames are dropped.
    auto element = capture::create_window_capture_element(*window, screen.show_cursor);
    if (!element) co_return std::move(element).error();
    // The pipeline takes over the element and gets the channel name while key is still intact; key
    // is moved into the track only at the end. The same settings go to the pipeline and to the
    // track, so both state one size.
    auto made = gst::video::bridge::create_convert_pipeline(
        key.to_channel_name(), media_stream::events::internal_events::source_resized_events(state.emitter),
        std::move(*element), settings, TextureSourceBehavior::MediaDriven);
    if (!made) co_return std::move(made).error();
    auto texture = std::make_shared<gst::video::bridge::GstTextureSource>(std::move(*made));
    auto playing = texture->activate();
    // The texture source must be running before its stream is returned; a failed start returns the
    // error, and the texture is released with this frame.
    auto played = co_await std::move(playing);
    if (!played) co_return std::move(played).error();
    streams.push_back(video_stream(media_stream::VideoTrack{std::move(key), settings, std::move(texture)}));
  }
  co_return streams;
}

}  // namespace

Result<LoopbackAudioSource> build_capture_audio_source(std::string name, LoopbackSourceType type) {
  return LoopbackAudioSource::create(std::move(name), type);
}

// Checks run from settings to runtime, client id and source type, and the first one missing
// decides the error. Nothing is captured until all have passed.
boost::asio::awaitable<Result<Streams>> build_video_device_stream(MediaStreamBuildRequest& request,
                                                                  MediaStreamManagerState& state) {
  auto settings = media_stream::video_settings(request.source);
  if (!settings) co_return std::move(settings).error();
  // The handle leaves the request here, so a second build from the same request fails at the next
  // check. A window share needs it too, although only capture_display is given it.
  auto runtime = std::exchange(request.runtime_handle, std::nullopt);
  if (!runtime) {
    co_return ApplicationError::generic(ErrorCode::Error, "Runtime handle is required for video device track");
  }
  // This pointer and screen below refer into request.source. The capture functions empty only
  // video_data and audio_data, so both stay valid while they are awaited.
  const std::string* client_id = request.source.client_id();
  if (!client_id) {
    co_return ApplicationError::generic(ErrorCode::Error, "Client ID is required for local screenshare media stream");
  }
  const auto* screen = request.source.get_if<src::ScreenSource>();
  if (!screen) {
    co_return ApplicationError::generic(ErrorCode::Error, "Source must be a Screen type for local window stream");
  }
  if (std::holds_alternative<src::capture_type::Display>(screen->capture_type)) {
    auto capturing_display = capture_display(request, state, *runtime, *client_id, std::move(*settings));
    co_return co_await std::move(capturing_display);
  }
  if (std::holds_alternative<src::capture_type::Window>(screen->capture_type)) {
    auto capturing_window = capture_window(request, state, *screen, std::move(*settings));
    co_return co_await std::move(capturing_window);
  }
  if (std::holds_alternative<src::capture_type::App>(screen->capture_type)) {
    // The text is the one peers and callers already know.
    co_return ApplicationError::generic(ErrorCode::Error,
                                        "Media stream api does not support app capture type on Windows");
  }
  // Reached when the capture type is none of the three alternatives tested above.
  co_return ApplicationError::generic(ErrorCode::Error, "Unknown screen capture type for local window stream");
}

// Gives callers the builder as a plain function pointer; it carries no state, since everything it
// needs arrives in the request and the manager state.
media_stream::StreamBuilder screen_stream_builder() { return &build_video_device_stream; }

}  // namespace shared_lib::system
