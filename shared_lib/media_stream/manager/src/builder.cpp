// The stream builders: dispatch by ownership and kind, remote streams from the subscriber's
// channels, devices sources (microphone with echo cancellation, camera) and file sources.
#include <gst/gst.h>

#include <chrono>

#include "platform/log/log.hpp"
#include "platform/log/outside.hpp"
#include "shared_lib/errors/report.hpp"
#include "shared_lib/browser/browser_controller.hpp"
#include "shared_lib/gst/call_async.hpp"
#include "shared_lib/gst/utils.hpp"
#include "shared_lib/gst/utils/file_probe.hpp"
#include "shared_lib/gst/video/bridge/gst_texture_source.hpp"
#include "shared_lib/media_stream/audio_settings.hpp"
#include "shared_lib/media_stream/manager/operations.hpp"
#include "shared_lib/media_stream/video_settings.hpp"
#include "shared_lib/utils/debug_described.hpp"
#include "shared_lib/utils/random.hpp"

namespace shared_lib::media_stream::builder {

using errors::ApplicationError;
using errors::ErrorCode;
using gst::ElementRef;
using media_types::DeviceType;
using studio::source::Source;
using gst::video::settings::TextureSourceBehavior;
namespace src = studio::source;
namespace bridge = gst::audio::bridge;
namespace ie = events::internal_events;

namespace {

spdlog::logger& logger() { return platform::log::get(kLogTarget); }

// A factory whose plugin is not installed yields null, which becomes an error naming the factory,
// such as "Failed to create element webrtcdsp". Callers hand that error on unchanged, so the name
// in it is what tells a maintainer which plugin the machine lacks.
Result<ElementRef> make(const char* factory) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (!element) {
    return ApplicationError::generic(ErrorCode::Error, std::string("Failed to create element ") + factory);
  }
  return ElementRef::share(element);
}

// Sets a property from its text form when the element's class has it.
void set_from_text(GstElement* element, const char* property, const char* text) {
  // Capture elements differ from one device API to another, so a property may exist on one and be
  // absent on the next; an element without it stays as it is. The text form lets an enum be set by
  // its nick, without the header of the plugin that defines the enum.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), property)) {
    gst_util_set_object_arg(G_OBJECT(element), property, text);
  }
}
void set_bool_if_boolean(GstElement* element, const char* property, bool value) {
  GParamSpec* param = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
  // g_object_set is variadic and reads its argument by the property's registered type. A bool
  // handed to a string or 64-bit property would be read as something else, so the type is compared
  // first and a property of the same name but another type is left alone.
  if (param && param->value_type == G_TYPE_BOOLEAN) g_object_set(element, property, value, nullptr);
}

// ---- remote ----

boost::asio::awaitable<Result<std::vector<MediaStream>>> build_remote(MediaStreamBuildRequest& request,
                                                                      MediaStreamManagerState& state) {
  const Source& source = request.source;
  const std::string stream_id = source.stream_id().value_or(std::string());
  const std::string client_id = *source.client_id();
  auto key = state::media_stream_key(source, true);
  // True selects the derivation for another client's source. The track keys it yields decide below
  // which kinds are built, and their channel names are where the received media is picked up.
  if (!key) co_return std::move(key).error();
  std::vector<MediaStream> streams;
  // The audio data leaves the request even when the key has no audio track, because the exchange
  // runs before that test. A kind lacking either its data or its key is passed over without an
  // error, so a source with neither kind gives an empty list.
  if (auto audio = std::exchange(request.audio_data, std::nullopt); audio && key->audio_track) {
    const MediaTrackKey audio_key = *key->audio_track;
    const std::string channel = audio_key.to_channel_name();
    logger().debug("Creating remote audio track with channel ID: {}", channel);
    auto made = bridge::create_inter_audio_source(channel, channel);
    if (!made) co_return std::move(made).error();
    auto bridge_source = std::make_shared<bridge::InterAudioSource>(std::move(*made));
    // Mute is applied before activation, so a source muted in its record is already silent when
    // its first samples arrive.
    auto muted = bridge_source->set_mute(audio->mute);
    if (!muted) co_return std::move(muted).error();
    auto activating = bridge_source->activate();
    auto activated = co_await std::move(activating);
    if (!activated) co_return std::move(activated).error();
    MediaStream stream;
    // Each remote kind becomes a stream of its own, with the other half of the key empty. A source
    // with sound and picture therefore gives two streams, audio first, and a failure in the video
    // part below returns the error and drops the audio stream already built.
    stream.key = MediaStreamKey{audio_key, std::nullopt};
    stream.source_type = audio_key.source_type;
    stream.audio_track = AudioTrack{audio_key, audio_data_settings(*audio, stream_id), std::move(bridge_source),
                                    std::nullopt};
    streams.push_back(std::move(stream));
  }
  if (auto video = std::exchange(request.video_data, std::nullopt); video && key->video_track) {
    const MediaTrackKey video_key = *key->video_track;
    const std::string video_channel = video_key.to_channel_name();
    logger().debug("Creating remote video track with channel ID: {}", video_channel);
    if (!request.runtime_handle) {
      co_return ApplicationError::generic(ErrorCode::Error, "Runtime handle is required for remote video stream");
    }
    // The picture's settings come from the source's record here, whereas a file's come from
    // probing the media and a camera's from the device's capabilities.
    auto settings = video_settings(source);
    if (!settings) co_return std::move(settings).error();
    auto element = gst::bridge_channel::create_intersrc(video_channel);
    if (!element) co_return std::move(element).error();
    auto made_video =
        gst::video::bridge::create_convert_pipeline(video_channel, ie::source_resized_events(state.emitter),
                                                    std::move(*element), *settings, TextureSourceBehavior::GraphDriven);
    if (!made_video) co_return std::move(made_video).error();
    auto texture_source = std::make_shared<gst::video::bridge::GstTextureSource>(std::move(*made_video));
    auto video_activating = texture_source->activate();
    auto video_activated = co_await std::move(video_activating);
    if (!video_activated) co_return std::move(video_activated).error();
    MediaStream video_stream;
    video_stream.key = MediaStreamKey{std::nullopt, video_key};
    video_stream.source_type = video_key.source_type;
    video_stream.video_track = VideoTrack{video_key, *settings, std::move(texture_source)};
    streams.push_back(std::move(video_stream));
  }
  co_return streams;
}

// ---- microphone ----

boost::asio::awaitable<Result<MediaStream>> build_microphone(const std::string& client_id,
                                                             const src::AudioSourceData& audio,
                                                             MediaStreamManagerState& state) {
  // The chain has two branches in one bin. The reference branch takes the provider's mix through
  // an inter-pipeline channel into an echo probe; the voice branch runs the microphone through the
  // voice processor, which subtracts what the probe heard. The voice branch alone leaves the bin,
  // through a ghost pad, into the bridge pipeline that the track plays from.
  auto finding = state::find_device(state, audio.device_name, DeviceType::AudioSource);
  auto device = co_await std::move(finding);
  if (!device) co_return std::move(device).error();
  // The look-up was already asked for a microphone, but the key below is fixed to the audio kind,
  // so a device of another type is refused before a key or an element is made for it.
  if (device_type(*device) != DeviceType::AudioSource) {
    co_return ApplicationError::audio(ErrorCode::InvalidType,
                                      "Cannot create audio track from non-audio source device",
                                      device_name(*device));
  }
  // The key is made of the device's reported name and the client, not of the source. Two sources
  // of one client that name the same microphone thus derive equal keys, which is what lets the
  // stream map count both as users of a single track.
  MediaTrackKey key{device_name(*device), client_id, MediaStreamSourceType::Devices,
                    MediaTrackKind::Audio, std::nullopt};
  auto source_element = create_device_element(*device);
  if (!source_element) co_return std::move(source_element).error();
  const std::string channel = key.to_channel_name();
  // This microphone gets its own branch of the provider's output, named after its channel, so
  // several microphones can each draw the echo reference without sharing a name.
  auto sink_bin = gst::create_inter_sink_bin(state.dsp_provider.output(),
                                             std::string(bridge::kDspProviderName) + "::" + channel);
  if (!sink_bin) co_return std::move(sink_bin).error();
  GstElement* capture = source_element->get();
  // These three settings reach the capture element where it has them. With do-timestamp on,
  // buffers are stamped with the pipeline's running time as they arrive, which keeps the voice on
  // the same time line as the reference it is compared with.
  set_bool_if_boolean(capture, "low-latency", true);
  set_bool_if_boolean(capture, "do-timestamp", true);
  set_from_text(capture, "slave-method", "re-timestamp");
  // webrtcdsp finds its echo probe by element name, so this one string has to be identical on the
  // probe and in the processor's "probe" property. Building it from the capture element's name
  // keeps two microphones from picking up each other's probe. The bin carries the same name.
  const std::string probe = std::string("dsp_echo_probe::") + GST_OBJECT_NAME(capture);
  ElementRef bin = ElementRef::share(gst_bin_new(probe.c_str()));
  platform::log::get("shared_lib::gst").debug("Created bin: {}", probe);
  std::shared_ptr<gst::bridge_channel::GstBridgeChannel> dsp_channel = std::move(*sink_bin);
  // The channel is activated before the reference source below is opened on it, and the controller
  // keeps it for the track's life; the echo probe draws from this channel.
  auto activating = dsp_channel->activate();
  auto activated = co_await std::move(activating);
  if (!activated) co_return std::move(activated).error();

  // The echo reference must reach the probe before its echo reaches the microphone. With the
  // element's defaults the channel keeps up to a second of audio, and what piles up there (while
  // the chain starts, or restarts for a switched canceller) is never caught up: the reference
  // stays that late. The mixes' short buffer times bound it to 60 ms.
  auto reference = bridge::create_interaudiosrc(dsp_channel->channel_element().get(), dsp_channel->kind(), true);
  if (!reference) co_return std::move(reference).error();
  auto echo_probe = make("webrtcechoprobe");
  if (!echo_probe) co_return std::move(echo_probe).error();
  g_object_set(echo_probe->get(), "name", probe.c_str(), nullptr);
  // The probe has to sit in a branch where data flows, but its audio must not be heard. The
  // fakesink pulls the reference through the probe and throws it away.
  auto fakesink = make("fakesink");
  if (!fakesink) co_return std::move(fakesink).error();
  GstBin* as_bin = GST_BIN(bin.get());
  auto added = gst::utils::add_elements_to_bin(as_bin, {reference->get(), echo_probe->get(), fakesink->get()});
  if (!added) co_return std::move(added).error();
  auto linked = gst::utils::link_elements({reference->get(), echo_probe->get(), fakesink->get()});
  if (!linked) co_return std::move(linked).error();

  auto resample = make("audioresample");
  auto convert = make("audioconvert");
  auto dsp = make("webrtcdsp");
  auto queue = make("queue");
  auto capsfilter = make("capsfilter");
  // The elements are made first and tested together; the error returned is the first in this
  // order. No result may be dereferenced above this loop.
  for (auto* made : {&resample, &convert, &dsp, &queue, &capsfilter}) {
    if (!*made) co_return std::move(*made).error();
  }
  // The three switches for echo, noise and gain are on here only as a starting point: they are set
  // again from the source's record further down, before the pipeline starts, so the record's
  // choice is what the first samples meet. The probe's name has to be in place before the
  // processor starts, as that is when it looks the probe up.
  g_object_set(dsp->get(), "probe", probe.c_str(), "echo-cancel", TRUE, "noise-suppression", TRUE,
               "gain-control", TRUE, "delay-agnostic", TRUE, "extended-filter", TRUE,
               "experimental-agc", TRUE, "startup-min-volume", 75, "target-level-dbfs", 9,
               "compression-gain-db", 13, nullptr);
  gst_util_set_object_arg(G_OBJECT(dsp->get()), "echo-suppression-level", "high");
  gst_util_set_object_arg(G_OBJECT(dsp->get()), "noise-suppression-level", "high");
  gst_util_set_object_arg(G_OBJECT(dsp->get()), "gain-control-mode", "adaptive-digital");
  // webrtcdsp takes PCM at a few fixed rates and works in pieces of 10 ms. At 48000 Hz, two
  // channels and 2 bytes a sample, one piece is 480 frames or 1920 bytes. The resampler and
  // converter ahead of this filter bring whatever the device delivers to that form; without the
  // filter the format would be left to negotiation.
  GstCaps* caps = gst_caps_from_string("audio/x-raw, format=(string)S16LE, rate=(int)48000, "
                                       "channels=(int)2, layout=(string)interleaved");
  g_object_set(capsfilter->get(), "caps", caps, nullptr);
  // The filter holds its own reference to the caps once the property is set, so the one from
  // gst_caps_from_string is released here.
  gst_caps_unref(caps);
  auto queue_src = gst::utils::get_static_pad(queue->get(), "src");
  if (!queue_src) co_return std::move(queue_src).error();
  // Order matters: conversion comes before the filter and the filter before the processor. The
  // queue at the end starts a new streaming thread, so a slow reader downstream does not hold up
  // capture and voice processing directly.
  std::vector<GstElement*> chain{capture, resample->get(), convert->get(), capsfilter->get(), dsp->get(),
                                 queue->get()};
  // Elements are added before they are linked, since GStreamer refuses to link elements that do
  // not share a parent bin. The reference branch above follows the same order.
  added = gst::utils::add_elements_to_bin(as_bin, chain);
  if (!added) co_return std::move(added).error();
  linked = gst::utils::link_elements(chain);
  if (!linked) co_return std::move(linked).error();
  // The queue's source pad becomes the bin's way out. The reference branch ends inside the bin and
  // needs no pad, so whoever links to the bin sees a plain audio source.
  auto ghost = gst::utils::add_ghost_pad(as_bin, queue_src->get(), GST_PAD_SRC);
  if (!ghost) co_return std::move(ghost).error();

  auto made = bridge::create_bridge_pipeline(channel, bin.get());
  if (!made) co_return std::move(made).error();
  auto bridge_source = std::make_shared<bridge::InterAudioSource>(std::move(*made));
  media_types::AudioSettings settings;
  settings.mimetype = media_types::AudioCodec::Raw;
  // The track keeps handles on the capture element and the processor beside the bridge, so a later
  // change of the voice switches can reach the running elements without building the chain again.
  AudioTrack track{key, settings, bridge_source,
                   DspController{probe, *source_element, *dsp, bin, std::move(dsp_channel)}};
  // The record's switches replace the defaults above while the pipeline is still stopped. The
  // casts matter because g_object_set is variadic and reads a gboolean from each of these
  // arguments.
  g_object_set(dsp->get(), "echo-cancel", static_cast<gboolean>(audio.echo_cancellation), "noise-suppression",
               static_cast<gboolean>(audio.noise_suppression), "gain-control",
               static_cast<gboolean>(audio.auto_gain_control), nullptr);
  auto muted = bridge_source->set_mute(audio.mute);
  if (!muted) co_return std::move(muted).error();
  auto starting = bridge_source->activate();
  auto started = co_await std::move(starting);
  if (!started) co_return std::move(started).error();
  logger().debug("Audio track created: {}", utils::debug::to_debug(key));
  MediaStream stream;
  stream.key = MediaStreamKey{key, std::nullopt};
  stream.source_type = MediaStreamSourceType::Devices;
  stream.audio_track = std::move(track);
  // The device is moved into the stream here, after its name has gone into the key; code added
  // below this line must not read it.
  stream.devices.emplace_back(key, std::move(*device));
  co_return stream;
}

boost::asio::awaitable<Result<MediaStream>> build_camera(application_loop::RuntimeHandle runtime,
                                                         const std::string& client_id,
                                                         const src::VideoSourceData& video,
                                                         MediaStreamManagerState& state) {
  // The camera's track is built from the reported device: its capabilities are matched against the
  // size and rate the source asks for, and the result is handed to video_device_caps, which
  // returns a track that is already playing.
  auto finding = state::find_device(state, video.device_name, DeviceType::VideoSource);
  auto device = co_await std::move(finding);
  if (!device) co_return std::move(device).error();
  // A device carries either an audio or a video description. Refusing the audio one here is what
  // allows the video description to be dereferenced in the rest of the function.
  if (device->audio()) {
    co_return ApplicationError::generic(ErrorCode::InvalidType, "Expected a video device", device_name(*device));
  }
  auto chosen = media_types::compatible_video_caps(device->video()->caps, video.framerate, video.width, video.height);
  media_types::VideoSettings settings;
  // With no match for the requested size and rate, the first capability the device lists is used
  // rather than failing, so the picture may have another size than the record asks for. Only a
  // device listing no capability at all ends in NotFound.
  if (chosen) {
    settings = *chosen;
  } else {
    logger().warn("No compatible video settings found for device: {}. Using default settings.", video.device_name);
    const auto& caps = device->video()->caps;
    if (caps.empty()) {
      co_return ApplicationError::generic(ErrorCode::NotFound, "Device does not have default video settings",
                                          video.device_name);
    }
    const auto& first = caps.front();
    settings.mimetype = first.mimetype;
    settings.width = static_cast<std::uint32_t>(first.width);
    settings.height = static_cast<std::uint32_t>(first.height);
    // The rate is a fraction: 30000/1001 becomes about 29.97. The division is done in double, as
    // integers would give 29, and a zero denominator gives 0.0 instead of a division by zero.
    settings.framerate = first.framerate.denominator
                             ? static_cast<double>(first.framerate.numerator) / first.framerate.denominator
                             : 0.0;
    settings.bitrate = 8000;
    settings.format = media_types::PixelFormat::Bgra;
  }
  auto building = state::video_device_caps(runtime, client_id, *device, state.emitter, settings,
                                           TextureSourceBehavior::Static);
  auto track = co_await std::move(building);
  if (!track) co_return std::move(track).error();
  // A muted camera is still built and then stopped, so its track and key exist and the source can
  // be unmuted later without a new build. A camera that cannot be stopped is an error rather than
  // a muted source that keeps capturing.
  if (video.mute) {
    auto stopping = track->source->deactivate();
    auto stopped = co_await std::move(stopping);
    if (!stopped) co_return std::move(stopped).error();
  }
  MediaStream stream;
  // The key and the device entry read the track's key, so both come before the track itself is
  // moved into the stream.
  stream.key = MediaStreamKey{std::nullopt, track->key};
  stream.source_type = MediaStreamSourceType::Devices;
  stream.devices.emplace_back(track->key, std::move(*device));
  stream.video_track = std::move(*track);
  co_return stream;
}

// ---- file ----

// playbin3's "flags" bits.
constexpr guint kPlayFlagVideo = 1u << 0;
constexpr guint kPlayFlagAudio = 1u << 1;
constexpr guint kPlayFlagText = 1u << 2;

// The first STREAM_START (true), or none when the bus stays silent for a second or the whole
// wait, bounded at five seconds, passes (false); the file's error when it fails.
Result<bool> wait_for_stream_start(GstBus* bus, const std::string& pipeline_name) {
  // The steady clock keeps the limit independent of changes to the system's time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each pop waits at most a second, and any message starts a new wait. The deadline is tested
    // between pops, so a pop begun at 4.9 s can end at 5.9 s. Popped messages are gone from the
    // bus; a later reader does not see them.
    GstMessage* message = gst_bus_timed_pop(bus, GST_SECOND);
    if (!message) break;
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    if (type == GST_MESSAGE_STREAM_START) {
      gst_message_unref(message);
      return true;
    }
    if (type == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      // The text is copied before the error is freed; gst_message_parse_error hands over an error
      // that the caller owns.
      std::string text = error ? error->message : "error";
      if (error) g_error_free(error);
      gst_message_unref(message);
      return ApplicationError::generic(ErrorCode::Error, text, pipeline_name);
    }
    gst_message_unref(message);
  }
  return false;
}

// Where a file source's media is: the path this client keeps for its stream (the record carries
// the file's name only, and a peer's record never picks what is opened here); without local
// choices, the record's device name.
Result<std::string> file_location(const src::FileSource& file, const MediaStreamManagerState& state) {
  // Reading the video record when there is no audio record relies on build_file_stream having
  // refused a source with neither.
  if (!state.hooks.local.file_path) return file.audio ? file.audio->device_name : file.video->device_name;
  auto path = state.hooks.local.file_path(file.stream_id);
  // A stream for which no path is kept here gives the same error as an unusable path in file_uri,
  // so the two cases look alike to the caller.
  if (!path) return ApplicationError::generic(ErrorCode::InvalidType, "Unsupported file source location");
  return std::move(*path);
}

// file:// URIs and absolute paths of regular files only: an edit never makes us fetch a URL.
Result<std::string> file_uri(const std::string& location) {
  auto classified = gst::utils::FileLocation::from_text(location);
  std::string path;
  if (classified.kind == gst::utils::FileLocation::Kind::Uri) {
    // g_filename_from_uri gives null for a scheme other than file, so an https address leaves the
    // path empty and is refused below, as is a relative path such as "clips/a.mp4". The returned
    // name is GLib's allocation and is freed after copying.
    gchar* filename = g_filename_from_uri(location.c_str(), nullptr, nullptr);
    if (filename) {
      path = filename;
      g_free(filename);
    }
  } else if (!location.empty() && location.front() == '/') {
    path = location;
  }
  // The test follows symbolic links and fails for directories, devices, pipes and missing files,
  // so playback is given something that can be read and seeked.
  if (path.empty() || !g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) {
    return ApplicationError::generic(ErrorCode::InvalidType, "Unsupported file source location");
  }
  if (classified.kind == gst::utils::FileLocation::Kind::Uri) return location;
  return gst::utils::file_uri(path);
}

}  // namespace

// The tests run from the broadest to the most specific, and the first that applies decides. A page
// passes at once, another client's camera passes as remote, a local camera passes when no capture
// hook is set, and otherwise the hook's answer counts.
bool captures_here(const MediaStreamManagerState& state, const Source& source) {
  if (!source.is<src::DevicesSource>() && !source.is<src::ScreenSource>()) return true;
  // Another client's devices are received through its streams and open nothing on this machine, so
  // there is no local choice to consult for them.
  if (state::is_remote_source(source, state.local_client_id())) return true;
  if (!state.hooks.local.capture) return true;
  if (state.hooks.local.capture(source)) return true;
  // Peer input (the record claims this client without its user having added it here, or points
  // a source of the user's at another device or target): a debug line, which a peer cannot turn
  // into a flood of the log.
  logger().debug("Source {} claims this client but is not what its user picked here: nothing is captured for it",
                 source.id());
  return false;
}

boost::asio::awaitable<Result<std::vector<MediaStream>>> build_device_audio_stream(MediaStreamBuildRequest& request,
                                                                                   MediaStreamManagerState& state) {
  const std::string* client = request.source.client_id();
  if (!client) {
    co_return ApplicationError::generic(ErrorCode::Error, "Client ID is required for local device media stream");
  }
  const std::string client_id = *client;
  if (!request.source.is<src::DevicesSource>()) {
    co_return ApplicationError::generic(ErrorCode::Error, "Source must be a Devices type for local device stream");
  }
  // The refusal is an empty list, not an error, and comes before the request's data is taken out.
  // No device is looked up and no element is made for a refused source.
  if (!captures_here(state, request.source)) co_return std::vector<MediaStream>{};
  auto audio = std::exchange(request.audio_data, std::nullopt);
  auto video = std::exchange(request.video_data, std::nullopt);
  std::vector<MediaStream> streams;
  // The microphone is built first and the camera second, each as its own stream. If the camera
  // fails, the whole call fails and the microphone's stream is dropped with it, so the caller gets
  // both or an error.
  if (audio) {
    auto building_mic = build_microphone(client_id, *audio, state);
    auto mic = co_await std::move(building_mic);
    if (!mic) co_return std::move(mic).error();
    streams.push_back(std::move(*mic));
  }
  if (video) {
    // The runtime handle is asked for by the camera alone; a source with just a microphone builds
    // without one.
    auto runtime = std::exchange(request.runtime_handle, std::nullopt);
    if (!runtime) {
      co_return ApplicationError::generic(ErrorCode::Error, "Runtime handle is required for video device track");
    }
    auto building_cam = build_camera(*runtime, client_id, *video, state);
    auto cam = co_await std::move(building_cam);
    if (!cam) co_return std::move(cam).error();
    streams.push_back(std::move(*cam));
  }
  co_return streams;
}

// The file is checked and probed first, then a player is assembled whose two sinks write to
// inter-pipeline channels. Bridge pipelines read the same channels and become the tracks. The
// player is started and must announce a stream before the controller takes it over, and the
// bridges are activated last.
boost::asio::awaitable<Result<std::vector<MediaStream>>> build_file_stream(MediaStreamBuildRequest& request,
                                                                           MediaStreamManagerState& state) {
  const auto* file = request.source.get_if<src::FileSource>();
  if (!file) co_return ApplicationError::generic(ErrorCode::Error, "Source must be a File type for file media stream");
  if (!file->audio && !file->video) {
    co_return ApplicationError::generic(ErrorCode::InvalidType, "File source must have either audio or video data");
  }
  auto location = file_location(*file, state);
  if (!location) co_return std::move(location).error();
  auto uri = file_uri(*location);
  if (!uri) co_return std::move(uri).error();
  auto runtime = std::exchange(request.runtime_handle, std::nullopt);
  if (!runtime) co_return ApplicationError::generic(ErrorCode::Error, "Runtime handle is required for file media stream");
  if (!request.nodes) co_return ApplicationError::generic(ErrorCode::Error, "Source nodes are required for file media stream");
  auto probe = gst::utils::file_probe::create();
  if (!probe) co_return std::move(probe).error();
  // Probing comes before the player is built: it tells which kinds the file really holds, and
  // supplies the track settings and the duration the controller needs.
  auto probed = (*probe)->probe(*uri);
  if (!probed) co_return std::move(probed).error();
  auto key = state::media_stream_key(request.source, false);
  if (!key) co_return std::move(key).error();
  const std::string pipeline_name = key->to_pipeline_name();
  // The start time is kept: each Playing counts the file's running time from then, so a file
  // started (or resumed) late is not played at once to catch up with the clock.
  auto pipeline = gst::pipeline::GstreamerPipeline::create(
      {.name = pipeline_name, .use_shared_clock = true, .disable_start_time = false});
  if (!pipeline) co_return std::move(pipeline).error();
  // Both kinds are checked against the file and against the key before an element is made. The
  // later code dereferences the key's tracks and the first probed stream of each kind without
  // testing again, so these checks must stay ahead of it.
  if (file->audio) {
    if (probed->audio_streams.empty()) {
      co_return ApplicationError::generic(ErrorCode::Error, "Audio source specified, but no audio stream found in file",
                                          pipeline_name);
    }
    if (!key->audio_track) co_return ApplicationError::generic(ErrorCode::Error, "Audio track key mismatch", pipeline_name);
  }
  if (file->video) {
    if (probed->video_streams.empty()) {
      co_return ApplicationError::generic(ErrorCode::Error, "Video source specified, but no video stream found in file",
                                          pipeline_name);
    }
    if (!key->video_track) co_return ApplicationError::generic(ErrorCode::Error, "Video track key mismatch", pipeline_name);
  }
  auto playbin = make("playbin3");
  if (!playbin) co_return std::move(playbin).error();
  g_object_set(playbin->get(), "uri", uri->c_str(), nullptr);
  // A kind the source has no record for is not decoded: playbin3 would otherwise send it to
  // the desktop's own output (or fail the whole pipeline where there is none).
  {
    // The flags are read, changed and written back so that playbin3's other bits keep their
    // values. For a source with sound only, the picture and text bits go: a value of 7 becomes 2.
    // Text goes with the picture because subtitles are drawn onto it.
    guint flags = 0;
    g_object_get(playbin->get(), "flags", &flags, nullptr);
    if (!file->audio) flags &= ~kPlayFlagAudio;
    if (!file->video) flags &= ~(kPlayFlagVideo | kPlayFlagText);
    g_object_set(playbin->get(), "flags", flags, nullptr);
  }
  MediaStream stream;
  stream.key = *key;
  stream.source_type = MediaStreamSourceType::File;
  if (file->audio) {
    const std::string channel = key->audio_track->to_channel_name();
    auto sink = make("interaudiosink");
    if (!sink) co_return std::move(sink).error();
    // The sink writes to the channel named after the track's key, and the bridge source opened
    // below reads that same name. Nothing else joins the two pipelines, so the names must stay
    // equal.
    g_object_set(sink->get(), "channel", channel.c_str(), nullptr);
    g_object_set(playbin->get(), "audio-sink", sink->get(), nullptr);
    auto made = bridge::create_inter_audio_source(channel, channel);
    if (!made) co_return std::move(made).error();
    auto bridge_source = std::make_shared<bridge::InterAudioSource>(std::move(*made));
    // Mute and volume are applied while the bridge is still inactive, so the file does not begin
    // at the wrong level.
    auto muted = bridge_source->set_mute(file->audio->mute);
    if (!muted) co_return std::move(muted).error();
    auto volume = bridge_source->set_volume(static_cast<float>(file->audio->volume));
    if (!volume) co_return std::move(volume).error();
    // A file with several audio streams is described by the first entry of the probe's map; the
    // video part below does the same.
    stream.audio_track = AudioTrack{*key->audio_track, probed->audio_streams.begin()->second, bridge_source, std::nullopt};
  }
  if (file->video) {
    const std::string channel = key->video_track->to_channel_name();
    auto sink = make("intervideosink");
    if (!sink) co_return std::move(sink).error();
    g_object_set(sink->get(), "channel", channel.c_str(), nullptr);
    g_object_set(playbin->get(), "video-sink", sink->get(), nullptr);
    auto element = gst::bridge_channel::create_intervideosrc(channel);
    if (!element) co_return std::move(element).error();
    // The settings are copied out because they serve twice, for the convert pipeline and for the
    // track, and the two have to agree.
    const auto settings = probed->video_streams.begin()->second;
    auto made = gst::video::bridge::create_convert_pipeline(channel, ie::source_resized_events(state.emitter),
                                                            std::move(*element), settings,
                                                            TextureSourceBehavior::MediaDriven);
    if (!made) co_return std::move(made).error();
    stream.video_track = VideoTrack{*key->video_track, settings,
                                    std::make_shared<gst::video::bridge::GstTextureSource>(std::move(*made))};
  }
  auto added = gst::utils::add_element_to_pipeline(*pipeline, playbin->get());
  if (!added) co_return std::move(added).error();
  std::set<std::string> active_nodes;
  for (const auto& node : *request.nodes) {
    if (node.active) active_nodes.insert(node.id);
  }
  // The player runs at once only if the record says Playing and at least one node is active. A
  // file set to Playing with no active node starts in PAUSED, which still opens it and lets the
  // first picture be prepared.
  const bool play = file->playback_state == src::PlaybackState::Playing && !active_nodes.empty();
  const GstState start = play ? GST_STATE_PLAYING : GST_STATE_PAUSED;
  auto started = pipeline->set_state(start);
  if (!started) co_return std::move(started).error();
  auto bus = gst::utils::get_bus(*pipeline);
  if (!bus) co_return std::move(bus).error();
  // Reaching the requested state does not show that media flows, so the start of a stream is
  // waited for. An error from the player ends the build here, while mere silence leads to the
  // single restart below.
  auto streaming = wait_for_stream_start(bus->get(), pipeline_name);
  if (!streaming) co_return std::move(streaming).error();
  if (!*streaming) {
    // playbin3 can lose its start (see FileDemuxer): its source stops before a stream starts.
    // Started again from Null, once.
    platform::log::limited().log(logger(), spdlog::level::warn, "lost start", "The player of {} lost its start: starting it again",
                                 platform::log::peer_text(pipeline_name, 128));
    auto stopping = gst::change_state(*pipeline, GST_STATE_NULL);
    auto stopped = co_await std::move(stopping);
    if (!stopped) co_return std::move(stopped).error();
    // The restart goes to the same state as the first attempt, so a file meant to wait in PAUSED
    // does not begin to play. A second silence is final and fails the build.
    auto restarting = gst::change_state(*pipeline, start);
    auto restarted = co_await std::move(restarting);
    if (!restarted) co_return std::move(restarted).error();
    streaming = wait_for_stream_start(bus->get(), pipeline_name);
    if (!streaming) co_return std::move(streaming).error();
    if (!*streaming) co_return ApplicationError::generic(ErrorCode::Error, "Failed to pre-roll pipeline", pipeline_name);
  }

  // The controller gets the state from the record, not the one the pipeline was started in. A
  // Playing file without active nodes is thus held in PAUSED while its controller knows it as
  // Playing, and the node set passed below tells it why.
  const auto demuxer_state = file->playback_state == src::PlaybackState::Playing   ? gst::demuxer::DemuxerState::Playing
                            : file->playback_state == src::PlaybackState::Stopped ? gst::demuxer::DemuxerState::Stopped
                                                                                  : gst::demuxer::DemuxerState::Paused;
  gst::demuxer::FileUpdateSink on_update;
  {
    // The callback outlives this coroutine, so it holds its own copies of the emitter and the key
    // instead of references to the manager's state or to locals. Without an emitter the reports
    // are dropped.
    EmitterPtr emitter = state.emitter;
    MediaStreamKey stream_key = *key;
    on_update = [emitter, stream_key](std::uint64_t position, gst::demuxer::DemuxerState reported) {
      if (emitter) ie::send(*emitter, ie::InternalFileUpdateEvent{stream_key, position, reported});
    };
  }
  gst::demuxer::FileDemuxer::Options options{
      .key = pipeline_name,
      .name = file->id,
      .uri = *uri,
      .audio = nullptr,
      .video = nullptr,
      .state = demuxer_state,
      .duration_ms = probed->duration,
      .looping = file->looping,
      .visible_nodes = active_nodes,
      .pipeline = *pipeline,
      .player = *playbin,
      .on_update = std::move(on_update),
  };
  // The controller's event loop starts only after the waits above have finished with the bus, so
  // they do not compete with it for the pipeline's first messages.
  auto controller = std::make_shared<gst::demuxer::FileDemuxer>(std::move(options));
  controller->run_event_loop(*runtime);
  // A looping file goes round without a gap by its controller's rounds, which a seek begins:
  // this one, to the start it plays from.
  if (file->looping) {
    auto seeking = gst::demuxer::FileDemuxer::queue(controller, [](gst::demuxer::FileDemuxer& d) { return d.seek(0); });
    auto sought = co_await std::move(seeking);
    // A failed seek is logged and the stream is still returned: the file can be shown even if its
    // rounds did not begin.
    if (!sought)
      shared_lib::errors::log_error(logger(), spdlog::level::warn, "failed loop",
                                    "Failed to begin the rounds of looping file " + platform::log::peer_text(file->id, 64),
                                    sought.error());
  }
  stream.playback_controller = controller;
  // The bridges are opened after the player has announced its stream and its controller is in
  // place. If one fails to activate, the error is returned and no stream reaches the caller.
  if (stream.audio_track) {
    auto activating = stream.audio_track->bridge->activate();
    auto activated = co_await std::move(activating);
    if (!activated) co_return std::move(activated).error();
  }
  if (stream.video_track) {
    auto playing = stream.video_track->source->activate();
    auto played = co_await std::move(playing);
    if (!played) co_return std::move(played).error();
  }
  logger().debug("Created file Media stream: {}", render(stream));
  std::vector<MediaStream> out;
  out.push_back(std::move(stream));
  co_return out;
}

namespace {

// The address this client's user set for the page, if any, and only while the page's record is
// this client's: a page another client adds under the same id (or takes over) never gets the
// reach of an address once set here.
std::optional<std::string> page_url_set_here(const MediaStreamManagerState& state, const Source& source) {
  if (!state.hooks.local.page_url) return std::nullopt;
  const std::string* client = source.client_id();
  // A page without a client id is treated as not belonging here, and the hook is not asked about
  // it.
  if (client == nullptr || *client != state.local_client_id()) return std::nullopt;
  return state.hooks.local.page_url(source.id());
}

// The stream's side of a page controller: settings, relaunch and script, passed through. A page
// that may reach this machine's network keeps that reach for its life, so it loads no address
// but the one set here for its source: any other keeps the page where it is (a rebuild of the
// source makes it public-only).
class PageController final : public BrowserController {
 public:
  using UrlLookup = std::function<std::optional<std::string>(const std::string&)>;
  PageController(std::shared_ptr<browser::BrowserController> page, std::string source_id,
                 browser::PageReach reach, UrlLookup set_here)
      : page_(std::move(page)), source_id_(std::move(source_id)), reach_(reach), set_here_(std::move(set_here)) {}
  BrowserSettings settings() const override {
    const browser::BrowserSettings s = page_->settings();
    return BrowserSettings{s.url, s.width, s.height, s.framerate, s.enable_audio};
  }
  void recreate(BrowserSettings settings) override {
    // A page limited to public addresses needs no check, since its limit holds for whatever
    // address it is given. The check concerns a page with the wider reach, and there only a
    // changed address: a new size or rate passes without a look-up.
    if (reach_ == browser::PageReach::Any) {
      std::string current = page_->settings().url;
      if (settings.url != current) {
        // The look-up runs at each relaunch, so an address the user set after the page was built
        // counts. No look-up function, no entry or a different entry all lead to the old address.
        const std::optional<std::string> set_here = set_here_ ? set_here_(source_id_) : std::nullopt;
        if (!set_here || *set_here != settings.url) {
          platform::log::limited().log(
              logger(), spdlog::level::warn, "page kept its address",
              "Page of source {} keeps its address: it reaches this machine, and the new one was not set here",
              platform::log::peer_text(source_id_, 64));
          // Just the address is put back; the new size, frame rate and sound setting still take
          // effect.
          settings.url = std::move(current);
        }
      }
    }
    page_->update_settings(browser::BrowserSettings{std::move(settings.url), settings.width, settings.height,
                                                    settings.framerate, settings.enable_audio});
  }
  void execute_javascript(const std::string& script) override { page_->execute_javascript(script); }

 private:
  std::shared_ptr<browser::BrowserController> page_;
  std::string source_id_;
  browser::PageReach reach_;
  // A copy of the hook, not a reference to the manager's state, so the controller can be held by a
  // stream without depending on where that state lives. It may be empty.
  UrlLookup set_here_;
};

std::uint32_t frame_rate_u32(double framerate) {
  // Written as a negation so that NaN, for which every comparison is false, gives 0 together with
  // zero and negative rates.
  if (!(framerate > 0)) return 0;
  // Converting a double beyond the target's range is undefined behaviour, so large rates and
  // infinity stop at the largest 32-bit value. Within the range the fraction is cut: 29.97 becomes
  // 29.
  if (framerate >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(framerate);
}

}  // namespace

boost::asio::awaitable<Result<std::vector<MediaStream>>> build_browser_stream(MediaStreamBuildRequest& request,
                                                                              MediaStreamManagerState& state) {
  // The source is copied, and the page pointer below points into this copy, so changes to the
  // request while the coroutine is suspended do not disturb it.
  const Source source = request.source;
  const auto* page = source.get_if<src::BrowserSource>();
  if (!page) co_return ApplicationError::generic(ErrorCode::InvalidType, "Not a browser source", source.id());
  std::string name = utils::random_string(24);
  if (!std::exchange(request.runtime_handle, std::nullopt)) {
    co_return ApplicationError::generic(ErrorCode::Error, "Runtime handle is not set");
  }
  const bool remote = state::is_remote_source(source, state.local_client_id());
  auto key = state::media_stream_key(source, remote);
  if (!key) co_return std::move(key).error();
  browser::BrowserSettings settings{page->url, page->video.width, page->video.height,
                                    frame_rate_u32(page->video.framerate), page->audio.has_value()};
  // Every page is rendered here; only the lower-thirds page and a page at the address this
  // client's user set for it may reach this machine's network, whatever client id it claims.
  const auto reach = state::page_reaches_this_machine(source, page_url_set_here(state, source))
                         ? browser::PageReach::Any
                         : browser::PageReach::PublicOnly;
  // Each client's public-only pages take room within its own share.
  const std::string* client = source.client_id();
  // The reach is fixed when the page is created and the same value goes to PageController below,
  // which relies on it when the address changes. A source without a client id is counted under the
  // empty string.
  auto creating = browser::BrowserController::create(std::move(name), std::move(settings), state.emitter, reach,
                                                     client ? *client : std::string());
  auto created = co_await std::move(creating);
  if (!created) co_return std::move(created).error();
  std::shared_ptr<browser::BrowserController> controller = std::move(*created);

  MediaStream stream;
  stream.source_type = MediaStreamSourceType::Browser;
  if (page->audio) {
    if (!controller->audio_source()) {
      co_return ApplicationError::audio(ErrorCode::Error, "Cannot construct browser audio track without audio settings");
    }
    // The track gets its own handle on the controller's audio source, activated here, while the
    // picture shares the controller itself.
    std::shared_ptr<AudioBridgeSource> audio_bridge = controller->audio_source()->clone_box();
    using bridge::SettingsHandle;
    auto starting = audio_bridge->activate();
    auto started = co_await std::move(starting);
    if (!started) co_return std::move(started).error();
    AudioTrack audio_track;
    audio_track.key = *key->audio_track;
    {
      // The format is read after activation, and the inner scope ends the read guard before the
      // bridge is moved into the track; a guard kept longer would still hold the settings while
      // others want to change them.
      SettingsHandle format = audio_bridge->settings();
      auto reading = format->read();
      auto format_guard = co_await std::move(reading);
      audio_track.settings = *format_guard;
    }
    audio_track.bridge = std::move(audio_bridge);
    stream.audio_track = std::move(audio_track);
  }
  // The script is taken out of the request and handed to the new page before the stream is
  // returned, so a page that is given its state this way does not depend on a later update.
  if (auto script = std::exchange(request.script, std::nullopt)) controller->execute_javascript(std::move(*script));

  // The size and rate are read back from the controller, as the local settings were moved into its
  // creation and must not be used any more.
  const browser::BrowserSettings current = controller->settings();
  VideoTrack video_track;
  video_track.key = *key->video_track;
  video_track.settings.mimetype = media_types::VideoCodec::Raw;
  video_track.settings.width = current.width;
  video_track.settings.height = current.height;
  video_track.settings.framerate = static_cast<double>(current.framerate);
  video_track.settings.bitrate = 8000;
  video_track.settings.format = media_types::PixelFormat::Bgra;
  // The track's source lives inside the controller: sharing it keeps the controller alive.
  video_track.source = std::shared_ptr<TextureSource>(controller, &controller->texture_source());
  stream.video_track = std::move(video_track);
  // The key lists the audio track only when one was built, so key and contents agree when the
  // stream enters the map.
  stream.key = MediaStreamKey{stream.audio_track ? key->audio_track : std::nullopt, key->video_track};
  // The controller is moved away here, so this comes after the lines that read from it. The stream
  // then reaches the page through two owners, the picture's source and this wrapper.
  stream.browser_controller =
      std::make_shared<PageController>(std::move(controller), source.id(), reach, state.hooks.local.page_url);
  logger().debug("Created Browser Media stream: {}", render(stream));
  std::vector<MediaStream> out;
  out.push_back(std::move(stream));
  co_return out;
}

// The request is taken by value so that it lives in this coroutine's frame. The builders receive
// it by reference and may suspend, which works because this frame waits for them; returning their
// awaitable without awaiting it would leave them with a dangling reference.
boost::asio::awaitable<Result<std::vector<MediaStream>>> build_media_stream(MediaStreamBuildRequest request,
                                                                            MediaStreamManagerState& state) {
  const Source& source = request.source;
  // Ownership is tested before the kind, so another client's camera, screen or file goes to its
  // channels and does not reach the local builders. Pages are the exception and fall through to
  // the next branch.
  if (state::is_remote_source(source, state.local_client_id()) && !source.is<src::BrowserSource>()) {
    auto building_remote = build_remote(request, state);
    co_return co_await std::move(building_remote);
  }
  if (source.is<src::BrowserSource>()) {
    // Local and remote pages alike are rendered here, under the derivation's Browser keys.
    if (!state.hooks.browser_builder) {
      auto building_browser = build_browser_stream(request, state);
      co_return co_await std::move(building_browser);
    }
    // A browser builder set in the hooks replaces the built-in one entirely, including its choice
    // of the page's reach and of its controller.
    auto building_page = state.hooks.browser_builder(request, state);
    co_return co_await std::move(building_page);
  }
  if (source.is<src::DevicesSource>()) {
    auto building_devices = build_device_audio_stream(request, state);
    co_return co_await std::move(building_devices);
  }
  if (source.is<src::FileSource>()) {
    auto building_file = build_file_stream(request, state);
    co_return co_await std::move(building_file);
  }
  if (source.is<src::ScreenSource>()) {
    // The check comes before the look for a builder, so a refused screen source gives an empty
    // list even where no screen builder is set, and the hook is not called for it.
    if (!captures_here(state, source)) co_return std::vector<MediaStream>{};
    if (!state.hooks.screen_builder) {
      co_return ApplicationError::generic(ErrorCode::Error, "Unknown screen capture type for local window stream");
    }
    auto building_screen = state.hooks.screen_builder(request, state);
    co_return co_await std::move(building_screen);
  }
  co_return ApplicationError::generic(ErrorCode::Error, "Unsupported source type for media stream builder");
}

}  // namespace shared_lib::media_stream::builder
