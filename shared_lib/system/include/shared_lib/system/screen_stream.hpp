// Screen sources as media streams: a whole display (the monitor's device element) or one
// window of this computer (an ximagesrc bound to it), with the sound that display or window
// plays (the system's loopback, or the loopback of the window's process tree).
//
// The media layer's start-up hands `screen_stream_builder()` to the media stream manager as
// its `screen_builder` hook, so the program and the tests build screens the same way.
//
// Track keys are those of the one key derivation (`state::media_stream_key`): a display's and
// a window's tracks are Screen tracks named by the device names of the source's audio and
// video records, so the manager's later look-ups find what was built here.
//
// Thread-safety: the builders run on the manager loop's task, inside its step, while it holds
// the manager's state; once the pipelines play they run on their own threads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "shared_lib/errors/result.hpp"
#include "shared_lib/gst/audio/loopback.hpp"
#include "shared_lib/media_stream/manager.hpp"

namespace shared_lib::system {

// The manager's `screen_builder` hook (MediaStreamManagerOptions).
media_stream::StreamBuilder screen_stream_builder();

// The streams of one local screen source: a display's picture then its sound; a window's
// sound then its picture. Each record the request holds asks for one track; a request with
// neither yields no stream. Takes the runtime handle and both records out of the request.
boost::asio::awaitable<Result<std::vector<media_stream::MediaStream>>> build_video_device_stream(
    media_stream::MediaStreamBuildRequest& request, media_stream::MediaStreamManagerState& state);

// A loopback source named `name` (its bridge pipeline "audio_bridge::<name>"), not yet
// capturing: F32LE 48000 Hz stereo into its appsrc once activated.
Result<gst::audio::bridge::LoopbackAudioSource> build_capture_audio_source(
    std::string name, gst::audio::bridge::LoopbackSourceType type);

}  // namespace shared_lib::system
